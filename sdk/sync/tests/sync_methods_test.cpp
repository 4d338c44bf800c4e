// The sync endpoint as a peer sees it: arguments read and refused, the caller's session,
// the store's answers on the wire, the "signals" stream; and a pull's call handle and
// in-memory cursors, against the endpoint over an in-process link.
#include <gtest/gtest.h>

#include <condition_variable>
#include <algorithm>
#include <deque>
#include <thread>

#include "sdk/sync/sync.h"
#include "sdk/tests/sdk_test_support.h"

namespace vesk::sync {
namespace {
namespace sync_methods_test {

using sdk::testing::RecordingSink;

// These helpers build CBOR by hand. Entries given to map keep their order and their repeats, so a
// case can send the same key twice and show which value the endpoint takes.
CborValue t(const char* s) { return CborValue::text(s); }
// Gives n bytes that all equal v, so b(32, 0xcd) passes as a root and prints as "cd" in the
// recorded question.
CborValue b(size_t n, uint8_t v = 1) { return CborValue::bytes(Bytes(n, v)); }
CborValue i(__int128 n) { return CborValue::integer(n); }
CborValue map(std::initializer_list<std::pair<CborValue, CborValue>> e) { return CborValue::map(CborValue::Map(e)); }
CborValue arr(std::initializer_list<CborValue> e) { return CborValue::array(CborValue::Array(e)); }

// The hash is just v repeated and is not computed from the data, which is the one byte of an empty
// CBOR map. Two envelopes with different v differ in hash and time alone.
SignedEnvelope envelope(uint8_t v) {
  SignedEnvelope e;
  e.hash.bytes.fill(v);
  e.data = {0xa0};
  e.time = v;
  return e;
}

// The store's side, recorded: what each query was asked, and what it answers.
struct FakeQueries : SyncQueries {
  // Guards asked, because under LoopbackPeer the queries run on its worker thread while the test
  // reads the record from its own.
  std::mutex mutex;
  std::vector<std::string> asked;
  std::vector<SignedEnvelope> answer = {envelope(1), envelope(2)};
  bool fail = false;

  // The question is recorded before the failure is decided, so a failing query is recorded too.
  // The future returned is already complete, which lets ask read its sink without waiting.
  Envelopes reply(std::string what) {
    std::lock_guard lock(mutex);
    asked.push_back(std::move(what));
    if (fail) return Envelopes::failed("store down");
    return Envelopes::ready(answer);
  }
  // Writes the peer as the first two hex digits of its ruid and ends each type with a semicolon:
  // since 5 with the one type "note" becomes "discover 02 5 [note;]".
  Envelopes discover(const sdk::Peer& peer, uint64_t since, std::vector<std::string> types) override {
    std::string s = "discover " + to_hex(peer.ruid).substr(0, 2) + " " + std::to_string(since) + " [";
    for (const auto& type : types) s += type + ";";
    return reply(s + "]");
  }
  // A limit or type that was not passed on is written as "-", so a pull of root cd.. from 9 with
  // limit 3 and type b reads "pull cd 9 3 b", and one without options "pull cd 0 - -".
  Envelopes pull(const sdk::Peer&, Hash root, uint64_t since, std::optional<uint64_t> limit,
                 std::optional<std::string> type) override {
    return reply("pull " + root.hex().substr(0, 2) + " " + std::to_string(since) + " " +
                 (limit ? std::to_string(*limit) : "-") + " " + type.value_or("-"));
  }
  // The uid is written in full, so an empty one leaves two spaces in a row, as in "find note  0".
  Envelopes find(const sdk::Peer&, std::string type, Bytes uid, uint64_t since) override {
    return reply("find " + type + " " + to_hex(uid) + " " + std::to_string(since));
  }
};

// Each uid field is filled with a different byte, so a mix-up shows: the "02" in a recorded
// discover proves that ruid, the second field, reached the query and not luid.
const sdk::Peer kPeer{Bytes(32, 1), Bytes(32, 2), Bytes(32, 3), Bytes(32, 4), "dashboard", true};

// Runs the real endpoint over FakeQueries. Requests go in through ask, the question that reached
// the store is read back with last_asked, and the replies are compared as CBOR values.
class SyncEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: registering yields the server, the server yields the connection id, and
    // the session is stored under that id. Without the insert, the document methods would answer
    // 403.
    server = register_sync_methods(endpoints, "dashboard", queries, sessions);
    connection = sdk::rpc_server_open_connection(*server);
    sessions->insert(connection, kPeer);
  }

