// The connection thread against a scripted core: how the core's peer, frame and
// writable messages become events, what goes to the RPC client instead, what a loss
// reports, and the pauses between reconnection attempts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core_runner.h"
#include "scripted_core.h"
#include "sdk/app.h"
#include "sdk/cbor_util.h"
#include "sdk_test_support.h"

namespace vesk::sdk {
namespace {
namespace app_events_test {

using namespace std::chrono_literals;
using testing::SocketPair;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// Connects an App to one end of the pair; the test then plays the core by reading and writing
// frames on pair.core.
std::unique_ptr<App> link_over(SocketPair& pair, std::optional<ReconnectTarget> target = std::nullopt) {
  return testing::connect_scripted(pair, std::move(target));
}

std::optional<AppEvent> next_event(App& app, std::chrono::milliseconds limit = 5s) {
  AppEvent e;
  if (app.events.receive_for(e, limit) != EventReceiver::Wait::Event) return std::nullopt;
  return e;
}

// The kind of the next event as a number, -1 when none came.
int next_kind(App& app) {
  // Numbers let a missing event show up as -1 in an EXPECT_EQ, where reading an empty optional
  // would be undefined.
  auto e = next_event(app);
  return e ? static_cast<int>(e->kind) : -1;
}
int kind(AppEvent::Kind k) { return static_cast<int>(k); }

Bytes id(uint8_t b) { return Bytes(32, b); }

// The ruid is id(n) and the next two ids follow from it, so peers 0x10, 0x20 and 0x30 share no id
// but the first.
Peer peer(uint8_t n, bool online) { return Peer{id(1), id(n), id(n + 1), id(n + 2), "chat", online}; }

// The entry order is fixed: luid at index 0, ruid at index 1. routing_cases edits records by these
// positions.
CborValue record(const Peer& p, bool with_online = true) {
  CborValue::Map m = {{make_text("luid"), CborValue::bytes(p.luid)},
                      {make_text("ruid"), CborValue::bytes(p.ruid)},
                      {make_text("rhid"), CborValue::bytes(p.rhid)},
                      {make_text("rsid"), CborValue::bytes(p.rsid)},
                      {make_text("protocol"), make_text(p.protocol)}};
  // Leaving the key out differs from sending false: a frame's record is accepted without it, as
  // the routing cases show.
  if (with_online) m.emplace_back(make_text("online"), CborValue::boolean(p.online));
  return CborValue::map(std::move(m));
}

CborValue peer_message(const CborValue& rec) { return make_map({{"type", make_text("peer")}, {"peer", rec}}); }
CborValue frame_message(const CborValue& rec, CborValue data) {
  return make_map({{"type", make_text("frame")}, {"peer", rec}, {"data", std::move(data)}});
}
CborValue writable_message(CborValue peer_map) {
  return make_map({{"type", make_text("writable")}, {"peer", std::move(peer_map)}});
}
CborValue writable_of(uint8_t l, uint8_t r, uint8_t h) {
  return writable_message(make_map({{"luid", CborValue::bytes(id(l))},
                                    {"ruid", CborValue::bytes(id(r))},
                                    {"rhid", CborValue::bytes(id(h))}}));
}

// Builds the expected value for a whole-event comparison; fields not given here keep their
// defaults and must match too.
AppEvent event(AppEvent::Kind kind, Peer p = {}, Bytes data = {}) {
  AppEvent e;
  e.kind = kind;
  e.peer = std::move(p);
  e.data = std::move(data);
  return e;
}

// A writable event carries its three ids in its own fields and leaves peer at its default.
AppEvent writable_event(uint8_t l, uint8_t r, uint8_t h) {
  AppEvent e;
  e.kind = AppEvent::Kind::Writable;
  e.luid = id(l);
  e.ruid = id(r);
  e.rhid = id(h);
  return e;
}

// One case: what the scripted core sends, and the complete list of events that must come out, in
// order.
struct Routing {
  const char* name;
  std::vector<CborValue> messages;
  std::vector<AppEvent> events;
};

// Appends without looking for the key, so a key the record already has ends up in the map twice.
// The malformed cases use this for a second luid.
CborValue with_entry(CborValue rec, const char* key, CborValue value) {
  rec.as_map()->emplace_back(make_text(key), std::move(value));
  return rec;
}

std::vector<Routing> routing_cases() {
  const Peer on = peer(0x10, true), off = peer(0x10, false);
  // The second peer has the same ids as the first and differs only in online, so both messages
  // concern one entry of the thread's table.
  CborValue tagged = record(on);
  (*tagged.as_map())[0].second = CborValue::tag(64, CborValue::bytes(on.luid));
  CborValue no_rhid = make_map({{"luid", CborValue::bytes(id(1))}, {"ruid", CborValue::bytes(id(2))}});
  CborValue text_ruid = record(on);
  (*text_ruid.as_map())[1].second = make_text("not bytes");
  // A repeated online or offline gives no second event, since events mark changes in the table. A
  // frame without "online" is delivered with online false and adds no entry, so the offline after
  // it is silent. The last case collects bad input: missing or non-map records, a missing or text
  // id, a doubled key, an "online" that is no boolean and frame data that is not bytes.
  return {
      {"online_then_again_then_offline",
       {peer_message(record(on)), peer_message(with_entry(record(on), "type", make_text("N"))),
        peer_message(record(off)), peer_message(record(off))},
       {event(AppEvent::Kind::PeerOnline, on), event(AppEvent::Kind::PeerOffline, off)}},
      {"offline_for_an_unknown_peer", {peer_message(record(off))}, {}},
      {"frame_without_online_leaves_the_table",
       {frame_message(record(on, false), CborValue::bytes(Bytes{1, 2, 3})), peer_message(record(off))},
       {event(AppEvent::Kind::PeerFrame, off, Bytes{1, 2, 3})}},
      {"writable", {writable_of(1, 2, 3)}, {writable_event(1, 2, 3)}},
      {"tagged_ids_are_read_through", {peer_message(tagged)}, {event(AppEvent::Kind::PeerOnline, on)}},
      {"malformed_messages_are_dropped",
       {make_map({{"type", make_text("peer")}}), writable_message(no_rhid),
        frame_message(record(on), make_text("text, not bytes")), make_map({{"type", make_text("frame")}}),
        peer_message(with_entry(record(on), "luid", CborValue::bytes(id(9)))), peer_message(text_ruid),
        peer_message(with_entry(record(on, false), "online", make_text("yes"))),
        peer_message(make_array({record(on)}))},
       {}},
  };
}

class EventRouting : public ::testing::TestWithParam<Routing> {};

TEST_P(EventRouting, MessagesBecomeTheseEvents) {
  SocketPair pair;
  auto app = link_over(pair);
  ASSERT_TRUE(app);
  for (const CborValue& m : GetParam().messages) ASSERT_TRUE(write_frame(pair.core, m));
  // Messages are handled in order, so once this event arrives the earlier ones have had their
  // effect. Surplus events are caught without waiting for a timeout; no case may use these ids
  // itself.
  ASSERT_TRUE(write_frame(pair.core, writable_of(0xEE, 0xEE, 0xEE)));  // marks the end
  std::vector<AppEvent> got;
  for (;;) {
    auto e = next_event(*app);
    ASSERT_TRUE(e);
    if (*e == writable_event(0xEE, 0xEE, 0xEE)) break;
    got.push_back(*e);
  }
  EXPECT_EQ(got, GetParam().events);
}

INSTANTIATE_TEST_SUITE_P(ConnectionThread, EventRouting, ::testing::ValuesIn(routing_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectionThread, OtherMessagesAreRepliesForTheClient) {
  SocketPair pair;
  auto app = link_over(pair);
  ASSERT_TRUE(app);
  // A type that is not text and a text the thread does not know are both passed on to the client,
  // which matches them to a call.
  for (CborValue type : {make_int(7), make_text("other")}) {
    auto call = std::async(std::launch::async, [&] { return rpc_one_shot(*app->client, "version", make_array({})); });
    auto request = read_frame(pair.core);
    ASSERT_TRUE(request);
    const CborValue* rid = request->map_get("id");
    ASSERT_TRUE(rid);
    // The reply names its call through "ack", which repeats the request's id; data becomes the
    // result.
    ASSERT_TRUE(write_frame(pair.core, make_map({{"type", type}, {"ack", *rid}, {"data", make_text("v1")}})));
    auto reply = call.get();
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(*reply, make_text("v1"));
  }
}

TEST(ConnectionThread, ALossReportsEveryOnlinePeerOfflineAndEndsWithoutATarget) {
  SocketPair pair;
  auto app = link_over(pair);
  ASSERT_TRUE(app);
  // Waiting for each PeerOnline makes sure all three peers are in the table before the connection
  // is lost.
  for (uint8_t n : {0x10, 0x20, 0x30}) {
    ASSERT_TRUE(write_frame(pair.core, peer_message(record(peer(n, true)))));
    auto e = next_event(*app);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, AppEvent::Kind::PeerOnline);
  }
  auto waiting = std::async(std::launch::async, [&] { return rpc_one_shot(*app->client, "version", make_array({})); });
  ASSERT_TRUE(read_frame(pair.core));  // the request is out: it waits
  pair.close_core();

  auto lost = waiting.get();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), SdkErrorKind::Disconnected);
  // Disconnected comes before the PeerOffline events, so a receiver knows the reason when the
  // peers drop out.
  auto first = next_event(*app);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, AppEvent::Kind::Disconnected);
  std::vector<Bytes> offline;
  for (int i = 0; i < 3; i++) {
    auto e = next_event(*app);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, AppEvent::Kind::PeerOffline);
    // Unlike the event made from an offline message, this one still says online true, so receivers
    // must go by the event's kind.
    EXPECT_TRUE(e->peer.online);  // the stored record
    offline.push_back(e->peer.ruid);
  }
  // The order in which the peers are reported is not part of what is tested, so the ids are sorted
  // before the comparison.
  std::sort(offline.begin(), offline.end());
  EXPECT_EQ(offline, (std::vector<Bytes>{id(0x10), id(0x20), id(0x30)}));
  AppEvent none;
  EXPECT_EQ(app->events.receive_for(none, 5s), EventReceiver::Wait::Closed);
}

