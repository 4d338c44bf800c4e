// Two cores, each in a process of its own, open a node connection over uTP and run the
// node wire protocol on it to the running state. A loopback UDP socket per core stands
// in for the ICE agent that normally carries the uTP datagrams: it sends the transport's
// datagrams to the other core and hands received ones back at each loop turn.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/connection/vesk_context.h"
#include "core/main/vesk_core.h"
#include "core/tests/embedded_core.h"
#include "core/tests/wire_peer.h"
#include "core/transports/vesk_utp.h"

namespace {
namespace utp_two_cores_test {

// The datagram path of one core process (the globals live in that process only).
struct UdpAgent {
  int fd = -1;
  sockaddr_in peer{};
  bool accepting = false;
  vesk_utp_socket* slot = nullptr;
} g_agent;

vesk_ice_agent* agent_handle() { return reinterpret_cast<vesk_ice_agent*>(&g_agent); }

int agent_index(const vesk_ice_agent*) { return 0; }

int agent_send(vesk_ice_agent*, const uint8_t* bytes, size_t length) {
  return sendto(g_agent.fd, bytes, length, 0, reinterpret_cast<sockaddr*>(&g_agent.peer), sizeof g_agent.peer) < 0 ? -1 : 0;
}

void agent_poll(vesk_core* core) {
  uint8_t buf[2048];
  ssize_t n;
  while ((n = recv(g_agent.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    if (g_agent.slot && g_agent.slot->in_use && g_agent.slot->ice_agent == agent_handle()) {
      vesk_utp_input(core, g_agent.slot, buf, (size_t)n);
    } else if (g_agent.accepting) {
      vesk_utp_socket* s = vesk_utp_input_accept(core, agent_handle(), buf, (size_t)n);
      if (s) {
        g_agent.slot = s;
        vesk_utp_accept(core, s, nullptr);
      }
    }
  }
}

const vesk_utp_agent_ops kUdpOps = {agent_index, agent_send, agent_poll};

void bind_agent(uint16_t own_port, uint16_t peer_port) {
  g_agent.fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in own{};
  own.sin_family = AF_INET;
  own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  own.sin_port = htons(own_port);
  bind(g_agent.fd, reinterpret_cast<sockaddr*>(&own), sizeof own);
  g_agent.peer = own;
  g_agent.peer.sin_port = htons(peer_port);
  vesk_utp_set_agent_ops(&kUdpOps);
}

uint16_t free_udp_port() {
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

const std::vector<std::string> kOptions = {"-n", "-b", "-l", "-p", "0", "-t", "inproc"};

TEST(UtpTwoCores, ConnectionOverUtpReachesTheRunningStateOnBothCores) {
  TestIdentity alice("alice", 0xA1), bob("bob", 0xB2);
  EmbeddedCore a, b;
  write_identity_db(a.dir, {{&alice, true, {&bob}, {}}, {&bob, false, {}, {}}});
  write_identity_db(b.dir, {{&bob, true, {&alice}, {}}, {&alice, false, {}, {}}});
  uint16_t port_a = free_udp_port(), port_b = free_udp_port();
  ASSERT_NE(port_a, port_b);

  ASSERT_TRUE(b.start(kOptions, [&](vesk_core*) {
    bind_agent(port_b, port_a);
    g_agent.accepting = true;
  })) << b.proc.out;
  ASSERT_TRUE(a.start(kOptions, [&](vesk_core* core) {
    bind_agent(port_a, port_b);
    vesk_context* ctx = vesk_context_get_vacant(core, alice.uid, bob.uid);
    g_agent.slot = vesk_utp_open_connection(core, ctx, agent_handle());
  })) << a.proc.out;

  EXPECT_TRUE(a.proc.wait_for_output("uTP initialized (ICE-only mode)\n")) << a.proc.out;
  EXPECT_TRUE(a.proc.wait_for_output(" (outgoing)\n", 15000)) << a.proc.out << "\n---\n" << b.proc.out;
  EXPECT_TRUE(b.proc.wait_for_output(" (incoming)\n", 15000)) << b.proc.out;
  EXPECT_EQ(a.proc.out.find("write_to_utp"), std::string::npos) << a.proc.out;
  EXPECT_EQ(b.proc.out.find("write_to_utp"), std::string::npos) << b.proc.out;

  a.proc.kill_now();
  b.proc.kill_now();
  std::filesystem::remove_all(a.dir);
  std::filesystem::remove_all(b.dir);
}

}  // namespace utp_two_cores_test
}  // namespace
