// The services start in its two modes.
#include "app-base/services.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app-base/kernel.h"
#include "keys/keys.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace vesk::app_base {

namespace {

// Absolute against the working directory of this moment.
std::string absolute_dir(const std::string& dir) {
  // With /srv as working directory, "state" becomes "/srv/state". If the lookup fails, the path
  // comes back as it was given; an empty one skips the lookup and stays empty.
  std::error_code ec;
  fs::path abs = dir.empty() ? fs::path(dir) : fs::absolute(dir, ec);
  return ec ? dir : abs.string();
}

// The line break is joined on first so that the whole line goes out in a single write call.
void line(const std::string& text) {
  std::string l = text + "\n";
  std::fputs(l.c_str(), stderr);
}

}  // namespace

// Last step of both modes: opens the store with a key derived from the vault's master key, then
// attaches the connection and the vault to the result. The get() blocks the calling thread until
// the store has opened or failed.
std::expected<Services, std::string> open_services_store(const std::string& dir, const SharedVault& vault,
                                                         std::shared_ptr<SharedApp> app,
                                                         std::shared_ptr<RenderHandler> change_hook) {
  keys::Subkey key = keys::derive_subkey(vault->master_key, "ds");
  // The app is passed as a copy here because it is moved into the result further down.
  auto opened = open_document_store(dir, std::move(change_hook), app, key.span()).get();
  // Wiped before the result is examined, so the derived key is cleared on failure as well; it must
  // stay intact until get() has returned, since the open call works on a view of it.
  keys::wipe(key.data(), key.size());
  if (!opened) return std::unexpected(opened.error());
  opened->app = std::move(app);
  opened->secrets = vault;
  return std::move(*opened);
}

// An unset variable and an empty one both give the built-in address.
std::string default_bootstrap() {
  const char* env = std::getenv("VESK_BOOTSTRAP");
  return env && *env ? env : "192.0.2.10:6881";
}

// The socket path gets a "unix:" prefix, so "/run/a.sock" is passed as "unix:/run/a.sock"; the
// bootstrap address goes last as the value of "-B".
std::vector<std::string> setup_kernel_args(const std::string& socket_path, const std::string& bootstrap) {
  return {"-t", "inproc", "-t", "unix:" + socket_path, "-p", "38001", "-d", "6882", "-r", "-s", "-B", bootstrap};
}

std::expected<Services, std::string> connect_embedded(int inproc_fd, const std::string& dir,
                                                      const std::string& app_name,
                                                      const std::vector<std::string>& protocols,
                                                      const SharedVault& vault,
                                                      std::shared_ptr<RenderHandler> change_hook) {
  sdk::ConnectOptions options;
  // The embedded application logs in with the vault itself and as admin, whereas a socket client
  // uses a vault opened for its app name and the admin flag it was given.
  options.credential = vault;
  options.protocols = protocols;
  options.admin = true;
  // The core keeps and uses its own end; the application owns a duplicate.
  int own = ::fcntl(inproc_fd, F_DUPFD_CLOEXEC, 0);
  // F_DUPFD_CLOEXEC returns a negative value on failure; on success the duplicate is closed on
  // exec and isn't inherited by programs the process starts.
  if (own < 0)
    return std::unexpected("connect to kernel via inproc: " + sdk::SdkError::io_errno(errno).message());
  auto app = sdk::app_connect(own, app_name, std::move(options));
  if (!app) return std::unexpected("connect to kernel via inproc: " + app.error().message());
  auto shared = std::make_shared<SharedApp>();
  shared->app = std::move(*app);
  return open_services_store(dir, vault, std::move(shared), std::move(change_hook));
}

