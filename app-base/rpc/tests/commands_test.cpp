// The log command's lines and the argument readers' results and texts, as tables; and a
// method registered as a task: its handler returns before the body ends, a body
// registered again keeps running with the old one, and a body that throws still answers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "app-base/rpc/rpc.h"
#include "app-base/rpc/tests/recording_channel.h"
#include "sdk/cbor_util.h"

namespace vesk::app_base {
namespace {
namespace commands_test {

using nlohmann::json;

// Checks the page log's formatting, the typed argument readers and methods that run as runtime
// tasks. The first two are tables of inputs with the exact text expected. The task test sends
// requests through a bridge and uses a gate to hold one body open while its method is registered
// again; since bodies finish on worker threads, it waits on the recording channel before reading
// replies.
TEST(WebuiLog, Lines) {
  struct Case {
    const char* name;
    RequestBody body;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"level and message", json{{"level", "warn"}, {"msg", "x"}}, "[webui:warn] x"},
      {"arguments of every kind",
       json{{"level", "warn"}, {"msg", "x"}, {"args", json::array({"a", 1, json{{"b", nullptr}}})}},
       "[webui:warn] x a 1 {\"b\":null}"},
      {"a level that is no text", json{{"level", 7}, {"msg", "x"}, {"args", json::array({"a", 1, json::array({true, nullptr})})}},
       "[webui:log] x a 1 [true,null]"},
      {"object keys in ascending order", json{{"msg", "m"}, {"args", json::array({json::parse(R"({"z":1,"a":[2]})")})}},
       "[webui:log] m {\"a\":[2],\"z\":1}"},
      {"a message that is no text", json{{"msg", 5}}, "[webui:log] "},
      {"an empty argument list", json{{"msg", "x"}, {"args", json::array()}}, "[webui:log] x"},
      {"arguments that are no list", json{{"msg", "x"}, {"args", "a"}}, "[webui:log] x"},
      {"an empty text argument still counts", json{{"msg", "x"}, {"args", json::array({""})}}, "[webui:log] x "},
      {"line breaks stay", json{{"msg", "a\nb"}}, "[webui:log] a\nb"},
      {"a whole array", json::array({1, 2}), "[webui:log] "},
      {"null", json(nullptr), "[webui:log] "},
  };
  for (const Case& c : cases) {
    auto line = webui_log_line(c.body);
    ASSERT_TRUE(line) << c.name;
    EXPECT_EQ(*line, c.line) << c.name;
  }
  // Raw bytes are refused by their type alone, before any look at the content.
  auto raw = webui_log_line(Bytes{1, 2});
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error(), "webui_log expects JSON payload, got raw bytes");
}

TEST(WebuiLog, WritesOneLineToStandardError) {
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(webui_log(json{{"level", "error"}, {"msg", "boom"}, {"args", json::array({"at", 3})}}));
  // The refused body must write nothing, so the captured text below holds just the line from the
  // call before it.
  EXPECT_FALSE(webui_log(Bytes{}));
  // The line break comes from webui_log; webui_log_line returns its text without one.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[webui:error] boom at 3\n");
}

TEST(ArgReaders, ResultsAndTexts) {
  // 2^63 is one more than INT64_MAX, and -2^63 is exactly INT64_MIN. The wider type is needed
  // because 2^63 and -2^63 - 1 both lie outside int64_t.
  const __int128 two63 = static_cast<__int128>(1) << 63;
  // The failure table refers to these by position: 2 is just too large, 3 is the lowest value that
  // fits, 5 is just too small. With six entries, index 6 is the first missing one.
  const std::vector<CborValue> args = {CborValue::text("s"),        CborValue::bytes(Bytes{1, 2}),
                                       CborValue::integer(two63),   CborValue::integer(-two63),
                                       CborValue::floating(1.0),    CborValue::integer(-two63 - 1)};
  EXPECT_EQ(arg_str(args, 0, "name"), "s");
  EXPECT_EQ(arg_bytes(args, 1, "key"), (Bytes{1, 2}));
  EXPECT_EQ(arg_i64(args, 3, "n"), INT64_MIN);

  struct Case {
    // A plain function pointer, so the wrappers below can't capture anything. They drop the value
    // and keep the error, which gives three readers with different result types one signature.
    std::expected<void, std::string> (*read)(std::span<const CborValue>, size_t);
    size_t index;
    const char* text;
  };
  auto str = [](std::span<const CborValue> a, size_t i) -> std::expected<void, std::string> {
    auto r = arg_str(a, i, "name");
    if (!r) return std::unexpected(r.error());
    return {};
  };
  auto bytes = [](std::span<const CborValue> a, size_t i) -> std::expected<void, std::string> {
    auto r = arg_bytes(a, i, "key");
    if (!r) return std::unexpected(r.error());
    return {};
  };
  auto i64 = [](std::span<const CborValue> a, size_t i) -> std::expected<void, std::string> {
    auto r = arg_i64(a, i, "n");
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // Range and type errors have separate texts: an integer outside the 64-bit range is "out of i64
  // range", while 1.0 is refused as no integer although its value is whole.
  const std::vector<Case> failures = {
      {str, 1, "arg 1 (name) must be a string"},   {str, 6, "missing arg 6 (name)"},
      {bytes, 0, "arg 0 (key) must be bytes"},     {bytes, 9, "missing arg 9 (key)"},
      {i64, 2, "arg 2 (n) out of i64 range"},      {i64, 5, "arg 5 (n) out of i64 range"},
      {i64, 4, "arg 4 (n) must be an integer"},    {i64, 0, "arg 0 (n) must be an integer"},
  };
  for (const Case& c : failures) {
    auto r = c.read(args, c.index);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }
  const std::vector<CborValue> two = {CborValue::text("a"), CborValue::text("b")};
  // The index equals the list's size, the nearest position past the end.
  EXPECT_EQ(arg_str(two, 2, "third").error(), "missing arg 2 (third)");

  const CborValue list = CborValue::array(two);
  auto items = arg_list(list);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 2u);
  EXPECT_EQ(arg_str(*items, 1, "second"), "b");
  // The empty map shows that a container without entries isn't taken for an empty list.
  for (const CborValue& other : {CborValue::map({}), CborValue::text("a"), CborValue::null()})
    EXPECT_EQ(arg_list(other).error(), "args must be an array") << cbor_diagnostic(other);
}

// The flag is set and read under the mutex, so a release() that comes before wait() isn't lost:
// the waiter finds open already true and doesn't block. The predicate also covers spurious
// wakeups.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return open; });
  }
};