  // The final or stream replies that one request gets.
  std::vector<CborValue> ask(const char* op, std::optional<CborValue> args, uint64_t conn = 0) {
    // A conn of 0 stands for the fixture's own connection. The sink is read as soon as the handler
    // returns, so a reply that came later would be missed here.
    RecordingSink sink;
    CborValue::Map m = {{t("op"), t(op)}, {t("id"), i(++next_id)}};
    // Without args the key is left out of the request altogether, which is a different case from
    // sending an empty array.
    if (args) m.emplace_back(t("args"), *args);
    sdk::rpc_server_handle(*server, CborValue::map(std::move(m)), sink.sink(), nullptr, conn ? conn : connection);
    return sink.values();
  }
  // Expects exactly one reply, with an ack in it, and returns its data. A missing reply or missing
  // data gives a default CborValue, so the caller's comparison can still run after the failure is
  // noted.
  CborValue ack(const char* op, std::optional<CborValue> args) {
    auto replies = ask(op, std::move(args));
    EXPECT_EQ(replies.size(), 1u);
    if (replies.empty()) return CborValue();
    EXPECT_TRUE(replies[0].map_get("ack")) << cbor_diagnostic(replies[0]);
    const CborValue* data = replies[0].map_get("data");
    return data ? *data : CborValue();
  }
  std::string last_asked() {
    std::lock_guard lock(queries->mutex);
    return queries->asked.empty() ? "" : queries->asked.back();
  }

  EndpointMap endpoints;
  std::shared_ptr<FakeQueries> queries = std::make_shared<FakeQueries>();
  std::shared_ptr<SessionTable> sessions = std::make_shared<SessionTable>();
  std::shared_ptr<sdk::RpcServer> server;
  uint64_t connection = 0;
  // Raised before each use, so after ask returns it still holds the id of the request just sent,
  // and the expected error replies are built from it.
  uint64_t next_id = 0;
};

TEST_F(SyncEndpoint, RegistersOnOneServerPerNameAndReplacesEarlierHandlers) {
  EXPECT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints.at("dashboard"), server);
  auto other = std::make_shared<FakeQueries>();
  other->answer = {};
  // The connection and its session were set up before this second registration. That discover on
  // them now gives the empty list of the new queries shows that the server was kept and its
  // handlers were replaced.
  EXPECT_EQ(register_sync_methods(endpoints, "dashboard", other, sessions), server);
  EXPECT_EQ(ack("document.discover", arr({})), arr({}));
}

TEST_F(SyncEndpoint, AnswersWithTheStoresEnvelopeList) {
  const CborValue expected = encode_envelopes({envelope(1), envelope(2)});
  // Discover also accepts a request that has no args key at all.
  EXPECT_EQ(ack("document.discover", std::nullopt), expected);
  EXPECT_EQ(ack("document.pull", arr({b(32, 0xcd)})), expected);
  EXPECT_EQ(ack("document.find", arr({t("note"), b(2, 0xee)})), expected);
}