TEST(ConnectionThread, ADroppedReceiverEndsTheThreadAndItsCalls) {
  SocketPair pair;
  auto app = link_over(pair);
  ASSERT_TRUE(app);
  auto waiting = std::async(std::launch::async, [&] { return rpc_one_shot(*app->client, "version", make_array({})); });
  // Once the request has been read, the call is waiting for its reply, so its failure comes from
  // the thread's end.
  ASSERT_TRUE(read_frame(pair.core));
  { EventReceiver gone = std::move(app->events); }
  // The next event finds no receiver: the thread fails the waiting call and ends.
  ASSERT_TRUE(write_frame(pair.core, peer_message(record(peer(0x10, true)))));
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto failed = waiting.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), SdkErrorKind::Disconnected);
  // Closing still has to return when the thread has already ended by itself.
  app_close(*app);
}

TEST(AppConnect, AFailedHandshakeClosesTheSocket) {
  SocketPair pair;
  // app_connect blocks until the core answers, so the core's side runs on a second thread.
  std::thread core([&] {
    uint8_t preface[3];
    // The app sends three bytes ahead of its first frame; they must be taken off the stream before
    // read_frame can find a header.
    ASSERT_EQ(::read(pair.core, preface, 3), 3);
    ASSERT_TRUE(read_frame(pair.core));
    // A well-formed frame with the wrong content, so the handshake fails on its meaning and not on
    // its framing.
    ASSERT_TRUE(write_frame(pair.core, make_map({{"welcome", make_text("not a hello")}})));
  });
  const int fd = pair.app;
  // app_connect takes over the descriptor, on failure too. Setting it to -1 keeps the pair from
  // closing a number that may by then belong to something else.
  pair.app = -1;
  auto app = app_connect(fd, "Events", testing::scripted_app_options());
  core.join();
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().message(), "handshake with vesk-core failed: expected the core's hello");
  // Limits the wait to five seconds, since the read below would block for good if the app's end
  // stayed open.
  pollfd p{pair.core, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  uint8_t byte;
  EXPECT_EQ(::read(pair.core, &byte, 1), 0);  // the app's end is closed
}

