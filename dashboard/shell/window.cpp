// The window and its web view. The page comes only from the "vesk" scheme: every other
// navigation is refused (outside links go to the opener), and a command's caller is
// judged by the address the web view shows, which is why nothing else may load.
#include "dashboard/shell/window.h"

#include <cstdio>

#include "dashboard/assets/serve.h"

namespace vesk::shell {

// Shows the embedded page in a GTK window and carries messages between the page and the commands.
// The constructor wires the scheme, scripts, signals and saved geometry before it starts the load.
// Each load that starts replaces link_, through which scripts are sent to the page; on_message
// passes the current link_ and the page's origin to the commands and answers on the main thread.
// Signal handlers keep the maximized, fullscreen and normal-position fields that state() reports.
// This script turns clicks on links meant for a new window into an opener command and cancels
// other clicks to web pages.
const char* const kOpenerScript = R"JS((function () {
  if (window.__veskOpener) return;
  window.__veskOpener = true;
  function linkOf(event) {
    var path = event.composedPath ? event.composedPath() : [];
    for (var i = 0; i < path.length; i++) {
      if (path[i] && path[i].tagName === 'A') return path[i].href ? path[i] : null;
    }
    return null;
  }
  function schemeOf(link) {
    try { return new URL(link.href).protocol; } catch (e) { return ''; }
  }
  // Every other way to an outside web page is refused by the web view, but only after it
  // has connected to the host: such clicks end here.
  function keepHome(event, scheme) {
    if (scheme === 'http:' || scheme === 'https:') event.preventDefault();
  }
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented) return;
    var link = linkOf(event);
    if (!link) return;
    var scheme = schemeOf(link);
    var opens = event.button === 0 && !event.metaKey && !event.altKey &&
      (link.target === '_blank' || event.ctrlKey || event.shiftKey) &&
      ['http:', 'https:', 'mailto:', 'tel:'].indexOf(scheme) >= 0;
    if (!opens) return keepHome(event, scheme);
    event.preventDefault();
    var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vesk;
    if (handler) handler.postMessage({cmd: 'plugin:opener|open_url', json: JSON.stringify({url: link.href})})
      .catch(function () {});
  });
  window.addEventListener('auxclick', function (event) {
    if (event.defaultPrevented) return;
    var link = linkOf(event);
    if (link) keepHome(event, schemeOf(link));
  });
})();)JS";

// The slash added to kPageOrigin ends the host part, so an address that merely begins with the
// same letters and continues with a longer host counts as remote. So does an empty address, which
// on_message passes when the view has none.
context::Origin origin_of(const std::string& uri) {
  const std::string local = std::string(kPageOrigin) + "/";
  if (uri.starts_with(local)) return context::Origin::local();
  return context::Origin::remote(uri);
}

