// The sync runner's event-thread work, driven by hand over a scripted app link: which
// frames reach the endpoint or the peer's client, how outboxes wait on a busy core (507)
// or a failed send and start again, how reply streams take turns, how a message larger
// than one "peer.send" goes in parts and comes back together on the other runner, and
// that the runner's threads (one per linked peer) end with the peer or with the runner.
#include "sdk/sync/runner.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <boost/asio/thread_pool.hpp>
#include <fstream>
#include <future>

#include "sdk/sync/runner.h"

namespace vesk::sync {
namespace {
namespace runner_test {

CborValue t(const char* s) { return CborValue::text(s); }
CborValue i(int64_t n) { return CborValue::integer(n); }
CborValue map(CborValue::Map m) { return CborValue::map(std::move(m)); }
CborValue arr(CborValue::Array a) { return CborValue::array(std::move(a)); }

sdk::Peer peer_of(uint8_t n, std::string protocol = "dashboard") {
  return sdk::Peer{Bytes(32, 0x10), Bytes(32, n), Bytes(32, static_cast<uint8_t>(n + 1)), Bytes(32, 0x70), protocol, true};
}

sdk::AppEvent event(sdk::AppEvent::Kind kind, const sdk::Peer& peer, Bytes data = {}) {
  sdk::AppEvent e;
  e.kind = kind;
  e.peer = peer;
  e.data = std::move(data);
  return e;
}

// The app link, scripted: queued events, and "peer.send" answered from a script (Sent
// when it runs out) and recorded.
struct ScriptedLink : PeerEventSource {
  std::mutex mutex;
  std::deque<sdk::AppEvent> events;
  std::deque<std::expected<sdk::PeerSendOutcome, sdk::SdkError>> answers;
  std::vector<std::pair<sdk::Peer, CborValue>> sent;  // what got through
  int attempts = 0;

  void push(sdk::AppEvent e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  std::optional<sdk::AppEvent> try_take() override {
    std::lock_guard lock(mutex);
    if (events.empty()) return std::nullopt;
    auto e = std::move(events.front());
    events.pop_front();
    return e;
  }
  std::expected<sdk::PeerSendOutcome, sdk::SdkError> peer_send(const sdk::Peer& peer,
                                                                std::span<const uint8_t> payload) override {
    std::lock_guard lock(mutex);
    ++attempts;
    std::expected<sdk::PeerSendOutcome, sdk::SdkError> answer = sdk::PeerSendOutcome::Sent;
    if (!answers.empty()) {
      answer = std::move(answers.front());
      answers.pop_front();
    }
    if (answer && *answer == sdk::PeerSendOutcome::Sent) sent.emplace_back(peer, *decode_cbor(payload));
    return answer;
  }
  std::optional<std::vector<sdk::IdentityRecord>> reload_identities() override { return std::vector<sdk::IdentityRecord>{}; }
  std::string peer_identity(const sdk::Peer& peer) override { return "peer:" + to_hex(peer.ruid).substr(0, 8); }

  std::vector<CborValue> sent_values() {
    std::lock_guard lock(mutex);
    std::vector<CborValue> out;
    for (auto& [p, v] : sent) out.push_back(v);
    return out;
  }
  int attempt_count() {
    std::lock_guard lock(mutex);
    return attempts;
  }
};

struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(0);
  SyncClock clock() const {
    auto m = ms;
    return [m] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(m->load())); };
  }
  void advance(int64_t d) { *ms += d; }
};

// A hub serving "dashboard" with a method "stream" that feeds an endless reply stream.
struct HubFixture : ::testing::Test {
  FakeClock clock;
  std::unique_ptr<SyncHub> hub = new_sync_hub(clock.clock());
  ScriptedLink link;
  sdk::Peer peer = peer_of(0x21);

