// The window "main": a GTK window holding the web view, the "vesk" URI scheme that
// serves the embedded front end, the script message handler "vesk" through which the
// page invokes commands (each answered through its reply), the channel link of the page
// currently loaded, and the window's own operations for the commands and the tray.
// Everything here runs on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "dashboard/context/context.h"
#include "dashboard/shell/commands.h"
#include "dashboard/shell/window_state.h"

namespace vesk::shell {

inline constexpr const char* kScheme = "vesk";
inline constexpr const char* kPageOrigin = "vesk://localhost";

// The page's own origin when uri is served by the scheme; a remote origin otherwise.
context::Origin origin_of(const std::string& uri);

// The opener's page script: a primary-button click on a link that opens a new window
// (target "_blank", or Ctrl or Shift held) to an http:, https:, mailto: or tel: address
// asks the opener to open it with the system's handler instead; any other click (other
// buttons and modifiers included) on a link to an http: or https: address is cancelled.
extern const char* const kOpenerScript;

class MainWindow final : public WindowControl {
 public:
  // Makes the window from the configuration's window "main" (restoring a saved state),
  // and starts loading its page; the window shows with the first show(). scripts run at
  // the start of every page after the opener's.
  MainWindow(const context::ApplicationContext& context, ShellCommands& commands,
             std::vector<std::string> scripts = {});
  ~MainWindow() override;

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  const std::string& label() const { return label_; }

  // No title bar or frame (the page draws its own).
  void make_frameless();
  // The setup's last step: from now on a close request may hide the window.
  void hide_on_close() { hide_on_close_ = true; }
  bool hides_on_close() const { return hide_on_close_; }
  // What a close request (the window's close button, the page's close command) does;
  // the request itself is always refused, so the window and its state stay. Without a
  // handler the window closes.
  void on_close_request(std::function<void()> handler) { close_handler_ = std::move(handler); }
  // Told of every navigation the web view is asked for, with whether it may load (a
  // test build's reporter).
  using NavigationObserver = std::function<void(const std::string& uri, bool allowed)>;
  void observe_navigation(NavigationObserver observer) { navigation_observer_ = std::move(observer); }
  // The state as the window-state file keeps it.
  WindowState state() const;

  bool is_visible() override;
  void show() override;
  void hide() override;
  void set_focus() override;
  void unminimize() override;
  void minimize() override;
  void toggle_maximize() override;
  bool is_maximized() override;
  void close() override;
  void start_dragging() override;

 private:
  static void serve(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer self);
  static void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  void new_page_link();

  const context::ApplicationContext& context_;
  ShellCommands& commands_;
  std::string label_ = "main";
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::shared_ptr<PageLink> link_;
  bool hide_on_close_ = false;
  std::function<void()> close_handler_;
  NavigationObserver navigation_observer_;
  bool maximized_ = false, fullscreen_ = false;
  int normal_x_ = 0, normal_y_ = 0;
};

// Runs fn once on the default main context, the GTK main loop's, from any thread.
void on_main(std::function<void()> fn);

}  // namespace vesk::shell
