// Until the core data mirror is built: the two threads end at once, the reconciliation
// trigger does nothing, no share resolver is installed, the request methods are not
// served (each answers 300 "No method found: <name>") and sync pulls no extra roots.
// The mirror's module replaces this file.
#include "dashboard/lib/mirror.h"

namespace vesk::dashboard {

void core_signals_refresh_loop(std::shared_ptr<app_base::Services>, RenderedDb, std::shared_ptr<app_base::SignalBus>,
                               std::shared_ptr<sdk::RpcClient>) {}

void serve_identity_verify_requests(std::shared_ptr<sdk::RpcClient>, RenderedDb) {}

std::function<void()> make_reconcile_trigger(std::shared_ptr<app_base::Services>, RenderedDb,
                                             std::shared_ptr<app_base::SignalBus>) {
  return [] {};
}

std::shared_ptr<ShareResolver> make_contact_share_resolver(std::shared_ptr<app_base::Services>, RenderedDb) {
  return nullptr;
}

void register_request_methods(sdk::RpcServer&, std::shared_ptr<app_base::Services>, RenderedDb) {}

std::function<std::vector<Hash>(const Bytes&)> make_sync_scope(RenderedDb) {
  return [](const Bytes&) { return std::vector<Hash>{}; };
}

}  // namespace vesk::dashboard