// A Unix-domain listener standing in for the core's socket: each accepted connection
// is handed to serve on the listener's thread.
struct Listener {
  TempDir dir;
  std::string path = dir.path + "/core.sock";
  int fd = -1;
  std::thread thread;
  // Guards accepted, which the listener's thread appends to while the test counts or copies it.
  std::mutex mutex;
  std::vector<Clock::time_point> accepted;

  // serve owns the accepted descriptor and must close it or hand it on. It runs between two
  // accepts, so a slow serve delays the next connection.
  explicit Listener(std::function<void(int)> serve) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0)
      ADD_FAILURE() << "listen on " << path;
    thread = std::thread([this, serve = std::move(serve)] {
      for (;;) {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        // Ends the loop when the destructor shuts the listening socket down.
        if (c < 0) return;
        {
          std::lock_guard lock(mutex);
          // Taken before serve runs, so the time a handshake needs does not shift the recorded
          // moment.
          accepted.push_back(Clock::now());
        }
        serve(c);
      }
    });
  }
  // The shutdown wakes the blocked accept4, the join waits for the loop to end, and the descriptor
  // is closed last so that its number cannot be reused while the thread still has it.
  ~Listener() {
    ::shutdown(fd, SHUT_RDWR);
    thread.join();
    ::close(fd);
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return accepted.size();
  }
};