  void SetUp() override {
    auto ep = endpoint_entry(hub->endpoints, "dashboard");
    sdk::rpc_server_register(*ep, "stream", [](sdk::MethodCall call, sdk::ReplyHandle handle) {
      auto sink = std::dynamic_pointer_cast<StreamSink>(handle.context);
      ASSERT_TRUE(sink);
      auto n = std::make_shared<int>(0);
      const int64_t id = static_cast<int64_t>(call.id);
      sink->push(PeerStream{handle, [n, id]() -> std::optional<CborValue> { return arr({i(id), i((*n)++)}); }});
    });
    route_sync_event(*hub, event(sdk::AppEvent::Kind::PeerOnline, peer));
  }
  void frame_from(const sdk::Peer& p, const CborValue& message) {
    route_sync_event(*hub, event(sdk::AppEvent::Kind::PeerFrame, p, encode_value(message)));
  }
  void send_to(const sdk::Peer& p, CborValue value) { ASSERT_TRUE((*peer_frame_writer(hub->channels, p))(value)); }
  // Whether a message (a call made on another thread) is queued for the pump.
  bool eventually_queued() {
    for (int k = 0; k < 1000000; ++k) {
      {
        std::lock_guard lock(hub->channels->mutex);
        if (!hub->channels->frames.empty()) return true;
      }
      std::this_thread::yield();
    }
    return false;
  }
};

using SyncRunnerRouting = HubFixture;

// What a frame from a linked peer becomes: a request goes to the endpoint (whose answer
// leaves through the peer's outbox), a reply to the peer's client, the rest nowhere.
TEST_F(SyncRunnerRouting, FramesAreRequestsOrRepliesByKeyPrecedence) {
  struct Case {
    const char* what;
    CborValue frame;
    std::optional<std::string> answer;  // the endpoint's error message, when it answers
  };
  const std::vector<Case> cases = {
      {"unknown op: the endpoint's 300", map({{t("op"), t("x")}, {t("id"), i(1)}}), "No method found: x"},
      {"op and ack: a request", map({{t("ack"), i(9)}, {t("op"), t("y")}, {t("id"), i(2)}}), "No method found: y"},
      {"sig with data: a reply for the client", map({{t("sig"), i(3)}, {t("data"), arr({})}}), std::nullopt},
      {"none of the six keys: dropped", map({{t("data"), i(1)}, {t("id"), i(4)}}), std::nullopt},
      {"not a map: dropped", arr({t("op"), t("x")}), std::nullopt},
  };
  for (const Case& c : cases) {
    const size_t before = link.sent_values().size();
    frame_from(peer, c.frame);
    pump_outgoing(*hub, link);
    auto sent = link.sent_values();
    if (!c.answer) {
      EXPECT_EQ(sent.size(), before) << c.what;
      continue;
    }
    ASSERT_EQ(sent.size(), before + 1) << c.what;
    EXPECT_EQ(*sent.back().map_get("data")->map_get("code"), i(300)) << c.what;
    EXPECT_EQ(*sent.back().map_get("data")->map_get("msg")->as_text(), *c.answer) << c.what;
  }
  // Undecodable bytes are dropped as well.
  route_sync_event(*hub, event(sdk::AppEvent::Kind::PeerFrame, peer, Bytes{0xff, 0x01}));
  pump_outgoing(*hub, link);
  EXPECT_EQ(link.sent_values().size(), 2u);
}

TEST_F(SyncRunnerRouting, AReplyReachesTheWaitingCallOfThePeersClient) {
  auto client = find_peer_entry(*hub, peer);
  ASSERT_TRUE(client);
  auto sub = sdk::rpc_request(*client, "signals", arr({}));
  ASSERT_TRUE(sub);
  pump_outgoing(*hub, link);
  ASSERT_EQ(link.sent_values().size(), 1u);
  frame_from(peer, map({{t("sig"), i(static_cast<int64_t>(sub->id()))}, {t("data"), arr({t("ok")})}}));
  EXPECT_EQ(sub->next(), arr({t("ok")}));
}

TEST_F(SyncRunnerRouting, AnUnknownProtocolMakesNoLinkAndItsFramesAreDropped) {
  const sdk::Peer files = peer_of(0x31, "files");
  route_sync_event(*hub, event(sdk::AppEvent::Kind::PeerOnline, files));
  EXPECT_FALSE(find_peer_entry(*hub, files));
  EXPECT_FALSE(find_peer_value(*hub, files));
  frame_from(files, map({{t("op"), t("x")}, {t("id"), i(1)}}));
  pump_outgoing(*hub, link);
  EXPECT_TRUE(link.sent_values().empty());
}

TEST_F(SyncRunnerRouting, ARequestThatComesBeforeItsPeersOnlineNoticeIsAnsweredOnceTheLinkIsMade) {
  const sdk::Peer early = peer_of(0x51);
  frame_from(early, map({{t("op"), t("x")}, {t("id"), i(7)}}));
  pump_outgoing(*hub, link);
  EXPECT_TRUE(link.sent_values().empty());
  route_sync_event(*hub, event(sdk::AppEvent::Kind::PeerOnline, early));
  pump_outgoing(*hub, link);
  ASSERT_EQ(link.sent_values().size(), 1u);
  EXPECT_EQ(*link.sent_values()[0].map_get("err"), i(7));
  // Kept frames of a peer that goes offline first are dropped with it.
  const sdk::Peer gone = peer_of(0x52);
  frame_from(gone, map({{t("op"), t("x")}, {t("id"), i(8)}}));
  route_sync_event(*hub, event(sdk::AppEvent::Kind::PeerOffline, gone));
  route_sync_event(*hub, event(sdk::AppEvent::Kind::PeerOnline, gone));
  pump_outgoing(*hub, link);
  EXPECT_EQ(link.sent_values().size(), 1u);
}

TEST_F(SyncRunnerRouting, ASecondOnlineDropsQueuedMessagesAndFailsTheOldClientsCalls) {
  auto old_client = find_peer_entry(*hub, peer);
  auto old_connection = find_peer_value(*hub, peer);
  auto sub = sdk::rpc_request(*old_client, "signals", arr({}));
  ASSERT_TRUE(sub);
  pump_outgoing(*hub, link);  // the request makes the outbox
  link.answers.push_back(sdk::PeerSendOutcome::Blocked);
  send_to(peer, t("queued"));
  pump_outgoing(*hub, link);
  route_sync_event(*hub, event(sdk::AppEvent::Kind::PeerOnline, peer));
  EXPECT_FALSE(sub->next()) << "the old client's call fails";
  EXPECT_NE(find_peer_value(*hub, peer), old_connection);
  EXPECT_TRUE(hub->outboxes.empty()) << "queued messages are dropped";
  // A call made later on the old client (a pull still holding it) fails at once rather
  // than waiting for a reply that can no longer come.
  old_client->one_shot_limit = std::chrono::minutes(10);
  auto late = sdk::rpc_one_shot(*old_client, "document.pull", arr({}));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "rpc error 311: No connection.");
}

