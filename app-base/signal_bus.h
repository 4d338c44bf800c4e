// The process-wide signal bus: in-process listeners first, in the order they were
// added, then one broadcast to every open request of the attached RPC method as the
// CBOR array [name, args...]. It also keeps the core link's login copy and connected
// flag. The bus never holds two of its locks at once, and none while listeners run or
// the server broadcasts.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app-base/login.h"
#include "document-store/cbor/cbor.h"
#include "sdk/rpc_server.h"

namespace vesk::app_base {

using SignalListener = std::shared_ptr<const std::function<void(const std::string& name, std::span<const CborValue> args)>>;

// The bus does not keep the server alive: the server's handlers hold the bus, so a strong
// reference here would keep both (and the databases they reach) for ever.
struct BusTarget {
  std::weak_ptr<sdk::RpcServer> server;
  std::string method;
};

class SignalBus {
 public:
  void subscribe(SignalListener listener);
  // Later broadcasts go to the open requests of method on server, and server answers
  // method with handle_signals_subscribe.
  void attach(std::shared_ptr<sdk::RpcServer> server, const std::string& method);
  void emit(const std::string& name, std::vector<CborValue> args);

  std::atomic<bool> connected{false};

 private:
  friend void on_login_state(SignalBus& bus, const LoginState& state);
  friend LoginState login_state(SignalBus& bus);
  std::mutex listeners_lock_;
  std::vector<SignalListener> listeners_;
  std::mutex login_lock_;
  LoginState login_;
  std::mutex target_lock_;
  std::optional<BusTarget> target_;
};

SignalListener make_listener(std::function<void(const std::string&, std::span<const CborValue>)> fn);

// Answers ["ok"] as a stream item and leaves the request open for broadcasts.
void handle_signals_subscribe(sdk::MethodCall call, sdk::ReplyHandle handle);

// Keeps a copy of state on the bus and emits "core.login" [wire word].
void on_login_state(SignalBus& bus, const LoginState& state);
// The bus's copy (normal until on_login_state first ran).
LoginState login_state(SignalBus& bus);

}  // namespace vesk::app_base