ReconnectTarget target_at(const std::string& path, ReconnectPacing pacing) {
  ReconnectTarget t;
  t.options = testing::scripted_app_options();
  t.socket_path = path;
  t.app_name = "Events";
  t.pacing = pacing;
  return t;
}

// Six attempts give five pauses. From 40ms they double to 80ms, and the next doubling to 160ms is
// cut to the cap of 100ms.
TEST(Reconnection, PausesDoubleUpToTheCap) {
  Listener refusing([](int c) { ::close(c); });  // every handshake fails at once
  SocketPair pair;
  auto app = link_over(pair, target_at(refusing.path, {40ms, 100ms, 2ms}));
  ASSERT_TRUE(app);
  // Read before the loss is caused, so the measured time to the first attempt cannot come out too
  // short.
  const auto lost_at = Clock::now();
  pair.close_core();
  ASSERT_TRUE(testing::eventually([&] { return refusing.count() >= 6; }, 10000));
  app_close(*app);
  std::vector<Clock::time_point> at;
  {
    std::lock_guard lock(refusing.mutex);
    at = refusing.accepted;
  }
  EXPECT_LT(at[0] - lost_at, 40ms);  // the first attempt is made at once
  const std::chrono::milliseconds waits[] = {40ms, 80ms, 100ms, 100ms, 100ms};
  // Checks lower bounds alone, because a busy machine may lengthen a pause but must not shorten
  // it.
  for (size_t i = 0; i < std::size(waits); i++)
    EXPECT_GE(at[i + 1] - at[i], waits[i] - 5ms) << "wait " << i;  // less the accept thread's lag
}

TEST(Reconnection, CloseDuringAWaitReturnsWithinATick) {
  SocketPair pair;
  TempDir nowhere;
  // No core listens at this path, so the thread goes into a pause of 30 seconds. The 100ms tick is
  // how often it looks for a close, and without it app_close would take the whole pause.
  auto app = link_over(pair, target_at(nowhere.path + "/core.sock", {30s, 30s, 100ms}));
  ASSERT_TRUE(app);
  pair.close_core();
  auto lost = next_event(*app);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->kind, AppEvent::Kind::Disconnected);
  const auto t0 = Clock::now();
  app_close(*app);
  EXPECT_LT(Clock::now() - t0, 1s);
  AppEvent none;
  EXPECT_EQ(app->events.receive_for(none, 1s), EventReceiver::Wait::Closed);
}

