// The page's commands: reading one message of the page ({cmd, json} or {cmd, bytes}),
// the permission check of the calling page, and the dispatch. The application's own
// commands rpc_init, rpc_send and webui_log run as tasks on the application's runtime
// over the RpcBridge in managed state; the window and opener commands run at once on
// the main thread. invoke never waits.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app-base/rpc/rpc.h"
#include "dashboard/context/authority.h"
#include "dashboard/shell/channels.h"

namespace vesk::shell {

struct PageMessage {
  std::string cmd;
  app_base::RequestBody body;  // raw bytes ("bytes") or the parsed JSON ("json")
};

// message is the handler's argument as JSON text. Refusals: "invalid message: ..."
std::expected<PageMessage, std::string> read_page_message(std::string_view message_json);

// "__CHANNEL__:<n>", n a decimal unsigned 32-bit number.
std::expected<uint32_t, std::string> read_channel_ref(const nlohmann::json& value);
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// The shell's own error texts.
std::string state_error(std::string_view command);
std::string argument_error(std::string_view command, std::string_view key, std::string_view why);
std::string not_found_error(std::string_view command);

// The page's own window, on the main thread.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual bool is_visible() = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void set_focus() = 0;
  virtual void unminimize() = 0;
  virtual void minimize() = 0;
  virtual void toggle_maximize() = 0;
  virtual bool is_maximized() = 0;
  virtual void close() = 0;  // as the window's close button: the close handler decides
  virtual void start_dragging() = 0;
};

// Opens an outside URL with the system's handler.
using UrlOpener = std::function<std::expected<void, std::string>(const std::string& url)>;

// Who calls: the window's label, the page's origin and the page's channel link.
struct CallingPage {
  std::string window = "main";
  context::Origin origin;
  std::shared_ptr<PageLink> link;
};

using CommandResult = std::expected<nlohmann::json, std::string>;
// May be called on any thread, exactly once per invocation.
using CommandReply = std::function<void(CommandResult)>;

class ShellCommands {
 public:
  ShellCommands(const context::PermissionAuthority& authority, WindowControl* window, UrlOpener opener);

  // Managed state: the first bridge stays, a later one is released. Bridge commands
  // held while it was awaited run now, in the order they came.
  void manage(std::shared_ptr<app_base::RpcBridge> bridge);
  // The bridge is on its way (the setup runs while the page loads): until manage(),
  // rpc_init and rpc_send wait for it instead of being refused.
  void await_bridge();
  std::shared_ptr<app_base::RpcBridge> bridge() const;
  // The window the window commands act on, once it exists (main thread).
  void set_window(WindowControl* window) { window_ = window; }

  // A test build's own commands, seen before any check; true when handled (the reply
  // then belongs to it).
  using ExtraCommand = std::function<bool(const PageMessage&, CommandReply&)>;
  void set_extra(ExtraCommand extra) { extra_ = std::move(extra); }

  // Checks the command against the page, then runs it.
  void invoke(const CallingPage& page, PageMessage message, CommandReply reply);

 private:
  bool run_own(const CallingPage& page, PageMessage& message, CommandReply& reply);
  void run_window(std::string_view name, CommandReply& reply);

  const context::PermissionAuthority& authority_;
  WindowControl* window_;
  UrlOpener opener_;
  ExtraCommand extra_;
  mutable std::mutex mutex_;
  std::shared_ptr<app_base::RpcBridge> bridge_;
  bool awaiting_ = false;
  std::vector<std::function<void(const std::shared_ptr<app_base::RpcBridge>&)>> held_;
};

}  // namespace vesk::shell
