// Login state as the app link's reports move it: a table of report sequences with the
// "core.login" signals, the standard-error lines and the bus's final copy they give;
// the relay's registration seeing the current state; and the lock order watch -> bus
// exercised from several threads.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app-base/login.h"
#include "app-base/signal_bus.h"

namespace vesk::app_base {
namespace {
namespace login_test {

using Kind = sdk::AuthStatus::Kind;

sdk::AuthStatus report(Kind k, std::string cause = {}) {
  sdk::AuthStatus s;
  s.kind = k;
  s.cause = std::move(cause);
  return s;
}

// A watch wired to a bus the way the core-signal relay wires it.
struct Wired {
  std::shared_ptr<SignalBus> bus = std::make_shared<SignalBus>();
  std::shared_ptr<LoginWatch> watch = std::make_shared<LoginWatch>();
  std::mutex mutex;
  std::vector<std::string> signals;  // "core.login:<word>"

  Wired() {
    bus->subscribe(make_listener([this](const std::string& n, std::span<const CborValue> a) {
      std::lock_guard lock(mutex);
      signals.push_back(n + ":" + (a.size() == 1 && a[0].as_text() ? *a[0].as_text() : "?"));
    }));
  }
  void start_relay() {
    auto b = bus;
    LoginState now = watch->register_callback(
        std::make_shared<const std::function<void(const LoginState&)>>([b](const LoginState& s) { on_login_state(*b, s); }));
    on_login_state(*bus, now);
  }
};

struct Case {
  const char* name;
  bool relay_first;
  std::vector<sdk::AuthStatus> reports;
  std::vector<std::string> signals;  // after the relay's start
  int waiting_lines;
  LoginState final_state;
};

TEST(LoginState, ReportsBecomeSignalsAndState) {
  const std::string waiting = "[vesk] Dashboard: waiting for approval in the Vesk dashboard\n";
  const std::vector<Case> cases = {
      {"pending twice notifies once", true, {report(Kind::Pending), report(Kind::Pending)},
       {"core.login:normal", "core.login:pending"}, 2, LoginState::pending()},
      {"pending then approved", true, {report(Kind::Pending), report(Kind::Approved)},
       {"core.login:normal", "core.login:pending", "core.login:normal"}, 1, LoginState::normal()},
      {"approved while normal is silent", true, {report(Kind::Approved)}, {"core.login:normal"}, 0, LoginState::normal()},
      {"denied A then B notifies twice", true, {report(Kind::Denied, "A"), report(Kind::Denied, "B")},
       {"core.login:normal", "core.login:denied", "core.login:denied"}, 0, LoginState::denied("B")},
      {"denied A twice notifies once", true, {report(Kind::Denied, "A"), report(Kind::Denied, "A")},
       {"core.login:normal", "core.login:denied"}, 0, LoginState::denied("A")},
      {"host key changed", true, {report(Kind::HostKeyChanged)},
       {"core.login:normal", "core.login:coreKeyChanged"}, 0, LoginState::core_key_changed()},
      {"relay started while pending emits pending at once", false, {report(Kind::Pending)},
       {"core.login:pending"}, 1, LoginState::pending()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wired w;
    auto observer = on_app_status("Dashboard", w.watch);
    if (c.relay_first) w.start_relay();
    testing::internal::CaptureStderr();
    for (const auto& r : c.reports) (*observer)(r);
    std::string err = testing::internal::GetCapturedStderr();
    if (!c.relay_first) w.start_relay();
    EXPECT_EQ(w.signals, c.signals);
    size_t lines = 0;
    for (size_t p = 0; (p = err.find(waiting, p)) != std::string::npos; p += waiting.size()) ++lines;
    EXPECT_EQ((int)lines, c.waiting_lines) << err;
    EXPECT_EQ(login_state(*w.bus), c.final_state);
  }
}

TEST(LoginState, TheBusCopyIsNormalUntilTheRelayStarts) {
  Wired w;
  (*on_app_status("Dashboard", w.watch))(report(Kind::Denied, "no"));
  EXPECT_EQ(login_state(*w.bus), LoginState::normal());
  EXPECT_TRUE(w.signals.empty());
  w.start_relay();
  EXPECT_EQ(login_state(*w.bus), LoginState::denied("no"));
  // The cause stays off the signal.
  EXPECT_EQ(w.signals, std::vector<std::string>{"core.login:denied"});
}

TEST(LoginState, WireWords) {
  EXPECT_STREQ(login_wire_word(LoginState::normal()), "normal");
  EXPECT_STREQ(login_wire_word(LoginState::pending()), "pending");
  EXPECT_STREQ(login_wire_word(LoginState::denied("x")), "denied");
  EXPECT_STREQ(login_wire_word(LoginState::core_key_changed()), "coreKeyChanged");
}

// The watch's callbacks emit on the bus with the watch locked, while other threads emit
// and read the bus's copy: the lock order watch -> bus holds, so nothing deadlocks, and
// the last state set is the copy the bus keeps.
TEST(LoginState, WatchAndBusUnderConcurrentUse) {
  Wired w;
  w.start_relay();
  std::atomic<bool> stop{false};
  std::thread emitter([&] {
    while (!stop) w.bus->emit("other", {});
  });
  std::thread reader([&] {
    while (!stop) (void)login_state(*w.bus);
  });
  for (int i = 0; i < 500; ++i) w.watch->set(i % 2 ? LoginState::pending() : LoginState::denied(std::to_string(i)));
  stop = true;
  emitter.join();
  reader.join();
  EXPECT_EQ(login_state(*w.bus), LoginState::pending());
  std::lock_guard lock(w.mutex);
  EXPECT_EQ(std::count_if(w.signals.begin(), w.signals.end(), [](const std::string& s) { return s.starts_with("core.login:"); }), 501);
}

}  // namespace login_test
}  // namespace
}  // namespace vesk::app_base
