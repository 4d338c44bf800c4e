// The registrations the setup takes from the dashboard backend, when the build has it.
#include "dashboard/shell/setup.h"

#ifdef VESK_HAVE_DASHBOARD_SERVICES
#include "dashboard/lib/setup.h"
#endif

namespace vesk::shell {

SetupHooks program_hooks() {
  SetupHooks hooks;
#ifdef VESK_HAVE_DASHBOARD_SERVICES
  hooks.core_status = [](std::shared_ptr<app_base::SignalBus> bus) { return dashboard::handle_core_status(std::move(bus)); };
  hooks.dashboard_services = [](const std::shared_ptr<sdk::RpcServer>& server, std::shared_ptr<app_base::Services> services,
                                std::shared_ptr<app_base::SignalBus> bus, RenderedDb rendered) {
    dashboard::setup_dashboard_services(server, std::move(services), std::move(bus), std::move(rendered));
  };
#endif
  // "sync.stopped", the schema methods and the debug methods join here when their
  // modules are built.
  return hooks;
}

}  // namespace vesk::shell
