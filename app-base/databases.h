// The application's two encrypted databases: ds.db in the core directory under the
// document store, and rendered.db in the state directory under the renderer. Both keys
// are subkeys of the master key ("ds", "rendered"); the callers own and wipe them. The
// SQL of opening runs on the blocking pool; the SQLite work itself is the document
// store's.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "app-base/app_secrets.h"
#include "app-base/login.h"
#include "document-store/render_sqlite/render_sqlite.h"
#include "document-store/sqlite/persistence.h"
#include "document-store/store/store.h"
#include "sdk/app.h"
#include "sdk/sync/sync.h"

namespace vesk::app_base {

// The core link behind the one mutex every core request of the application holds
// (document sync's type, which its signer and verifier hold too).
using SharedApp = sync::SharedApp;

// Everything the application's methods work on, built once by the services start.
struct Services {
  std::string dir;
  std::shared_ptr<Store> store;
  std::shared_ptr<LoginWatch> login;
  std::shared_ptr<SharedApp> app;                   // set by the services start
  SharedVault secrets;                              // set by the services start
  std::shared_ptr<SqlitePersistence> persistence;  // the one the store was built over
};

// Creates dir, opens (or creates) dir/ds.db keyed with key (plain without one) and
// builds the store over it with change_hook as its render hook and, when app is
// given, the core-backed signer and verifier. Failures:
// "create state dir: <system text>", "open ds: backend: open encrypted: <sqlite text>"
// (or "...: open: ..." without a key, "...: spawn_blocking: ..." when the task did not
// run). The result has no app and no secrets and a login watch in state normal.
Future<Services, std::string> open_document_store(std::string dir, std::shared_ptr<RenderHandler> change_hook,
                                                  std::shared_ptr<SharedApp> app,
                                                  std::optional<std::span<const uint8_t, 32>> key);

// rendered.db at path keyed with key, in WAL mode with synchronous NORMAL; the shared
// connection and the renderer over it. Failures: "open rendered db: <sqlite text>" or
// "spawn_blocking: <why>".
Future<RenderedDb, std::string> open_rendered_db(std::string path, std::span<const uint8_t, 32> key);

}  // namespace vesk::app_base
