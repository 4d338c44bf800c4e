// The methods that report state or hand a request on to the core: "core.status",
// "signals", "kernel.version", "introduction.requests", the "vesk" passthrough and the
// core operations served under their own names. Core requests run as tasks that wait
// on the blocking pool; the rest answer in the handler.
#include "app-base/rpc/rpc.h"
#include "app-base/runtime/runtime.h"
#include "core/main/vesk_core.h"
#include "dashboard/lib/cbor_text.h"
#include "dashboard/lib/core_call.h"
#include "dashboard/lib/methods.h"
#include "dashboard/lib/setup.h"

namespace vesk::dashboard {

namespace {

}  // namespace

// The handler holds a share of the bus and reads its state anew on each call, so a reply shows the
// state at call time, not at registration.
sdk::MethodHandler handle_core_status(std::shared_ptr<app_base::SignalBus> bus) {
  return [bus](sdk::MethodCall, sdk::ReplyHandle handle) {
    const bool connected = bus->connected.load();
    // Read once into a local, so the login word and the reason below come from the same state even
    // if the bus changes meanwhile.
    const app_base::LoginState login = app_base::login_state(*bus);
    CborValue::Map status;
    status.emplace_back(text("connected"), CborValue::boolean(connected));
    status.emplace_back(text("login"), text(app_base::login_wire_word(login)));
    if (login.kind == app_base::LoginState::Kind::Denied)
      status.emplace_back(text("reason"), CborValue::text(login.cause));
    sdk::reply_ack(std::move(handle), CborValue::map(std::move(status)));
  };
}

// The values are constants: no store, database or link is probed here, so the map is the same on
// each call.
CborValue backend_health() {
  CborValue::Map health;
  // Only the first entry names std::pair. It fixes the element type as two const char pointers,
  // and the bare braced entries convert to it.
  for (auto [key, value] : {std::pair{"status", "ready"}, {"message", "Ready"}, {"db", "ready"}, {"vesk", "ready"},
                            {"store", "ready"}, {"webserver", "ready"}})
    health.emplace_back(text(key), text(value));
  return CborValue::map(std::move(health));
}

// Answers with two signals and no ack, "ok" before the health map. The handle is not moved into
// the first call because the second still needs it.
void handle_dashboard_signals(sdk::MethodCall, sdk::ReplyHandle handle) {
  sdk::reply_sig(handle, CborValue::array({text("ok")}));
  sdk::reply_sig(handle, CborValue::array({text("backend.health"), backend_health()}));
}

// Calls the version function directly instead of sending a core request, so the answer needs no
// core link.
void handle_kernel_version(sdk::MethodCall, sdk::ReplyHandle handle) {
  sdk::reply_ack(std::move(handle), text(vesk_core_version_string()));
}

// Answers with an empty array whatever the arguments; the one captured value is copied into each
// reply.
sdk::MethodHandler handle_introduction_requests() {
  const CborValue none = CborValue::array({});
  return [none](sdk::MethodCall, sdk::ReplyHandle handle) { sdk::reply_ack(std::move(handle), none); };
}

sdk::MethodHandler handle_core_passthrough(ServicesRef services) {
  return [services](sdk::MethodCall call, sdk::ReplyHandle handle) {
    // The lambda captures nothing and takes all it needs as parameters, which are kept in the
    // coroutine's frame. Captures would live in the temporary closure, which is gone once the
    // handler returns, while the task may still be waiting.
    app_base::spawn_task([](ServicesRef services, CborValue args, sdk::ReplyHandle reply) -> boost::asio::awaitable<void> {
      auto list = app_base::arg_list(args);
      if (!list) {
        sdk::reply_err(std::move(reply), 400, list.error());
        co_return;
      }
      auto op = app_base::arg_str(*list, 0, "op");
      if (!op) {
        sdk::reply_err(std::move(reply), 400, op.error());
        co_return;
      }
      // The second element goes to the core as the operation's whole argument: ["host.get"] sends
      // an empty array, ["identity.contact.list", [uid]] sends [uid]. Elements after the second
      // are ignored.
      CborValue value = list->size() >= 2 ? (*list)[1] : CborValue::array({});
      auto request = call_kernel_async(services, *op, std::move(value));
      CoreReply answer = co_await std::move(request);
      if (answer)
        sdk::reply_ack(std::move(reply), std::move(*answer));
      else
        sdk::reply_err(std::move(reply), 500, "vesk " + *op + ": " + answer.error());
    }(services, std::move(call.args), std::move(handle)));
  };
}

// The name serves as both the method and the core operation, and the arguments go on unchanged and
// unchecked. A failed call is answered with 500 and the name before the core's error.
sdk::MethodHandler handle_core_op_forward(ServicesRef services, std::string name) {
  return [services, name](sdk::MethodCall call, sdk::ReplyHandle handle) {
    app_base::spawn_task([](ServicesRef services, std::string name, CborValue args,
                            sdk::ReplyHandle reply) -> boost::asio::awaitable<void> {
      auto request = call_kernel_async(services, name, std::move(args));
      CoreReply answer = co_await std::move(request);
      if (answer)
        sdk::reply_ack(std::move(reply), std::move(*answer));
      else
        sdk::reply_err(std::move(reply), 500, name + ": " + answer.error());
    }(services, name, std::move(call.args), std::move(handle)));
  };
}

// The setup registers a forward for each name listed here, so a new entry must be spelled as the
// core spells the operation.
const std::vector<std::string>& forwarded_core_ops() {
  static const std::vector<std::string> ops = {"identity.resolve", "identity.contact.list", "host.get",
                                               "dht.status",       "dht.bootstrap",         "dht.announce",
                                               "dht.search",       "dht.mutable.list",      "connection.disconnect"};
  return ops;
}

}  // namespace vesk::dashboard
