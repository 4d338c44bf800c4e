// The core's signals in the application: the relay's order on the bus against a real
// vesk-core (login state, link down, link up, the core's "ok" and its signals), what a
// killed core gives and how often the relay tries again; a core that ends every stream
// at once is not asked again without a pause; services without a core link; and the
// "core.signals" method through the bridge, whose thread ends (counted) when its caller
// ends the request or its channel closes.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "app-base/core_signals/core_signals.h"
#include "app-base/rpc/rpc.h"
#include "app-base/rpc/tests/recording_channel.h"
#include "sdk/cbor_util.h"
#include "sdk/tests/core_runner.h"
#include "sdk/tests/scripted_core.h"

namespace vesk::app_base {
namespace {
namespace core_signals_test {

using namespace std::chrono_literals;
using sdk::testing::eventually;
using Signal = std::pair<std::string, std::vector<CborValue>>;

CborValue t(const char* s) { return CborValue::text(s); }
CborValue flag(bool b) { return CborValue::boolean(b); }
Signal sig(const char* name, std::vector<CborValue> args = {}) { return {name, std::move(args)}; }

size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Every signal the bus carries, kept beyond the test's own life (the relay thread holds
// the bus).
struct BusLog {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Signal> seen;

  static std::shared_ptr<BusLog> on(SignalBus& bus) {
    auto log = std::make_shared<BusLog>();
    bus.subscribe(make_listener([log](const std::string& name, std::span<const CborValue> args) {
      std::lock_guard lock(log->m);
      log->seen.emplace_back(name, std::vector<CborValue>(args.begin(), args.end()));
      log->cv.notify_all();
    }));
    return log;
  }
  bool wait_for(size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return seen.size() >= n; });
  }
  std::vector<Signal> all() {
    std::lock_guard lock(m);
    return seen;
  }
  size_t count(const Signal& s) {
    std::lock_guard lock(m);
    return std::count(seen.begin(), seen.end(), s);
  }
};

// Time that moves only by the relay's own pauses, which are recorded; each pause really
// waits a few milliseconds so that a relay trying again and again does not spin.
struct PauseLog {
  std::mutex m;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::vector<std::chrono::milliseconds> pauses;

  static RelayClock clock(const std::shared_ptr<PauseLog>& log) {
    return RelayClock{[log] {
                        std::lock_guard lock(log->m);
                        return log->now;
                      },
                      [log](std::chrono::milliseconds d, StopSignal& stop) {
                        {
                          std::lock_guard lock(log->m);
                          log->pauses.push_back(d);
                          log->now += d;
                        }
                        return stop.sleep_for(5ms);
                      }};
  }
  size_t count() {
    std::lock_guard lock(m);
    return pauses.size();
  }
  std::vector<std::chrono::milliseconds> all() {
    std::lock_guard lock(m);
    return pauses;
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(m);
    now += d;
  }
};

// A real core with the application connected as an admin app, and the services over
// that link alone.
class RealCore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto connected = sdk::testing::start_with_app(core, apps.path);
    ASSERT_TRUE(connected) << connected.error();
    services->app = std::make_shared<SharedApp>();
    services->app->app = std::move(*connected);
    services->login = std::make_shared<LoginWatch>();
  }
  // A core request under the app mutex, as the methods make them.
  void create_identity(const char* name) {
    std::lock_guard lock(services->app->mutex);
    auto created = sdk::rpc_one_shot(*services->app->app->client, "identity.create", CborValue::array({t(name)}));
    ASSERT_TRUE(created) << created.error().message();
  }

  sdk::testing::TempDir apps, state;
  sdk::testing::CoreRunner core{state.path, state.path + "/core.sock"};
  std::shared_ptr<Services> services = std::make_shared<Services>();
};

