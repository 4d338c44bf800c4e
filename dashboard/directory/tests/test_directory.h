// The test directory server (tools/directory) as a child process of a test: started on
// a loopback port of its own choosing, steered through its standard input ("fault ...",
// "ping", "drop") and read through the lines it prints.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/tests/core_process.h"

struct TestDirectory {
  CoreProcess proc;
  int command_fd = -1;
  uint16_t port = 0;

  static std::string program() {
    const char* dir = getenv("VESK_BINARY_DIR");
    return std::string(dir ? dir : VESK_BINARY_DIR) + "/tools/directory/vesk-test-directory";
  }

  bool start() {
    int in[2];
    if (pipe(in) != 0) return false;
    proc.start({program(), "-p", "0"}, "", {}, [in] {
      dup2(in[0], 0);
      close(in[0]);
      close(in[1]);
    });
    close(in[0]);
    command_fd = in[1];
    const std::string said = "Directory listening on port ";
    if (!proc.wait_for_output(said) || !proc.wait_for_output("\n")) return false;
    port = static_cast<uint16_t>(std::stoi(proc.out.substr(proc.out.find(said) + said.size())));
    return port != 0;
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/"; }

  // Sends one command line and waits until the server has carried it out.
  bool command(const std::string& line) {
    const size_t from = proc.out.size();
    const std::string text = line + "\n";
    if (write(command_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    return proc.wait_for_output_after(from, "done " + line + "\n");
  }

  // How often a whole line equal to text was printed in what was read so far.
  size_t count(const std::string& line) const {
    size_t n = 0;
    for (size_t at = 0; (at = proc.out.find(line + "\n", at)) != std::string::npos; at += line.size()) {
      if (at == 0 || proc.out[at - 1] == '\n') ++n;
    }
    return n;
  }

  // Waits until a line equal to text was printed n times in all.
  bool wait_count(const std::string& line, size_t n, int timeout_ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (count(line) < n) {
      if (std::chrono::steady_clock::now() >= end) return false;
      proc.wait_for_output_after(proc.out.size(), "\n", 100);
    }
    return true;
  }

  ~TestDirectory() {
    if (command_fd >= 0) close(command_fd);
  }
};
