// Apps against a real vesk-core on its Unix-domain socket: the first connect pins the
// core's host key and a core with another key is refused; a held app waits until an
// admin app decides; calls reach their callers through the connection thread, fail when
// the core dies, and work again once the App has reconnected to the core's return.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <vector>

#include "core_runner.h"
#include "sdk/app.h"
#include "sdk/cbor_util.h"

namespace vesk::sdk {
namespace {
namespace app_core_test {

namespace fs = std::filesystem;
using testing::CoreRunner;
using testing::TempDir;
using testing::eventually;
using namespace std::chrono_literals;

// Every status the observer was told, in order.
struct Seen {
  // Guards statuses: the observer runs on the thread that is connecting, which in HeldApp is a
  // std::async thread, while the test's own thread polls kinds() and all().
  std::mutex mutex;
  std::vector<AuthStatus> statuses;
  // The returned function captures this, so a Seen has to outlive the App and the connect attempts
  // given its observer. The tests declare it before them, so it is destroyed after them.
  StatusObserver observer() {
    return std::make_shared<const std::function<void(const AuthStatus&)>>([this](const AuthStatus& s) {
      std::lock_guard lock(mutex);
      statuses.push_back(s);
    });
  }
  std::vector<AuthStatus::Kind> kinds() {
    std::lock_guard lock(mutex);
    std::vector<AuthStatus::Kind> out;
    for (const auto& s : statuses) out.push_back(s.kind);
    return out;
  }
  // Returns a copy made under the lock, so the caller can index it while further statuses arrive.
  std::vector<AuthStatus> all() {
    std::lock_guard lock(mutex);
    return statuses;
  }
};

// gtest builds a new fixture for each test, so no pin, credential file or core state passes from
// one test to the next.
class AppAndCore : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VESK_APPS_DIR", apps.path.c_str(), 1);
    ::setenv("VESK_KEYSTORE", "off", 1);
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests can take a
    // running core for granted.
    ASSERT_TRUE(core.start()) << core.output();
  }

  ConnectOptions options(bool admin, StatusObserver observer = {}) {
    ConnectOptions o;
    o.credential = AutomaticCredential{};
    o.protocols = {"notes"};
    o.admin = admin;
    o.observer = std::move(observer);
    return o;
  }

  // Pacing is first pause, cap and tick. With 20ms and 100ms the pauses between attempts run 20,
  // 40, 80, 100, 100ms, which keeps a test that restarts the core short.
  ReconnectTarget target_for(const std::string& name, ConnectOptions o) {
    ReconnectTarget t;
    t.options = std::move(o);
    t.socket_path = socket_path;
    t.app_name = name;
    t.pacing = {20ms, 100ms, 5ms};
    return t;
  }

  // Opens the socket and does the handshake on it. Without a target the App has nothing to
  // reconnect to, and a loss ends its connection thread. The call blocks while the core holds the
  // app for a decision.
  std::expected<std::unique_ptr<App>, SdkError> connect(const std::string& name, ConnectOptions o,
                                                        std::optional<ReconnectTarget> target = std::nullopt) {
    auto fd = connect_core_socket(socket_path);
    if (!fd) return std::unexpected(fd.error());
    return app_connect(*fd, name, std::move(o), std::move(target));
  }

  // The core's host id through an app that may ask it.
  static Bytes host_id(App& app) {
    // Gives empty Bytes when the call fails or "hid" is missing or not bytes, so callers check for
    // a size of 32 before they use the key.
    auto host = rpc_one_shot(*app.client, "host.get", make_array({}));
    if (!host || !host->map_get("hid") || !host->map_get("hid")->as_bytes()) return {};
    return *host->map_get("hid")->as_bytes();
  }

  // Waits (bounded) for the next event of the App.
  static std::optional<AppEvent> next_event(App& app, std::chrono::milliseconds limit = 10s) {
    // A timeout and a closed channel both give nullopt. Tests that must tell them apart call
    // receive_for themselves and compare with Wait::Closed.
    AppEvent e;
    if (app.events.receive_for(e, limit) != EventReceiver::Wait::Event) return std::nullopt;
    return e;
  }

