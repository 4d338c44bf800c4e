// Runs vesk-core as a child process with its output captured, for tests that check
// what a user sees: lines, exit codes, sockets.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <sys/types.h>
#include <vector>

struct CoreProcess {
  pid_t pid = -1;
  int out_fd = -1;  // standard output
  int err_fd = -1;  // standard error
  std::string out, err;

  // Starts the core with these arguments (argv[0] is the program path) in dir, with
  // extra environment entries ("NAME=value"); before_exec runs in the child first.
  void start(const std::vector<std::string>& args, const std::string& dir = "",
             const std::vector<std::string>& env = {}, std::function<void()> before_exec = {});
  // Reads output until text appears on standard output or the bound passes.
  bool wait_for_output(const std::string& text, int timeout_ms = 5000);
  // The same for text that appears at or after offset of standard output.
  bool wait_for_output_after(size_t offset, const std::string& text, int timeout_ms = 5000);
  // The same for standard error.
  bool wait_for_error(const std::string& text, int timeout_ms = 5000);
  // Waits for the exit (bounded), reads the rest of the output; the exit code, or -1.
  int wait_exit(int timeout_ms = 60000);  // a bound for a core that hangs, not a wait
  void kill_now();
  ~CoreProcess();

 private:
  void pump(int timeout_ms);
  bool wait_for(const std::string& stream, const std::string& text, int timeout_ms);
};

std::string vesk_core_path();
// In a child: moves into a network namespace of its own with loopback up; false when
// the system refuses (no privilege).
bool enter_private_network();
bool private_network_available();
// Whether any of these test suites runs in this process. A module's test files share one
// test program, so a global environment that one file sets up (a private network) checks
// first that this file's suites were selected.
bool suites_selected(std::initializer_list<const char*> suites);
std::string make_temp_dir();
