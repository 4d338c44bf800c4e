// LoginWatch and the status observer that feeds it.
#include "app-base/login.h"

#include <cstdio>

namespace vesk::app_base {

// Status reports from the app link become LoginState values here and go to LoginWatch::set, which
// compares, stores and notifies under one mutex. A new callback isn't called on registration: its
// owner gets the current state as the return value.
const char* login_wire_word(const LoginState& state) {
  switch (state.kind) {
    case LoginState::Kind::Normal: return "normal";
    case LoginState::Kind::Pending: return "pending";
    case LoginState::Kind::Denied: return "denied";
    case LoginState::Kind::CoreKeyChanged: return "coreKeyChanged";
  }
  return "normal";
}

void LoginWatch::set(LoginState next) {
  std::lock_guard lock(mutex);
  // Two pending reports in a row reach the callbacks once, while a second denial with another
  // cause counts as a change.
  if (next == state) return;
  state = std::move(next);
  for (const LoginCallback& cb : callbacks) (*cb)(state);
}

LoginState LoginWatch::register_callback(LoginCallback cb) {
  std::lock_guard lock(mutex);
  // Appending and copying the state under one lock means a concurrent set is either in the
  // returned copy or reaches cb.
  callbacks.push_back(std::move(cb));
  return state;
}

sdk::StatusObserver on_app_status(std::string app_name, std::shared_ptr<LoginWatch> watch) {
  return std::make_shared<const std::function<void(const sdk::AuthStatus&)>>(
      [name = std::move(app_name), watch = std::move(watch)](const sdk::AuthStatus& status) {
        switch (status.kind) {
          case sdk::AuthStatus::Kind::Pending: {
            // Printed before set, which would drop a repeated pending.
            std::string line = "[vesk] " + name + ": waiting for approval in the Vesk dashboard\n";
            std::fputs(line.c_str(), stderr);
            watch->set(LoginState::pending());
            break;
          }
          case sdk::AuthStatus::Kind::Approved: watch->set(LoginState::normal()); break;
          case sdk::AuthStatus::Kind::Denied: watch->set(LoginState::denied(status.cause)); break;
          case sdk::AuthStatus::Kind::HostKeyChanged: watch->set(LoginState::core_key_changed()); break;
        }
      });
}

}  // namespace vesk::app_base
