// What the ICE tests share: driving the private GLib contexts of ICE contexts the way
// the core's loop does (their sockets in one poll, then check and dispatch), a test
// agent that records what its callbacks saw, and a coturn server on loopback.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/ice/ice_private.h"
#include "core/main/vesk_core.h"
#include "core/tests/core_process.h"

namespace ice_test {

using Clock = std::chrono::steady_clock;

// One loop turn for each ICE context: poll their sockets together (at most the
// smallest deadline, and never longer than 20 ms), then let each process.
inline void turn(const std::vector<vesk_core*>& cores) {
  std::vector<pollfd> fds;
  int wait = 20;
  for (vesk_core* core : cores) {
    int ice_fds[64];
    int timeout = 0;
    int n = vesk_ice_poll_fds(core, ice_fds, 64, &timeout);
    for (int i = 0; i < n; i++) fds.push_back({ice_fds[i], POLLIN, 0});
    if (timeout < wait) wait = timeout;
  }
  poll(fds.data(), fds.size(), wait);
  for (vesk_core* core : cores) vesk_ice_poll(core);
}

inline bool run_until(const std::vector<vesk_core*>& cores, const std::function<bool()>& done, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    turn(cores);
  }
  return true;
}

// A core with nothing but its ICE context.
struct IceCore {
  vesk_core core{};
  explicit IceCore(const char* stun_host = nullptr, uint16_t stun_port = 0) {
    EXPECT_EQ(vesk_ice_init(&core, stun_host, stun_port), 0);
  }
  ~IceCore() { vesk_ice_shutdown(&core); }
};

// An agent whose callbacks are recorded.
struct TestAgent {
  vesk_ice_agent* agent = nullptr;
  bool gathered = false;
  int32_t state = 0;
  std::vector<std::string> candidates;
  std::vector<std::string> received;

  TestAgent(IceCore& owner, bool controlling) {
    uint8_t luid[32] = {1}, ruid[32] = {2};
    agent = vesk_ice_create_agent(&owner.core, luid, ruid, controlling);
    EXPECT_TRUE(agent);
    if (!agent) return;
    vesk_ice_agent_set_callbacks(
        agent,
        [](vesk_core*, vesk_ice_agent*, int32_t s, void* arg) { static_cast<TestAgent*>(arg)->state = s; },
        [](vesk_core*, vesk_ice_agent*, const char* c, void* arg) {
          static_cast<TestAgent*>(arg)->candidates.emplace_back(c);
        },
        [](vesk_core*, vesk_ice_agent*, void* arg) { static_cast<TestAgent*>(arg)->gathered = true; },
        [](vesk_core*, vesk_ice_agent*, const uint8_t* b, size_t n, void* arg) {
          static_cast<TestAgent*>(arg)->received.emplace_back(reinterpret_cast<const char*>(b), n);
        },
        this);
  }
  ~TestAgent() { vesk_ice_destroy_agent(agent); }
  bool connected() const { return state == VESK_AGENT_CONNECTED || state == VESK_AGENT_COMPLETED; }
  std::string sdp() {
    char buf[VESK_ICE_SDP_MAX];
    EXPECT_EQ(vesk_ice_agent_local_description(agent, buf, sizeof buf), 0);
    return buf;
  }
  bool send(const std::string& s) {
    return vesk_ice_agent_send(agent, reinterpret_cast<const uint8_t*>(s.data()), s.size()) == 0;
  }
};

inline uint16_t free_udp_port() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// coturn on 127.0.0.1 with one long-term user, relaying on loopback; stopped with the
// object. ready() is true once it answers a STUN Binding request.
struct Coturn {
  std::string dir = make_temp_dir();
  uint16_t port = free_udp_port();
  pid_t pid = -1;
  const char* user = "vesk";
  const char* password = "turn-secret";

  static bool available() { return access("/usr/bin/turnserver", X_OK) == 0; }

  Coturn() {
    std::vector<std::string> args = {"/usr/bin/turnserver", "-n", "--listening-ip=127.0.0.1",
                                     "--listening-port=" + std::to_string(port), "--relay-ip=127.0.0.1",
                                     "--lt-cred-mech", std::string("--user=") + user + ":" + password,
                                     "--realm=vesk.test", "--no-tls", "--no-dtls", "--no-tcp", "--no-tcp-relay",
                                     "--allow-loopback-peers", "--no-cli", "--log-file=stdout",
                                     "--pidfile=" + dir + "/turn.pid", "--userdb=" + dir + "/turndb",
                                     "--min-port=49152", "--max-port=65535"};
    pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Coturn() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
  }
  bool ready(int timeout_ms = 10000) const {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint8_t request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    bool answered = false;
    while (!answered && Clock::now() < deadline) {
      sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      pollfd p{fd, POLLIN, 0};
      answered = poll(&p, 1, 100) == 1;
    }
    close(fd);
    return answered;
  }
};

}  // namespace ice_test
