// Until document sync has its runner, the dashboard starts no sync: its hooks are built
// and kept for the runner to call, and local changes are forwarded to no peer. The
// persistent progress is opened as soon as this build has it. Document sync's module
// replaces start_dashboard_sync.
#include "dashboard/lib/sync_hooks.h"

#if __has_include("app-base/sync_progress/sync_progress.h")
#include "app-base/sync_progress/sync_progress.h"
#include "keys/keys.h"
#define VESK_HAS_SYNC_PROGRESS 1
#endif

namespace vesk::dashboard {

std::expected<std::shared_ptr<sync::SyncProgress>, std::string> open_dashboard_sync_progress(
    const app_base::Services& services) {
  if (!services.secrets) return std::unexpected(std::string("services have no app secrets"));
#ifdef VESK_HAS_SYNC_PROGRESS
  keys::Subkey key = keys::derive_subkey(services.secrets->master_key, "sync_progress");
  auto opened = app_base::open_sync_progress(services.dir, key.span()).get();
  keys::wipe(key.data(), key.size());
  if (!opened) return std::unexpected(opened.error());
  return std::shared_ptr<sync::SyncProgress>(*opened);
#else
  return std::unexpected(std::string("sync_progress.db is not supported by this build"));
#endif
}

std::shared_ptr<sdk::RpcServer> start_dashboard_sync(std::shared_ptr<app_base::Services>,
                                                     std::shared_ptr<app_base::SignalBus>, const std::string&,
                                                     SyncHooks, std::shared_ptr<sync::SyncProgress>) {
  return nullptr;
}

}  // namespace vesk::dashboard
