// The services start: the embedded core on its kernel thread (or a core already running
// elsewhere, through its Unix-domain socket), the application's connection to it, and
// ds.db with the document store, returned as one Services record. Failures of the
// connection and store steps read "services init: services: <text>" (embedded) or
// "services init (unix): services: <text>" (socket client).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app-base/databases.h"

namespace vesk::app_base {

struct EmbeddedMode {
  std::vector<std::string> protocols;
  std::optional<std::vector<std::string>> kernel_args;  // none: kernel_argv's defaults
};
struct SocketClientMode {
  std::string socket_path;
  std::vector<std::string> protocols;
  bool admin = false;
};
using KernelMode = std::variant<EmbeddedMode, SocketClientMode>;

struct ServicesConfig {
  KernelMode mode;
  std::string dir;       // ds.db's directory; the core's working directory when embedded
  std::string app_name;  // kernel argument 0 and the name in the handshake
  SharedVault secrets;
  std::shared_ptr<RenderHandler> change_hook;
};

// The setup's core options: in-process and Unix-domain app transports, node port 38001,
// DHT port 6882, relay, accepting, and the DHT bootstrap node.
std::vector<std::string> setup_kernel_args(const std::string& socket_path, const std::string& bootstrap);
// The DHT bootstrap node of the setup's options: VESK_BOOTSTRAP when set, else the
// built-in documentation address that reaches no one (a deployment names its own).
std::string default_bootstrap();

// Blocks the calling thread until the start is done. dir is made absolute first and
// must be a private folder (created 0700; another user's, or one others can write to, is
// refused: "create state dir <dir>: <reason>"). A core that ends before it opens slot 0
// (a refused option, a node port or app transport it cannot open) fails the start at
// once with "kernel exited with code <n> before inproc fd 0 became available"; the
// process goes on. The working directory change, and a kernel thread or app link
// thread still running, outlive a failed start.
std::expected<std::shared_ptr<Services>, std::string> start_services(ServicesConfig config);

// The store step both connect paths end in: derives the "ds" key from the vault's master
// key, opens dir/ds.db and the store with it (the app's signer and verifier when app is
// given), wipes the key whatever the outcome, and sets app and secrets.
std::expected<Services, std::string> open_services_store(const std::string& dir, const SharedVault& vault,
                                                         std::shared_ptr<SharedApp> app,
                                                         std::shared_ptr<RenderHandler> change_hook);

// The two connect paths, for a socket already at hand.
std::expected<Services, std::string> connect_embedded(int inproc_fd, const std::string& dir,
                                                      const std::string& app_name,
                                                      const std::vector<std::string>& protocols,
                                                      const SharedVault& vault,
                                                      std::shared_ptr<RenderHandler> change_hook);
std::expected<Services, std::string> connect_socket_client(const std::string& socket_path, bool admin,
                                                           const std::string& dir, const std::string& app_name,
                                                           const std::vector<std::string>& protocols,
                                                           const SharedVault& vault,
                                                           std::shared_ptr<RenderHandler> change_hook);

}  // namespace vesk::app_base
