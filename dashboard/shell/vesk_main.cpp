// The desktop program.
#include "dashboard/shell/shell.h"

// Hands the embedded assets and the program's hooks to run().
int main() {
  vesk::shell::RunOptions options;
  options.hooks = vesk::shell::program_hooks();
  vesk::shell::run(vesk::assets::embedded_assets(), std::move(options));
}
