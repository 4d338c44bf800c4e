// Methods registered as tasks: the handler the server calls only starts the body on the
// application's runtime, so a slow method never holds up the caller that delivered the
// request.
#include <exception>

#include "app-base/rpc/rpc.h"
#include "app-base/runtime/runtime.h"

namespace vesk::app_base {

namespace {

// The body stays alive through the shared pointer even when the method is registered
// again while this request runs. A body that throws (a programming fault) still answers.
boost::asio::awaitable<void> run_method(std::shared_ptr<const MethodTask> body, std::string op, CborValue args,
                                        sdk::ReplyHandle reply) {
  try {
    co_await (*body)(std::move(args), reply);
  } catch (const std::exception& e) {
    sdk::reply_err(reply, 500, op + ": " + e.what());
  }
}

}  // namespace

void register_task_method(sdk::RpcServer& server, std::string op, MethodTask body) {
  auto shared = std::make_shared<const MethodTask>(std::move(body));
  sdk::rpc_server_register(server, op, [shared, op](sdk::MethodCall call, sdk::ReplyHandle reply) {
    spawn_task(run_method(shared, op, std::move(call.args), std::move(reply)));
  });
}

}  // namespace vesk::app_base
