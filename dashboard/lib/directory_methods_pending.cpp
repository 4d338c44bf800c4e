// Until the directory link is built the dashboard serves no directory method: each
// name answers 300 "No method found: <name>" like any other unknown method. The
// directory module replaces this file.
#include "dashboard/lib/directory_methods.h"

namespace vesk::dashboard {

void register_directory_methods(sdk::RpcServer&, std::shared_ptr<app_base::Services>) {}

}  // namespace vesk::dashboard
