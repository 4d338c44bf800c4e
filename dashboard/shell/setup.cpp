// The setup sequence. Nothing it starts is stopped later: the setup's thread ends once
// the backend stands, the core thread, the relay and the dashboard's threads run until
// the process ends.
#include "dashboard/shell/setup.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "dashboard/shell/autostart.h"
#include "dashboard/shell/window.h"
#include "keys/keys.h"
#include "platform/platform.h"

namespace vesk::shell {

namespace fs = std::filesystem;

namespace {

std::string port_setting(const char* name, const char* builtin) {
  const char* v = std::getenv(name);
  if (!v || !*v) return builtin;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end || n < 0 || n > 65535) return builtin;
  return std::to_string(n);
}

// Wipes the key on every way out of its scope.
struct WipeOnExit {
  keys::Subkey& key;
  ~WipeOnExit() { keys::wipe(key.data(), key.size()); }
};

}  // namespace

std::vector<std::string> shell_kernel_args(const std::string& socket_path) {
  auto args = app_base::setup_kernel_args(socket_path, app_base::default_bootstrap());
  args[5] = port_setting("VESK_NODE_PORT", "38001");
  args[7] = port_setting("VESK_DHT_PORT", "6882");
  return args;
}

std::expected<Backend, std::string> start_backend(const SetupHooks& hooks) {
  using namespace app_base;
  // 2-4. The paths.
  const std::string socket = kernel_socket_path();
  const std::string state = state_dir(std::string(kAppIdentifier));
  if (auto made = platform::ensure_private_dir(state); !made) return std::unexpected(made.error());
  const std::string core_dir = core_dir_for(socket);

  // 5. The secrets. Whether they are made now tells the page's notice of a key file.
  std::error_code ec;
  const bool made_now = !fs::exists(fs::path(core_dir) / "keyslots.cbor", ec);
  auto secrets = init_app_secrets(core_dir, "Vesk");
  if (!secrets) return std::unexpected(secrets.error());

  // 6. rendered.db.
  RenderedDb rendered;
  {
    keys::Subkey key = keys::derive_subkey((*secrets)->master_key, "rendered");
    WipeOnExit wipe{key};
    auto opened = app_base::open_rendered_db((fs::path(state) / "rendered.db").string(), key.span()).get();
    if (!opened) return std::unexpected(opened.error());
    rendered = std::move(*opened);
  }

  // 7-9. The core and the services.
  auto bus = std::make_shared<SignalBus>();
  auto notifier = std::make_shared<RenderNotifier>(rendered.renderer, bus);
  ServicesConfig config{EmbeddedMode{{"dashboard"}, shell_kernel_args(socket)}, core_dir, "Dashboard", *secrets,
                        notifier};
  auto services = start_services(std::move(config));
  if (!services) return std::unexpected(services.error());

  // 10-11. The bridge and every method, in this order.
  auto bridge = RpcBridge::create();
  const auto& server = bridge->server();
  register_kernel_signals_proxy(*server, *services, "core.signals");
  bus->attach(server, "signals");
  start_kernel_signal_relay(bus, *services);
  if (hooks.core_status) {
    auto handler = hooks.core_status(bus);
    std::unique_lock lock(server->methods_lock);
    server->methods["core.status"] = std::move(handler);
  }
  register_ds_endpoints(*server, *services, bus);
  if (hooks.sync_stopped) hooks.sync_stopped(*server, bus);
  if (hooks.schema_endpoints) hooks.schema_endpoints(*server, *services);
  if (hooks.debug_endpoints) hooks.debug_endpoints(*server, *services);
  if (hooks.dashboard_services) hooks.dashboard_services(server, *services, bus, std::move(rendered));
  const CborValue location = secrets_location(**secrets, made_now);
  sdk::rpc_server_register(*server, kSecretsLocationMethod, [location](sdk::MethodCall, sdk::ReplyHandle handle) {
    sdk::reply_ack(std::move(handle), location);
  });
  return Backend{*services, bridge, bus};
}

CborValue secrets_location(const sdk::AppVault& vault, bool made_now) {
  CborValue::Map m;
  switch (vault.unlocked_via) {
    case keys::UnlockSource::PlatformKeystore: m.emplace_back(CborValue::text("store"), CborValue::text("keyring")); break;
    case keys::UnlockSource::KeyFile: m.emplace_back(CborValue::text("store"), CborValue::text("file")); break;
    case keys::UnlockSource::UserSecret: m.emplace_back(CborValue::text("store"), CborValue::text("secret")); break;
  }
  if (vault.unlocked_via == keys::UnlockSource::KeyFile)
    for (const keys::Slot& slot : vault.key_slots.file.slots)
      if (const auto* file = std::get_if<keys::FileKind>(&slot.kind)) {
        m.emplace_back(CborValue::text("file"), CborValue::text(file->path));
        break;
      }
  m.emplace_back(CborValue::text("new"), CborValue::boolean(made_now));
  return CborValue::map(std::move(m));
}

namespace {

// Steps 12-14, on the main context.
std::expected<SetupResult, std::string> finish_setup(SetupInputs& in, Backend backend) {
  // 12. Managed state; the page's commands held meanwhile go on.
  if (in.commands) in.commands->manage(backend.bridge);

  // 13. The tray.
  auto tray = TrayIcon::create(in.tray);
  if (!tray) return std::unexpected(tray.error());

  // 14. The window: no frame, and closing may hide it.
  if (in.window) {
    in.window->make_frameless();
    in.window->hide_on_close();
  }
  return SetupResult{backend.services, backend.bridge, backend.bus, std::move(*tray)};
}

}  // namespace

void start_setup(SetupInputs inputs, SetupDone done) {
  auto in = std::make_shared<SetupInputs>(std::move(inputs));
  auto finished = std::make_shared<SetupDone>(std::move(done));
  auto work = [in, finished] {
    // 1. Start at login, every time; a failure is not the start's concern.
    const std::string program = in->program.empty() ? own_executable() : in->program;
    (void)autostart_enable(in->product_name, program);

    // 2-11.
    auto backend = start_backend(in->hooks);
    on_main([in, finished, backend = std::move(backend)]() mutable {
      if (!backend) return (*finished)(std::unexpected(backend.error()));
      (*finished)(finish_setup(*in, std::move(*backend)));
    });
  };
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& e) {
    on_main([finished, why = std::string(e.what())] { (*finished)(std::unexpected("spawn setup: " + why)); });
  }
}

void run_setup_or_exit(SetupInputs inputs, std::function<void(SetupResult)> done) {
  const std::string product = inputs.product_name;
  start_setup(std::move(inputs), [product, done = std::move(done)](std::expected<SetupResult, std::string> result) {
    if (result) return done(std::move(*result));
    std::fprintf(stderr, "[fatal] %s failed to start: %s\n", product.c_str(), result.error().c_str());
    app_base::exit_after_flush(1);
  });
}

}  // namespace vesk::shell
