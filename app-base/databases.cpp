// Opening ds.db with its store and rendered.db with its renderer.
#include "app-base/databases.h"

#include <filesystem>

#include "platform/platform.h"

namespace fs = std::filesystem;

namespace vesk::app_base {

// The key goes to open_encrypted before this function returns; the callbacks below capture only
// dir, change_hook, app and done, not the key.
Future<Services, std::string> open_document_store(std::string dir, std::shared_ptr<RenderHandler> change_hook,
                                                  std::shared_ptr<SharedApp> app,
                                                  std::optional<std::span<const uint8_t, 32>> key) {
  using F = Future<Services, std::string>;
  // Returned as an already failed future, so the caller handles it like a failed opening.
  if (auto made = platform::ensure_private_dir(dir); !made) return F::failed("create state dir: " + made.error());
  std::string path = (fs::path(dir) / "ds.db").string();
  auto opening = key ? SqlitePersistence::open_encrypted(path, *key) : SqlitePersistence::open(path);
  return F([opening, dir, change_hook, app](F::Done done) mutable {
    opening.on_complete([dir, change_hook, app, done](Future<SqlitePersistence>::Finisher finish) {
      auto opened = finish();
      if (!opened) {
        // The error becomes text here, so the closure handed to done holds just a string.
        std::string text = "open ds: " + opened.error().message();
        done([text]() -> F::Result { return std::unexpected(text); });
        return;
      }
      Services s;
      s.dir = dir;
      // One persistence object is shared by the store and the Services field, so methods that
      // query it directly read the same database.
      s.persistence = std::make_shared<SqlitePersistence>(*opened);
      s.store = std::make_shared<Store>(s.persistence);
      if (change_hook) s.store->set_render_handler(change_hook);
      // Without an app, neither a signer nor a verifier is set here.
      if (app) {
        s.store->set_signer(std::make_shared<sync::CoreSigner>(app));
        s.store->set_verifier(std::make_shared<sync::CoreVerifier>(app));
      }
      // Made even without an app, so the signal relay finds a login state to follow.
      s.login = std::make_shared<LoginWatch>();
      done([s]() -> F::Result { return s; });
    });
  });
}

Future<RenderedDb, std::string> open_rendered_db(std::string path, std::span<const uint8_t, 32> key) {
  // The vesk:: is needed: unqualified, the name would find this function first and call itself
  // without end.
  return vesk::open_rendered_db(std::move(path), key);
}

}  // namespace vesk::app_base
