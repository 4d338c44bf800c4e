// The dashboard's hooks into document sync. They keep no state and take no lock of
// their own: the bus and the peer endpoint's server do the locking, and the
// reconciliation they start runs as its own task.
#include "dashboard/lib/sync_hooks.h"

namespace vesk::dashboard {

std::vector<CborValue> peer_signal_payload(const sdk::Peer& peer, bool online) {
  CborValue::Map m;
  m.emplace_back(CborValue::text("luid"), CborValue::bytes(peer.luid));
  m.emplace_back(CborValue::text("ruid"), CborValue::bytes(peer.ruid));
  m.emplace_back(CborValue::text("rhid"), CborValue::bytes(peer.rhid));
  m.emplace_back(CborValue::text("rsid"), CborValue::bytes(peer.rsid));
  m.emplace_back(CborValue::text("protocol"), CborValue::text(peer.protocol));
  m.emplace_back(CborValue::text("online"), CborValue::boolean(online));
  std::vector<CborValue> args;
  args.push_back(CborValue::map(std::move(m)));
  return args;
}

std::function<void(bool)> forward_pull_done(std::function<void()> reconcile) {
  return [reconcile = std::move(reconcile)](bool injected) {
    if (injected && reconcile) reconcile();
  };
}

std::function<void(const sdk::Peer&)> emit_peer_online(std::shared_ptr<app_base::SignalBus> bus) {
  return [bus](const sdk::Peer& peer) { bus->emit("peer.online", peer_signal_payload(peer, true)); };
}

std::function<void(const sdk::Peer&)> emit_peer_offline(std::shared_ptr<app_base::SignalBus> bus) {
  return [bus](const sdk::Peer& peer) { bus->emit("peer.offline", peer_signal_payload(peer, false)); };
}

app_base::SignalListener forward_document_changed(std::shared_ptr<sdk::RpcServer> peer_endpoint) {
  return app_base::make_listener([peer_endpoint](const std::string& name, std::span<const CborValue>) {
    if (name != "document.changed") return;
    sdk::rpc_server_broadcast(*peer_endpoint, "signals", CborValue::array({CborValue::text("document.changed")}));
  });
}

}  // namespace vesk::dashboard