  // Order matters: socket_path and core are initialised from state.path, so state must come first.
  // Destruction runs in reverse, so the core goes before the directories it works in.
  TempDir apps, state;
  std::string socket_path = state.path + "/core.sock";
  CoreRunner core{state.path, socket_path};
};

std::string prefix_of(const Bytes& key) { return key_prefix_hex(key); }

TEST_F(AppAndCore, FirstConnectPinsTheCoreAndAnotherHostKeyIsRefused) {
  // The pin lies in a folder named after the app, so "Notes" and "Probe" do not share one.
  const fs::path pin = fs::path(apps.path) / "Notes" / "core-pin.cbor";
  Bytes first_key;
  {
    auto app = connect("Notes", options(true));
    ASSERT_TRUE(app) << app.error().message();
    EXPECT_TRUE(fs::exists(pin));
    first_key = host_id(**app);
    // Rules out the empty result host_id gives on failure, which would make the later comparison
    // of keys meaningless.
    ASSERT_EQ(first_key.size(), 32u);
    app_close(**app);
  }
  // The modification time stands for "not rewritten": it is compared after a second connect to the
  // same core and again after the refused one.
  const auto pinned_at = fs::last_write_time(pin);
  {
    auto again = connect("Notes", options(true));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(fs::last_write_time(pin), pinned_at);  // the same core is not pinned again
  }

  // Same socket and apps folder, but a core with a new state and so a new host key.
  core.kill_now();
  TempDir other_state;
  // Takes over the same socket path, which is why the first core is killed before this one starts.
  CoreRunner other{other_state.path, socket_path};
  ASSERT_TRUE(other.start()) << other.output();
  Bytes other_key;
  {
    // Reads the new core's key under another app name and with a given key instead of the
    // automatic credential, so that the pin of "Notes" plays no part and stays as it was.
    ConnectOptions given;
    std::array<uint8_t, 32> seed{};
    seed.fill(0x5A);
    given.credential = std::make_shared<const SigningKey>(signing_key_from_seed(seed));
    given.admin = true;
    auto admin = connect("Probe", std::move(given));
    ASSERT_TRUE(admin) << admin.error().message();
    other_key = host_id(**admin);
    ASSERT_EQ(other_key.size(), 32u);
  }
  // The refusal message shows just the prefixes, so they must differ for the check of "pinned"
  // against "now" to prove anything.
  ASSERT_NE(prefix_of(first_key), prefix_of(other_key));

  Seen seen;
  auto refused = connect("Notes", options(true, seen.observer()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SdkErrorKind::HostKeyChanged);
  EXPECT_EQ(refused.error().message(),
            "vesk-core's host key changed (pinned " + prefix_of(first_key) + "\u2026, now " + prefix_of(other_key) +
                "\u2026); if Vesk was reset or replaced on purpose, forget the pinned core and reconnect");
  // The refusal is the single status reported: the app is not shown as pending or approved first.
  EXPECT_EQ(seen.kinds(), std::vector{AuthStatus::Kind::HostKeyChanged});
  EXPECT_EQ(fs::last_write_time(pin), pinned_at);  // the pin stays
}

// An admin app claims the core first; a second app then waits until the admin decides.
struct Decision {
  const char* name;
  // The RPC the admin calls to decide; it takes the held app's id as its one argument.
  const char* op;
  bool approved;
};

class HeldApp : public AppAndCore, public ::testing::WithParamInterface<Decision> {};

// Runs once per Decision: the held app reports Pending with its id, the admin decides on that id,
// and the blocked connect then returns an App or an error.
TEST_P(HeldApp, WaitsForTheAdminsDecision) {
  const Decision& d = GetParam();
  auto admin = connect("Admin", options(true));
  ASSERT_TRUE(admin) << admin.error().message();

  Seen seen;
  // connect does not return before the decision, so it needs a thread of its own while this one
  // plays the admin.
  auto held = std::async(std::launch::async, [&] { return connect("Notes", options(false, seen.observer())); });
  // The first status is the sign that the core holds the app. Deciding earlier would leave the
  // test without an id to name.
  ASSERT_TRUE(eventually([&] { return !seen.kinds().empty(); }, 10000)) << core.output();
  const std::array<uint8_t, 32> app_id = seen.all().front().app_id;
  auto decided = rpc_one_shot(*(*admin)->client, d.op, make_array({CborValue::bytes(app_id)}));
  ASSERT_TRUE(decided) << decided.error().message();
  EXPECT_EQ(*decided, CborValue::boolean(true));

  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  auto app = held.get();
  const auto statuses = seen.all();
  // Pending and then the outcome, with nothing between them and nothing repeated.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].kind, AuthStatus::Kind::Pending);
  EXPECT_EQ(statuses[1].app_id, app_id);
  if (d.approved) {
    ASSERT_TRUE(app) << app.error().message();
    EXPECT_EQ(statuses[1].kind, AuthStatus::Kind::Approved);
    // The id the admin approved is the one the App carries afterwards.
    EXPECT_EQ((*app)->app_id, app_id);
    auto version = rpc_one_shot(*(*app)->client, "version", make_array({}));
    ASSERT_TRUE(version) << version.error().message();
    EXPECT_TRUE(version->is_text());
  } else {
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().message(), "vesk-core refused this app: denied by the user");
    EXPECT_EQ(statuses[1].kind, AuthStatus::Kind::Denied);
    EXPECT_EQ(statuses[1].cause, "denied by the user");
    // The denial is remembered: the next attempt is refused at once.
    auto again = connect("Notes", options(false));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "vesk-core refused this app: denied by the user");
  }
}