TEST_F(SyncEndpoint, ReadsTheArgumentsItIsGiven) {
  struct Case {
    const char* op;
    std::optional<CborValue> args;
    const char* asked;
  };
  // Optional arguments are read leniently. A since that is negative, a float or text counts as 0.
  // For types, the first value that is an array wins and its non-text items are dropped, so "a",
  // [b], [c] gives [b;]. For limit and type the last usable value wins, but a negative limit
  // clears an earlier one: 2 then -7 means no limit. Items past the expected ones are ignored.
  const std::vector<Case> cases = {
      {"document.discover", t("x"), "discover 02 0 []"},
      {"document.discover", arr({}), "discover 02 0 []"},
      {"document.discover", arr({t("x")}), "discover 02 0 []"},
      {"document.discover", arr({i(5), map({{t("types"), arr({i(1), t("note")})}})}), "discover 02 5 [note;]"},
      {"document.discover", arr({i(-3), map({{t("types"), t("a")}, {t("types"), arr({t("b")})}, {t("types"), arr({t("c")})}})}),
       "discover 02 0 [b;]"},
      {"document.discover", arr({CborValue::floating(2.0), t("opts")}), "discover 02 0 []"},
      {"document.pull", arr({b(32, 0xcd)}), "pull cd 0 - -"},
      {"document.pull", arr({b(32, 0xcd), i(9), map({{t("limit"), i(3)}, {t("type"), t("a")}, {t("type"), t("b")}, {t("x"), i(1)}})}),
       "pull cd 9 3 b"},
      {"document.pull", arr({b(32, 0xcd), t("9"), map({{t("limit"), i(-1)}, {t("type"), i(1)}})}), "pull cd 0 - -"},
      {"document.pull", arr({b(32, 0xcd), i(1), map({{t("limit"), i(2)}, {t("limit"), i(-7)}})}),
       "pull cd 1 - -"},
      {"document.find", arr({t("note"), b(2, 0xee), i(7), t("ignored")}), "find note eeee 7"},
      {"document.find", arr({t("note"), b(0)}), "find note  0"},
  };
  for (const auto& c : cases) {
    ack(c.op, c.args);
    EXPECT_EQ(last_asked(), c.asked) << c.op << " " << (c.args ? cbor_diagnostic(*c.args) : "none");
  }
}

TEST_F(SyncEndpoint, RefusesBadArgumentsWithFixedTexts) {
  struct Case {
    const char* op;
    CborValue args;
    int64_t code;
    const char* msg;
  };
  // The root must be exactly 32 bytes, hence the cases on both sides, 31 and 33. Find checks the
  // type before the uid: an empty array fails on the type, while a lone "note" gets as far as the
  // uid and its other text.
  const std::vector<Case> cases = {
      {"document.pull", map({}), 400, "args must be array"},
      {"document.pull", arr({}), 400, "expected [root: 32 bytes, since?, opts?]"},
      {"document.pull", arr({b(31)}), 400, "expected [root: 32 bytes, since?, opts?]"},
      {"document.pull", arr({b(33)}), 400, "expected [root: 32 bytes, since?, opts?]"},
      {"document.pull", arr({t("ab")}), 400, "expected [root: 32 bytes, since?, opts?]"},
      {"document.find", t("note"), 400, "args must be array"},
      {"document.find", arr({}), 400, "expected [type: string, uid: bytes, since?]"},
      {"document.find", arr({i(7), b(1)}), 400, "expected [type: string, uid: bytes, since?]"},
      {"document.find", arr({t("note")}), 400, "expected [type, uid: bytes, since?]"},
      {"document.find", arr({t("note"), t("uid")}), 400, "expected [type, uid: bytes, since?]"},
  };
  for (const auto& c : cases) {
    auto replies = ask(c.op, c.args);
    ASSERT_EQ(replies.size(), 1u) << c.op;
    EXPECT_EQ(replies[0], sdk::err_reply_value(static_cast<uint64_t>(next_id), c.code, c.msg))
        << c.op << " " << cbor_diagnostic(c.args);
  }
  // A refused request must be stopped before it reaches the store.
  EXPECT_TRUE(queries->asked.empty());
}

