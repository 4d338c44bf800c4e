// A real vesk-core as a child process for the app link's tests: started in a state
// directory of its own, serving apps on a Unix-domain socket, its standard output kept
// for the test to wait on. Killing and restarting it (same or new state) is the test's.
#pragma once

#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "sdk/app.h"

namespace vesk::sdk::testing {

// A fresh directory under /tmp, removed with everything below it on destruction.
struct TempDir {
  TempDir();
  ~TempDir();
  std::string path;
};

class CoreRunner {
 public:
  CoreRunner(std::string state_dir, std::string socket_path) : state_dir_(std::move(state_dir)), socket_(std::move(socket_path)) {}
  ~CoreRunner();

  // Starts vesk-core -n -b -l -p 0 -t unix:<socket> in the state directory, plus extra
  // arguments, and waits (bounded) until it serves the socket.
  bool start(const std::vector<std::string>& extra = {});
  void kill_now();                        // SIGKILL and reap
  void pause_now();                       // SIGSTOP: the core reads and answers nothing
  bool wait_for_output(const std::string& text, int timeout_ms = 5000);
  std::string output();
  const std::string& socket_path() const { return socket_; }
  const std::string& state_dir() const { return state_dir_; }

 private:
  std::string state_dir_, socket_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::thread pump_;
  std::mutex mutex_;
  std::condition_variable grew_;
  std::string out_;
};

// The app start_with_app links to the core.
struct AppLinkOptions {
  std::string name = "Dashboard";
  std::vector<std::string> protocols = {"dashboard"};
  bool admin = true;
};

// Points VESK_APPS_DIR at apps_dir and turns the key store off (VESK_KEYSTORE=off),
// starts core and connects an app to its socket with an automatic credential. The error
// says which step failed ("core start: <its output>", "connect: ...", "app_connect: ...").
std::expected<std::unique_ptr<App>, std::string> start_with_app(CoreRunner& core, const std::string& apps_dir,
                                                                const AppLinkOptions& options = {});

// Polls cond until it holds or the bound passes.
bool eventually(const std::function<bool()>& cond, int timeout_ms = 5000);

}  // namespace vesk::sdk::testing
