// The dashboard's start of document sync: the persistent cursors in sync_progress.db,
// and the application's sync runner with the dashboard's hooks (no type filter, the
// mirror's scope, reconciliation after a pull that stored something, "peer.online" and
// "peer.offline" on the bus). The runner lives as long as the process.
#include "dashboard/lib/sync_hooks.h"

#include "app-base/sync_hookup/sync_hookup.h"

#if __has_include("app-base/sync_progress/sync_progress.h")
#include "app-base/sync_progress/sync_progress.h"
#include "keys/keys.h"
#define VESK_HAS_SYNC_PROGRESS 1
#endif

namespace vesk::dashboard {

// Failure comes back as text in the unexpected value, for absent app secrets, a failed open or a
// build without the progress header.
std::expected<std::shared_ptr<sync::SyncProgress>, std::string> open_dashboard_sync_progress(
    const app_base::Services& services) {
  if (!services.secrets) return std::unexpected(std::string("services have no app secrets"));
#ifdef VESK_HAS_SYNC_PROGRESS
  keys::Subkey key = keys::derive_subkey(services.secrets->master_key, "sync_progress");
  auto opened = app_base::open_sync_progress(services.dir, key.span()).get();
  // The key is passed as a span over this buffer, so it is wiped only after get() has waited for
  // the open to finish, and before the result is checked, so that a failed open leaves no key
  // behind either.
  keys::wipe(key.data(), key.size());
  if (!opened) return std::unexpected(opened.error());
  return std::shared_ptr<sync::SyncProgress>(*opened);
#else
  return std::unexpected(std::string("sync_progress.db is not supported by this build"));
#endif
}

// Moves each hook into the runner's options; an empty progress pointer is passed on as it is.
std::shared_ptr<sync::SyncRunner> start_dashboard_sync_runner(std::shared_ptr<app_base::Services> services,
                                                              std::shared_ptr<app_base::SignalBus> bus,
                                                              const std::string& name, SyncHooks hooks,
                                                              std::shared_ptr<sync::SyncProgress> progress) {
  if (!services) return nullptr;
  sync::SyncOptions options;
  options.scope = std::move(hooks.scope);
  options.progress = std::move(progress);
  options.on_pull_done = std::move(hooks.on_pull_done);
  // The runner's callback also receives an RPC client, which the dashboard's hook does not take,
  // so a lambda drops it. An empty hook leaves the option unset; wrapping it would give a callback
  // that throws std::bad_function_call when called.
  if (auto online = std::move(hooks.on_peer_online))
    options.on_peer_online = [online](const sdk::Peer& peer, std::shared_ptr<sdk::RpcClient>) { online(peer); };
  options.on_peer_offline = std::move(hooks.on_peer_offline);
  return app_base::start_app_sync(*services, std::move(bus), name, std::move(options));
}

std::shared_ptr<sdk::RpcServer> start_dashboard_sync(std::shared_ptr<app_base::Services> services,
                                                     std::shared_ptr<app_base::SignalBus> bus, const std::string& name,
                                                     SyncHooks hooks, std::shared_ptr<sync::SyncProgress> progress) {
  static std::mutex mutex;
  // Allocated once and never deleted, so static destruction at exit does not destroy the runners
  // it holds.
  static std::vector<std::shared_ptr<sync::SyncRunner>>* running = new std::vector<std::shared_ptr<sync::SyncRunner>>();
  // Started before the lock is taken, so concurrent callers wait for each other only while the
  // list grows.
  auto runner = start_dashboard_sync_runner(std::move(services), std::move(bus), name, std::move(hooks), std::move(progress));
  if (!runner) return nullptr;
  std::lock_guard lock(mutex);
  running->push_back(runner);
  return runner->endpoint;
}

}  // namespace vesk::dashboard
