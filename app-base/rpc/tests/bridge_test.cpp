// The front-end RPC bridge as the page sees it through a recording channel: which
// bodies rpc_send refuses and with what text, that only the first CBOR value of a body
// counts, where replies go before and after each rpc_init, and that a refusing channel
// changes nothing for the server.
#include <gtest/gtest.h>

#include <atomic>

#include "app-base/rpc/rpc.h"
#include "app-base/rpc/tests/recording_channel.h"
#include "sdk/cbor_util.h"

namespace vesk::app_base {
namespace {
namespace bridge_test {

using fakes::RecordingChannel;
using nlohmann::json;

// Feeds encoded requests to a bridge and compares what a recording channel collected afterwards.
// The fixture registers three methods on the bridge's server but sets no channel, so a test
// decides with init() when replies start to have a destination. Small helpers build the expected
// ack and sig maps. Replies are checked right after send() without waiting, so these tests depend
// on the handlers answering before send() returns.
CborValue t(const char* s) { return CborValue::text(s); }
CborValue u(uint64_t n) { return CborValue::integer(n); }

Bytes cbor(const CborValue& v) { return encode_value(v); }
// The argument list is empty, which is why an "echo" of such a request is expected to answer with
// an empty array.
Bytes request(const char* op, uint64_t id) { return cbor(sdk::rpc_request_value(op, CborValue::array(), id)); }

CborValue ack(uint64_t id, CborValue data) { return sdk::make_map({{"ack", u(id)}, {"data", std::move(data)}}); }
CborValue sig(uint64_t id, CborValue data) { return sdk::make_map({{"sig", u(id)}, {"data", std::move(data)}}); }

// A bridge whose server answers "echo" with its args, counts "count" calls and keeps
// "stream" requests open for broadcasts.
struct Fixture {
  std::shared_ptr<RpcBridge> bridge = RpcBridge::create();
  std::atomic<int> counted{0};
  Fixture() {
    auto& server = *bridge->server();
    // The call arrives by value, so its args can be moved into the reply without a copy.
    sdk::rpc_server_register(server, "echo", [](sdk::MethodCall call, sdk::ReplyHandle h) {
      sdk::reply_ack(std::move(h), std::move(call.args));
    });
    // This handler captures the fixture itself, so the fixture has to outlive every request sent
    // through its bridge.
    sdk::rpc_server_register(server, "count", [this](sdk::MethodCall, sdk::ReplyHandle h) {
      ++counted;
      sdk::reply_ack(std::move(h), CborValue::null());
    });
    // Answering with reply_sig instead of reply_ack leaves the request open, so a later broadcast
    // to "stream" still reaches it.
    sdk::rpc_server_register(server, "stream", [](sdk::MethodCall, sdk::ReplyHandle h) {
      sdk::reply_sig(h, t("ok"));
    });
  }
  // Each call puts a fresh channel in place of the previous one; the test keeps the returned
  // pointer to read what arrived there.
  std::shared_ptr<RecordingChannel> init() {
    auto channel = std::make_shared<RecordingChannel>();
    bridge->set_channel(channel);
    return channel;
  }
};

TEST(RpcBridge, BodiesAndWhatComesBackOnTheChannel) {
  const std::string not_bytes = "rpc_send: body wasn't raw bytes or a JSON byte array: ";
  Bytes two = request("echo", 1);
  Bytes second = request("echo", 2);
  // Two complete maps stand back to back in one body, ids 1 and 2; the matching case expects an
  // ack for id 1 alone.
  two.insert(two.end(), second.begin(), second.end());
  json as_json = json::array();
  for (uint8_t b : request("echo", 7)) as_json.push_back(b);

  struct Case {
    const char* name;
    RequestBody body;
    std::string refusal_prefix;      // empty: accepted
    std::vector<CborValue> replies;  // what the channel receives
  };
  // An empty prefix with no replies means accepted but silent: the integer 5 is well-formed CBOR,
  // yet no request. An empty JSON array passes as a list of zero bytes and fails only in the
  // decoder, so it shares its refusal with the empty body. In the truncated map, 0xa2 announces
  // two pairs and 0x62 a text of two bytes, "op", after which the value is absent.
  const std::vector<Case> cases = {
      {"unknown method", request("x", 1), "",
       {sdk::err_reply_value(1, 300, "No method found: x")}},
      {"two maps: the first counts", two, "", {ack(1, CborValue::array())}},
      {"a JSON byte array is the same bytes", as_json, "", {ack(7, CborValue::array())}},
      {"a value that is no request", cbor(u(5)), "", {}},
      {"an array", cbor(CborValue::array({t("op")})), "", {}},
      {"[256]", json::array({256}), not_bytes, {}},
      {"[-1]", json::array({-1}), not_bytes, {}},
      {"[1.5]", json::array({1.5}), not_bytes, {}},
      {"a JSON text", json("s"), not_bytes, {}},
      {"an empty JSON object", json::object(), not_bytes, {}},
      {"[true]", json::array({true}), not_bytes, {}},
      {"an empty body", Bytes{}, "decode cbor: ", {}},
      {"an empty JSON array", json::array(), "decode cbor: ", {}},
      {"a truncated map", Bytes{0xa2, 0x62, 'o', 'p'}, "decode cbor: ", {}},
  };
  for (const Case& c : cases) {
    // A new bridge and channel for each case keep one case's replies out of the next comparison.
    Fixture f;
    auto channel = f.init();
    auto sent = f.bridge->send(c.body);
    if (c.refusal_prefix.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() isn't read on a
      // successful result.
      EXPECT_TRUE(sent) << c.name << ": " << sent.error();
    } else {
      ASSERT_FALSE(sent) << c.name;
      EXPECT_TRUE(sent.error().starts_with(c.refusal_prefix)) << c.name << ": " << sent.error();
      EXPECT_GT(sent.error().size(), c.refusal_prefix.size()) << c.name << ": the reader's description";
    }
    // Refused bodies are compared too: their reply list is empty, so a refusal must not also send
    // a message.
    EXPECT_EQ(channel->messages(), c.replies) << c.name;
  }
}

TEST(RpcBridge, NestingUpTo256LevelsIsReadAndDeeperIsRefused) {
  auto nested = [](int levels) {
    Bytes b(levels, 0x81);  // arrays of one element around an integer
    b.push_back(0x01);
    return b;
  };
  Fixture f;
  // Acceptance here means only that the body decoded; an array is no request, and no method runs
  // for it.
  EXPECT_TRUE(f.bridge->send(nested(256)));
  auto deep = f.bridge->send(nested(257));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().starts_with("decode cbor: ")) << deep.error();
}

TEST(RpcBridge, BeforeTheFirstInitMethodsRunButRepliesGoNowhere) {
  Fixture f;
  ASSERT_TRUE(f.bridge->send(request("count", 1)));
  EXPECT_EQ(f.counted, 1);
  auto channel = f.init();
  ASSERT_TRUE(f.bridge->send(request("count", 2)));
  // The ack for request 1 was dropped rather than queued, so the channel set afterwards holds only
  // the one for request 2.
  EXPECT_EQ(channel->messages(), std::vector<CborValue>{ack(2, CborValue::null())});
}

TEST(RpcBridge, ASecondInitLeavesOpenRequestsOnTheFirstChannel) {
  Fixture f;
  auto first = f.init();
  ASSERT_TRUE(f.bridge->send(request("stream", 1)));
  auto second = f.init();
  ASSERT_TRUE(f.bridge->send(request("echo", 2)));
  ASSERT_TRUE(f.bridge->send(request("stream", 3)));
  // One broadcast reaches both open requests, each on the channel it arrived with: request 1 on
  // the first, request 3 on the second.
  sdk::rpc_server_broadcast(*f.bridge->server(), "stream", t("tick"));

  EXPECT_EQ(first->messages(), (std::vector<CborValue>{sig(1, t("ok")), sig(1, t("tick"))}));
  EXPECT_EQ(second->messages(),
            (std::vector<CborValue>{ack(2, CborValue::array()), sig(3, t("ok")), sig(3, t("tick"))}));

  // The caller's {end} for the first request comes through the second channel: the
  // request ends, and its fin goes where the {end} came from.
  ASSERT_TRUE(f.bridge->send(cbor(sdk::rpc_cancel_value(1))));
  sdk::rpc_server_broadcast(*f.bridge->server(), "stream", t("tock"));
  // The count stays at two, "ok" and "tick", because request 1 had ended before "tock" was
  // broadcast.
  EXPECT_EQ(first->messages().size(), 2u);
  EXPECT_EQ(second->messages().back(), sig(3, t("tock")));
}

TEST(RpcBridge, AChannelThatRefusesChangesNothingForTheServer) {
  Fixture f;
  auto channel = f.init();
  // The recording channel now returns an error before storing anything, so the ack of request 1 is
  // lost while send() still succeeds.
  channel->refuse(true);
  EXPECT_TRUE(f.bridge->send(request("count", 1)));
  EXPECT_EQ(f.counted, 1);
  channel->refuse(false);
  EXPECT_TRUE(f.bridge->send(request("count", 2)));
  EXPECT_EQ(channel->messages(), std::vector<CborValue>{ack(2, CborValue::null())});

  channel->close();
  // The sink is called directly because send() does not report a failed delivery.
  auto sink = channel_reply_sink(channel);
  auto refused = (*sink)(ack(3, CborValue::null()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().find("channel send: channel closed") != std::string::npos, true)
      << refused.error().message();
}

TEST(RpcBridge, EveryMessageCarriesTheChannelItArrivedWith) {
  Fixture f;
  std::vector<std::shared_ptr<FrontEndChannel>> seen;
  sdk::rpc_server_register(*f.bridge->server(), "where", [&](sdk::MethodCall, sdk::ReplyHandle h) {
    // The handler only notes the channel and never answers, since the test looks at nothing else.
    seen.push_back(request_channel(h));
  });
  ASSERT_TRUE(f.bridge->send(request("where", 1)));
  auto channel = f.init();
  ASSERT_TRUE(f.bridge->send(request("where", 2)));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], nullptr);
  EXPECT_EQ(seen[1], channel);
}

TEST(FrontEndChannel, CloseRunsEachWatcherOnceAndLateWatchersAtOnce) {
  RecordingChannel channel;
  int a = 0, b = 0, late = 0;
  channel.on_close([&] { ++a; });
  // The value returned by on_close identifies the watcher, and forget() uses it to remove that one
  // before closing.
  auto forgotten = channel.on_close([&] { ++b; });
  channel.forget(forgotten);
  channel.close();
  channel.close();
  // Registered after both close() calls, so the only thing that can run it is the registration
  // itself.
  channel.on_close([&] { ++late; });
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(late, 1);
  EXPECT_FALSE(channel.send(Bytes{0x01}));
  EXPECT_EQ(channel.count(), 0u);
}

}  // namespace bridge_test
}  // namespace
}  // namespace vesk::app_base
