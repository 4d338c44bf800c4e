// The registrations the setup takes from the dashboard backend, when the build has it.
#include "dashboard/shell/setup.h"

#include "app-base/debug_endpoints/debug_endpoints.h"
#include "app-base/schema_endpoints/schema_endpoints.h"
#include "app-base/sync_hookup/sync_hookup.h"

#ifdef VESK_HAVE_DASHBOARD_SERVICES
#include "dashboard/lib/setup.h"
#endif

namespace vesk::shell {

SetupHooks program_hooks() {
  SetupHooks hooks;
  hooks.schema_endpoints = [](sdk::RpcServer& server, std::shared_ptr<app_base::Services> services) {
    app_base::register_schema_endpoints(server, std::move(services));
  };
  hooks.debug_endpoints = [](sdk::RpcServer& server, std::shared_ptr<app_base::Services> services) {
    app_base::register_debug_endpoints(server, std::move(services));
  };
#ifdef VESK_HAVE_DASHBOARD_SERVICES
  hooks.core_status = [](std::shared_ptr<app_base::SignalBus> bus) { return dashboard::handle_core_status(std::move(bus)); };
  hooks.dashboard_services = [](const std::shared_ptr<sdk::RpcServer>& server, std::shared_ptr<app_base::Services> services,
                                std::shared_ptr<app_base::SignalBus> bus, RenderedDb rendered) {
    dashboard::setup_dashboard_services(server, std::move(services), std::move(bus), std::move(rendered));
  };
#endif
  hooks.sync_stopped = [](sdk::RpcServer& server, std::shared_ptr<app_base::SignalBus> bus) {
    app_base::register_sync_stopped(server, std::move(bus));
  };
  return hooks;
}

}  // namespace vesk::shell
