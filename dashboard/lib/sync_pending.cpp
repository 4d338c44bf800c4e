// Until document sync has its runner and its persistent progress, the dashboard starts
// no sync: its hooks are built and kept for the runner to call, cursors would live in
// memory, and local changes are forwarded to no peer. Document sync's module replaces
// this file.
#include "dashboard/lib/sync_hooks.h"

namespace vesk::dashboard {

std::expected<std::shared_ptr<sync::SyncProgress>, std::string> open_dashboard_sync_progress(
    const app_base::Services& services) {
  if (!services.secrets) return std::unexpected(std::string("services have no app secrets"));
  return std::unexpected(std::string("sync_progress.db is not supported by this build"));
}

std::shared_ptr<sdk::RpcServer> start_dashboard_sync(std::shared_ptr<app_base::Services>,
                                                     std::shared_ptr<app_base::SignalBus>, const std::string&,
                                                     SyncHooks, std::shared_ptr<sync::SyncProgress>) {
  return nullptr;
}

}  // namespace vesk::dashboard
