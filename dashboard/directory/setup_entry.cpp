// Where the directory joins the dashboard's service setup: one relay link for the
// process, over the services' core link, and the seven methods around it.
#include "app-base/databases.h"
#include "dashboard/directory/directory.h"

namespace vesk::dashboard {

void register_directory_methods(sdk::RpcServer& server, std::shared_ptr<app_base::Services> services) {
  register_directory_methods(server, start_directory_client(services ? services->app : nullptr));
}

}  // namespace vesk::dashboard
