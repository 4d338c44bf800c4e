// The embedded core: where its Unix-domain socket and the application's state live, its
// command line, the "vesk-core-kernel" thread that runs it, and the wait for the
// in-process application socket. What runs over that socket is the app link's.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vesk::app_base {

// The core's Unix-domain socket: VESK_SOCKET (valid UTF-8, empty allowed), else
// $HOME/.vesk/core.sock, else $USERPROFILE/.vesk/core.sock, else /tmp/vesk-core.sock.
std::string kernel_socket_path();

// The core directory derived from the socket path: its parent joined with "core", or
// the temporary directory joined with "vesk-core" when the path has no parent.
std::string core_dir_for(const std::string& socket_path);

// The local application-data directory of app_id ($XDG_DATA_HOME, else
// ~/.local/share), or the temporary directory joined with "vesk-app-base". The
// dashboard's app_id is kAppIdentifier (app-base/app_identifier.h).
std::string state_dir(const std::string& app_id);

using KernelArgs = std::vector<std::string>;

// name followed by options, or by "-t" "inproc" "-b" "-l" when none are given.
KernelArgs kernel_argv(const std::string& name, const std::optional<std::vector<std::string>>& options);

// The thread running the core over args: named "vesk-core-kernel", 8 MiB of stack.
// Its exit code is kept only by the thread.
class KernelThread {
 public:
  KernelThread() = default;
  KernelThread(KernelThread&&) noexcept;
  KernelThread& operator=(KernelThread&&) = delete;
  ~KernelThread();  // detaches
  void detach();
  // Waits for the core to return; its exit code.
  int join();
  unsigned long native_handle() const { return handle_; }

 private:
  friend std::expected<KernelThread, std::string> spawn_kernel(KernelArgs args);
  unsigned long handle_ = 0;
  bool joinable_ = false;
};
inline constexpr const char* kKernelThreadName = "vesk-core-kernel";
inline constexpr size_t kKernelStackBytes = 8u * 1024 * 1024;
std::expected<KernelThread, std::string> spawn_kernel(KernelArgs args);

// The thread body: the core's exit code.
int kernel_thread_main(KernelArgs args);
// Calls the core with args as its argv; a text holding a NUL byte is a programming
// fault and stops the thread ("argv element contains NUL") without entering the core.
int core_run(const std::vector<std::string>& args);

// The application end of in-process slot `slot`, polled every 50 ms until the deadline;
// asked at least once.
std::expected<int, std::string> wait_for_inproc_fd(uint32_t slot, std::chrono::nanoseconds timeout);

// Flushes standard error and ends the process with code.
[[noreturn]] void exit_after_flush(int code);

}  // namespace vesk::app_base
