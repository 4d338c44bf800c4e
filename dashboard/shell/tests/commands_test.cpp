// The page's commands as the window's message handler hands them over: reading a
// message, the permission check of the calling page, the window and opener commands,
// and rpc_init / rpc_send over a real bridge (held while the bridge is on its way) whose
// replies come back as the scripts the page would run, in order, on the page's channel;
// a reload ends the old page's channels.
#include <gtest/gtest.h>

#include <future>

#include "dashboard/context/authority.h"
#include "dashboard/context/permissions.h"
#include "dashboard/shell/commands.h"
#include "dashboard/shell/tests/recording.h"
#include "sdk/rpc_server.h"

namespace vesk::shell {
namespace {
namespace commands_test {

using nlohmann::json;
using testing::RecordingPage;
using testing::RecordingWindow;

// The permissions are derived from the manifests before those are moved into the authority, so the
// two steps cannot be swapped.
context::PermissionAuthority program_authority() {
  auto manifests = context::build_permission_manifests();
  auto permissions = context::build_front_end_permissions(manifests);
  EXPECT_TRUE(permissions.has_value());
  return context::build_permission_authority(std::move(manifests), std::move(*permissions));
}

// Encodes one call the way the page sends it, a CBOR map of op, args and id. The id comes back in
// the reply under "ack", "sig" or "fin", which is how the tests below match replies to requests.
Bytes request(std::string op, CborValue::Array args, int64_t id) {
  return encode_value(CborValue::map({{CborValue::text("op"), CborValue::text(std::move(op))},
                                      {CborValue::text("args"), CborValue::array(std::move(args))},
                                      {CborValue::text("id"), CborValue::integer(id)}}));
}

// A ShellCommands wired to recorders in place of a real window, opener and page. The members
// commands is built from are declared before it, so they exist when it is constructed and outlive
// it on destruction. The opener notes the URL and reports success, so a URL in opened means the
// command got past its checks.
struct Shell {
  context::PermissionAuthority authority = program_authority();
  RecordingWindow window;
  std::vector<std::string> opened;
  ShellCommands commands{authority, &window, [this](const std::string& url) -> std::expected<void, std::string> {
                           opened.push_back(url);
                           return {};
                         }};
  RecordingPage page;

  // The link is the same on each call, so a channel named in one call belongs to the same page as
  // the next.
  CallingPage local() { return {"main", context::Origin::local(), page.link}; }

