// Document sync in the application: start_app_sync starts the sync runner over the
// services' core link and store with callbacks that publish stalled trees on the bus
// ("sync.error", "sync.stopped"), and listens for "sync.trigger_pull"; the front-end
// method "sync.stopped" answers the latest list of stalled trees.
#pragma once

#include <memory>
#include <string>

#include "app-base/databases.h"
#include "app-base/signal_bus.h"
#include "sdk/sync/runner.h"

namespace vesk::app_base {

// None when the services hold no core link: then nothing is started or subscribed.
// The runtime defaults to the application's shared runtime; missing on_sync_error and
// on_sync_stopped become emit_sync_error and emit_sync_stopped.
std::shared_ptr<sync::SyncRunner> start_app_sync(const Services& services, std::shared_ptr<SignalBus> bus,
                                                 const std::string& prefix, sync::SyncOptions options);

// "sync.trigger_pull" [uid bytes] pulls from every session of that local identity.
void on_trigger_pull_signal(const std::shared_ptr<sync::SyncClient>& client, const std::string& name,
                            std::span<const CborValue> args);

// {"kind": "unknownSigner", "luid", "root", "peer", "uid", "signerId" (bytes or null)}
CborValue sync_error_payload(const sync::StalledTree& tree);
// [{"luid", "root", "peer", "uid", "signerId"}, ...]
CborValue sync_stopped_payload(const std::vector<sync::StalledTree>& trees);
void emit_sync_error(SignalBus& bus, const sync::StalledTree& tree);
void emit_sync_stopped(SignalBus& bus, const std::vector<sync::StalledTree>& trees);

// Keeps the last "sync.stopped" payload (the empty array until one comes) and answers it
// through the method "sync.stopped".
void register_sync_stopped(sdk::RpcServer& server, std::shared_ptr<SignalBus> bus);

}  // namespace vesk::app_base
