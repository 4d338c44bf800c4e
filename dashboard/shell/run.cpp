// The program's start, in order: the single-instance probe and lock, the context on its
// thread, the plug-ins (opener, autostart, window state), the window and the setup at the
// main loop's first turn, then the loop until an exit is asked for. At the exit the
// window state is written and the process ends without running static destructors:
// the core and the other threads are still running.
#include "dashboard/shell/shell.h"

#include <cstdio>

#include <gtk/gtk.h>

#include "app-base/kernel.h"
#include "dashboard/context/context_thread.h"
#include "dashboard/shell/probe.h"

namespace vesk::shell {

namespace {

struct App {
  context::ApplicationContext context;
  RunOptions options;
  std::unique_ptr<ShellCommands> commands;
  std::unique_ptr<MainWindow> window;
  std::optional<SetupResult> setup;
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

void request_exit(App& app, int code) {
  app.exit_code = code;
  gtk_main_quit();
}

gboolean first_turn(gpointer data) {
  App& app = *static_cast<App*>(data);
  app.window = std::make_unique<MainWindow>(app.context, *app.commands, app.options.page_scripts);
  app.commands->set_window(app.window.get());
  SetupInputs inputs;
  inputs.product_name = app.context.configuration.product_name.value_or("Vesk");
  inputs.commands = app.commands.get();
  inputs.window = app.window.get();
  inputs.tray = TrayTarget{[&app]() -> WindowControl* { return app.window.get(); },
                           [&app](int code) { request_exit(app, code); }};
  inputs.hooks = app.options.hooks;
  app.setup = run_setup_or_exit(std::move(inputs));
  return G_SOURCE_REMOVE;
}

}  // namespace

void run(assets::AssetTable assets, RunOptions options) {
  const std::string socket = app_base::kernel_socket_path();
  if (core_answers(socket)) refuse_to_start(socket);
  auto lock = hold_instance_lock(app_base::core_dir_for(socket));
  if (!lock) {
    std::fprintf(stderr, "[fatal] Vesk failed to start: %s\n", lock.error().c_str());
    app_base::exit_after_flush(1);
  }
  if (*lock == LockOutcome::TakenByAnother) refuse_to_start(socket);

  static App app{context::context_or_exit(std::move(assets)), std::move(options), nullptr, nullptr, std::nullopt, 0};
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "building the application failed: cannot open a display\n");
    app_base::exit_after_flush(101);
  }
  app.commands = std::make_unique<ShellCommands>(app.context.authority, nullptr, &open_with_system);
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