std::expected<Services, std::string> connect_socket_client(const std::string& socket_path, bool admin,
                                                           const std::string& dir, const std::string& app_name,
                                                           const std::vector<std::string>& protocols,
                                                           const SharedVault& vault,
                                                           std::shared_ptr<RenderHandler> change_hook) {
  // Shared by the status observer and the resulting services. The observer is in the options
  // before the connection is made, so it can record into the watch before any Services object
  // exists.
  auto watch = std::make_shared<LoginWatch>();
  sdk::ConnectOptions options;
  options.protocols = protocols;
  options.observer = on_app_status(app_name, watch);
  options.admin = admin;
  // Done before the socket is opened, so a vault error returns without leaving a descriptor
  // behind.
  auto credential = sdk::open_app_vault(vault, app_name);
  if (!credential) return std::unexpected("connect to kernel via unix socket: " + credential.error().message());
  options.credential = *credential;
  auto fd = sdk::connect_core_socket(socket_path);
  if (!fd) return std::unexpected("connect to kernel via unix socket: " + fd.error().message());
  auto app = sdk::app_connect(*fd, app_name, std::move(options));
  if (!app) return std::unexpected("connect to kernel via unix socket: " + app.error().message());
  auto shared = std::make_shared<SharedApp>();
  shared->app = std::move(*app);
  auto services = open_services_store(dir, vault, std::move(shared), std::move(change_hook));
  // Attached only if the store opened; otherwise the error is returned unchanged for
  // start_services to word.
  if (services) services->login = watch;
  return services;
}

// Makes the state directory, then follows one of two paths. A socket client connects to a kernel
// that already runs and returns. The embedded mode enters the directory, starts a kernel, waits
// for its descriptor and connects through that. Either way a failure comes back as text naming the
// step.
std::expected<std::shared_ptr<Services>, std::string> start_services(ServicesConfig config) {
  // The directory stays the same after the working directory moves into it.
  config.dir = absolute_dir(config.dir);
  // Comes before both modes because the store is opened in this directory and the embedded mode
  // changes into it.
  if (auto made = platform::ensure_private_dir(config.dir); !made)
    return std::unexpected("create state dir " + config.dir + ": " + made.error());
  line("vesk-app-base: state dir = " + config.dir);

  if (auto* client = std::get_if<SocketClientMode>(&config.mode)) {
    line("vesk-app-base: connecting to kernel at " + client->socket_path + " (admin=" + (client->admin ? "true" : "false") + ")");
    auto s = connect_socket_client(client->socket_path, client->admin, config.dir, config.app_name, client->protocols,
                                   config.secrets, config.change_hook);
    if (!s) return std::unexpected("services init (unix): " + fmt_services_error(s.error()));
    line("vesk-app-base: services initialised (socket-client)");
    return std::make_shared<Services>(std::move(*s));
  }

  auto& embedded = std::get<EmbeddedMode>(config.mode);
  // This moves the whole process, and it comes before the kernel starts so that the kernel begins
  // in the state directory. The path is used again for the store below: a relative "state" would
  // by then mean "state/state".
  if (::chdir(config.dir.c_str()) != 0)
    return std::unexpected("chdir " + config.dir + ": " + platform::error_text(errno));
  auto kernel = spawn_kernel(kernel_argv(config.app_name, embedded.kernel_args));
  if (!kernel) return std::unexpected("spawn kernel: " + kernel.error());
  // Nobody joins the kernel thread; its end stays readable for the wait below.
  kernel->detach();
  // Waits at most five seconds for the descriptor; the kernel handle is passed along so that the
  // wait can notice a kernel that has already ended.
  auto fd = wait_for_inproc_fd(0, std::chrono::seconds(5), &*kernel);
  if (!fd) return std::unexpected(fd.error());
  line("vesk-app-base: kernel inproc fd = " + std::to_string(*fd));
  auto s = connect_embedded(*fd, config.dir, config.app_name, embedded.protocols, config.secrets, config.change_hook);
  if (!s) return std::unexpected("services init: " + fmt_services_error(s.error()));
  line("vesk-app-base: services initialised (embedded)");
  return std::make_shared<Services>(std::move(*s));
}

}  // namespace vesk::app_base