// The generator turns Decision::name into the test's suffix, giving
// Admin/HeldApp.WaitsForTheAdminsDecision/approved and .../denied.
INSTANTIATE_TEST_SUITE_P(Admin, HeldApp,
                         ::testing::Values(Decision{"approved", "app.approve", true},
                                           Decision{"denied", "app.deny", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppAndCore, CallsFailWhenTheCoreDiesAndWorkAgainAfterItsReturn) {
  // The options go in twice because they are used twice: once for this connection and once,
  // through the target, for later attempts.
  auto app = connect("Sync", options(true), target_for("Sync", options(true)));
  ASSERT_TRUE(app) << app.error().message();
  // The same client object is used before the loss and after the return; reconnecting does not
  // replace it for its holders.
  RpcClient& client = *(*app)->client;
  auto version = rpc_one_shot(client, "version", make_array({}));
  ASSERT_TRUE(version) << version.error().message();

  // A stream of replies that stays open after its first item, so it keeps an entry in
  // client.pending until the connection is lost.
  auto signals = rpc_request(client, "signals", make_array({}));
  ASSERT_TRUE(signals);
  ASSERT_TRUE(signals->next());  // "ok"

  // A call the stopped core never answers is waiting when the core dies.
  core.pause_now();
  auto waiting = std::async(std::launch::async, [&] { return rpc_one_shot(client, "version", make_array({})); });
  // Two entries are the open signals stream and the version call just made. Waiting for both makes
  // sure the call is registered before the core is killed, so that it fails as a waiting call.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(client.pending->mutex);
    return client.pending->entries.size() == 2;
  }));
  core.kill_now();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto failed = waiting.get();
  ASSERT_FALSE(failed);
  // Calls already waiting at the loss fail with Disconnected. One made after the thread has ended
  // fails with Io, as WithoutATargetALossEndsTheThread checks.
  EXPECT_EQ(failed.error().kind(), SdkErrorKind::Disconnected);
  EXPECT_EQ(failed.error().message(), "disconnected from vesk-core");
  EXPECT_FALSE(signals->next());
  auto lost = next_event(**app);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->kind, AppEvent::Kind::Disconnected);

  // The same core (state and socket) comes back; the App finds it by itself.
  ASSERT_TRUE(core.start()) << core.output();
  // No peer was online, so no PeerOffline event stands between Disconnected and Reconnected.
  auto back = next_event(**app);
  ASSERT_TRUE(back) << core.output();
  EXPECT_EQ(back->kind, AppEvent::Kind::Reconnected);
  version = rpc_one_shot(client, "version", make_array({}));
  ASSERT_TRUE(version) << version.error().message();

  app_close(**app);
  // Closing also reports one Disconnected, although the core is still running, and then the
  // channel closes.
  auto after = next_event(**app);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->kind, AppEvent::Kind::Disconnected);
  AppEvent none;
  EXPECT_EQ((*app)->events.receive_for(none, 5s), EventReceiver::Wait::Closed);
}

TEST_F(AppAndCore, AnotherHostKeyStopsReconnectingForGood) {
  Seen seen;
  // Both sets of options share one observer. The first connect adds no status, so what seen holds
  // at the end comes from the reconnection.
  auto app = connect("Sync", options(true, seen.observer()), target_for("Sync", options(true, seen.observer())));
  ASSERT_TRUE(app) << app.error().message();
  core.kill_now();
  auto lost = next_event(**app);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->kind, AppEvent::Kind::Disconnected);

  ::testing::internal::CaptureStderr();
  TempDir other_state;
  CoreRunner other{other_state.path, socket_path};
  ASSERT_TRUE(other.start()) << other.output();
  AppEvent none;
  // Waiting for the end of the channel before the capture is read gives the thread time to write
  // its message.
  const auto end = (*app)->events.receive_for(none, 10s);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(end, EventReceiver::Wait::Closed);  // the thread ended
  // The two key prefixes change from run to run, so the check covers the fixed text around them.
  EXPECT_NE(err.find("[vesk-sdk] Sync: vesk-core's host key changed (pinned "), std::string::npos) << err;
  EXPECT_NE(err.find("; not reconnecting\n"), std::string::npos) << err;
  EXPECT_EQ(seen.kinds(), std::vector{AuthStatus::Kind::HostKeyChanged});
}

TEST_F(AppAndCore, WithoutATargetALossEndsTheThread) {
  auto app = connect("Once", options(true));
  ASSERT_TRUE(app) << app.error().message();
  core.kill_now();
  auto lost = next_event(**app);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->kind, AppEvent::Kind::Disconnected);
  AppEvent none;
  EXPECT_EQ((*app)->events.receive_for(none, 5s), EventReceiver::Wait::Closed);
  auto call = rpc_one_shot(*(*app)->client, "version", make_array({}));
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().kind(), SdkErrorKind::Io);
}

}  // namespace app_core_test
}  // namespace
}  // namespace vesk::sdk