namespace {

const context::WindowSettings* main_settings(const context::ApplicationContext& ctx) {
  for (const auto& w : ctx.configuration.app.windows)
    if (w.label == "main") return &w;
  return nullptr;
}

// Runs in the top frame only and before the page's own scripts; the null lists mean no filter by
// address. The manager holds its own reference, so ours is released.
void add_script(WebKitUserContentManager* content, const char* source) {
  WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace

// Runs fn at once, before returning, when the caller already owns the default main context; from
// another thread it is queued. Callers must therefore not hold a lock that fn takes. The heap copy
// lives until GLib calls the destroy function after the single run.
void on_main(std::function<void()> fn) {
  auto* held = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      g_main_context_default(), G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Everything the page can reach is set up before the load begins, so its first request and first
// message find their handlers. They receive this as a raw pointer, so the object must outlive
// them. Without settings for "main", defaults apply: 1200 by 800 and index.html.
MainWindow::MainWindow(const context::ApplicationContext& context, ShellCommands& commands,
                       std::vector<std::string> scripts)
    : context_(context), commands_(commands) {
  const context::WindowSettings* settings = main_settings(context);
  web_context_ = webkit_web_context_new();
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(web_context_, kScheme, &MainWindow::serve, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  content_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, "vesk", nullptr);
  g_signal_connect(content_, "script-message-with-reply-received::vesk", G_CALLBACK(&MainWindow::on_message), this);
  add_script(content_, kOpenerScript);
  for (const std::string& s : scripts) add_script(content_, s.c_str());

  // Both properties can be set only at construction, hence g_object_new() with the context and
  // manager prepared above.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                       content_, nullptr));
  // The page is a form-like dashboard of text and a few images, drawn well on the CPU.
  // Compositing on the GPU would cost the web process over 100 MB (where there is no GPU,
  // a software GL with threads of its own) for nothing the user sees; and the page comes
  // from the program itself, so a browser's memory caches would hold nothing worth it.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&MainWindow::on_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&MainWindow::on_load), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // Our own reference keeps window_ a valid object even after GTK destroys the window, until the
  // destructor drops it.
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, settings ? settings->title.c_str() : "Vesk");
  gtk_window_set_role(window_, label_.c_str());
  int width = settings ? int(settings->width) : 1200, height = settings ? int(settings->height) : 800;
  gtk_window_set_decorated(window_, settings ? settings->decorations : TRUE);
  // An icon with a zero side is skipped. Rows follow each other without padding, so the row length
  // is width * 4: 32 pixels make 128 bytes.
  if (const auto& icon = context.default_window_icon; icon && icon->width && icon->height) {
    GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon->width),
                                                  int(icon->height), int(icon->width) * 4);
    gtk_window_set_icon(window_, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }
  // Saved geometry replaces the configured size. The normal position is restored apart from x and
  // y, so a window that starts maximized still knows where it stood before and can save that
  // again.
  if (auto saved = load_window_state(window_state_path(), label_)) {
    width = saved->width;
    height = saved->height;
    gtk_window_move(window_, saved->x, saved->y);
    normal_x_ = saved->prev_x;
    normal_y_ = saved->prev_y;
    if (saved->maximized) gtk_window_maximize(window_);
  }
  gtk_window_set_default_size(window_, width, height);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&MainWindow::on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&MainWindow::on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&MainWindow::on_state), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  // Gives link_ a value before any load event; the start of the load then replaces it.
  new_page_link();
  const std::string url = std::string(kPageOrigin) + "/" + (settings ? settings->url : std::string("index.html"));
  webkit_web_view_load_uri(view_, url.c_str());
  // Shows only the view inside the window; the window itself stays hidden until show().
  gtk_widget_show(GTK_WIDGET(view_));
}

// The link is closed first because its callback holds the raw view_, which goes with the window
// that contains it. The manager and context are released after the view that uses them.
MainWindow::~MainWindow() {
  if (link_) link_->close();
  if (window_) {
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
  }
  if (content_) g_object_unref(content_);
  if (web_context_) g_object_unref(web_context_);
}

