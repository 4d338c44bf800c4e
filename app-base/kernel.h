// The embedded core: where its Unix-domain socket and the application's state live, its
// command line, the "vesk-core-kernel" thread that runs it, and the wait for the
// in-process application socket. What runs over that socket is the app link's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vesk::app_base {

// Where the core lives: its Unix-domain socket and its directory (keyslots.cbor, ds.db,
// the core's own files, its working directory). Both are absolute: a relative setting
// is resolved against the working directory at the call, so a later change of that
// directory (the services start makes the core directory the working directory) never
// moves them.
struct CorePaths {
  std::string socket;
  std::string dir;
};
// The socket from VESK_SOCKET (valid UTF-8), else $HOME/.vesk/core.sock (an empty HOME
// counts as set), else $USERPROFILE/.vesk/core.sock, else /tmp/vesk-core.sock; the
// directory beside it (core_dir_for). An empty VESK_SOCKET puts both in the temporary
// directory's "vesk-core": the directory itself, and "core.sock" inside it.
CorePaths core_paths();
// core_paths().socket.
std::string kernel_socket_path();

// The core directory for a socket path: its parent joined with "core", or the temporary
// directory joined with "vesk-core" when the path is empty; absolute either way.
std::string core_dir_for(const std::string& socket_path);

// The local application-data directory of app_id ($XDG_DATA_HOME, else
// ~/.local/share), or the temporary directory joined with "vesk-app-base"; absolute.
// The dashboard's app_id is kAppIdentifier (app-base/app_identifier.h).
std::string state_dir(const std::string& app_id);

using KernelArgs = std::vector<std::string>;

// name followed by options, or by "-t" "inproc" "-b" "-l" when none are given.
KernelArgs kernel_argv(const std::string& name, const std::optional<std::vector<std::string>>& options);

// The thread running the core over args: named "vesk-core-kernel", 8 MiB of stack.
// The core's exit code stays readable after the thread is detached.
class KernelThread {
 public:
  KernelThread() = default;
  KernelThread(KernelThread&&) noexcept;
  KernelThread& operator=(KernelThread&&) = delete;
  ~KernelThread();  // detaches
  void detach();
  // Waits for the core to return; its exit code.
  int join();
  // The core's exit code once it has returned (a failed start, or a stop); nothing
  // while it runs.
  std::optional<int> exit_code() const;
  unsigned long native_handle() const { return handle_; }

  struct Ending {
    std::atomic<bool> done{false};
    std::atomic<int> code{0};
  };

 private:
  friend std::expected<KernelThread, std::string> spawn_kernel(KernelArgs args);
  unsigned long handle_ = 0;
  bool joinable_ = false;
  std::shared_ptr<Ending> ending_;
};
inline constexpr const char* kKernelThreadName = "vesk-core-kernel";
inline constexpr size_t kKernelStackBytes = 8u * 1024 * 1024;
// Fails without starting a thread when an argument holds a NUL byte ("argv element
// contains NUL"); otherwise the system's error when the thread cannot be created.
std::expected<KernelThread, std::string> spawn_kernel(KernelArgs args);

// The thread body: the core's exit code (1 for arguments the core cannot take).
int kernel_thread_main(KernelArgs args);
// Calls the core with args as its argv: the core's exit code, or "argv element contains
// NUL" when a text holds a NUL byte (the core is then not entered).
std::expected<int, std::string> core_run(const std::vector<std::string>& args);

// The application end of in-process slot `slot`, polled every 50 ms until the deadline;
// asked at least once. With the kernel given, a core that returned before opening the
// slot ends the wait at once: "kernel exited with code N before inproc fd S became
// available".
std::expected<int, std::string> wait_for_inproc_fd(uint32_t slot, std::chrono::nanoseconds timeout,
                                                   const KernelThread* kernel = nullptr);

// Flushes standard error and ends the process with code.
[[noreturn]] void exit_after_flush(int code);

}  // namespace vesk::app_base
