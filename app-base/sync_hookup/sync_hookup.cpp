// The application's start of document sync and the signals it gives: the runner over the
// services' core link, stalled trees as "sync.error" and "sync.stopped" on the bus, the
// bus's "sync.trigger_pull" turned into pulls, and "sync.stopped" kept for the method a
// late front end asks.
#include "app-base/sync_hookup/sync_hookup.h"

#include "app-base/runtime/runtime.h"

namespace vesk::app_base {

namespace {

// Connects the sync runner and the signal bus in both directions: stalled trees reported by the
// runner's callbacks become bus signals, and a pull signal on the bus becomes a call on the
// runner's client. The two sides hold each other weakly, so neither connection keeps its target
// alive. A separate listener remembers the last stop list, which the RPC method then answers from
// memory.
CborValue t(const char* s) { return CborValue::text(s); }

// Both payloads share these entries. A missing signer still yields the "signerId" key with null,
// so readers find the same five keys in each tree.
CborValue::Map tree_entries(const sync::StalledTree& tree) {
  return {{t("luid"), CborValue::bytes(tree.luid)},
          {t("root"), CborValue::bytes(tree.root.span())},
          {t("peer"), CborValue::text(tree.peer)},
          {t("uid"), CborValue::bytes(tree.uid)},
          {t("signerId"), tree.signer_id ? CborValue::bytes(*tree.signer_id) : CborValue::null()}};
}

}  // namespace

CborValue sync_error_payload(const sync::StalledTree& tree) {
  CborValue::Map m{{t("kind"), t("unknownSigner")}};
  for (auto& entry : tree_entries(tree)) m.push_back(std::move(entry));
  return CborValue::map(std::move(m));
}

CborValue sync_stopped_payload(const std::vector<sync::StalledTree>& trees) {
  CborValue::Array list;
  for (const auto& tree : trees) list.push_back(CborValue::map(tree_entries(tree)));
  return CborValue::array(std::move(list));
}

void emit_sync_error(SignalBus& bus, const sync::StalledTree& tree) { bus.emit("sync.error", {sync_error_payload(tree)}); }

void emit_sync_stopped(SignalBus& bus, const std::vector<sync::StalledTree>& trees) {
  // The whole list is one argument, so two stalled trees are broadcast as ["sync.stopped", [tree,
  // tree]].
  bus.emit("sync.stopped", {sync_stopped_payload(trees)});
}

void on_trigger_pull_signal(const std::shared_ptr<sync::SyncClient>& client, const std::string& name,
                            std::span<const CborValue> args) {
  // A listener hears every signal on the bus, so other names, an empty argument list and a first
  // argument that is not bytes are passed over silently.
  if (name != "sync.trigger_pull" || args.empty() || !args[0].as_bytes()) return;
  sync::trigger_uid_pull(client, *args[0].as_bytes());
}

std::shared_ptr<sync::SyncRunner> start_app_sync(const Services& services, std::shared_ptr<SignalBus> bus,
                                                 const std::string& prefix, sync::SyncOptions options) {
  if (!services.app || !services.store) return nullptr;
  {
    // The link inside SharedApp is guarded by its mutex and can be empty even when the SharedApp
    // exists, hence this second check.
    std::lock_guard lock(services.app->mutex);
    if (!services.app->app) return nullptr;
  }
  if (!options.runtime) options.runtime = runtime_executor();
  std::weak_ptr<SignalBus> weak_bus = bus;
  // A callback the caller supplied is kept, and that kind of stall then reaches the bus only if
  // the callback emits it.
  if (!options.on_sync_error)
    options.on_sync_error = [weak_bus](const sync::StalledTree& tree) {
      if (auto b = weak_bus.lock()) emit_sync_error(*b, tree);
    };
  if (!options.on_sync_stopped)
    options.on_sync_stopped = [weak_bus](const std::vector<sync::StalledTree>& trees) {
      if (auto b = weak_bus.lock()) emit_sync_stopped(*b, trees);
    };
  auto runner = sync::start_sync_runner(sync::app_event_source(services.app), prefix, *services.store, std::move(options));
  // The bus has no way to remove a listener, so a strong pointer here would keep the client alive
  // as long as the bus. Once the client is gone the listener stays but does nothing.
  std::weak_ptr<sync::SyncClient> weak_client = runner->client;
  bus->subscribe(make_listener([weak_client](const std::string& name, std::span<const CborValue> args) {
    if (auto client = weak_client.lock()) on_trigger_pull_signal(client, name, args);
  }));
  return runner;
}

void register_sync_stopped(sdk::RpcServer& server, std::shared_ptr<SignalBus> bus) {
  struct Last {
    std::mutex mutex;
    CborValue value = CborValue::array({});
  };
  // Shared by the listener and the RPC handler, both of which outlive this call. Stops emitted
  // before the subscription below are not recorded.
  auto last = std::make_shared<Last>();
  bus->subscribe(make_listener([last](const std::string& name, std::span<const CborValue> args) {
    if (name != "sync.stopped" || args.empty()) return;
    std::lock_guard lock(last->mutex);
    // Each signal replaces the list instead of adding to it: after a list of three trees and then
    // a list of one, the method answers one.
    last->value = args[0];
  }));
  sdk::rpc_server_register(server, "sync.stopped", [last](sdk::MethodCall, sdk::ReplyHandle handle) {
    // The value is copied under the lock and sent after its release, so replying never holds up a
    // thread emitting a new stop.
    CborValue copy;
    {
      std::lock_guard lock(last->mutex);
      copy = last->value;
    }
    sdk::reply_ack(std::move(handle), std::move(copy));
  });
}

}  // namespace vesk::app_base