// Commands already running were given the old link, so it is closed before a new one takes its
// place. The callback holds the view pointer, not this, and drops the script's result and errors.
void MainWindow::new_page_link() {
  if (link_) link_->close();
  WebKitWebView* view = view_;
  link_ = PageLink::create(g_main_context_default(), [view](const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.data(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}

void MainWindow::serve(WebKitURISchemeRequest* request, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = assets::serve_asset(*w->context_.assets, path ? path : "");
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The vector moves to the heap because WebKit may read the stream after this function returns.
  // GBytes wraps its memory without copying and deletes the vector with the last reference, so the
  // unrefs below drop only our share.
  auto* bytes_vec = new std::vector<uint8_t>(std::move(served->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(bytes_vec->data(), bytes_vec->size(),
                                             [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); },
                                             bytes_vec);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  const std::string type(served->content_type);
  webkit_uri_scheme_request_finish(request, stream, gint64(g_bytes_get_size(bytes)), type.c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Returning TRUE promises a reply, which may come later, so reply and the script context are
// referenced here and released inside answer. It must be called exactly once: a second call would
// release them twice, and a missing one would leave the page's promise open.
gboolean MainWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  webkit_script_message_reply_ref(reply);
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  // Answered on the main thread whichever thread the command ends on.
  CommandReply answer = [reply, js](CommandResult result) {
    on_main([reply, js, result = std::move(result)]() {
      if (result) {
        const std::string text = result->dump();
        JSCValue* v = jsc_value_new_from_json(js, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(reply, result.error().c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };
  char* text = jsc_value_to_json(value, 0);
  auto message = read_page_message(text ? text : "");
  g_free(text);
  if (!message) {
    answer(std::unexpected(message.error()));
    return TRUE;
  }
  // Read as the message arrives, so the origin is judged by the address shown at that moment and
  // not when the command ends.
  const char* uri = webkit_web_view_get_uri(w->view_);
  CallingPage page{w->label_, origin_of(uri ? uri : ""), w->link_};
  w->commands_.invoke(page, std::move(*message), std::move(answer));
  return TRUE;
}

// Response decisions are left to WebKit's default; the other types carry a navigation action,
// which makes the cast below valid. New windows are refused even for our own pages. The observer
// hears of refused targets as well as allowed ones.
gboolean MainWindow::on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri ? uri : "";
  const bool allowed =
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && target.starts_with(std::string(kPageOrigin) + "/");
  if (allowed) webkit_policy_decision_use(decision);
  else webkit_policy_decision_ignore(decision);
  if (w->navigation_observer_) w->navigation_observer_(target, allowed);
  return TRUE;
}

void MainWindow::on_load(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new page starts: the old page's channels end with it.
  if (event == WEBKIT_LOAD_STARTED) static_cast<MainWindow*>(self)->new_page_link();
}

// TRUE keeps GTK from destroying the window and leaves the outcome to close_handler_; with no
// handler set, FALSE lets the default destroy it.
gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  if (!w->close_handler_) return FALSE;
  w->close_handler_();
  return TRUE;
}

// Records the position only while the window is neither maximized nor fullscreen, so that state()
// can give the place to return to in prev_x and prev_y. FALSE lets GTK handle the event too.
gboolean MainWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  if (!w->maximized_ && !w->fullscreen_) gtk_window_get_position(w->window_, &w->normal_x_, &w->normal_y_);
  return FALSE;
}

gboolean MainWindow::on_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  w->maximized_ = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  w->fullscreen_ = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  return FALSE;
}

void MainWindow::make_frameless() { gtk_window_set_decorated(window_, FALSE); }

WindowState MainWindow::state() const {
  WindowState s;
  gtk_window_get_size(window_, &s.width, &s.height);
  gtk_window_get_position(window_, &s.x, &s.y);
  s.prev_x = normal_x_;
  s.prev_y = normal_y_;
  s.maximized = maximized_;
  s.fullscreen = fullscreen_;
  s.visible = gtk_widget_get_visible(GTK_WIDGET(window_));
  s.decorated = gtk_window_get_decorated(window_);
  return s;
}

bool MainWindow::is_visible() { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
void MainWindow::show() { gtk_widget_show(GTK_WIDGET(window_)); }
// Hides without destroying, so the page stays loaded and show() brings back the same one.
void MainWindow::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }
void MainWindow::set_focus() { gtk_window_present(window_); }
void MainWindow::unminimize() { gtk_window_deiconify(window_); }
void MainWindow::minimize() { gtk_window_iconify(window_); }
void MainWindow::toggle_maximize() {
  if (is_maximized()) gtk_window_unmaximize(window_);
  else gtk_window_maximize(window_);
}
bool MainWindow::is_maximized() { return gtk_window_is_maximized(window_); }
// Goes through delete-event like the window's close button, so close_handler_ has its say.
void MainWindow::close() { gtk_window_close(window_); }
// The drag is asked for without a GTK event at hand, so the pointer's screen position is looked up
// and button 1 and the current time are filled in. A seat without a pointer does nothing.
void MainWindow::start_dragging() {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  if (!pointer) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
}

}  // namespace vesk::shell