TEST_F(SyncEndpoint, AnUnknownOrDepartedCallerIsRefused) {
  const uint64_t stranger = sdk::rpc_server_open_connection(*server);
  ::testing::internal::CaptureStderr();
  // The same arguments go to each method. They are malformed for find, whose type must be text,
  // yet find answers 403 and not 400, so the session is checked before the arguments.
  for (const char* op : {"document.discover", "document.pull", "document.find"}) {
    auto replies = ask(op, arr({b(32), b(1)}), stranger);
    ASSERT_EQ(replies.size(), 1u) << op;
    EXPECT_EQ(replies[0], sdk::err_reply_value(static_cast<uint64_t>(next_id), 403, "unknown session")) << op;
  }
  // The capture covers the three requests, so this one line also shows that pull and find refuse
  // without logging.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[sync] discover: unknown session " + std::to_string(stranger) + "\n");

  // The connection itself stays open. Taking the peer out of the session table is enough for its
  // next request to be refused.
  sessions->remove_peer(sdk::peer_key(kPeer));
  auto replies = ask("document.discover", std::nullopt);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], sdk::err_reply_value(static_cast<uint64_t>(next_id), 403, "unknown session"));
  EXPECT_TRUE(queries->asked.empty());
}

TEST_F(SyncEndpoint, AFailedStoreQueryAnswersTheEmptyList) {
  // The failure reaches the peer as an ordinary ack with an empty list, so on the wire it looks
  // the same as having nothing to send.
  queries->fail = true;
  EXPECT_EQ(ack("document.pull", arr({b(32)})), arr({}));
  EXPECT_EQ(ack("document.find", arr({t("note"), b(1)})), arr({}));
  EXPECT_EQ(ack("document.discover", arr({})), arr({}));
}

// The two stream frames: sig carries one value under the id of the request that opened the stream,
// and fin ends the stream with that id.
CborValue sig(uint64_t id, CborValue data) { return map({{t("sig"), i(id)}, {t("data"), std::move(data)}}); }
CborValue fin(uint64_t id) { return map({{t("fin"), i(id)}}); }

TEST_F(SyncEndpoint, SignalsStreamsOkThenEveryBroadcastToEachConnection) {
  // This connection has no entry in the session table and is streamed to all the same. Both use
  // the id 41, so streams must be kept apart by connection and not by id alone.
  const uint64_t second = sdk::rpc_server_open_connection(*server);
  RecordingSink one, two;
  sdk::rpc_server_handle(*server, map({{t("op"), t("signals")}, {t("id"), i(41)}}), one.sink(), nullptr, connection);
  sdk::rpc_server_handle(*server, map({{t("op"), t("signals")}, {t("id"), i(41)}}), two.sink(), nullptr, second);
  sdk::rpc_server_broadcast(*server, "signals", arr({t("document.changed")}));
  const std::vector<CborValue> expected = {sig(41, arr({t("ok")})), sig(41, arr({t("document.changed")}))};
  EXPECT_EQ(one.values(), expected);
  EXPECT_EQ(two.values(), expected);
}

