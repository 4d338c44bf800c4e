// The setup sequence: run once after the window "main" shows. In order: start at login,
// the directories, the application's secrets, rendered.db, the embedded core and the
// services, the front-end bridge with every method, the managed state, the tray, and
// the frameless hide-on-close window. The steps up to the bridge run on a thread of
// their own (the secrets may wait on the system keyring's prompt, which the user answers
// with the window already there); the rest on the main context. run_setup_or_exit turns
// a failure into "[fatal] Vesk failed to start: <error>" and exit code 1.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app-base/app_base.h"
#include "dashboard/shell/commands.h"
#include "dashboard/shell/tray.h"
#include "dashboard/shell/window.h"

namespace vesk::shell {

// Registrations that live in other modules, called in their place in the order when
// given. Left empty, a step is skipped.
struct SetupHooks {
  // "core.status" over the bus.
  std::function<sdk::MethodHandler(std::shared_ptr<app_base::SignalBus>)> core_status;
  // "sync.stopped" on the server over the bus.
  std::function<void(sdk::RpcServer&, std::shared_ptr<app_base::SignalBus>)> sync_stopped;
  // The schema and debug methods.
  std::function<void(sdk::RpcServer&, std::shared_ptr<app_base::Services>)> schema_endpoints;
  std::function<void(sdk::RpcServer&, std::shared_ptr<app_base::Services>)> debug_endpoints;
  // The dashboard backend's service setup, last; it replaces the bus's "signals".
  std::function<void(const std::shared_ptr<sdk::RpcServer>&, std::shared_ptr<app_base::Services>,
                     std::shared_ptr<app_base::SignalBus>, RenderedDb)>
      dashboard_services;
};

// The program's registrations: those of the modules this build holds.
SetupHooks program_hooks();

// What the setup hands on: the managed state (also given to the commands) and the tray.
struct SetupResult {
  std::shared_ptr<app_base::Services> services;
  std::shared_ptr<app_base::RpcBridge> bridge;
  std::shared_ptr<app_base::SignalBus> bus;
  std::unique_ptr<TrayIcon> tray;
};

// The program's backend, as started by setup's steps 2-11: the services, the front-end
// bridge with every method and the signal bus.
struct Backend {
  std::shared_ptr<app_base::Services> services;
  std::shared_ptr<app_base::RpcBridge> bridge;
  std::shared_ptr<app_base::SignalBus> bus;
};

// Setup's steps 2-11 (the directories, the secrets, rendered.db, the embedded core and
// the services, the bridge with the methods of hooks, and "secrets.location"): also what
// a run without window, tray or autostart starts.
std::expected<Backend, std::string> start_backend(const SetupHooks& hooks);

// "secrets.location", which tells the page where the application's key is kept:
// {"store": "keyring" | "file" | "secret", "file": the key file's path (file only),
//  "new": true when this start made the key (so a file means the keyring was unavailable
//  or declined)}.
inline constexpr const char* kSecretsLocationMethod = "secrets.location";
CborValue secrets_location(const sdk::AppVault& vault, bool made_now);

struct SetupInputs {
  std::string product_name = "Vesk";
  std::string program;  // the autostart entry's target; empty: this executable
  ShellCommands* commands = nullptr;
  MainWindow* window = nullptr;  // none: the window step is skipped
  TrayTarget tray;
  SetupHooks hooks;
};

// The core's options: in-process and Unix-domain transports, the node and DHT ports
// (38001 and 6882, or VESK_NODE_PORT and VESK_DHT_PORT when set to a port number),
// relay, accepting, and the DHT bootstrap node.
std::vector<std::string> shell_kernel_args(const std::string& socket_path);

using SetupDone = std::function<void(std::expected<SetupResult, std::string>)>;
// Starts the setup; done runs once on the default main context with its outcome. The
// caller's main loop must be running (or run) for the later steps and done.
void start_setup(SetupInputs inputs, SetupDone done);

// start_setup; on failure the fatal line and exit code 1, else done with the result.
void run_setup_or_exit(SetupInputs inputs, std::function<void(SetupResult)> done);

}  // namespace vesk::shell
