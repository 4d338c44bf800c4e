// The RPC client: how each reply is read, what a one-shot call returns, streams and
// their cancellation, and what closing or failing the pending requests does.
#include "sdk/rpc_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "sdk/cbor_util.h"
#include "sdk_test_support.h"

namespace vesk::sdk {
namespace {
namespace rpc_client_test {

using namespace std::chrono_literals;

// A client whose sink records each request and answers it at once with the replies
// script(id) gives, as the transport's reader would.
struct ScriptedClient {
  // The sink captures this, and it uses client only when a request is sent, by which time the
  // assignment here is done. Replies are dispatched inside the send itself, so with a script they
  // are already queued or delivered when the sending call goes on to wait.
  explicit ScriptedClient(std::function<std::vector<CborValue>(uint64_t)> script_) : script(std::move(script_)) {
    client = rpc_client_new(make_frame_sink([this](const CborValue& v) -> std::expected<void, SdkError> {
      {
        // The lock covers the recording and the failure check and is released before any reply is
        // dispatched. A frame is recorded even when fail makes the send return an error, so sent
        // also shows the frames that never got out.
        std::lock_guard lock(mutex);
        sent.push_back(v);
        if (fail) return std::unexpected(*fail);
      }
      // A cancel is {"end": id} and has no "id" key, so it is recorded but never runs the script.
      // With a null script nothing is answered and requests stay pending.
      if (const auto id = uint64_of(first_entry(v, "id")); id && script)
        for (const CborValue& reply : script(*id)) dispatch_reply(*client, reply);
      return {};
    }));
  }
  // Takes the client's own lock, because calling threads add and remove entries while a test polls
  // this count.
  size_t pending() {
    std::lock_guard lock(client->pending->mutex);
    return client->pending->entries.size();
  }
  std::function<std::vector<CborValue>(uint64_t)> script;
  std::shared_ptr<RpcClient> client;
  std::mutex mutex;
  std::vector<CborValue> sent;
  std::optional<SdkError> fail;
};

// The first form takes the id as a CborValue, so a case can give a negative number or a text, and
// it leaves out the "data" key altogether. The second always writes "data".
CborValue reply(std::string_view kind, CborValue id) { return make_map({{kind, std::move(id)}}); }
CborValue reply(std::string_view kind, uint64_t id, CborValue data) {
  return make_map({{kind, make_uint(id)}, {"data", std::move(data)}});
}

// The first reply that matches the request settles the call: with sig 1 followed by ack 2 the
// result is the decode error, and the ack finds no request waiting.
TEST(RpcOneShot, EachReplyDecidesTheResult) {
  struct Case {
    const char* name;
    std::function<std::vector<CborValue>(uint64_t)> script;
    std::expected<CborValue, SdkError> result;
  };
  // Expected where the reply names no waiting request: it is dropped, and the call runs on to its
  // limit. One such id is 1 << 63 = 9223372036854775808, one more than the largest int64_t.
  const auto timeout = std::unexpected(SdkError::timeout(30ms));
  const Case cases[] = {
      {"ack with data", [](uint64_t id) { return std::vector{reply("ack", id, make_uint(5))}; }, make_uint(5)},
      {"ack without data is null", [](uint64_t id) { return std::vector{reply("ack", make_uint(id))}; }, make_null()},
      {"err with code and msg",
       [](uint64_t id) {
         return std::vector{reply("err", id, make_map({{"code", make_uint(404)}, {"msg", make_text("gone")}}))};
       },
       std::unexpected(SdkError::rpc(404, "gone"))},
      {"err without data", [](uint64_t id) { return std::vector{reply("err", make_uint(id))}; },
       std::unexpected(SdkError::rpc(0, "(no message)"))},
      {"err with only a code",
       [](uint64_t id) { return std::vector{reply("err", id, make_map({{"code", make_uint(404)}}))}; },
       std::unexpected(SdkError::rpc(404, "(no message)"))},
      {"err with an empty msg",
       [](uint64_t id) { return std::vector{reply("err", id, make_map({{"msg", make_text("")}}))}; },
       std::unexpected(SdkError::rpc(0, ""))},
      {"err with a negative code",
       [](uint64_t id) {
         return std::vector{reply("err", id, make_map({{"code", make_int(-3)}, {"msg", make_text("m")}}))};
       },
       std::unexpected(SdkError::rpc(-3, "m"))},
      {"err whose data is not a map",
       [](uint64_t id) { return std::vector{reply("err", id, make_text("plain"))}; },
       std::unexpected(SdkError::rpc(0, "(no message)"))},
      {"err with code and msg of other types",
       [](uint64_t id) {
         return std::vector{reply("err", id, make_map({{"code", make_text("7")}, {"msg", make_uint(7)}}))};
       },
       std::unexpected(SdkError::rpc(0, "(no message)"))},
      {"text ack with an integer err is an err",
       [](uint64_t id) {
         // The text under "ack" cannot be a request id, so that key does not count and the integer
         // under "err" makes this an error reply with code 9.
         return std::vector{make_map({{"ack", make_text("x")}, {"err", make_uint(id)},
                                      {"data", make_map({{"code", make_uint(9)}, {"msg", make_text("e")}})}})};
       },
       std::unexpected(SdkError::rpc(9, "e"))},
      {"ack wins over a later err key",
       [](uint64_t id) { return std::vector{make_map({{"err", make_uint(id)}, {"ack", make_uint(id)}})}; },
       make_null()},
      {"fin", [](uint64_t id) { return std::vector{reply("fin", make_uint(id))}; },
       std::unexpected(SdkError::disconnected())},
      {"sig before the ack",
       [](uint64_t id) { return std::vector{reply("sig", id, make_uint(1)), reply("ack", id, make_uint(2))}; },
       std::unexpected(SdkError::decode("unexpected sig frame on one-shot request"))},
      {"negative id", [](uint64_t) { return std::vector{reply("ack", make_int(-1))}; }, timeout},
      {"id never used", [](uint64_t id) { return std::vector{reply("ack", make_uint(id + 100))}; }, timeout},
      {"id as text", [](uint64_t) { return std::vector{reply("ack", make_text("1"))}; }, timeout},
      {"id beyond the signed range",
       [](uint64_t) { return std::vector{reply("ack", make_uint(uint64_t{1} << 63))}; }, timeout},
      {"not a map", [](uint64_t id) { return std::vector{make_array({make_text("ack"), make_uint(id)})}; }, timeout},
      {"no reply kind", [](uint64_t id) { return std::vector{make_map({{"id", make_uint(id)}})}; }, timeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClient sc(c.script);
    // Set before the call, so the cases that end in a timeout take 30 ms each and not the default
    // 15 seconds.
    sc.client->one_shot_limit = 30ms;
    EXPECT_EQ(rpc_one_shot(*sc.client, "op", make_array({})), c.result);
    // Success, error and timeout must each take the request out of the pending table, or entries
    // would pile up over the life of a client.
    EXPECT_EQ(sc.pending(), 0u);
  }
}

// A failed send still uses up its number: "a" takes id 1 and fails, and "b" goes out with id 2. An
// id is thus not given to a second request.
TEST(RpcOneShot, RequestsAreNumberedFromOneAlsoWhenASendFails) {
  ScriptedClient sc([](uint64_t id) { return std::vector{reply("ack", make_uint(id))}; });
  sc.fail = SdkError::io("failed to write whole buffer");
  EXPECT_EQ(rpc_one_shot(*sc.client, "a", make_array({})),
            std::unexpected(SdkError::io("failed to write whole buffer")));
  // The write failed, so no reply can come; the entry made for the request has to be gone when the
  // error is returned.
  EXPECT_EQ(sc.pending(), 0u);
  sc.fail.reset();
  EXPECT_TRUE(rpc_one_shot(*sc.client, "b", make_array({make_uint(1)})));
  ASSERT_EQ(sc.sent.size(), 2u);
  EXPECT_EQ(sc.sent[0], make_map({{"op", make_text("a")}, {"args", make_array({})}, {"id", make_uint(1)}}));
  EXPECT_EQ(sc.sent[1],
            make_map({{"op", make_text("b")}, {"args", make_array({make_uint(1)})}, {"id", make_uint(2)}}));
}

// The null script leaves request 1 unanswered until the 20 ms limit. Its ack is then handed in by
// the test thread, after the caller has given up.
TEST(RpcOneShot, ALateReplyAfterTheTimeoutIsDropped) {
  ScriptedClient sc(nullptr);
  sc.client->one_shot_limit = 20ms;
  auto r = rpc_one_shot(*sc.client, "slow", make_array({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "request timed out after 20ms");
  dispatch_reply(*sc.client, reply("ack", make_uint(1)));
  EXPECT_EQ(sc.pending(), 0u);
  // The message picks its unit by the duration: 20 ms is written as "20ms", while the default
  // limit is written in seconds.
  EXPECT_EQ(SdkError::timeout(kOneShotLimit).message(), "request timed out after 15s");
}

// Both calls get the same ack of -42. It converts to int64_t, but as a string it becomes a Decode
// error, although the request itself succeeded.
TEST(RpcOneShot, TypedResultsConvertTheAck) {
  ScriptedClient sc([](uint64_t id) { return std::vector{reply("ack", id, make_int(-42))}; });
  EXPECT_EQ(rpc_one_shot_typed<int64_t>(*sc.client, "n", make_array({})), -42);
  auto wrong = rpc_one_shot_typed<std::string>(*sc.client, "n", make_array({}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), SdkErrorKind::Decode);
}

// Waits, with a bound, until the client holds n pending requests.
bool wait_pending(ScriptedClient& sc, size_t n) {
  // The 10-second bound is shorter than the default 15-second call limit, so a test that waits
  // here gives up before its own pending calls time out.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (sc.pending() != n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(RpcPending, ClosingFailsEveryWaitingOneShotAtOnce) {
  ScriptedClient sc(nullptr);  // the default 15-second limit
  constexpr int kCallers = 4;
  // The vector has its full size before the threads start, so each thread writes its own element
  // without a lock. The initial null counts as success and would fail the final comparison if a
  // caller left no result.
  std::vector<std::expected<CborValue, SdkError>> results(kCallers, make_null());
  std::vector<std::thread> callers;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] { results[i] = rpc_one_shot(*sc.client, "wait", make_array({})); });
  // All four calls must be waiting before the close; otherwise the test would not show that a
  // close wakes callers already blocked.
  ASSERT_TRUE(wait_pending(sc, kCallers));
  close_pending(*sc.client);
  for (auto& t : callers) t.join();
  // Finishing in under 10 seconds shows that the close woke the callers, since their own limit
  // would end them only after 15.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  for (const auto& r : results) EXPECT_EQ(r, std::unexpected(SdkError::disconnected()));
}

TEST(RpcPending, FailingGivesEveryRequestTheNoConnectionError) {
  ScriptedClient sc(nullptr);
  // Sent before the other thread starts, so the subscription has id 1, the number in the expected
  // stderr line.
  auto sub = rpc_request(*sc.client, "signals", make_array({}));
  ASSERT_TRUE(sub);
  std::expected<CborValue, SdkError> one_shot = make_null();
  std::thread caller([&] { one_shot = rpc_one_shot(*sc.client, "wait", make_array({})); });
  // Two entries: the open subscription and the one-shot call of the other thread.
  ASSERT_TRUE(wait_pending(sc, 2));
  fail_pending(*sc.client);
  caller.join();
  EXPECT_EQ(one_shot, std::unexpected(SdkError::rpc(311, "No connection.")));
  EXPECT_EQ(one_shot.error().message(), "rpc error 311: No connection.");
  ::testing::internal::CaptureStderr();
  // The error reaches a stream's reader as a plain end. The line is written when next() meets the
  // error, not when fail_pending stores it, which is why capturing can begin after that call.
  EXPECT_EQ(sub->next(), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[rpc] subscription id=1 ended with error: rpc error 311: No connection.\n");
}

// All four replies are dispatched while rpc_request is sending, before the first read, so the test
// also shows that items are queued in order and that the queue survives the final reply.
TEST(RpcSubscription, ItemsUntilTheFinalReplyWhoseDataIsNotReturned) {
  ScriptedClient sc([](uint64_t id) {
    return std::vector{reply("sig", id, make_uint(1)), reply("sig", make_uint(id)), reply("ack", id, make_uint(3)),
                       reply("sig", id, make_uint(4))};
  });
  auto sub = rpc_request(*sc.client, "stream", make_array({}));
  ASSERT_TRUE(sub);
  EXPECT_EQ(subscription_next(*sub), make_uint(1));
  // A sig without data is an item whose value is null, which differs from the nullopt that marks
  // the end.
  EXPECT_EQ(subscription_next(*sub), make_null());
  // The ack ends the stream here: its 3 is not handed out, and the sig with 4 that came after it
  // is dropped.
  EXPECT_EQ(subscription_next(*sub), std::nullopt);
  EXPECT_EQ(subscription_next(*sub), std::nullopt);
}

TEST(RpcSubscription, AnErrWritesOneLineAndEndsTheStream) {
  ScriptedClient sc([](uint64_t id) {
    return std::vector{reply("sig", id, make_uint(1)),
                       reply("err", id, make_map({{"code", make_uint(500)}, {"msg", make_text("boom")}}))};
  });
  auto sub = rpc_request(*sc.client, "stream", make_array({}));
  ASSERT_TRUE(sub);
  // The err had already arrived, yet the item queued before it is still delivered first.
  EXPECT_EQ(sub->next(), make_uint(1));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(sub->next(), std::nullopt);
  // A second read after the end gives nullopt again and must not write the line a second time; the
  // capture spans both calls.
  EXPECT_EQ(sub->next(), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[rpc] subscription id=1 ended with error: rpc error 500: boom\n");
}

TEST(RpcSubscription, DroppingSendsEndEvenAfterTheStreamEnded) {
  ScriptedClient sc([](uint64_t id) { return std::vector{reply("fin", make_uint(id))}; });
  {
    auto sub = rpc_request(*sc.client, "stream", make_array({}));
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->next(), std::nullopt);
  }
  // The two frames are the request and the cancel. The stream had read its fin before it was
  // dropped, and the end was sent all the same.
  ASSERT_EQ(sc.sent.size(), 2u);
  EXPECT_EQ(sc.sent[1], make_map({{"end", make_uint(1)}}));

  // Without a script the second request, id 2, stays open, so this drop has a live entry to
  // remove.
  sc.script = nullptr;
  {
    auto sub = rpc_request(*sc.client, "stream", make_array({}));
    ASSERT_TRUE(sub);
    EXPECT_EQ(sc.pending(), 1u);
    sc.fail = SdkError::io("gone");  // the connection was lost: the cancel's failure is ignored
  }
  // Dropping removes the entry even when the cancel cannot be written; the removal does not hang
  // on the send's result.
  EXPECT_EQ(sc.pending(), 0u);
  EXPECT_EQ(sc.sent.back(), make_map({{"end", make_uint(2)}}));
  dispatch_reply(*sc.client, reply("sig", 2, make_uint(1)));  // an item for a dropped stream
  EXPECT_EQ(sc.pending(), 0u);
}

TEST(RpcSubscription, CollectSignalsSkipsWhatIsNotANamedArray) {
  const CborValue x = make_map({{"k", make_uint(1)}});
  // Of the five items only two are arrays that begin with a text. A bare text, an array led by a
  // number and an empty array are passed over without ending the stream.
  ScriptedClient sc([&](uint64_t id) {
    return std::vector{reply("sig", id, make_text("bare")),
                       reply("sig", id, make_array({make_text("peer.online"), x})),
                       reply("sig", id, make_array({make_uint(1), make_uint(2)})),
                       reply("sig", id, make_array({})),
                       reply("sig", id, make_array({make_text("ok")})),
                       reply("fin", make_uint(id))};
  });
  auto sub = rpc_request(*sc.client, "signals", make_array({}));
  ASSERT_TRUE(sub);
  auto first = collect_signals(*sub);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, "peer.online");
  // The name is split off and the rest of the array becomes the arguments: ["peer.online", x]
  // gives the list {x}.
  EXPECT_EQ(first->second, std::vector{x});
  auto second = collect_signals(*sub);
  ASSERT_TRUE(second);
  // This one call skips [1, 2] and [] before it returns "ok", whose argument list is empty because
  // nothing follows the name.
  EXPECT_EQ(second->first, "ok");
  EXPECT_TRUE(second->second.empty());
  EXPECT_EQ(collect_signals(*sub), std::nullopt);
}

}  // namespace rpc_client_test
}  // namespace
}  // namespace vesk::sdk
