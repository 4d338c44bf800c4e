// The signal bus and its "signals" subscription handler.
#include "app-base/signal_bus.h"

namespace vesk::app_base {

// Fans each signal out twice: first to the in-process listeners on the emitting thread, then to
// the remote subscribers of whatever RPC method attach recorded. Login changes take the same path
// after their copy is stored. Shared state is copied out under its own mutex before anything is
// called with it.
SignalListener make_listener(std::function<void(const std::string&, std::span<const CborValue>)> fn) {
  return std::make_shared<const std::function<void(const std::string&, std::span<const CborValue>)>>(std::move(fn));
}

void SignalBus::subscribe(SignalListener listener) {
  std::lock_guard lock(listeners_lock_);
  listeners_.push_back(std::move(listener));
}

void SignalBus::attach(std::shared_ptr<sdk::RpcServer> server, const std::string& method) {
  {
    std::lock_guard lock(target_lock_);
    target_ = BusTarget{server, method};
  }
  sdk::rpc_server_register(*server, method, handle_signals_subscribe);
}

void SignalBus::emit(const std::string& name, std::vector<CborValue> args) {
  // Working on a copy lets a listener subscribe or emit again without deadlocking; one added
  // meanwhile first hears the next signal.
  std::vector<SignalListener> copy;
  {
    std::lock_guard lock(listeners_lock_);
    copy = listeners_;
  }
  for (const SignalListener& l : copy) (*l)(name, std::span<const CborValue>(args));
  std::shared_ptr<sdk::RpcServer> server;
  std::string method;
  {
    std::lock_guard lock(target_lock_);
    if (!target_) return;
    server = target_->server.lock();
    method = target_->method;
  }
  if (!server) return;
  CborValue::Array payload;
  payload.reserve(args.size() + 1);
  payload.push_back(CborValue::text(name));
  // The values are moved only now, because the listeners' span pointed into args.
  for (CborValue& a : args) payload.push_back(std::move(a));
  sdk::rpc_server_broadcast(*server, method, CborValue::array(std::move(payload)));
}

void handle_signals_subscribe(sdk::MethodCall, sdk::ReplyHandle handle) {
  CborValue::Array ok;
  ok.push_back(CborValue::text("ok"));
  sdk::reply_sig(handle, CborValue::array(std::move(ok)));
}

void on_login_state(SignalBus& bus, const LoginState& state) {
  {
    std::lock_guard lock(bus.login_lock_);
    bus.login_ = state;
  }
  // The copy is already updated, so a listener that calls login_state gets the new state.
  std::vector<CborValue> args;
  args.push_back(CborValue::text(login_wire_word(state)));
  bus.emit("core.login", std::move(args));
}

LoginState login_state(SignalBus& bus) {
  std::lock_guard lock(bus.login_lock_);
  return bus.login_;
}

}  // namespace vesk::app_base
