// Two vesk-core processes whose identity databases name each other as contacts dial
// each other in the same connect pass (the first runs at the core's second 61): both
// handshakes run, and exactly one connection survives, the one opened by the host with
// the smaller host id. The same pass dials raw-socket peers that answer badly, to show
// the core's client side refusing them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/tests/core_process.h"
#include "core/tests/wire_peer.h"

namespace {
namespace two_cores_test {

// The first connect pass runs at the core's second 61; the cores' clocks gain the minute
// within seconds.
const std::vector<std::string> kEnv = {"VESK_STUN_HOST=stun.test.invalid", "VESK_CLOCK_LEAD=60"};
constexpr int kFirstPassMs = 30000;

std::string loopback(uint16_t port) { return "vesk://127.0.0.1:" + std::to_string(port); }

TestHost host_at(uint8_t byte, uint16_t port) {
  TestHost h;
  memset(h.host_id, byte, 32);
  h.transport = loopback(port);
  return h;
}

// Established TCP connections with an end on one of the two ports, from /proc/net/tcp.
struct TcpEnd {
  uint16_t local, remote;
};
std::vector<TcpEnd> established_between(uint16_t a, uint16_t b) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  std::vector<TcpEnd> out;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string sl, local, remote, st;
    s >> sl >> local >> remote >> st;
    if (st != "01") continue;
    auto port_of = [](const std::string& addr) { return (uint16_t)std::stoul(addr.substr(addr.find(':') + 1), nullptr, 16); };
    TcpEnd e{port_of(local), port_of(remote)};
    if (e.local == a || e.local == b || e.remote == a || e.remote == b) out.push_back(e);
  }
  return out;
}

// The first three bytes of the host id a fresh core announces.
std::string announced_host(const CoreProcess& core) {
  size_t at = core.out.find("New host id: ");
  return at == std::string::npos ? "" : core.out.substr(at + 13, 8);
}

TEST(TwoCores, SimultaneousDialsLeaveTheConnectionOfTheSmallerHost) {
  TestIdentity alice("alice", 0xA1), bob("bob", 0xB2), dave("dave", 0xD4), erin("erin", 0xE5);
  std::string dir_a = make_temp_dir(), dir_b = make_temp_dir();
  uint16_t port_a = free_tcp_port(), port_b = free_tcp_port();
  ASSERT_NE(port_a, port_b);
  WirePeer short_dh, short_signature;
  uint16_t port_d = short_dh.listen_any(), port_e = short_signature.listen_any();
  write_identity_db(dir_a, {{&alice, true, {&bob, &dave, &erin}, {}},
                            {&bob, false, {}, {host_at(0xB0, port_b)}},
                            {&dave, false, {}, {host_at(0xD0, port_d)}},
                            {&erin, false, {}, {host_at(0xE0, port_e)}}});
  write_identity_db(dir_b, {{&bob, true, {&alice}, {}}, {&alice, false, {}, {host_at(0xA0, port_a)}}});

  CoreProcess a, b;
  a.start({vesk_core_path(), "-n", "-b", "-l", "-p", std::to_string(port_a), "-t", "unix:s"}, dir_a, kEnv);
  b.start({vesk_core_path(), "-n", "-b", "-l", "-p", std::to_string(port_b), "-t", "unix:s"}, dir_b, kEnv);

  // The core's client side: a server DH message one byte short.
  ASSERT_TRUE(short_dh.accept_one(kFirstPassMs)) << a.out << a.err;
  ASSERT_TRUE(short_dh.server_start(dave, 415));
  EXPECT_TRUE(a.wait_for_output("DH response too short: 415\n")) << a.out;
  EXPECT_TRUE(short_dh.closed_by_peer());
  // A server signature payload shorter than a tag.
  ASSERT_TRUE(short_signature.accept_one(5000)) << a.out;
  ASSERT_TRUE(short_signature.server_start(erin));
  ASSERT_TRUE(short_signature.server_finish_dh()) << a.out;
  ASSERT_TRUE(short_signature.send_frame_raw(Bytes(10, 0x55)));
  EXPECT_TRUE(a.wait_for_output("Decryption fails in server hash check\n")) << a.out;
  EXPECT_TRUE(short_signature.closed_by_peer());

  // Both cores reach the running state on both of their connections.
  for (CoreProcess* core : {&a, &b}) {
    EXPECT_TRUE(core->wait_for_output("(outgoing)", 10000)) << core->out;
    EXPECT_TRUE(core->wait_for_output("(incoming)", 10000)) << core->out;
  }
  std::string host_a = announced_host(a), host_b = announced_host(b);
  ASSERT_FALSE(host_a.empty());
  ASSERT_NE(host_a, host_b);
  // The survivor was opened by the smaller host, so it ends at the larger host's port.
  uint16_t kept_listener = host_a < host_b ? port_b : port_a;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<TcpEnd> ends;
  do {
    ends = established_between(port_a, port_b);
    if (ends.size() == 2) break;
    a.wait_for_output("\x01", 50);
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(ends.size(), 2u) << a.out << b.out;
  EXPECT_TRUE(ends[0].local == kept_listener || ends[0].remote == kept_listener);
  EXPECT_TRUE(ends[1].local == kept_listener || ends[1].remote == kept_listener);

  a.kill_now();
  b.kill_now();
  std::filesystem::remove_all(dir_a);
  std::filesystem::remove_all(dir_b);
}

}  // namespace two_cores_test
}  // namespace
