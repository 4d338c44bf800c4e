// What the service setup starts of the core data mirror: the refresh loop and the
// identity verification service (each on a thread of its own with its own clone of the
// core client), the reconciliation trigger, the contact share resolver, the request and
// join-window methods, and the sync scope. The mirror's own module fills them in.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "app-base/databases.h"
#include "app-base/signal_bus.h"
#include "document-store/render_sqlite/render_sqlite.h"
#include "document-store/store/store.h"
#include "sdk/rpc_client.h"
#include "sdk/rpc_server.h"

namespace vesk::dashboard {

// Thread bodies; each returns when its core "signals" stream ends.
void core_signals_refresh_loop(std::shared_ptr<app_base::Services> services, RenderedDb rendered,
                               std::shared_ptr<app_base::SignalBus> bus, std::shared_ptr<sdk::RpcClient> core);
void serve_identity_verify_requests(std::shared_ptr<sdk::RpcClient> core, RenderedDb rendered);

// Starts one reconciliation of the store with the core and returns at once.
std::function<void()> make_reconcile_trigger(std::shared_ptr<app_base::Services> services, RenderedDb rendered,
                                             std::shared_ptr<app_base::SignalBus> bus);
// The dashboard's share resolver, or none while there is none to install.
std::shared_ptr<ShareResolver> make_contact_share_resolver(std::shared_ptr<app_base::Services> services,
                                                           RenderedDb rendered);
// "request.list", "request.accept", "request.decline", "joinWindow.open",
// "joinWindow.close", in that order.
void register_request_methods(sdk::RpcServer& server, std::shared_ptr<app_base::Services> services,
                              RenderedDb rendered);
// The roots to pull from a peer for a local identity.
std::function<std::vector<Hash>(const Bytes& uid)> make_sync_scope(RenderedDb rendered);

}  // namespace vesk::dashboard
