/*
 * Answers the commands a page sends to the shell. read_page_message turns the raw text into a
 * PageMessage, and ShellCommands::invoke takes it through the extra_ hook, the permission check,
 * the shell's own commands, the window commands and the URL opener, until one of them replies. The
 * rpc commands need an RpcBridge: after await_bridge they are held until manage supplies one, and
 * without either call they fail with a state error. mutex_ guards the bridge, the waiting flag and
 * the held calls, which run with it released.
 */
#include "dashboard/shell/commands.h"

#include <boost/asio/post.hpp>

#include "app-base/runtime/runtime.h"

namespace vesk::shell {

using nlohmann::json;

std::string state_error(std::string_view command) {
  return "state not managed for command " + std::string(command) + ": no RpcBridge";
}

std::string argument_error(std::string_view command, std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(why);
}

std::string not_found_error(std::string_view command) { return "command " + std::string(command) + " not found"; }

std::expected<PageMessage, std::string> read_page_message(std::string_view message_json) {
  // With exceptions turned off, a parse failure gives a discarded value. That is not an object
  // either, so the next test covers both cases.
  json m = json::parse(message_json, nullptr, false);
  if (!m.is_object()) return std::unexpected(std::string("invalid message: not an object"));
  auto cmd = m.find("cmd");
  if (cmd == m.end() || !cmd->is_string()) return std::unexpected(std::string("invalid message: no command"));
  PageMessage out{cmd->get<std::string>(), json(nullptr)};
  auto bytes = m.find("bytes");
  auto text = m.find("json");
  if (bytes != m.end() && text != m.end())
    return std::unexpected(std::string("invalid message: both bytes and json"));
  if (bytes != m.end()) {
    if (!bytes->is_string()) return std::unexpected(std::string("invalid message: bytes must be base64 text"));
    auto decoded = base64_decode(bytes->get_ref<const std::string&>());
    if (!decoded) return std::unexpected("invalid message: " + decoded.error());
    out.body = Bytes(decoded->begin(), decoded->end());
  } else if (text != m.end()) {
    if (!text->is_string()) return std::unexpected(std::string("invalid message: json must be text"));
    // The json field is text that itself holds JSON, hence the second parse. Any valid value will
    // do as a body, even null or a bare number.
    json body = json::parse(text->get_ref<const std::string&>(), nullptr, false);
    if (body.is_discarded()) return std::unexpected(std::string("invalid message: json does not parse"));
    out.body = std::move(body);
  } else {
    // With neither field the body is an empty object, so a command that looks for a key reports a
    // missing argument.
    out.body = json::object();
  }
  return out;
}

std::expected<uint32_t, std::string> read_channel_ref(const json& value) {
  if (!value.is_string()) return std::unexpected(std::string("not a channel"));
  const std::string& s = value.get_ref<const std::string&>();
  if (!s.starts_with(kChannelPrefix)) return std::unexpected(std::string("not a channel"));
  std::string_view digits = std::string_view(s).substr(kChannelPrefix.size());
  // UINT32_MAX, 4294967295, has ten digits. With no more than ten, n stays at or below 9999999999
  // and can't overflow 64 bits, so the range can be checked after the loop: 4294967296 is refused
  // there.
  if (digits.empty() || digits.size() > 10) return std::unexpected(std::string("bad channel number"));
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("bad channel number"));
    n = n * 10 + uint64_t(c - '0');
  }
  if (n > UINT32_MAX) return std::unexpected(std::string("bad channel number"));
  return uint32_t(n);
}

ShellCommands::ShellCommands(const context::PermissionAuthority& authority, WindowControl* window, UrlOpener opener)
    : authority_(authority), window_(window), opener_(std::move(opener)) {}

// The first bridge stays; a later call changes nothing. The held calls are taken out under the
// lock and run after it is released, in the order they were held, so one that reaches back into
// this object doesn't deadlock.
void ShellCommands::manage(std::shared_ptr<app_base::RpcBridge> bridge) {
  std::vector<std::function<void(const std::shared_ptr<app_base::RpcBridge>&)>> held;
  {
    std::lock_guard lock(mutex_);
    if (bridge_) return;
    bridge_ = std::move(bridge);
    awaiting_ = false;
    held.swap(held_);
  }
  for (auto& run : held) run(bridge_);
}

void ShellCommands::await_bridge() {
  std::lock_guard lock(mutex_);
  // Has no effect once a bridge is set, because there is nothing left to wait for.
  if (!bridge_) awaiting_ = true;
}

std::shared_ptr<app_base::RpcBridge> ShellCommands::bridge() const {
  std::lock_guard lock(mutex_);
  return bridge_;
}