// However often a connection asks, it holds one stream, the last it asked for; each
// earlier one ends with its fin. One change is one frame to it.
TEST_F(SyncEndpoint, AConnectionHoldsOneSignalsStreamHoweverOftenItAsks) {
  RecordingSink sink;
  // What the connection was sent from the n-th frame on.
  const auto sent_from = [&](size_t n) {
    // Takes one snapshot of the frames. Clamping n to its size makes a start past the end give an
    // empty list and not an invalid iterator.
    auto all = sink.values();
    return std::vector<CborValue>(all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end());
  };
  const auto ask_signals = [&](uint64_t id) {
    sdk::rpc_server_handle(*server, map({{t("op"), t("signals")}, {t("id"), i(id)}}), sink.sink(), nullptr, connection);
  };
  for (uint64_t id = 1; id <= 3000; ++id) ask_signals(id);
  std::vector<CborValue> expected = {sig(1, arr({t("ok")}))};
  // The earlier stream's fin comes before the new stream's ok: asking with id 2 adds fin 1, then
  // ok under 2. That makes 1 + 2 * 2999 = 5999 frames in all.
  for (uint64_t id = 2; id <= 3000; ++id) {
    expected.push_back(fin(id - 1));
    expected.push_back(sig(id, arr({t("ok")})));
  }
  ASSERT_EQ(sink.values(), expected);
  const size_t before = sink.values().size();
  sdk::rpc_server_broadcast(*server, "signals", arr({t("document.changed")}));
  // A stream left open by any earlier request would add its own frame here, so a single frame
  // under id 3000 proves that just the last one remains.
  EXPECT_EQ(sent_from(before), std::vector<CborValue>{sig(3000, arr({t("document.changed")}))});

  // Asked again under the id of the open stream, it is still one stream.
  ask_signals(3000);
  // Counted after the repeated request, so the frames which that request itself causes are left
  // out and only the broadcast is compared.
  const size_t again = sink.values().size();
  sdk::rpc_server_broadcast(*server, "signals", arr({t("document.changed")}));
  EXPECT_EQ(sent_from(again), std::vector<CborValue>{sig(3000, arr({t("document.changed")}))});
  // Ended by its caller, the connection has none; asking again gives it one.
  sdk::rpc_server_handle(*server, map({{t("end"), i(3000)}}), sink.sink(), nullptr, connection);
  // Taken after the end request was handled, so whatever it sent is already counted, and an
  // unchanged size means that the broadcast went nowhere.
  const size_t ended = sink.values().size();
  sdk::rpc_server_broadcast(*server, "signals", arr({t("document.changed")}));
  EXPECT_EQ(sink.values().size(), ended);
  ask_signals(3001);
  sdk::rpc_server_broadcast(*server, "signals", arr({t("document.changed")}));
  // No fin comes before this ok, because no stream was open when 3001 was asked for.
  EXPECT_EQ(sent_from(ended), (std::vector<CborValue>{sig(3001, arr({t("ok")})), sig(3001, arr({t("document.changed")}))}));

  // A closed connection leaves nothing behind.
  sdk::rpc_server_close_connection(*server, connection);
  const size_t closed = sink.values().size();
  sdk::rpc_server_broadcast(*server, "signals", arr({t("document.changed")}));
  EXPECT_EQ(sink.values().size(), closed);
}

// A peer's endpoint reached through an RpcClient: requests are served on a thread of
// their own, as the far application's event thread would, and replies come back.
struct LoopbackPeer {
  // With answer_ false the peer takes requests off the queue and drops them, so its caller gets no
  // reply.
  explicit LoopbackPeer(std::shared_ptr<sdk::RpcServer> server_, bool answer_ = true)
      : server(std::move(server_)), answer(answer_) {
    connection = sdk::rpc_server_open_connection(*server);
    // The client's sink only queues the request and wakes the worker, so the caller never runs the
    // server's handler on its own thread.
    client = sdk::rpc_client_new(sdk::make_frame_sink([this](const CborValue& v) -> std::expected<void, sdk::SdkError> {
      std::lock_guard lock(mutex);
      inbox.push_back(v);
      ready.notify_one();
      return {};
    }));
    // Replies go to the client on the worker thread, which is what completes a call the test
    // thread is blocked on.
    auto back = sdk::make_frame_sink([this](const CborValue& v) -> std::expected<void, sdk::SdkError> {
      sdk::dispatch_reply(*client, v);
      return {};
    });
    // Started last, because the loop uses the server, the connection and the client set up above.
    worker = std::thread([this, back] {
      std::unique_lock lock(mutex);
      while (true) {
        ready.wait(lock, [&] { return stop || !inbox.empty(); });
        // Stop is looked at before the queue, so requests still waiting at shutdown are dropped.
        if (stop) return;
        CborValue v = std::move(inbox.front());
        inbox.pop_front();
        if (!answer) continue;
        // The lock is released while the server works. The reply may lead to another request being
        // sent, whose sink takes this same mutex and would deadlock if it were still held.
        lock.unlock();
        sdk::rpc_server_handle(*server, v, back, nullptr, connection);
        lock.lock();
      }
    });
  }
  ~LoopbackPeer() {
    {
      // Set under the mutex, so the worker cannot miss it between testing its condition and going
      // to sleep.
      std::lock_guard lock(mutex);
      stop = true;
    }
    ready.notify_one();
    // The worker uses the members through this, so it must have ended before they are destroyed.
    worker.join();
  }