using SyncRunnerPump = HubFixture;

TEST_F(SyncRunnerPump, ABusyPeerWaitsForWritableOrTwoSecondsWithItsMessagesInOrder) {
  link.answers.push_back(sdk::PeerSendOutcome::Blocked);
  send_to(peer, t("one"));
  EXPECT_FALSE(pump_outgoing(*hub, link));
  EXPECT_TRUE(any_outbox_blocked(*hub));
  send_to(peer, t("two"));
  pump_outgoing(*hub, link);
  EXPECT_EQ(link.attempt_count(), 1) << "blocked: nothing is tried";

  // A writable notice for another host of the same identity frees nothing.
  sdk::AppEvent other = event(sdk::AppEvent::Kind::Writable, peer);
  other.luid = peer.luid, other.ruid = peer.ruid, other.rhid = Bytes(32, 0x99);
  route_sync_event(*hub, other);
  pump_outgoing(*hub, link);
  EXPECT_EQ(link.attempt_count(), 1);

  sdk::AppEvent writable = event(sdk::AppEvent::Kind::Writable, peer);
  writable.luid = peer.luid, writable.ruid = peer.ruid, writable.rhid = peer.rhid;
  route_sync_event(*hub, writable);
  pump_outgoing(*hub, link);
  EXPECT_EQ(link.sent_values(), (std::vector<CborValue>{t("one"), t("two")}));

  // Without a notice the retry comes after two whole seconds on the runner's clock.
  link.answers.push_back(sdk::PeerSendOutcome::Blocked);
  send_to(peer, t("three"));
  pump_outgoing(*hub, link);
  clock.advance(1999);
  pump_outgoing(*hub, link);
  EXPECT_EQ(link.sent_values().size(), 2u);
  clock.advance(1);
  pump_outgoing(*hub, link);
  EXPECT_EQ(link.sent_values().back(), t("three"));
  EXPECT_TRUE(hub->outboxes.empty()) << "an emptied outbox goes";
}

