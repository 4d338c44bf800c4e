// The program's start, in order: the single-instance probe and lock (a copy already
// running is asked to show its window instead), the listener for such requests, the
// context on its thread, the plug-ins (opener, autostart, window state), the window at
// the main loop's first turn and the setup once it shows, then the loop until an exit
// is asked for. At the exit the window state is written and the process ends without
// running static destructors: the core and the other threads are still running.
#include "dashboard/shell/shell.h"

#include <cstdio>

#include <gtk/gtk.h>

#include "app-base/kernel.h"
#include "dashboard/context/context_thread.h"
#include "dashboard/shell/probe.h"
#include "dashboard/shell/show_request.h"

namespace vesk::shell {

namespace {

// How long a second start waits for the running copy to answer.
constexpr int kShowAnswerMs = 10000;
// A window manager that keeps the window unmapped must not keep the backend from
// starting: the setup starts at the latest this long after the window was shown.
constexpr guint kSetupAfterShowMs = 3000;

struct App {
  App(context::ApplicationContext c, RunOptions o) : context(std::move(c)), options(std::move(o)) {}
  context::ApplicationContext context;
  RunOptions options;
  std::unique_ptr<ShellCommands> commands;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<ShowListener> show_listener;
  std::optional<SetupResult> setup;
  bool setup_started = false;
  gulong map_handler = 0;
  guint setup_timer = 0;
  int exit_code = 0;
};

std::expected<void, std::string> open_with_system(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "cannot open";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  return {};
}

// A copy of this program runs on the same core directory: it shows its window and this
// start ends with 0. Anything else there (a core started on its own) is refused.
[[noreturn]] void bring_back_or_refuse(const std::string& socket, const std::string& core_dir) {
  if (ask_running_copy_to_show(core_dir, own_startup_id(), kShowAnswerMs)) {
    std::fprintf(stderr, "[vesk] Vesk is already running; its window is shown\n");
    app_base::exit_after_flush(0);
  }
  refuse_to_start(socket);
}

void request_exit(App& app, int code) {
  app.exit_code = code;
  gtk_main_quit();
}

// A second start's request: the window shown, out of the dock and raised, for the
// desktop as the start the user made.
void show_window(App& app, const std::string& startup_id) {
  if (!app.window) return;  // it is about to show at the first turn
  if (!startup_id.empty()) gtk_window_set_startup_id(app.window->gtk_window(), startup_id.c_str());
  app.window->show();
  app.window->unminimize();
  app.window->set_focus();
}

// Closing hides the window only where a tray host shows the icon that brings it back;
// anywhere else (and before the setup is done) it ends the program, the window's state
// saved on the way out.
void close_window(App& app) {
  const bool tray_shown = app.setup && app.setup->tray && app.setup->tray->host_present();
  if (app.window->hides_on_close() && tray_shown) {
    app.window->hide();
    return;
  }
  request_exit(app, 0);
}

void begin_setup(App& app) {
  if (app.setup_started) return;
  app.setup_started = true;
  if (app.map_handler) g_signal_handler_disconnect(app.window->gtk_window(), app.map_handler);
  if (app.setup_timer) g_source_remove(app.setup_timer);
  app.map_handler = 0;
  app.setup_timer = 0;
  SetupInputs inputs;
  inputs.product_name = app.context.configuration.product_name.value_or("Vesk");
  inputs.commands = app.commands.get();
  inputs.window = app.window.get();
  inputs.tray = TrayTarget{[&app]() -> WindowControl* { return app.window.get(); },
                           [&app](int code) { request_exit(app, code); }};
  inputs.hooks = app.options.hooks;
  run_setup_or_exit(std::move(inputs), [&app](SetupResult result) { app.setup = std::move(result); });
}

gboolean first_turn(gpointer data) {
  App& app = *static_cast<App*>(data);
  app.window = std::make_unique<MainWindow>(app.context, *app.commands, app.options.page_scripts);
  app.window->on_close_request([&app] { close_window(app); });
  app.commands->set_window(app.window.get());
  app.commands->await_bridge();
  if (app.options.window_made) app.options.window_made(*app.window);
  // The window shows first, frameless from its first moment; the setup (which may wait
  // on the keyring's prompt) starts once it is on the screen.
  app.window->make_frameless();
  app.map_handler = g_signal_connect(app.window->gtk_window(), "map-event",
                                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer a) -> gboolean {
                                       begin_setup(*static_cast<App*>(a));
                                       return FALSE;
                                     }),
                                     &app);
  app.setup_timer = g_timeout_add(kSetupAfterShowMs,
                                  [](gpointer a) -> gboolean {
                                    auto& app = *static_cast<App*>(a);
                                    app.setup_timer = 0;
                                    begin_setup(app);
                                    return G_SOURCE_REMOVE;
                                  },
                                  &app);
  app.window->show();
  return G_SOURCE_REMOVE;
}

}  // namespace

void run(assets::AssetTable assets, RunOptions options) {
  const std::string socket = app_base::kernel_socket_path();
  const std::string core_dir = app_base::core_dir_for(socket);
  if (core_answers(socket)) bring_back_or_refuse(socket, core_dir);
  auto lock = hold_instance_lock(core_dir);
  if (!lock) {
    std::fprintf(stderr, "[fatal] Vesk failed to start: %s\n", lock.error().c_str());
    app_base::exit_after_flush(1);
  }
  if (*lock == LockOutcome::TakenByAnother) bring_back_or_refuse(socket, core_dir);

  static App app(context::context_or_exit(std::move(assets)), std::move(options));
  // Without the listener a later start is refused as before; this one goes on.
  auto listener = ShowListener::listen(core_dir, [](const std::string& id) { show_window(app, id); });
  if (listener) app.show_listener = std::move(*listener);
  else std::fprintf(stderr, "[vesk] a later start cannot bring this window back: %s\n", listener.error().c_str());

  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "building the application failed: cannot open a display\n");
    app_base::exit_after_flush(101);
  }
  UrlOpener opener = app.options.opener ? app.options.opener : UrlOpener(&open_with_system);
  app.commands = std::make_unique<ShellCommands>(app.context.authority, nullptr, std::move(opener));
  if (app.options.extra_command)
    app.commands->set_extra([extra = app.options.extra_command](const PageMessage& m, CommandReply& reply) {
      return extra(m, reply);
    });
  g_idle_add(&first_turn, &app);
  gtk_main();

  if (app.window) (void)save_window_state(window_state_path(), app.window->label(), app.window->state());
  app_base::exit_after_flush(app.exit_code);
}

}  // namespace vesk::shell
