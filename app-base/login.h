// The application's login state at the core: the LoginState values and their wire
// words, the LoginWatch that keeps the current one and tells its callbacks of changes,
// and the app link's status observer that feeds it. The bus's copy and the
// "core.login" signal are made by on_login_state (signal_bus.h).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/app_handshake.h"

namespace vesk::app_base {

struct LoginState {
  enum class Kind : uint8_t { Normal, Pending, Denied, CoreKeyChanged };
  Kind kind = Kind::Normal;
  std::string cause;  // Denied only

  static LoginState normal() { return {}; }
  static LoginState pending() { return {Kind::Pending, {}}; }
  static LoginState denied(std::string cause) { return {Kind::Denied, std::move(cause)}; }
  static LoginState core_key_changed() { return {Kind::CoreKeyChanged, {}}; }
  // Same variant and, for denied, the same cause byte for byte.
  bool operator==(const LoginState&) const = default;
};

// "normal", "pending", "denied", "coreKeyChanged".
const char* login_wire_word(const LoginState& state);

using LoginCallback = std::shared_ptr<const std::function<void(const LoginState&)>>;

// Callbacks run with the watch's lock held, in registration order: they must neither
// call set nor register.
struct LoginWatch {
  std::mutex mutex;
  std::vector<LoginCallback> callbacks;
  LoginState state;

  // Stores state and tells the callbacks when it differs from the current one.
  void set(LoginState next);
  // Appends cb and hands it the state current at registration, atomically with respect
  // to set.
  LoginState register_callback(LoginCallback cb);
};

// The status observer: pending writes "[vesk] <name>: waiting for approval in the Vesk
// dashboard" each time, then every report moves the watch.
sdk::StatusObserver on_app_status(std::string app_name, std::shared_ptr<LoginWatch> watch);

}  // namespace vesk::app_base