TEST_F(SyncRunnerPump, TwentyStreamsSendEightItemsPerPassTakingTurns) {
  for (int id = 1; id <= 20; ++id) frame_from(peer, map({{t("op"), t("stream")}, {t("id"), i(id)}}));
  std::vector<int64_t> order;
  for (int pass = 0; pass < 3; ++pass) {
    const size_t before = link.sent_values().size();
    const bool left = pump_outgoing(*hub, link);
    auto sent = link.sent_values();
    EXPECT_EQ(sent.size() - before, 8u) << "pass " << pass;
    EXPECT_TRUE(left);
    for (size_t k = before; k < sent.size(); ++k) order.push_back(*(*sent[k].map_get("data")->as_array())[0].as_i64());
  }
  std::vector<int64_t> expected;
  for (int k = 0; k < 24; ++k) expected.push_back(k % 20 + 1);
  EXPECT_EQ(order, expected) << "one item of each stream in turn; pass two goes on with the ninth";

  // A stream its caller ended is dropped at its turn, without a fin of its own.
  frame_from(peer, map({{t("end"), i(5)}}));
  const size_t before = link.sent_values().size();
  pump_outgoing(*hub, link);
  auto sent = link.sent_values();
  ASSERT_GT(sent.size(), before);
  EXPECT_EQ(sent[before], map({{t("fin"), i(5)}})) << "the endpoint answers the cancel";
  for (size_t k = before + 1; k < sent.size(); ++k)
    EXPECT_NE(*(*sent[k].map_get("data")->as_array())[0].as_i64(), 5);
}

TEST_F(SyncRunnerPump, AFailingPeerIsToldOnceAndRetriedEveryTwoSecondsNotEveryPass) {
  auto failure = [] { return std::unexpected(sdk::SdkError::rpc(500, "no route")); };
  send_to(peer, t("first"));
  send_to(peer, t("second"));
  link.answers.push_back(failure());
  ::testing::internal::CaptureStderr();
  pump_outgoing(*hub, link);
  for (int k = 0; k < 3; ++k) {
    send_to(peer, t("later"));
    pump_outgoing(*hub, link);
  }
  EXPECT_EQ(link.attempt_count(), 1) << "no retry before two seconds";
  clock.advance(2000);
  link.answers.push_back(failure());
  pump_outgoing(*hub, link);
  EXPECT_EQ(link.attempt_count(), 2);
  clock.advance(2000);
  send_to(peer, t("through"));
  pump_outgoing(*hub, link);
  EXPECT_EQ(link.sent_values(), (std::vector<CborValue>{t("later"), t("later"), t("later"), t("through")}))
      << "each failure dropped the one message that failed";
  send_to(peer, t("after"));
  link.answers.push_back(failure());
  pump_outgoing(*hub, link);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string line = "rpc_app: peer.send failed for peer:21212121: ";
  size_t count = 0;
  for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 2u) << "once when it starts failing, once more after a send got through\n" << err;
}

// A send that fails takes down what it carried and nothing else: a request of this
// side's fails its call at once, a reply to the peer's request fails nothing here; this
// side's other calls to the peer (its "signals" among them) wait on.
TEST_F(SyncRunnerPump, AFailedSendFailsOnlyTheCallItCarried) {
  auto client = find_peer_entry(*hub, peer);
  auto signals = sdk::rpc_request(*client, "signals", arr({}));
  ASSERT_TRUE(signals);
  pump_outgoing(*hub, link);  // the request is out; its stream waits for items
  struct Case {
    const char* what;
    bool own_request;
  };
  for (const Case& c : std::vector<Case>{{"a reply to the peer's request", false}, {"a request of this side", true}}) {
    clock.advance(2000);
    std::future<std::expected<CborValue, sdk::SdkError>> call;
    if (c.own_request) {
      call = std::async(std::launch::async, [&] { return sdk::rpc_one_shot(*client, "document.pull", arr({})); });
      ASSERT_TRUE(eventually_queued());
    } else {
      frame_from(peer, map({{t("op"), t("x")}, {t("id"), i(40)}}));  // the endpoint answers with an error reply
    }
    link.answers.push_back(std::unexpected(sdk::SdkError::rpc(500, "Send failed")));
    ::testing::internal::CaptureStderr();
    pump_outgoing(*hub, link);
    ::testing::internal::GetCapturedStderr();
    if (c.own_request) {
      auto result = call.get();
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error().message(), "rpc error 500: Send failed") << c.what << ": the call fails at once";
    }
    frame_from(peer, map({{t("sig"), i(static_cast<int64_t>(signals->id()))}, {t("data"), arr({t("ok")})}}));
    EXPECT_EQ(signals->next(), arr({t("ok")})) << c.what << ": the signals stream is still open";
  }
}

