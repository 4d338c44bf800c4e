// The test relay server (tools/relay) as a child process of a test: started on a
// loopback port of its own choosing, steered through its standard input and read
// through the lines it prints.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/tests/core_process.h"

inline std::string test_relay_path() {
  const char* dir = getenv("VESK_BINARY_DIR");
  return std::string(dir ? dir : VESK_BINARY_DIR) + "/tools/relay/vesk-test-relay";
}

struct TestRelay {
  CoreProcess proc;
  int command_fd = -1;
  uint16_t port = 0;

  // Starts the relay with these options (-p 0 unless given); false when it never said
  // which port it listens on.
  bool start(std::vector<std::string> options = {}) {
    int in[2];
    if (pipe(in) != 0) return false;
    std::vector<std::string> args = {test_relay_path()};
    bool has_port = false;
    for (const auto& o : options) has_port = has_port || o == "-p";
    if (!has_port) args.insert(args.end(), {"-p", "0"});
    args.insert(args.end(), options.begin(), options.end());
    proc.start(args, "", {}, [in] {
      dup2(in[0], 0);
      close(in[0]);
      close(in[1]);
    });
    close(in[0]);
    command_fd = in[1];
    const std::string said = "Relay listening on port ";
    if (!proc.wait_for_output(said)) return false;
    if (!proc.wait_for_output("\n")) return false;
    port = static_cast<uint16_t>(std::stoi(proc.out.substr(proc.out.find(said) + said.size())));
    return port != 0;
  }

  // "drop", "keepalive" or "garbage"; waits until the relay has done it.
  bool command(const std::string& line) {
    size_t from = proc.out.size();
    std::string text = line + "\n";
    if (write(command_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    return proc.wait_for_output_after(from, "done " + line + "\n");
  }

  // The address as vesk.conf and relay.add write it.
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }

  // Waits for a line that begins with text at or after offset; the whole line.
  std::string line_after(size_t offset, const std::string& text, int timeout_ms = 5000) {
    if (!proc.wait_for_output_after(offset, text, timeout_ms)) return "";
    size_t at = proc.out.find(text, offset);
    if (!proc.wait_for_output_after(at, "\n", timeout_ms)) return "";
    return proc.out.substr(at, proc.out.find('\n', at) - at);
  }

  ~TestRelay() {
    if (command_fd >= 0) close(command_fd);
  }
};
