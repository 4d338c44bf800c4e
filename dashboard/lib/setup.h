// The dashboard backend's start: the one routine the shell's setup calls, once, on its
// own thread (never inside a task of the application's runtime), after it has registered
// the application base's methods and "core.status" on the front-end server. It
// registers the dashboard's document types and methods, starts what needs the core
// link, and joins document sync to the dashboard through its hooks. It cannot fail as a
// whole: each step handles its own failure.
#pragma once

#include <memory>

#include "app-base/databases.h"
#include "app-base/signal_bus.h"
#include "document-store/render_sqlite/render_sqlite.h"
#include "sdk/rpc_server.h"

namespace vesk::dashboard {

void setup_dashboard_services(const std::shared_ptr<sdk::RpcServer>& server,
                              std::shared_ptr<app_base::Services> services,
                              std::shared_ptr<app_base::SignalBus> bus, RenderedDb rendered);

// "core.status": {"connected": the bus's flag, "login": the login word, "reason": the
// denial's reason only when denied}. The shell registers it just before the setup.
sdk::MethodHandler handle_core_status(std::shared_ptr<app_base::SignalBus> bus);

}  // namespace vesk::dashboard
