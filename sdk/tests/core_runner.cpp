/*
 * Runs the core binary as a child process and turns its output into something a test can wait for.
 * start forks, sends the child's stdout and stderr into one pipe, and leaves a thread to append
 * what arrives to a buffer shared under the mutex; wait_for_output searches that buffer and is
 * woken as it grows. start_with_app builds on this and goes on to a connected app.
 */
#include "core_runner.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vesk::sdk::testing {

TempDir::TempDir() {
  char tmpl[] = "/tmp/vesk-sdk-test-XXXXXX";
  path = ::mkdtemp(tmpl);
}

// The error_code overload reports a failed removal through ec instead of throwing, which would end
// the program in a destructor.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

CoreRunner::~CoreRunner() { kill_now(); }

namespace {

// A new network namespace starts with its loopback interface down. The socket carries no traffic;
// ioctl only needs one to reach the interface.
void bring_loopback_up() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  if (s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags |= IFF_UP;
    ::ioctl(s, SIOCSIFFLAGS, &ifr);
  }
  if (s >= 0) ::close(s);
}

}  // namespace

// Also serves as a restart, since a core still running is killed first. A child that cannot exec
// exits with 127, and start then returns false when the wait for the transport line runs out.
bool CoreRunner::start(const std::vector<std::string>& extra) {
  kill_now();
  const char* bin = std::getenv("VESK_BINARY_DIR");
  const std::string program = std::string(bin ? bin : VESK_BINARY_DIR) + "/core/vesk-core";
  std::vector<std::string> args{program, "-n", "-b", "-l", "-p", "0", "-t", "unix:" + socket_};
  args.insert(args.end(), extra.begin(), extra.end());
  int out[2];
  // Close-on-exec drops the pipe's own descriptors in the core, while the copies dup2 makes on 1
  // and 2 lack the flag and survive.
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    if (::chdir(state_dir_.c_str()) != 0) ::_exit(127);
    // The core serves only its Unix-domain socket here: where the system allows, it gets a
    // network of its own, so identities created in tests are never announced off this machine.
    if (::unshare(CLONE_NEWNET) == 0) bring_loopback_up();
    ::setenv("VESK_STUN_HOST", "stun.test.invalid", 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  out_fd_ = out[0];
  {
    // Text left from an earlier run would satisfy the wait below before the new core is ready.
    std::lock_guard lock(mutex_);
    out_.clear();
  }
  // Drains the core's output so that it never blocks on a full pipe.
  pump_ = std::thread([this, fd = out_fd_] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      std::lock_guard lock(mutex_);
      out_.append(buf, static_cast<size_t>(n));
      grew_.notify_all();
    }
  });
  return wait_for_output("App transport: unix:" + socket_);
}

void CoreRunner::kill_now() {
  // SIGKILL also ends a core stopped by pause_now. Setting pid_ to -1 makes a second call
  // harmless.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (pump_.joinable()) pump_.join();  // the pipe ends with the process
  // Closed only after the join, because the pump reads from this descriptor until the end.
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
}

void CoreRunner::pause_now() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

// The whole output since start is searched, so text printed before the call counts too.
bool CoreRunner::wait_for_output(const std::string& text, int timeout_ms) {
  std::unique_lock lock(mutex_);
  return grew_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return out_.find(text) != std::string::npos; });
}

std::string CoreRunner::output() {
  std::lock_guard lock(mutex_);
  return out_;
}

// The variables are set before start because the forked core inherits the environment. They stay
// set in the test process afterwards.
std::expected<std::unique_ptr<App>, std::string> start_with_app(CoreRunner& core, const std::string& apps_dir,
                                                                const AppLinkOptions& options) {
  ::setenv("VESK_APPS_DIR", apps_dir.c_str(), 1);
  ::setenv("VESK_KEYSTORE", "off", 1);
  if (!core.start()) return std::unexpected("core start: " + core.output());
  auto fd = connect_core_socket(core.socket_path());
  if (!fd) return std::unexpected("connect: " + fd.error().message());
  ConnectOptions o;
  o.credential = AutomaticCredential{};
  o.protocols = options.protocols;
  o.admin = options.admin;
  auto connected = app_connect(*fd, options.name, std::move(o));
  if (!connected) return std::unexpected("app_connect: " + connected.error().message());
  return std::move(*connected);
}

bool eventually(const std::function<bool()>& cond, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The condition is tested before the clock, so it runs at least once even with a bound of zero.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vesk::sdk::testing
