// How document sync and the dashboard meet: the callbacks the dashboard hands to the
// sync runner (a pull that stored something starts a reconciliation with the core; a
// peer coming online or going offline is told to the front end through the bus), the
// bus listener that tells peers to pull when local documents changed, and the one place
// where the dashboard starts document sync with them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app-base/databases.h"
#include "app-base/signal_bus.h"
#include "sdk/peer.h"
#include "sdk/rpc_server.h"
#include "sdk/sync/runner.h"

namespace vesk::dashboard {

// What the dashboard gives the sync runner; each may be called from any thread and
// returns at once.
struct SyncHooks {
  // At the end of each pull from a peer: injected tells whether it stored a document.
  std::function<void(bool injected)> on_pull_done;
  std::function<void(const sdk::Peer&)> on_peer_online;
  std::function<void(const sdk::Peer&)> on_peer_offline;
  // The roots to pull from a peer for the local identity uid, in order.
  std::function<std::vector<Hash>(const Bytes& uid)> scope;
};

// [{"luid", "ruid", "rhid", "rsid", "protocol", "online"}], in this order.
std::vector<CborValue> peer_signal_payload(const sdk::Peer& peer, bool online);

// Calls reconcile when injected is true; nothing else.
std::function<void(bool)> forward_pull_done(std::function<void()> reconcile);
// Emit "peer.online" / "peer.offline" with peer_signal_payload on the bus.
std::function<void(const sdk::Peer&)> emit_peer_online(std::shared_ptr<app_base::SignalBus> bus);
std::function<void(const sdk::Peer&)> emit_peer_offline(std::shared_ptr<app_base::SignalBus> bus);
// A bus listener: on "document.changed" (exactly that name), sends ["document.changed"]
// to every open "signals" request of peers on the sync endpoint's server.
app_base::SignalListener forward_document_changed(std::shared_ptr<sdk::RpcServer> peer_endpoint);

// The persistent sync progress in dir, keyed with the "sync_progress" subkey of the
// vault's master key, or the text saying why there is none.
std::expected<std::shared_ptr<sync::SyncProgress>, std::string> open_dashboard_sync_progress(
    const app_base::Services& services);

// Starts document sync for the application under name with the dashboard's hooks and
// progress (none: cursors in memory); the runner is the caller's to keep and stop.
// None when the services have no core link.
std::shared_ptr<sync::SyncRunner> start_dashboard_sync_runner(std::shared_ptr<app_base::Services> services,
                                                              std::shared_ptr<app_base::SignalBus> bus,
                                                              const std::string& name, SyncHooks hooks,
                                                              std::shared_ptr<sync::SyncProgress> progress);

// As above, with the runner kept until the process ends. Returns the server of the
// runner's peer endpoint, or none when no runner was started (no core link).
std::shared_ptr<sdk::RpcServer> start_dashboard_sync(std::shared_ptr<app_base::Services> services,
                                                     std::shared_ptr<app_base::SignalBus> bus, const std::string& name,
                                                     SyncHooks hooks, std::shared_ptr<sync::SyncProgress> progress);

}  // namespace vesk::dashboard
