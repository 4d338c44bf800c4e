// The signal bus as listeners and front-end subscribers see it: listeners first in
// registration order, then one stream item per open "signals" request; cancelled
// requests and old method names receive nothing; emits from one thread arrive in order;
// listeners may emit and subscribe without deadlock.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "app-base/signal_bus.h"

namespace vesk::app_base {
namespace {
namespace signal_bus_test {

CborValue arr(std::vector<CborValue> v) { return CborValue::array(std::move(v)); }

// A front-end connection: every message the server sends on it, in order.
struct Conn {
  std::shared_ptr<sdk::RpcServer> server;
  uint64_t id = 0;
  std::mutex mutex;
  std::vector<CborValue> sent;
  sdk::FrameSink sink;

  // The sink captures this, so a Conn must stay at its address and outlive every broadcast that
  // can still reach it. The connection id is opened first because each later request and cancel
  // passes it along.
  explicit Conn(std::shared_ptr<sdk::RpcServer> s) : server(std::move(s)) {
    id = sdk::rpc_server_open_connection(*server);
    sink = sdk::make_frame_sink([this](const CborValue& m) -> std::expected<void, sdk::SdkError> {
      // Emits may come from several threads while a test reads the list, so writes and reads of
      // sent share this mutex.
      std::lock_guard lock(mutex);
      sent.push_back(m);
      return {};
    });
  }
  void request(const std::string& op, uint64_t rid) {
    sdk::rpc_server_handle(*server, sdk::rpc_request_value(op, arr({}), rid), sink, nullptr, id);
  }
  void cancel(uint64_t rid) { sdk::rpc_server_handle(*server, sdk::rpc_cancel_value(rid), sink, nullptr, id); }
  // The data of every {"sig": rid} item, in order.
  std::vector<CborValue> items(uint64_t rid) {
    // The copy is built under the lock, so a test can compare the result without holding it. A
    // message without a "sig" key, such as a "fin", is skipped; one with a matching "sig" must
    // also carry "data", which is dereferenced unchecked.
    std::lock_guard lock(mutex);
    std::vector<CborValue> out;
    for (const CborValue& m : sent) {
      const CborValue* sig = m.map_get("sig");
      if (sig && *sig == CborValue::integer(rid)) out.push_back(*m.map_get("data"));
    }
    return out;
  }
  // An "ack", "err" or "fin" with this id counts as the end of the request; "sig" items do not, so
  // false means that the stream has not been closed by the server.
  bool has_final(uint64_t rid) {
    std::lock_guard lock(mutex);
    for (const CborValue& m : sent)
      for (const char* k : {"ack", "err", "fin"})
        if (const CborValue* v = m.map_get(k); v && *v == CborValue::integer(rid)) return true;
    return false;
  }
};

// Builds the data of one stream item with the name in front: sig("core.connected", {true}) gives
// ["core.connected", true], and sig("ok") gives ["ok"].
CborValue sig(const std::string& name, std::vector<CborValue> args = {}) {
  args.insert(args.begin(), CborValue::text(name));
  return arr(std::move(args));
}

TEST(SignalBus, WithoutTargetOnlyListenersHearIt) {
  SignalBus bus;
  std::vector<std::string> heard;
  for (int i = 0; i < 2; ++i)
    bus.subscribe(make_listener([&, i](const std::string& n, std::span<const CborValue> a) {
      // A failed ASSERT returns from this lambda only. It keeps a[0] from being read on an empty
      // span, and the missing entry in heard then fails the final comparison as well.
      ASSERT_EQ(a.size(), 1u);
      EXPECT_EQ(a[0], CborValue::integer(1));
      heard.push_back(std::to_string(i) + n);
    }));
  bus.emit("x", {CborValue::integer(1)});
  // The leading digit is the registration index, so this checks the order as well as the delivery.
  EXPECT_EQ(heard, (std::vector<std::string>{"0x", "1x"}));
}

TEST(SignalBus, SubscribersGetOkThenEverySignalUntilTheyEnd) {
  SignalBus bus;
  auto server = sdk::rpc_server_new();
  bus.attach(server, "signals");
  Conn a(server), b(server);
  // Ids 7 and 8 on one connection give two separate streams, and b reuses 7 to show that an id
  // counts only within its own connection.
  a.request("signals", 7);
  a.request("signals", 8);
  b.request("signals", 7);
  for (auto* c : {&a, &b}) EXPECT_EQ(c->items(7), std::vector<CborValue>{sig("ok")});
  EXPECT_FALSE(a.has_final(7));

  bus.emit("document.changed", {});
  bus.emit("core.connected", {CborValue::boolean(true)});
  std::vector<CborValue> expect{sig("ok"), sig("document.changed"), sig("core.connected", {CborValue::boolean(true)})};
  EXPECT_EQ(a.items(7), expect);
  EXPECT_EQ(a.items(8), expect);
  EXPECT_EQ(b.items(7), expect);

  // Only a's stream 7 ends here. Its list must stay at three items while a's stream 8 and b's
  // stream 7 still receive the next signal.
  a.cancel(7);
  bus.emit("later", {});
  EXPECT_EQ(a.items(7), expect);
  EXPECT_EQ(a.items(8).back(), sig("later"));
  EXPECT_EQ(b.items(7).back(), sig("later"));
}

TEST(SignalBus, ListenersRunBeforeTheBroadcast) {
  SignalBus bus;
  auto server = sdk::rpc_server_new();
  bus.attach(server, "signals");
  Conn c(server);
  c.request("signals", 1);
  // 99 is no count the test can reach, so a listener that never ran would fail the check for 1
  // below.
  size_t items_when_listener_ran = 99;
  bus.subscribe(make_listener([&](const std::string&, std::span<const CborValue>) {
    items_when_listener_ran = c.items(1).size();
  }));
  bus.emit("s", {});
  EXPECT_EQ(items_when_listener_ran, 1u);  // only ["ok"]
  EXPECT_EQ(c.items(1).size(), 2u);
}

TEST(SignalBus, ASecondAttachMovesLaterBroadcasts) {
  SignalBus bus;
  auto server = sdk::rpc_server_new();
  bus.attach(server, "signals");
  Conn c(server);
  c.request("signals", 1);
  // The same server is attached under another name. Stream 1 stays open but hears nothing more,
  // while a request under the new name gets its "ok" and the signal.
  bus.attach(server, "events");
  c.request("events", 2);
  bus.emit("s", {});
  EXPECT_EQ(c.items(1), std::vector<CborValue>{sig("ok")});
  EXPECT_EQ(c.items(2), (std::vector<CborValue>{sig("ok"), sig("s")}));
  EXPECT_FALSE(c.has_final(1));
}

TEST(SignalBus, ListenersMayEmitAndSubscribeFromInside) {
  SignalBus bus;
  std::vector<std::string> order;
  int late_calls = 0;
  bool added = false;
  bus.subscribe(make_listener([&](const std::string& n, std::span<const CborValue>) {
    order.push_back("a:" + n);
    // The flag is set before the nested emit, so the second run of this listener for "inner" does
    // not register another one, which would raise late_calls beyond the expected values.
    if (!added) {
      added = true;
      bus.subscribe(make_listener([&](const std::string&, std::span<const CborValue>) { ++late_calls; }));
    }
    // The name check ends the recursion: "inner" reaches this listener again but emits nothing
    // further.
    if (n == "outer") bus.emit("inner", {});
  }));
  bus.subscribe(make_listener([&](const std::string& n, std::span<const CborValue>) { order.push_back("b:" + n); }));
  bus.emit("outer", {});
  // The inner signal reaches every listener before the outer goes on; the listener
  // added during the first emit hears only the inner one, emitted after it was added.
  EXPECT_EQ(order, (std::vector<std::string>{"a:outer", "a:inner", "b:inner", "b:outer"}));
  EXPECT_EQ(late_calls, 1);
  bus.emit("next", {});
  EXPECT_EQ(late_calls, 2);
}

TEST(SignalBus, EachThreadsSignalsArriveInEmitOrder) {
  SignalBus bus;
  auto server = sdk::rpc_server_new();
  bus.attach(server, "signals");
  Conn c(server);
  c.request("signals", 1);
  constexpr int kThreads = 4, kEach = 300;
  // Four threads emit at once and the listener may run on them concurrently, so a plain int would
  // be a data race.
  std::atomic<int> listener_calls{0};
  bus.subscribe(make_listener([&](const std::string&, std::span<const CborValue>) { ++listener_calls; }));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The name carries the thread and the argument its running number, so the order can be
        // checked for each thread although the threads interleave freely.
        bus.emit("t" + std::to_string(t), {CborValue::integer(i)});
        // Subscribing and attaching concurrently must neither deadlock nor lose items.
        if (i % 100 == 0) bus.subscribe(make_listener([](const std::string&, std::span<const CborValue>) {}));
      }
    });
  for (auto& th : threads) th.join();
  // The empty listeners added at i = 0, 100 and 200 do not touch this counter, so it stays at 4 *
  // 300 = 1200.
  EXPECT_EQ(listener_calls.load(), kThreads * kEach);
  std::vector<int> next(kThreads, 0);
  auto items = c.items(1);
  // One "ok" and 1200 signals make 1201 items. The loop starts at 1 because item 0 is the "ok",
  // which has no second element to compare.
  ASSERT_EQ(items.size(), 1u + kThreads * kEach);
  for (size_t k = 1; k < items.size(); ++k) {
    const auto& a = *items[k].as_array();
    // "t3" without its first letter gives 3, the index into next; next[3] is the number that
    // thread's following signal must carry.
    int t = std::stoi(a[0].as_text()->substr(1));
    EXPECT_EQ(a[1], CborValue::integer(next[t]));
    ++next[t];
  }
}

TEST(SignalBus, AFailingSinkDoesNotKeepOthersFromTheSignal) {
  SignalBus bus;
  auto server = sdk::rpc_server_new();
  bus.attach(server, "signals");
  uint64_t broken_conn = sdk::rpc_server_open_connection(*server);
  std::atomic<int> broken_writes{0};
  auto broken = sdk::make_frame_sink([&](const CborValue&) -> std::expected<void, sdk::SdkError> {
    ++broken_writes;
    return std::unexpected(sdk::SdkError::io("closed"));
  });
  // This stream opens before c's and uses the same id on another connection, so a failing
  // subscriber is already present when c joins and when the signal goes out.
  sdk::rpc_server_handle(*server, sdk::rpc_request_value("signals", arr({}), 1), broken, nullptr, broken_conn);
  Conn c(server);
  c.request("signals", 1);
  bus.emit("s", {});
  EXPECT_EQ(c.items(1).back(), sig("s"));
  // The "ok" and the signal account for two attempts; the lower bound leaves room for further
  // writes to the failing sink.
  EXPECT_GE(broken_writes.load(), 2);
}

}  // namespace signal_bus_test
}  // namespace
}  // namespace vesk::app_base