void ShellCommands::invoke(const CallingPage& page, PageMessage message, CommandReply reply) {
  // A true result means the hook has taken the message over, so nothing more may be done with the
  // reply here.
  if (extra_ && extra_(message, reply)) return;
  auto access = authority_.check(message.cmd, page.window, page.origin);
  if (!access) return reply(std::unexpected(access.error()));
  // run_own moves the body and the reply away only when it returns true. After false both are
  // intact for the branches below.
  if (run_own(page, message, reply)) return;

  constexpr std::string_view kWindow = "plugin:window|";
  if (message.cmd.starts_with(kWindow)) return run_window(std::string_view(message.cmd).substr(kWindow.size()), reply);

  if (message.cmd == "plugin:opener|open_url") {
    const json* body = std::get_if<json>(&message.body);
    // Bytes, a body that is not an object and a missing key all leave url null, so they share one
    // error with a value that is not text.
    const json* url = body && body->is_object() && body->contains("url") ? &body->at("url") : nullptr;
    if (!url || !url->is_string())
      return reply(std::unexpected(argument_error(message.cmd, "url", "expected text")));
    const std::string target = url->get<std::string>();
    // Permission for the command is not enough: the target address is checked too, against the
    // access granted above, before the opener sees it.
    if (auto allowed = authority_.check_open_url(*access, target); !allowed)
      return reply(std::unexpected(allowed.error()));
    if (!opener_) return reply(std::unexpected(std::string("no opener")));
    auto opened = opener_(target);
    if (!opened) return reply(std::unexpected(opened.error()));
    return reply(json(nullptr));
  }
  reply(std::unexpected(not_found_error(message.cmd)));
}

bool ShellCommands::run_own(const CallingPage& page, PageMessage& message, CommandReply& reply) {
  const std::string& cmd = message.cmd;
  if (cmd != "rpc_init" && cmd != "rpc_send" && cmd != "webui_log") return false;
  // Shared because the work runs later and sits in std::function, which needs closures that can be
  // copied.
  auto body = std::make_shared<app_base::RequestBody>(std::move(message.body));
  // Runs work on the runtime's executor and replies from there, so the page's thread doesn't wait
  // for it.
  auto post = [reply = std::move(reply)](std::function<CommandResult()> work) {
    boost::asio::post(app_base::runtime_executor(),
                      [work = std::move(work), reply = std::move(reply)]() { reply(work()); });
  };
  // Logging needs no bridge, so it is handled before the waiting logic and works while the bridge
  // is still to come.
  if (cmd == "webui_log") {
    post([body]() -> CommandResult {
      auto logged = app_base::webui_log(*body);
      if (!logged) return std::unexpected(logged.error());
      return json(nullptr);
    });
    return true;
  }
  auto link = page.link;
  // Setting the channel is done at once rather than on the runtime's pool, so a request the page
  // sends after it (or one held with it until the bridge came) always finds the channel in place.
  auto start = [body, link, cmd, post](const std::shared_ptr<app_base::RpcBridge>& bridge) {
    if (!bridge) return post([cmd]() -> CommandResult { return std::unexpected(state_error(cmd)); });
    if (cmd == "rpc_send")
      return post([body, bridge]() -> CommandResult {
        auto sent = bridge->send(*body);
        if (!sent) return std::unexpected(sent.error());
        return json(nullptr);
      });
    auto set = [&]() -> CommandResult {
      const json* j = std::get_if<json>(body.get());
      if (!j || !j->is_object() || !j->contains("channel"))
        return std::unexpected(argument_error(cmd, "channel", "missing"));
      auto id = read_channel_ref(j->at("channel"));
      if (!id) return std::unexpected(argument_error(cmd, "channel", id.error()));
      if (!link) return std::unexpected(argument_error(cmd, "channel", "the page has no channels"));
      bridge->set_channel(link->channel(*id));
      return json(nullptr);
    };
    // set() runs here, while the closure is being built; only its finished answer goes to the
    // executor.
    post([answer = set()]() { return answer; });
  };
  std::shared_ptr<app_base::RpcBridge> bridge;
  {
    std::lock_guard lock(mutex_);
    // Testing and holding happen under the lock that manage takes to empty held_. Otherwise a call
    // could be added just after manage had emptied the list and never be answered.
    if (!bridge_ && awaiting_) {
      held_.push_back(std::move(start));
      return true;
    }
    bridge = bridge_;
  }
  start(bridge);
  return true;
}

void ShellCommands::run_window(std::string_view name, CommandReply& reply) {
  if (!window_) return reply(std::unexpected(std::string("window not found")));
  WindowControl& w = *window_;
  // Commands that merely act answer null; the two queries replace it with a boolean.
  json answer = nullptr;
  if (name == "show") w.show();
  else if (name == "unminimize") w.unminimize();
  else if (name == "set_focus") w.set_focus();
  else if (name == "minimize") w.minimize();
  else if (name == "toggle_maximize") w.toggle_maximize();
  else if (name == "is_maximized") answer = w.is_maximized();
  else if (name == "is_visible") answer = w.is_visible();
  else if (name == "hide") w.hide();
  else if (name == "close") w.close();
  else if (name == "start_dragging") w.start_dragging();
  else return reply(std::unexpected(not_found_error("plugin:window|" + std::string(name))));
  reply(answer);
}

}  // namespace vesk::shell