TEST(Reconnection, ARefusedAppStopsForGood) {
  // Answers the handshake with a denial. The closed socket alone would count as a failed attempt
  // and be tried again, as in PausesDoubleUpToTheCap.
  Listener denying([](int c) {
    testing::deny_handshake(c, "denied by the user");
    ::close(c);
  });
  SocketPair pair;
  auto app = link_over(pair, target_at(denying.path, {10ms, 50ms, 2ms}));
  ASSERT_TRUE(app);
  ::testing::internal::CaptureStderr();
  pair.close_core();
  EXPECT_EQ(next_kind(*app), kind(AppEvent::Kind::Disconnected));
  AppEvent none;
  // Closed means the thread has ended, so the message is complete and no further attempt can raise
  // the count checked below.
  const auto end = app->events.receive_for(none, 5s);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(end, EventReceiver::Wait::Closed);
  EXPECT_EQ(err, "[vesk-sdk] Events: vesk-core refused this app: denied by the user; not reconnecting\n");
  EXPECT_EQ(denying.count(), 1u);  // no second attempt
}

TEST(Reconnection, ANewConnectionCarriesCallsAndPeersAgain) {
  // Carries the new connection's descriptor from the listener's thread to the test. A promise
  // takes one value, so the script allows for one approved handshake.
  std::promise<int> served;
  Listener core([&](int c) {
    if (testing::approve_handshake(c)) served.set_value(c);
  });
  auto second = served.get_future();
  SocketPair pair;
  auto app = link_over(pair, target_at(core.path, {10ms, 50ms, 2ms}));
  ASSERT_TRUE(app);
  const Peer p = peer(0x40, true);
  ASSERT_TRUE(write_frame(pair.core, peer_message(record(p))));
  ASSERT_EQ(next_kind(*app), kind(AppEvent::Kind::PeerOnline));
  pair.close_core();
  // The order is fixed: the loss, then the peers that went with it, then the new connection.
  EXPECT_EQ(next_kind(*app), kind(AppEvent::Kind::Disconnected));
  EXPECT_EQ(next_kind(*app), kind(AppEvent::Kind::PeerOffline));
  EXPECT_EQ(next_kind(*app), kind(AppEvent::Kind::Reconnected));
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  const int fd = second.get();

  // Requests now go out on the new connection, and its peers are new again.
  auto call = std::async(std::launch::async, [&] { return rpc_one_shot(*app->client, "version", make_array({})); });
  auto request = read_frame(fd);
  ASSERT_TRUE(request);
  // This reply has no "type" at all and still reaches the waiting call through its "ack".
  ASSERT_TRUE(write_frame(fd, make_map({{"ack", *request->map_get("id")}, {"data", make_text("v2")}})));
  auto reply = call.get();
  ASSERT_TRUE(reply) << reply.error().message();
  ASSERT_TRUE(write_frame(fd, peer_message(record(p))));
  auto again = next_event(*app);
  ASSERT_TRUE(again);
  // A repeated online is silent while the peer is in the table, so this event shows that the loss
  // emptied it.
  EXPECT_EQ(*again, event(AppEvent::Kind::PeerOnline, p));
  app_close(*app);
  ::close(fd);
}