TEST_F(RealCore, RelayOrderThenAKilledCoreIsTriedEverySecond) {
  auto bus = std::make_shared<SignalBus>();
  auto log = BusLog::on(*bus);
  auto pauses = std::make_shared<PauseLog>();
  auto stop = start_kernel_signal_relay(bus, services, PauseLog::clock(pauses));
  ASSERT_TRUE(log->wait_for(4));
  EXPECT_EQ(log->all(), (std::vector<Signal>{sig("core.login", {t("normal")}), sig("core.connected", {flag(false)}),
                                             sig("core.connected", {flag(true)}), sig("ok")}));
  EXPECT_TRUE(bus->connected);

  create_identity("Ada");
  ASSERT_TRUE(log->wait_for(5));
  EXPECT_EQ(log->all()[4], sig("identity"));

  core.kill_now();
  ASSERT_TRUE(eventually([&] { return pauses->count() >= 4; }, 10000));
  stop->stop();
  EXPECT_FALSE(bus->connected);
  // One "link down" per outage, then only pauses of a second between the attempts.
  EXPECT_EQ(log->count(sig("core.connected", {flag(false)})), 2u);
  EXPECT_EQ(log->count(sig("core.connected", {flag(true)})), 1u);
  for (auto d : pauses->all()) EXPECT_EQ(d, 1000ms);
}

TEST_F(RealCore, CoreSignalsThroughTheBridgeEndWhenTheCallerEnds) {
  auto bridge = RpcBridge::create();
  register_kernel_signals_proxy(*bridge->server(), services, "core.signals");
  auto page = std::make_shared<fakes::RecordingChannel>();
  bridge->set_channel(page);
  auto item = [](uint64_t id, CborValue data) { return sdk::make_map({{"sig", CborValue::integer(id)}, {"data", data}}); };

  const size_t before = thread_count();
  ASSERT_TRUE(bridge->send(encode_value(sdk::rpc_request_value("core.signals", CborValue::array(), 1))));
  ASSERT_TRUE(page->wait_for(3));
  EXPECT_EQ(thread_count(), before + 1);
  create_identity("Ada");
  ASSERT_TRUE(page->wait_for(4));
  auto first_four = page->messages();
  first_four.resize(4);
  EXPECT_EQ(first_four,
            (std::vector<CborValue>{item(1, core_connected_signal(false)), item(1, core_connected_signal(true)),
                                    item(1, CborValue::array({t("ok")})), item(1, CborValue::array({t("identity")}))}));

  ASSERT_TRUE(bridge->send(encode_value(sdk::rpc_cancel_value(1))));
  ASSERT_TRUE(eventually([&] { return thread_count() == before; }));
  auto ended = page->messages();
  // A signal already on its way when the request ended may still follow the fin.
  EXPECT_NE(std::find(ended.begin(), ended.end(), sdk::make_map({{"fin", CborValue::integer(1)}})), ended.end());

  // A second caller still hears the core; the first hears nothing more.
  ASSERT_TRUE(bridge->send(encode_value(sdk::rpc_request_value("core.signals", CborValue::array(), 2))));
  ASSERT_TRUE(page->wait_for(ended.size() + 3));
  create_identity("Bea");
  ASSERT_TRUE(page->wait_for(ended.size() + 4));
  for (size_t k = ended.size(); k < page->count(); ++k) EXPECT_EQ(*page->messages()[k].map_get("sig"), CborValue::integer(2));
}

TEST_F(RealCore, CoreSignalsEndWhenThePageBehindTheirChannelGoes) {
  auto bridge = RpcBridge::create();
  register_kernel_signals_proxy(*bridge->server(), services, "core.signals");
  auto old_page = std::make_shared<fakes::RecordingChannel>();
  bridge->set_channel(old_page);
  const size_t before = thread_count();
  ASSERT_TRUE(bridge->send(encode_value(sdk::rpc_request_value("core.signals", CborValue::array(), 1))));
  ASSERT_TRUE(old_page->wait_for(3));
  EXPECT_EQ(thread_count(), before + 1);

  // The page reloads: a new channel, the old one closed by the shell.
  auto new_page = std::make_shared<fakes::RecordingChannel>();
  bridge->set_channel(new_page);
  old_page->close();
  ASSERT_TRUE(eventually([&] { return thread_count() == before; }));
  EXPECT_EQ(old_page->messages().size(), 3u);
  EXPECT_TRUE(new_page->messages().empty());
}

