// The dashboard service setup, in the order the method table and the start-up depend
// on: document types, share resolver, the method table (the dashboard's "signals" in
// place of the bus's own), the mirror threads, sync progress, document sync with the
// dashboard's hooks, and last the forwarding of local document changes to peers.
#include "dashboard/lib/setup.h"

#include <cstdio>
#include <thread>

#include "app-base/rpc/rpc.h"
#include "dashboard/lib/directory_methods.h"
#include "dashboard/lib/methods.h"
#include "dashboard/lib/mirror.h"
#include "dashboard/lib/sync_hooks.h"

namespace vesk::dashboard {

namespace {

bool has_core_link(const app_base::Services& services) {
  if (!services.app) return false;
  std::lock_guard lock(services.app->mutex);
  return services.app->app && services.app->app->client;
}

// The core client, cloned under the link's lock so that a thread can keep a streaming
// request open without holding it.
std::shared_ptr<sdk::RpcClient> clone_core_client(const app_base::Services& services) {
  std::lock_guard lock(services.app->mutex);
  return services.app->app ? services.app->app->client : nullptr;
}

}  // namespace

void setup_dashboard_services(const std::shared_ptr<sdk::RpcServer>& server,
                              std::shared_ptr<app_base::Services> services,
                              std::shared_ptr<app_base::SignalBus> bus, RenderedDb rendered) {
  sdk::RpcServer& methods = *server;
  const bool core_link = has_core_link(*services);

  register_dashboard_types(*services->store);

  if (core_link)
    if (auto resolver = make_contact_share_resolver(services, rendered)) services->store->set_share_resolver(resolver);

  sdk::rpc_server_register(methods, "schema.temporal", handle_schema_temporal(rendered));

  // The bus keeps broadcasting to "signals"; the dashboard's handler answers new
  // subscriptions with the health signal the front end waits for.
  bus->attach(server, "signals");
  sdk::rpc_server_register(methods, "signals", handle_dashboard_signals);

  sdk::rpc_server_register(methods, "kernel.version", handle_kernel_version);
  sdk::rpc_server_register(methods, "introduction.requests", handle_introduction_requests());

  for (const std::string& op : forwarded_core_ops())
    sdk::rpc_server_register(methods, op, handle_core_op_forward(services, op));

  if (core_link) register_directory_methods(methods, services);

  sdk::rpc_server_register(methods, "identity.get", handle_identity_get(rendered));
  sdk::rpc_server_register(methods, "identity.list", handle_identity_list(rendered));
  sdk::rpc_server_register(methods, "vesk", handle_core_passthrough(services));
  sdk::rpc_server_register(methods, "identity.create",
                           handle_identity_create(services, store_genesis_injector(services->store)));
  sdk::rpc_server_register(methods, "identity.rename", handle_identity_rename(services, bus));
  register_request_methods(methods, services, rendered);

  if (core_link) {
    if (auto core = clone_core_client(*services))
      std::thread(core_signals_refresh_loop, services, rendered, bus, core).detach();
    if (auto core = clone_core_client(*services)) std::thread(serve_identity_verify_requests, core, rendered).detach();
  }

  std::function<void()> reconcile = make_reconcile_trigger(services, rendered, bus);

  std::shared_ptr<sync::SyncProgress> progress;
  if (auto opened = open_dashboard_sync_progress(*services)) {
    progress = *opened;
  } else {
    std::fprintf(stderr, "[sync] no persistent sync progress (%s); using in-memory cursors\n", opened.error().c_str());
  }

  SyncHooks hooks;
  hooks.on_pull_done = forward_pull_done(reconcile);
  hooks.on_peer_online = emit_peer_online(bus);
  hooks.on_peer_offline = emit_peer_offline(bus);
  hooks.scope = make_sync_scope(rendered);
  if (auto peer_endpoint = start_dashboard_sync(services, bus, "dashboard", std::move(hooks), std::move(progress)))
    bus->subscribe(forward_document_changed(peer_endpoint));
}

}  // namespace vesk::dashboard