// True when the other side has closed: after whatever it sent, a read finds the end of
// the stream, or the reset of a side that closed with bytes of ours still unread.
bool sees_end_of_stream(int fd) {
  uint8_t buf[4096];
  for (;;) {
    // Does not block: with the other side still open and nothing to read, recv fails with EAGAIN
    // and the result is false. Bytes that are there are thrown away and the loop goes on to what
    // follows them.
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

// A loss the app finds itself while the core keeps its end open: the app closes the old
// connection before it connects again, so the core sees it gone before the new one
// arrives (and never takes the new one for a second connection of the same app).
TEST(Reconnection, ALossFoundByTheAppClosesTheOldConnectionFirst) {
  struct Case {
    const char* name;
    Bytes bytes;  // what the core sends on the old connection
  };
  const Bytes bad_cbor = {0x1c};  // a reserved additional-information value
  // Each case makes the app give up on a connection the core still holds open. In the second, the
  // last four bytes read big-endian are 0x00400001, or 4194305, one more than 4 MiB.
  const Case cases[] = {
      {"bad frame header", {0x10, 0, 0, 0, 1, 0xf6}},
      {"frame too large", {0x20, 0x00, 0x40, 0x00, 0x01}},
      {"undecodable body", testing::frame_bytes(bad_cbor)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    std::promise<std::pair<int, bool>> served;  // the new connection; the old one ended first
    Listener core([&](int fd) {
      // Looked at before the new handshake is answered, so it shows the state of the old
      // connection at the moment the new one arrives. Checking later would also pass if the app
      // closed it afterwards.
      const bool old_ended = sees_end_of_stream(pair.core);
      if (testing::approve_handshake(fd)) served.set_value({fd, old_ended});
    });
    auto second = served.get_future();
    auto app = link_over(pair, target_at(core.path, {10ms, 50ms, 2ms}));
    ASSERT_TRUE(app);
    testing::write_bytes(pair.core, c.bytes);
    EXPECT_EQ(next_kind(*app), kind(AppEvent::Kind::Disconnected));
    EXPECT_EQ(next_kind(*app), kind(AppEvent::Kind::Reconnected));
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    const auto [fd, old_ended] = second.get();
    EXPECT_TRUE(old_ended);
    // One accept means the app did not need a retry.
    EXPECT_EQ(core.count(), 1u);  // the first attempt was taken

    auto call = std::async(std::launch::async, [&] { return rpc_one_shot(*app->client, "version", make_array({})); });
    auto request = read_frame(fd);
    ASSERT_TRUE(request);
    ASSERT_TRUE(write_frame(fd, make_map({{"ack", *request->map_get("id")}, {"data", make_text("v2")}})));
    auto reply = call.get();
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(*reply, make_text("v2"));
    app_close(*app);
    ::close(fd);
  }
}

TEST(EventChannel, TheSendHookRunsAfterEachQueuedEventAndNotOnceTheReceiverIsGone) {
  auto [sender, receiver] = event_channel();
  // Counts what is queued without waiting: the deadline is the present moment, so receive stops as
  // soon as the queue is empty.
  auto taken = [&] {
    AppEvent e;
    size_t n = 0;
    while (receiver.receive(e, std::chrono::steady_clock::now()) == EventReceiver::Wait::Event) ++n;
    return n;
  };
  int wakes = 0;
  receiver.on_send([&] { ++wakes; });
  AppEvent e;
  e.kind = AppEvent::Kind::PeerFrame;
  EXPECT_TRUE(sender.send(e));
  EXPECT_TRUE(sender.send(e));
  // The hook runs inside send, on the sender's thread, so the count is right as soon as send
  // returns.
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(taken(), 2u) << "the events wait for the receiver as before";
  // Adds 10 where the old hook added 1: 2 + 10 = 12, while 13 would mean that both had run.
  receiver.on_send([&] { wakes += 10; });
  EXPECT_TRUE(sender.send(e));
  EXPECT_EQ(wakes, 12) << "a new hook replaces the old";
  { EventReceiver gone = std::move(receiver); }
  // With the receiver gone, send reports false and the count stays at 12. The connection thread
  // takes this as its sign to end, as ADroppedReceiverEndsTheThreadAndItsCalls checks.
  EXPECT_FALSE(sender.send(e));
  EXPECT_EQ(wakes, 12);
}

}  // namespace app_events_test
}  // namespace
}  // namespace vesk::sdk