TEST(CoreSignals, ServicesWithoutACoreLink) {
  auto services = std::make_shared<Services>();
  services->login = std::make_shared<LoginWatch>();
  services->login->set(LoginState::denied("not you"));
  auto bus = std::make_shared<SignalBus>();
  auto log = BusLog::on(*bus);
  start_kernel_signal_relay(bus, services);
  ASSERT_TRUE(log->wait_for(3));
  EXPECT_EQ(log->all(), (std::vector<Signal>{sig("core.login", {t("denied")}), sig("core.connected", {flag(false)}),
                                             sig("core.error", {t("kernel unavailable")})}));
  EXPECT_FALSE(bus->connected);
  EXPECT_EQ(login_state(*bus), LoginState::denied("not you"));
  services->login->set(LoginState::normal());  // the relay's login callback stays
  EXPECT_EQ(log->all().back(), sig("core.login", {t("normal")}));

  auto bridge = RpcBridge::create();
  register_kernel_signals_proxy(*bridge->server(), services, "core.signals");
  auto page = std::make_shared<fakes::RecordingChannel>();
  bridge->set_channel(page);
  ASSERT_TRUE(bridge->send(encode_value(sdk::rpc_request_value("core.signals", CborValue::array(), 9))));
  ASSERT_TRUE(page->wait_for(2));
  EXPECT_EQ(page->messages(),
            (std::vector<CborValue>{sdk::make_map({{"sig", CborValue::integer(9)}, {"data", core_connected_signal(false)}}),
                                    sdk::err_reply_value(9, 500, "kernel unavailable")}));
}

TEST(CoreSignals, ACoreThatEndsEveryStreamAtOnceIsNotAskedAgainWithoutAPause) {
  sdk::testing::SocketPair pair;
  auto services = std::make_shared<Services>();
  services->login = std::make_shared<LoginWatch>();
  services->app = std::make_shared<SharedApp>();
  services->app->app = sdk::testing::connect_scripted(pair);
  ASSERT_TRUE(services->app->app);
  auto bus = std::make_shared<SignalBus>();
  auto log = BusLog::on(*bus);
  auto pauses = std::make_shared<PauseLog>();
  auto stop = start_kernel_signal_relay(bus, services, PauseLog::clock(pauses));

  // The scripted core: the next "signals" request's id, ignoring the relay's {end}s.
  auto next_subscription = [&]() -> uint64_t {
    for (;;) {
      auto frame = sdk::read_frame(pair.core);
      if (!frame) return 0;
      const CborValue* op = frame->map_get("op");
      if (op && *op == t("signals")) return *frame->map_get("id")->as_u64();
    }
  };
  auto write = [&](CborValue v) { ASSERT_TRUE(sdk::write_frame(pair.core, v)); };
  for (int i = 0; i < 3; ++i) {
    const uint64_t id = next_subscription();
    ASSERT_NE(id, 0u);
    write(sdk::make_map({{"sig", CborValue::integer(id)}, {"data", CborValue::array({t("ok")})}}));
    write(sdk::make_map({{"fin", CborValue::integer(id)}}));
  }
  // Each stream ended at once: a second's pause before each new subscription.
  const uint64_t long_lived = next_subscription();
  EXPECT_EQ(pauses->all(), (std::vector<std::chrono::milliseconds>{1000ms, 1000ms, 1000ms}));
  // A stream that lived longer than that is taken up again at once.
  write(sdk::make_map({{"sig", CborValue::integer(long_lived)}, {"data", CborValue::array({t("ok")})}}));
  ASSERT_TRUE(eventually([&] { return log->count(sig("ok")) == 4; }));
  pauses->advance(5000ms);
  write(sdk::make_map({{"fin", CborValue::integer(long_lived)}}));
  ASSERT_NE(next_subscription(), 0u);
  EXPECT_EQ(pauses->count(), 3u);
  EXPECT_TRUE(eventually([&] { return log->count(sig("core.connected", {flag(true)})) == 5; }));
  stop->stop();
}

}  // namespace core_signals_test
}  // namespace
}  // namespace vesk::app_base