  std::shared_ptr<sdk::RpcServer> server;
  bool answer;
  uint64_t connection = 0;
  std::shared_ptr<sdk::RpcClient> client;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<CborValue> inbox;
  bool stop = false;
  std::thread worker;
};

TEST_F(SyncEndpoint, APeerCallCarriesARequestToTheEndpointAndBringsItsReply) {
  LoopbackPeer peer(server);
  // The link opened a connection of its own, which needs its own session entry before the first
  // call.
  sessions->insert(peer.connection, kPeer);
  auto call = peer_call_new(peer.client, kPeer);
  EXPECT_EQ(call->peer_key(), sdk::peer_key(kPeer));
  EXPECT_EQ(call->remote_uid(), kPeer.ruid);

  auto pulled = call->call("document.pull", arr({b(32, 0xcd), i(4)})).get();
  ASSERT_TRUE(pulled) << pulled.error();
  auto list = decode_envelopes(*pulled);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].hash, envelope(2).hash);
  EXPECT_EQ(last_asked(), "pull cd 4 - -");

  auto refused = call->call("document.find", arr({})).get();
  ASSERT_FALSE(refused);
  // An error reply becomes one string made of its code and message. A method the server does not
  // have comes back in the same form, with code 300.
  EXPECT_EQ(refused.error(), "rpc error 400: expected [type: string, uid: bytes, since?]");
  auto unknown = call->call("document.nothing", arr({})).get();
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "rpc error 300: No method found: document.nothing");
}

TEST_F(SyncEndpoint, APeerThatNeverAnswersTimesTheCallOut) {
  LoopbackPeer silent(server, false);
  // Shortened before the call is made, so the test waits about 50 ms for the timeout. No session
  // is needed, as the request never reaches the server.
  silent.client->one_shot_limit = std::chrono::milliseconds(50);
  auto call = peer_call_new(silent.client, kPeer);
  auto result = call->call("document.discover", arr({})).get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("request timed out")) << result.error();
}

TEST(MemorySyncProgress, KeepsOneCursorPerUidRootAndPeer) {
  MemorySyncProgress progress;
  const Bytes uid(3, 0xab);
  Hash root;
  root.bytes.fill(0x01);
  // A cursor that was never set reads as 0, the start of the log, and not as an error.
  EXPECT_EQ(*progress.get(uid, root, "p1").get(), 0);
  progress.set(uid, root, "p1", 50).get();
  progress.set(uid, root, "p1", 20).get();  // the last value holds, even a smaller one
  progress.set(uid, root, "p2", 70).get();
  EXPECT_EQ(*progress.get(uid, root, "p1").get(), 20);
  EXPECT_EQ(*progress.get(uid, root, "p2").get(), 70);
  // The same root and peer under another uid have a cursor of their own, still at 0.
  EXPECT_EQ(*progress.get(Bytes(3, 0xac), root, "p1").get(), 0);
  // Flushing succeeds however often it is called, and the cursors are still readable afterwards.
  EXPECT_TRUE(progress.flush().get());
  EXPECT_TRUE(progress.flush().get());
  EXPECT_EQ(*progress.get(uid, root, "p1").get(), 20);
  // The key is the uid in hex, the root in hex and the peer key, joined by colons; three bytes of
  // 0xab give "ababab".
  EXPECT_EQ(memory_progress_key(uid, root, "k"), "ababab:" + root.hex() + ":k");
}

}  // namespace sync_methods_test
}  // namespace
}  // namespace vesk::sync
