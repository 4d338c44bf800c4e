// The desktop program: `run` refuses a second copy, builds the application context on its
// own thread, makes the window "main" with the embedded front end, runs the setup
// sequence and the GTK main loop on the main thread until the tray's "Quit Vesk".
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
  SetupHooks hooks;
};

// Never returns: exit code 1 (refusal, failed setup), 101 (the context or the
// application cannot be built) or the main loop's code.
[[noreturn]] void run(assets::AssetTable assets, RunOptions options);

}  // namespace vesk::shell
