// The desktop program: `run` brings a running copy's window back (or refuses to start
// beside a core that is not its own), builds the application context on its own thread,
// makes the window "main" with the embedded front end, runs the setup sequence and the
// GTK main loop on the main thread until the tray's "Quit Vesk" (or a close where no
// tray host shows the icon).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dashboard/assets/asset_table.h"
#include "dashboard/shell/setup.h"

namespace vesk::shell {

struct RunOptions {
  // Extra page scripts, run at the start of every page after the opener's (a test
  // build's reporter).
  std::vector<std::string> page_scripts;
  // Commands answered before the dispatcher sees them (a test build's reports); true
  // when handled.
  std::function<bool(const PageMessage&, CommandReply&)> extra_command;
  // In place of the system's handler for the URLs the page opens (a test build's).
  UrlOpener opener;
  // Called once the window exists, before it shows (a test build's reporter).
  std::function<void(MainWindow&)> window_made;
  SetupHooks hooks;
};

// Never returns: exit code 0 (a running copy showed its window, or the main loop
// ended), 1 (refusal, failed setup) or 101 (the context or the application cannot be
// built).
[[noreturn]] void run(assets::AssetTable assets, RunOptions options);

}  // namespace vesk::shell