// Two runners over scripted links, each side's "peer.send" payloads handed to the other
// as the frames its core would deliver.
struct TwoHubs : HubFixture {
  FakeClock other_clock;
  std::unique_ptr<SyncHub> other = new_sync_hub(other_clock.clock());
  ScriptedLink other_link;
  const sdk::Peer seen_from_other = peer_of(0x22);  // this side, as the other runner sees it
  size_t carried = 0;                              // this side's payloads handed over so far

  void SetUp() override {
    HubFixture::SetUp();
    auto ep = endpoint_entry(other->endpoints, "dashboard");
    sdk::rpc_server_register(*ep, "echo", [](sdk::MethodCall call, sdk::ReplyHandle handle) {
      sdk::reply_ack(std::move(handle), call.args);
    });
    route_sync_event(*other, event(sdk::AppEvent::Kind::PeerOnline, seen_from_other));
  }
  // Hands what this side sent since the last call to the other runner, which routes it.
  void carry_over() {
    auto sent = link.sent_values();
    for (; carried < sent.size(); ++carried)
      route_sync_event(*other, event(sdk::AppEvent::Kind::PeerFrame, seen_from_other, encode_value(sent[carried])));
  }
  // The other runner's replies, handed back to this side.
  void carry_back() {
    while (pump_outgoing(*other, other_link)) {
    }
    for (const CborValue& v : other_link.sent_values()) frame_from(peer, v);
  }
};

TEST_F(TwoHubs, AMessageLargerThanOneSendGoesInPartsAndComesBackTogether) {
  struct Case {
    const char* what;
    size_t bytes;
    size_t parts_out;  // payloads this side sends for the request
  };
  const std::vector<Case> cases = {
      {"small: one send", 100, 1},
      {"20,000 bytes: two parts", 20000, 2},
      {"more parts than one pass sends", kPartBytes * kPartsPerPass + 5000, kPartsPerPass + 1},
  };
  auto client = find_peer_entry(*hub, peer);
  for (const Case& c : cases) {
    const Bytes payload(c.bytes, static_cast<uint8_t>(c.bytes));
    auto call = std::async(std::launch::async, [&] { return sdk::rpc_one_shot(*client, "echo", arr({CborValue::bytes(payload)})); });
    ASSERT_TRUE(eventually_queued()) << c.what;
    const size_t before = link.sent_values().size();
    const uint64_t moved_before = find_peer_parts(*hub, peer)->load();
    // A busy core in the middle of a message: the message goes on from the part that
    // did not go, and a message queued meanwhile waits behind its last part.
    if (c.parts_out > 1) link.answers.push_back(sdk::PeerSendOutcome::Sent);
    if (c.parts_out > 1) link.answers.push_back(sdk::PeerSendOutcome::Blocked);
    while (pump_outgoing(*hub, link)) {
    }
    if (c.parts_out > 1) {
      send_to(peer, t("behind"));
      sdk::AppEvent writable = event(sdk::AppEvent::Kind::Writable, peer);
      writable.luid = peer.luid, writable.ruid = peer.ruid, writable.rhid = peer.rhid;
      route_sync_event(*hub, writable);
      while (pump_outgoing(*hub, link)) {
      }
    }
    auto sent = link.sent_values();
    const size_t extra = c.parts_out > 1 ? 1 : 0;
    ASSERT_EQ(sent.size() - before, c.parts_out + extra) << c.what;
    // The parts that went count as the link moving: a call to the peer queued behind
    // them waits on while they go.
    EXPECT_EQ(find_peer_parts(*hub, peer)->load() - moved_before, c.parts_out > 1 ? c.parts_out : 0) << c.what;
    for (size_t k = before; k < sent.size(); ++k)
      EXPECT_LE(encode_value(sent[k]).size(), kPeerSendPayloadLimit) << c.what;
    if (extra) { EXPECT_EQ(sent.back(), t("behind")) << c.what; }
    carry_over();
    carry_back();
    auto reply = call.get();
    ASSERT_TRUE(reply) << c.what << ": " << reply.error().message();
    EXPECT_EQ(*reply, arr({CborValue::bytes(payload)})) << c.what << ": the reply came back whole, in parts too";
    other_link.sent.clear();
  }
}