  // Turns the callback form of invoke() into a blocking call. The promise is shared with the
  // callback, so an answer that comes after the 10 second limit still has something to set. The
  // limit makes a command that is never answered fail its test with "no answer" instead of hanging
  // the run.
  CommandResult call(const CallingPage& from, PageMessage message) {
    auto done = std::make_shared<std::promise<CommandResult>>();
    auto answer = done->get_future();
    commands.invoke(from, std::move(message), [done](CommandResult r) { done->set_value(std::move(r)); });
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::unexpected("no answer");
    return answer.get();
  }
  // Calls as the local page; without a body it sends an empty object, the same body
  // read_page_message gives a message with no payload.
  CommandResult call(std::string cmd, app_base::RequestBody body = json::object()) {
    return call(local(), {std::move(cmd), std::move(body)});
  }
};

// Each row is one raw message and either the command and body read from it or the exact error
// text. A message carries its payload as JSON text or as base64 bytes, not both, and an empty
// "bytes" string still counts as a payload: it gives zero bytes, not an empty object.
TEST(PageMessage, Reading) {
  struct Case {
    const char* name;
    const char* message;
    std::string cmd;           // empty: refused
    app_base::RequestBody body;
    std::string error = {};
  };
  const std::vector<Case> cases = {
      {"JSON payload", R"({"cmd":"webui_log","json":"{\"msg\":\"x\"}"})", "webui_log", json{{"msg", "x"}}},
      {"byte payload", R"({"cmd":"rpc_send","bytes":"oWNlbmQB"})", "rpc_send", Bytes{0xa1, 0x63, 0x65, 0x6e, 0x64, 0x01}},
      {"empty byte payload", R"({"cmd":"rpc_send","bytes":""})", "rpc_send", Bytes{}},
      {"no payload is an empty object", R"({"cmd":"plugin:window|show"})", "plugin:window|show", json::object()},
      {"base64 with a stray character", R"({"cmd":"rpc_send","bytes":"oWNl*mQB"})", "", {}, "invalid message: invalid base64 character"},
      {"base64 cut short", R"({"cmd":"rpc_send","bytes":"oWNlbmQ"})", "", {}, "invalid message: base64 length is not a multiple of 4"},
      {"padding inside", R"({"cmd":"rpc_send","bytes":"oW==bmQB"})", "", {}, "invalid message: invalid base64 character"},
      {"both forms", R"({"cmd":"rpc_send","bytes":"","json":"{}"})", "", {}, "invalid message: both bytes and json"},
      {"JSON that does not parse", R"({"cmd":"webui_log","json":"{"})", "", {}, "invalid message: json does not parse"},
      {"no command", R"({"json":"{}"})", "", {}, "invalid message: no command"},
      {"not an object", R"("rpc_init")", "", {}, "invalid message: not an object"},
      {"nothing", "", "", {}, "invalid message: not an object"},
  };
  for (const Case& c : cases) {
    auto m = read_page_message(c.message);
    if (c.cmd.empty()) {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error(), c.error) << c.name;
      // Refused rows leave body empty, and it must not be compared with anything.
      continue;
    }
    ASSERT_TRUE(m) << c.name << ": " << m.error();
    EXPECT_EQ(m->cmd, c.cmd) << c.name;
    EXPECT_EQ(m->body, c.body) << c.name;
  }
}

// Lengths 0 to 69 pass through every remainder modulo 3, and so through every form of padding,
// including the empty input.
TEST(PageMessage, Base64BothWays) {
  for (size_t n = 0; n < 70; n++) {
    Bytes b(n);
    // The factor is odd, so the bytes do not repeat within 256 positions; a swapped or shifted
    // byte therefore shows up in the comparison.
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 37 + 11);
    auto back = base64_decode(base64_encode(b));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(Bytes(back->begin(), back->end()), b) << n;
  }
  // A round trip alone would also pass with a wrong alphabet used both ways, so one value is
  // pinned. The bits of fb ff split into 111110, 111111 and 1111 padded to 111100, which are 62,
  // 63 and 60: "+", "/" and "8", then one "=".
  EXPECT_EQ(base64_encode(Bytes{0xfb, 0xff}), "+/8=");
}

// The number after the prefix must be plain decimal digits that fit in 32 bits. 4294967295 is the
// largest accepted; 4294967296 is refused instead of wrapping round to channel 0. Signs, spaces,
// trailing letters, a prefix in another case and values that are not text give no id.
TEST(PageMessage, ChannelReferences) {
  struct Case {
    json value;
    std::optional<uint32_t> id;
  };
  const std::vector<Case> cases = {
      {"__CHANNEL__:1", 1u},
      {"__CHANNEL__:0", 0u},
      {"__CHANNEL__:4294967295", 4294967295u},
      {"__CHANNEL__:4294967296", std::nullopt},
      {"__CHANNEL__:99999999999", std::nullopt},
      {"__CHANNEL__:", std::nullopt},
      {"__CHANNEL__:-1", std::nullopt},
      {"__CHANNEL__:+1", std::nullopt},
      {"__CHANNEL__:1a", std::nullopt},
      {"__CHANNEL__: 1", std::nullopt},
      {"__channel__:1", std::nullopt},
      {1, std::nullopt},
      {json::object(), std::nullopt},
  };
  for (const Case& c : cases) {
    auto id = read_channel_ref(c.value);
    EXPECT_EQ(id.has_value(), c.id.has_value()) << c.value.dump();
    // Reads the numbers only when both are present; a mismatch in presence has been reported by
    // the line above.
    if (id && c.id) {
      EXPECT_EQ(*id, *c.id) << c.value.dump();
    }
  }
}

// Each row gives the answer and the exact calls the window must see. Three kinds of refusal are
// kept apart: a known command the page has no permission for, a permitted command whose URL or
// argument is rejected, and a name that no command has.
TEST(Commands, WindowAndOpenerCommands) {
  struct Case {
    std::string cmd;
    json body;
    CommandResult answer;
    std::vector<std::string> window_calls;
  };
  auto refused = [](const std::string& cmd) { return std::unexpected("Command " + cmd + " not allowed by ACL"); };
  const std::vector<Case> cases = {
      {"plugin:window|show", {}, json(nullptr), {"show"}},
      {"plugin:window|set_focus", {}, json(nullptr), {"set_focus"}},
      {"plugin:window|unminimize", {}, json(nullptr), {"unminimize"}},
      {"plugin:window|minimize", {}, json(nullptr), {"minimize"}},
      {"plugin:window|toggle_maximize", {}, json(nullptr), {"toggle_maximize"}},
      {"plugin:window|is_maximized", {}, json(true), {"is_maximized"}},
      {"plugin:window|close", {}, json(nullptr), {"close"}},
      {"plugin:window|start_dragging", {}, json(nullptr), {"start_dragging"}},
      {"plugin:window|maximize", {}, refused("plugin:window|maximize"), {}},
      {"plugin:window|hide", {}, refused("plugin:window|hide"), {}},
      {"plugin:autostart|enable", {}, refused("plugin:autostart|enable"), {}},
      {"plugin:window-state|save_window_state", {}, refused("plugin:window-state|save_window_state"), {}},
      {"plugin:opener|open_path", {{"path", "/etc"}}, refused("plugin:opener|open_path"), {}},
      {"plugin:opener|open_url", {{"url", "http://example.org/"}}, std::unexpected("Not allowed to open url http://example.org/"), {}},
      {"plugin:opener|open_url", {{"url", 5}}, std::unexpected(argument_error("plugin:opener|open_url", "url", "expected text")), {}},
      {"plugin:opener|open_url", {{"url", "https://example.org/a"}}, json(nullptr), {}},
      {"no_such_command", {}, std::unexpected(not_found_error("no_such_command")), {}},
  };
  for (const Case& c : cases) {
    // A fresh shell for each row keeps the recorded calls and URLs from running over into the
    // next.
    Shell shell;
    // Set so that is_maximized has to report the window's real state; a default false would not be
    // told apart from a fixed answer.
    shell.window.maximized = true;
    EXPECT_EQ(shell.call(c.cmd, c.body), c.answer) << c.cmd;
    EXPECT_EQ(shell.window.calls, c.window_calls) << c.cmd;
    // Only an open_url row that expects success may reach the opener, and then exactly once; a
    // refused URL must leave no trace there.
    EXPECT_EQ(shell.opened.size(), c.cmd == "plugin:opener|open_url" && c.answer ? 1u : 0u) << c.cmd;
  }
}

// The bridge is managed and the body holds both a channel and an https URL, so missing state or
// missing arguments cannot account for the refusals. Only the origin differs from the local page:
// the label and the link are the same.
TEST(Commands, AnotherOriginIsRefusedEveryCommand) {
  Shell shell;
  shell.commands.manage(app_base::RpcBridge::create());
  const CallingPage remote{"main", context::Origin::remote("https://example.org/"), shell.page.link};
  for (const char* cmd : {"rpc_init", "rpc_send", "webui_log", "plugin:window|show", "plugin:opener|open_url"}) {
    auto answer = shell.call(remote, {cmd, json{{"channel", "__CHANNEL__:1"}, {"url", "https://example.org/"}}});
    ASSERT_FALSE(answer) << cmd;
    EXPECT_EQ(answer.error(), "Command " + std::string(cmd) + " not allowed by ACL");
  }
  // An error answer is not enough; the command must also have had no effect.
  EXPECT_TRUE(shell.window.calls.empty());
  EXPECT_TRUE(shell.opened.empty());
}

// With neither manage() nor await_bridge() called, the bridge commands fail at once with a state
// error and are not held. Logging does not depend on the bridge and still succeeds.
TEST(Commands, BridgeCommandsBeforeTheBridgeIsManaged) {
  Shell shell;
  EXPECT_EQ(shell.call("rpc_init", json{{"channel", "__CHANNEL__:1"}}), std::unexpected(state_error("rpc_init")));
  EXPECT_EQ(shell.call("rpc_send", Bytes{0xa0}), std::unexpected(state_error("rpc_send")));
  EXPECT_EQ(shell.call("webui_log", json{{"msg", "before the bridge"}}), CommandResult(json(nullptr)));
}

// Gives the text "missing" for an absent key, so a test fails on a readable comparison and not on
// a null pointer.
CborValue reply_key(const CborValue& m, const char* key) {
  const CborValue* v = m.map_get(key);
  return v ? *v : CborValue::text("missing");
}

// After await_bridge() the bridge commands are held instead of refused, and manage() then carries
// them out in the order they came.
TEST(Commands, BridgeCommandsWaitForABridgeOnItsWay) {
  Shell shell;
  shell.commands.await_bridge();
  std::vector<std::future<CommandResult>> answers;
  // Unlike Shell::call this does not wait, because the held commands cannot be answered until
  // manage() runs further down.
  auto ask = [&](std::string cmd, app_base::RequestBody body) {
    auto done = std::make_shared<std::promise<CommandResult>>();
    answers.push_back(done->get_future());
    shell.commands.invoke(shell.local(), {std::move(cmd), std::move(body)},
                          [done](CommandResult r) { done->set_value(std::move(r)); });
  };
  ask("rpc_init", json{{"channel", "__CHANNEL__:4"}});
  ask("rpc_send", request("echo", {CborValue::text("early")}, 1));
  EXPECT_EQ(shell.call("webui_log", json{{"msg", "meanwhile"}}), CommandResult(json(nullptr))) << "a log line needs no bridge";
  // A zero wait only looks at the state: neither command may have been answered yet.
  for (auto& a : answers) EXPECT_EQ(a.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  auto bridge = app_base::RpcBridge::create();
  {
    // The method has to be registered before manage() releases the held echo request, and the
    // inner scope gives the lock back before that happens.
    std::unique_lock lock(bridge->server()->methods_lock);
    bridge->server()->methods["echo"] = [](sdk::MethodCall call, sdk::ReplyHandle h) {
      sdk::reply_ack(std::move(h), std::move(call.args));
    };
  }
  shell.commands.manage(bridge);
  for (auto& a : answers) {
    ASSERT_EQ(a.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(a.get(), CommandResult(json(nullptr)));
  }
  auto got = shell.page.wait_for(1);
  ASSERT_EQ(got.size(), 1u) << "the held request went out after the held channel";
  // The reply can reach channel 4 only if the held rpc_init took effect before the held rpc_send.
  EXPECT_EQ(got[0].channel, 4u);
  EXPECT_EQ(reply_key(got[0].message, "data"), CborValue::array({CborValue::text("early")}));
}

// A shell whose bridge is already managed, with two methods to call. "echo" acknowledges with its
// own argument array, so a call with "hi" gets ["hi"] back. "count" answers with a stream.
struct BridgeShell : Shell {
  std::shared_ptr<app_base::RpcBridge> bridge = app_base::RpcBridge::create();
  BridgeShell() {
    commands.manage(bridge);
    std::unique_lock lock(bridge->server()->methods_lock);
    bridge->server()->methods["echo"] = [](sdk::MethodCall call, sdk::ReplyHandle h) {
      sdk::reply_ack(std::move(h), std::move(call.args));
    };
    // A stream of n items numbered from 0, then the final reply.
    bridge->server()->methods["count"] = [](sdk::MethodCall call, sdk::ReplyHandle h) {
      // Takes the item count from the first argument; one that is not an integer counts as 0 and
      // gives just the final reply.
      const int64_t n = int64_t(call.args.as_array()->at(0).as_integer().value_or(0));
      for (int64_t i = 0; i < n; i++) sdk::reply_sig(h, CborValue::integer(i));
      sdk::reply_fin(std::move(h));
    };
  }
};

// The first request is accepted although no channel exists yet, and its reply goes nowhere. It is
// not kept for the later rpc_init, so exactly two replies, with ids 2 and 3, reach channel 7.
TEST(Commands, RepliesComeBackOnThePagesChannel) {
  BridgeShell shell;
  EXPECT_EQ(shell.call("rpc_send", request("echo", {CborValue::text("lost")}, 1)), CommandResult(json(nullptr)));
  ASSERT_EQ(shell.call("rpc_init", json{{"channel", "__CHANNEL__:7"}}), CommandResult(json(nullptr)));
  ASSERT_EQ(shell.call("rpc_send", request("echo", {CborValue::text("hi")}, 2)), CommandResult(json(nullptr)));
  // The JSON array form of the same message answers the same way.
  Bytes third = request("echo", {CborValue::text("again")}, 3);
  ASSERT_EQ(shell.call("rpc_send", json(std::vector<int>(third.begin(), third.end()))), CommandResult(json(nullptr)));
  auto got = shell.page.wait_for(2);
  // Stops the test here when replies are lacking, since got[0] and got[1] are read below; the
  // exact count is checked separately.
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.size(), 2u) << "a message sent before rpc_init is answered nowhere";
  for (const auto& d : got) EXPECT_EQ(d.channel, 7u);
  EXPECT_EQ(reply_key(got[0].message, "ack"), CborValue::integer(2));
  EXPECT_EQ(reply_key(got[0].message, "data"), CborValue::array({CborValue::text("hi")}));
  EXPECT_EQ(reply_key(got[1].message, "ack"), CborValue::integer(3));
}

// The bridge is in place, so each error comes from the argument itself. Raw bytes given to
// rpc_init have no fields and read as a missing channel, and 256 is one more than a byte can hold.
TEST(Commands, BadBridgeArgumentsAreRefused) {
  BridgeShell shell;
  struct Case {
    std::string cmd;
    app_base::RequestBody body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"rpc_init", json::object(), argument_error("rpc_init", "channel", "missing")},
      {"rpc_init", json{{"channel", 3}}, argument_error("rpc_init", "channel", "not a channel")},
      {"rpc_init", json{{"channel", "__CHANNEL__:x"}}, argument_error("rpc_init", "channel", "bad channel number")},
      {"rpc_init", Bytes{1}, argument_error("rpc_init", "channel", "missing")},
      {"rpc_send", Bytes{}, "decode cbor: "},
      {"rpc_send", json::array({256}), "rpc_send: body wasn't raw bytes or a JSON byte array: "},
      {"webui_log", Bytes{1, 2}, "webui_log expects JSON payload, got raw bytes"},
  };
  for (const Case& c : cases) {
    auto answer = shell.call(c.cmd, c.body);
    ASSERT_FALSE(answer) << c.cmd << " " << c.error;
    // Only the start is compared, because some of the messages go on with the decoder's own
    // detail.
    EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
  }
}

// A count of 10000 gives 10000 "sig" messages and one "fin", so 10001 in all, and message i must
// carry the number i.
TEST(Commands, TenThousandChannelMessagesArriveInOrder) {
  BridgeShell shell;
  ASSERT_EQ(shell.call("rpc_init", json{{"channel", "__CHANNEL__:1"}}), CommandResult(json(nullptr)));
  constexpr int kItems = 10000;
  ASSERT_EQ(shell.call("rpc_send", request("count", {CborValue::integer(kItems)}, 9)), CommandResult(json(nullptr)));
  auto got = shell.page.wait_for(kItems + 1);
  ASSERT_EQ(got.size(), size_t(kItems + 1));
  for (int i = 0; i < kItems; i++) {
    ASSERT_EQ(reply_key(got[i].message, "sig"), CborValue::integer(9)) << i;
    ASSERT_EQ(reply_key(got[i].message, "data"), CborValue::integer(i)) << i;
  }
  EXPECT_EQ(reply_key(got.back().message, "fin"), CborValue::integer(9));
  // Fewer scripts than items means that at least some scripts carried several messages.
  EXPECT_LT(shell.page.evaluations(), size_t(kItems)) << "a backlog goes to the page in batches";
}

// A request keeps the channel that was current when it was sent. The stream opened under channel 1
// goes on there after a second rpc_init, while the echo sent afterwards answers on channel 2.
TEST(Commands, ANewChannelTakesLaterRequestsOnly) {
  BridgeShell shell;
  ASSERT_EQ(shell.call("rpc_init", json{{"channel", "__CHANNEL__:1"}}), CommandResult(json(nullptr)));
  sdk::ReplyHandle stream;
  std::promise<void> opened;
  {
    std::unique_lock lock(shell.bridge->server()->methods_lock);
    shell.bridge->server()->methods["follow"] = [&](sdk::MethodCall, sdk::ReplyHandle h) {
      // The handle is kept outside the handler so that the test can send on the stream after the
      // channel has changed.
      stream = h;
      opened.set_value();
    };
  }
  ASSERT_EQ(shell.call("rpc_send", request("follow", {}, 1)), CommandResult(json(nullptr)));
  // Waits until the handler has run, so that stream is set before it is used and the request is
  // under way before channel 2 replaces channel 1.
  ASSERT_EQ(opened.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(shell.call("rpc_init", json{{"channel", "__CHANNEL__:2"}}), CommandResult(json(nullptr)));
  sdk::reply_sig(stream, CborValue::text("still on the first"));
  ASSERT_EQ(shell.call("rpc_send", request("echo", {}, 2)), CommandResult(json(nullptr)));
  auto got = shell.page.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& d : got) {
    // Tells the two replies apart by kind, a "sig" from the stream or the echo's "ack", so the
    // test does not depend on which arrives first.
    const uint32_t expected = d.message.map_get("sig") ? 1u : 2u;
    EXPECT_EQ(d.channel, expected);
  }
}

// Closing the link stands for the reload. The close callbacks must have run by the time close()
// returns, as ended is checked straight after, and a later send reports an error instead of being
// dropped silently.
TEST(Commands, AReloadEndsTheOldPagesChannels) {
  BridgeShell shell;
  ASSERT_EQ(shell.call("rpc_init", json{{"channel", "__CHANNEL__:1"}}), CommandResult(json(nullptr)));
  auto channel = shell.page.link->channel(1);
  bool ended = false;
  channel->on_close([&] { ended = true; });
  shell.page.link->close();
  EXPECT_TRUE(ended);
  EXPECT_EQ(channel->send(Bytes{0xa0}), std::unexpected(std::string("channel closed")));
  // A channel asked of a page that is gone is closed from the start.
  EXPECT_TRUE(shell.page.link->channel(2)->is_closed());
}

}  // namespace commands_test
}  // namespace
}  // namespace vesk::shell
