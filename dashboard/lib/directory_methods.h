// Where the directory relay link and its seven methods join the dashboard: the service
// setup calls this only when the services hold a core link, after the forwarded core
// operations and before "identity.get", so that the method table keeps its order.
#pragma once

#include <memory>

#include "app-base/databases.h"
#include "sdk/rpc_server.h"

namespace vesk::dashboard {

// Starts the relay link and registers "directory.status", "directory.time",
// "directory.find", "directory.publish", "directory.unpublish", "directory.remove" and
// "directory.friendRequest", in that order.
void register_directory_methods(sdk::RpcServer& server, std::shared_ptr<app_base::Services> services);

}  // namespace vesk::dashboard