// Parts that cannot make a message are dropped, with one line until a message of that
// peer comes whole again; the link goes on working.
TEST_F(TwoHubs, PartsThatMakeNoMessageAreDroppedWithOneLine) {
  const Bytes request = encode_value(map({{t("op"), t("echo")}, {t("id"), i(9)}, {t("args"), arr({i(1)})}}));
  auto part = [](Bytes bytes, std::optional<int64_t> at, std::optional<int64_t> of) {
    CborValue::Map m{{t("part"), CborValue::bytes(std::move(bytes))}};
    if (at) m.emplace_back(t("at"), i(*at));
    if (of) m.emplace_back(t("of"), i(*of));
    return map(std::move(m));
  };
  const int64_t whole = static_cast<int64_t>(request.size());
  const Bytes head(request.begin(), request.begin() + 5), tail(request.begin() + 5, request.end());
  struct Case {
    const char* what;
    std::vector<CborValue> parts;
    const char* line;  // the line it is dropped with; nullptr: the message is put together
  };
  const std::vector<Case> cases = {
      {"no place", {part(head, std::nullopt, whole)}, "a part without its bytes, place or size"},
      {"no bytes", {part({}, 0, whole)}, "a part without its bytes, place or size"},
      {"more than it says", {part(request, 0, whole - 1)}, "more bytes than the message said it has"},
      {"out of place", {part(head, 0, whole), part(tail, 6, whole)}, "a part out of its place"},
      {"another size", {part(head, 0, whole), part(tail, 5, whole + 1)}, "a part out of its place"},
      {"a second part first", {part(tail, 5, whole)}, "a part out of its place"},
      {"too large", {part(head, 0, static_cast<int64_t>(kMaxMessageBytes) + 1)}, "larger than a message may be"},
      {"a new first part drops the old one", {part(head, 0, whole + 7), part(head, 0, whole), part(tail, 5, whole)},
       nullptr},
      {"in order", {part(head, 0, whole), part(tail, 5, whole)}, nullptr},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    for (const CborValue& p : c.parts)
      route_sync_event(*other, event(sdk::AppEvent::Kind::PeerFrame, seen_from_other, encode_value(p)));
    // A second bad message says nothing more; a whole one goes through and clears that.
    if (c.line) {
      route_sync_event(*other, event(sdk::AppEvent::Kind::PeerFrame, seen_from_other, encode_value(c.parts.back())));
      route_sync_event(*other, event(sdk::AppEvent::Kind::PeerFrame, seen_from_other, request));
    }
    pump_outgoing(*other, other_link);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string expected =
        c.line ? std::string("[sync] a message in parts from ") + sdk::peer_key(seen_from_other) + " dropped: " + c.line + "\n"
               : std::string();
    EXPECT_EQ(err, expected) << c.what;
    ASSERT_EQ(other_link.sent_values().size(), 1u) << c.what;
    EXPECT_EQ(*other_link.sent_values()[0].map_get("ack"), i(9)) << c.what;
    other_link.sent.clear();
  }
}

