/*
 * Forks and execs a program with its output on two pipes and collects what it prints in strings
 * that the waits search. After start, each wait calls pump, which moves what the non-blocking
 * pipes hold into out and err. Text stays in those strings, so a wait also succeeds on output that
 * came earlier. wait_exit and kill_now reap the child and reset pid, so the destructor does not
 * signal it again. Other helpers put a child into its own network namespace.
 */
#include "core_process.h"

#include <gtest/gtest.h>

#include <string_view>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

std::string vesk_core_path() {
  const char* dir = getenv("VESK_BINARY_DIR");
  return std::string(dir ? dir : VESK_BINARY_DIR) + "/core/vesk-core";
}

std::string make_temp_dir() {
  char tmpl[] = "/tmp/vesk-core-test-XXXXXX";
  return mkdtemp(tmpl);
}

void CoreProcess::start(const std::vector<std::string>& args, const std::string& dir,
                        const std::vector<std::string>& env, std::function<void()> before_exec) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) abort();
  pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    // _exit, unlike exit, skips the exit handlers and stdio buffers copied from the test process.
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(127);
    // putenv keeps the pointer it is given, hence the strdup.
    for (const auto& e : env) putenv(strdup(e.c_str()));
    if (before_exec) before_exec();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // While the parent held a write end, the pipes would not reach end of file after the child
  // exits.
  close(out[1]);
  close(err[1]);
  out_fd = out[0];
  err_fd = err[0];
  fcntl(out_fd, F_SETFL, O_NONBLOCK);
  fcntl(err_fd, F_SETFL, O_NONBLOCK);
}

void CoreProcess::pump(int timeout_ms) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  if (poll(fds, 2, timeout_ms) <= 0) return;
  char buf[4096];
  for (int i = 0; i < 2; i++) {
    if (fds[i].fd < 0) continue;
    ssize_t n;
    while ((n = read(fds[i].fd, buf, sizeof buf)) > 0) (i == 0 ? out : err).append(buf, (size_t)n);
  }
}

bool CoreProcess::wait_for_output(const std::string& text, int timeout_ms) { return wait_for(out, text, timeout_ms); }

bool CoreProcess::wait_for_output_after(size_t offset, const std::string& text, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // An offset beyond the current output is allowed: the loop waits for the stream to grow past it.
  while (out.size() < offset || out.find(text, offset) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pump((int)left);
  }
  return true;
}

bool CoreProcess::wait_for_error(const std::string& text, int timeout_ms) { return wait_for(err, text, timeout_ms); }

bool CoreProcess::wait_for(const std::string& stream, const std::string& text, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (stream.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pump((int)left);
  }
  return true;
}

int CoreProcess::wait_exit(int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    // On timeout pid stays set, so the child is still killed by the destructor.
    if (std::chrono::steady_clock::now() > end) return -1;
    // Draining while waiting keeps a full pipe from blocking the child before it can exit.
    pump(20);
  }
  pid = -1;
  pump(0);
  pump(0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void CoreProcess::kill_now() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
}

CoreProcess::~CoreProcess() {
  kill_now();
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
}

bool enter_private_network() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  strcpy(ifr.ifr_name, "lo");
  if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return false;
  // A new namespace starts with loopback down; the flags read above are kept and IFF_UP is added.
  ifr.ifr_flags |= IFF_UP;
  bool ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

bool suites_selected(std::initializer_list<const char*> suites) {
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
    if (!suite.should_run()) continue;
    std::string_view name = suite.name();
    // gtest names a parameterized suite "Prefix/Suite", so "Options/RefusedStart" is compared as
    // "RefusedStart".
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    for (const char* s : suites)
      if (name == s) return true;
  }
  return false;
}

bool private_network_available() {
  pid_t pid = fork();
  // Tried in a forked child because unshare would move the calling process itself.
  if (pid == 0) _exit(enter_private_network() ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