// Parameters are taken by value because the coroutine frame keeps its own copies, which remain
// after the handler that created it has returned.
boost::asio::awaitable<void> answer_after(std::shared_ptr<Gate> gate, std::string word, sdk::ReplyHandle reply) {
  gate->wait();  // blocks one runtime worker until the test opens the gate
  sdk::reply_ack(reply, CborValue::text(word));
  co_return;
}

TEST(TaskMethods, HandlersReturnAtOnceAndBodiesOutliveTheirRegistration) {
  auto bridge = RpcBridge::create();
  auto channel = std::make_shared<fakes::RecordingChannel>();
  bridge->set_channel(channel);
  auto gate = std::make_shared<Gate>();
  // This lambda is no coroutine itself; it hands the gate to answer_after as an argument. A
  // coroutine lambda would read its capture through the lambda object, which may be gone once the
  // method is registered again.
  register_task_method(*bridge->server(), "slow", [gate](CborValue, sdk::ReplyHandle reply) {
    return answer_after(gate, "old", std::move(reply));
  });
  // The gate opens only further down, so if the body ran inside send(), the test would hang here.
  ASSERT_TRUE(bridge->send(encode_value(sdk::rpc_request_value("slow", CborValue::array(), 1))));
  register_task_method(*bridge->server(), "slow", [](CborValue, sdk::ReplyHandle reply) -> boost::asio::awaitable<void> {
    sdk::reply_ack(reply, CborValue::text("new"));
    co_return;
  });
  EXPECT_EQ(channel->count(), 0u);  // the first body is still waiting
  gate->release();
  // Waiting for the first answer before sending the second request fixes the order of replies[0]
  // and replies[1]; with several workers, "new" could otherwise arrive first.
  ASSERT_TRUE(channel->wait_for(1));
  ASSERT_TRUE(bridge->send(encode_value(sdk::rpc_request_value("slow", CborValue::array(), 2))));
  ASSERT_TRUE(channel->wait_for(2));
  auto replies = channel->messages();
  EXPECT_EQ(*replies[0].map_get("data"), CborValue::text("old"));
  EXPECT_EQ(*replies[1].map_get("data"), CborValue::text("new"));

  register_task_method(*bridge->server(), "faulty", [](CborValue, sdk::ReplyHandle) -> boost::asio::awaitable<void> {
    throw std::runtime_error("bad state");
    // Never reached, but its presence makes the lambda a coroutine, so the exception is raised
    // when the body runs and not while the handler calls it.
    co_return;
  });
  ASSERT_TRUE(bridge->send(encode_value(sdk::rpc_request_value("faulty", CborValue::array(), 3))));
  ASSERT_TRUE(channel->wait_for(3));
  // The text joins the method's name and the exception's what(), under code 500.
  EXPECT_EQ(channel->messages()[2], sdk::err_reply_value(3, 500, "faulty: bad state"));
}

}  // namespace commands_test
}  // namespace
}  // namespace vesk::app_base