// A call waits one limit for its reply, and one more each time a part of a message
// from the peer came in the wait before: a large reply in parts over a slow link does
// not run out of time while it keeps coming, and a peer that trickles parts cannot hold
// the call past the longest wait.
TEST(SyncReplyWait, AWaitGoesOnWhilePartsKeepComing) {
  using Wait = sdk::ReplyChannel::Wait;
  struct Case {
    const char* what;
    int parts_for;        // checks that find a new part; -1: every check
    bool reply_waiting;   // the reply is there before the wait
    bool counted;         // parts are counted at all
    Wait result;
    int checks;           // reads of the count; -1: not fixed
  };
  const std::vector<Case> cases = {
      {"nothing comes", 0, false, true, Wait::TimedOut, 2},
      {"parts come in three waits", 3, false, true, Wait::TimedOut, 5},
      {"parts never stop: the longest wait", -1, false, true, Wait::TimedOut, -1},
      {"the reply is there", -1, true, true, Wait::Item, 1},
      {"no parts counted", 0, false, false, Wait::TimedOut, 0},
  };
  for (const Case& c : cases) {
    sdk::ReplyChannel channel;
    if (c.reply_waiting) channel.send(sdk::ReplyItem{sdk::ReplyItem::Kind::Ack, i(1), std::nullopt});
    int checks = 0;
    uint64_t count = 0;
    std::function<uint64_t()> parts;
    if (c.counted)
      parts = [&] {
        if (c.parts_for < 0 || checks <= c.parts_for) ++count;
        ++checks;
        return count;
      };
    sdk::ReplyItem item{};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_for_reply(channel, item, std::chrono::milliseconds(5), parts, std::chrono::milliseconds(60)),
              c.result)
        << c.what;
    if (c.checks >= 0) EXPECT_EQ(checks, c.checks) << c.what;
    else EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(60)) << c.what;
  }
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(f, name);
    names.push_back(name);
  }
  closedir(dir);
  return names;
}

size_t threads_named(const std::string& name) {
  auto names = thread_names();
  return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

template <class F>
bool eventually(F f) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::yield();
  }
  return f();
}

TEST(SyncRunnerThreads, PeerThreadsEndWithThePeerAndNothingOutlivesTheRunner) {
  boost::asio::thread_pool pool(2);
  auto link = std::make_shared<ScriptedLink>();
  SyncOptions options;
  options.runtime = pool.get_executor();
  FakeClock clock;
  options.clock = clock.clock();
  options.queries = nullptr;
  std::atomic<int> online{0}, offline{0};
  options.on_peer_online = [&](const sdk::Peer&, std::shared_ptr<sdk::RpcClient>) { ++online; };
  options.on_peer_offline = [&](const sdk::Peer&) { ++offline; };
  options.inject = [](SignedEnvelope, Bytes) -> boost::asio::awaitable<EnvelopeOutcome> { co_return EnvelopeOutcome{}; };
  auto runner = start_sync_runner(link, "dashboard", Store(nullptr), std::move(options));
  ASSERT_TRUE(eventually([] { return threads_named("dashboard-sync-") == 1; })) << "the name cut to 15 characters";

  const sdk::Peer a = peer_of(0x41), b = peer_of(0x42), other = peer_of(0x43, "files");
  link->push(event(sdk::AppEvent::Kind::PeerOnline, a));
  link->push(event(sdk::AppEvent::Kind::PeerOnline, b));
  link->push(event(sdk::AppEvent::Kind::PeerOnline, other));
  ASSERT_TRUE(eventually([&] { return online == 2 && threads_named("sync-peer-signa") == 2; }));
  // Each linked peer was asked for its "signals".
  ASSERT_TRUE(eventually([&] {
    int asked = 0;
    for (const CborValue& v : link->sent_values())
      if (v.map_get("op") && *v.map_get("op")->as_text() == "signals") ++asked;
    return asked == 2;
  }));

  link->push(event(sdk::AppEvent::Kind::PeerOffline, a));
  ASSERT_TRUE(eventually([&] { return offline == 1 && threads_named("sync-peer-signa") == 1; }));
  EXPECT_EQ(threads_named("dashboard-sync-"), 1u);

  stop_sync_runner(*runner);
  // A joined thread leaves the process's task list a moment after its join returns.
  EXPECT_TRUE(eventually([] { return threads_named("sync-peer-signa") == 0; }));
  EXPECT_TRUE(eventually([] { return threads_named("dashboard-sync-") == 0; }));
  EXPECT_TRUE(runner->client->sessions.empty());
}

}  // namespace runner_test
}  // namespace
}  // namespace vesk::sync
