// Real vesk-core processes behind the test relay on loopback: a core registers its
// identity with the relay named by VESK_DEFAULT_RELAY, a caller that knows only the
// relay's address runs the node handshake through it and has its ping answered, and
// two cores that know each other only by "relay://" reach the running state.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "document-store/cbor/cbor.h"

#include "core/relay/tests/test_relay.h"
#include "core/tests/core_process.h"
#include "core/tests/wire_peer.h"

namespace {
namespace relay_cores_test {

const std::string kStun = "VESK_STUN_HOST=stun.test.invalid";

std::string hex4(const uint8_t* b) {
  char s[9];
  snprintf(s, sizeof s, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
  return s;
}

struct Dir {
  std::string path = make_temp_dir();
  ~Dir() { std::filesystem::remove_all(path); }
};

// A core serving its own identities through the relay (no -n: the relay client is on).
void start_core(CoreProcess& core, const Dir& dir, const TestRelay& relay) {
  core.start({vesk_core_path(), "-b", "-l", "-p", "0", "-t", "unix:s"}, dir.path,
             {kStun, "VESK_DEFAULT_RELAY=" + relay.address()});
}

TEST(RelayCores, ACallerThroughTheRelayRunsTheHandshakeAndItsPingIsAnswered) {
  TestIdentity alice("alice", 0xA1), bob("bob", 0xB2);
  Dir dir;
  write_identity_db(dir.path, {{&bob, true, {&alice}, {}}, {&alice, false, {}, {}}});
  TestRelay relay;
  ASSERT_TRUE(relay.start());
  CoreProcess core;
  start_core(core, dir, relay);
  ASSERT_FALSE(relay.line_after(0, "registered " + hex4(bob.uid), 10000).empty()) << core.out << core.err;

  WirePeer caller;
  ASSERT_TRUE(caller.connect_to(relay.port));
  std::string why;
  ASSERT_TRUE(caller.client_handshake(alice, bob, &why)) << why << "\n" << core.out << relay.proc.out;
  ASSERT_TRUE(caller.send_encrypted(cbor_map_bool("ping", true)));
  // The core may ask the caller its own questions first; the pong comes among them.
  bool pong = false;
  for (int i = 0; i < 8 && !pong; i++) {
    Bytes message;
    if (!caller.read_encrypted(message, 5000)) break;
    pong = cbor_has_bool(message, "pong", true);
  }
  EXPECT_TRUE(pong) << core.out;
  EXPECT_TRUE(core.wait_for_output("(incoming)")) << core.out;
  EXPECT_TRUE(relay.proc.wait_for_output("paired 1")) << relay.proc.out;
}

TEST(RelayCores, TheServersOfVeskConfComeBeforeTheDefaultRelay) {
  TestIdentity bob("bob", 0xB2);
  Dir dir;
  write_identity_db(dir.path, {{&bob, true, {}, {}}});
  TestRelay relay;
  ASSERT_TRUE(relay.start());
  using vesk::CborValue;
  CborValue::Map conf;
  conf.emplace_back(CborValue::text("relay"), CborValue::array({CborValue::text(relay.address())}));
  const vesk::Bytes bytes = vesk::encode_value(CborValue::map(std::move(conf)));
  std::ofstream(dir.path + "/vesk.conf", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

  CoreProcess core;
  // The default names a port where nothing listens: only the configured server answers.
  core.start({vesk_core_path(), "-b", "-l", "-p", "0", "-t", "unix:s"}, dir.path,
             {kStun, "VESK_DEFAULT_RELAY=127.0.0.1:" + std::to_string(free_tcp_port())});
  ASSERT_FALSE(relay.line_after(0, "registered " + hex4(bob.uid), 10000).empty()) << core.out << core.err;
  EXPECT_EQ(core.err.find("relay server connect() error"), std::string::npos) << core.err;
  EXPECT_EQ(core.out.find("relay control connect() failed"), std::string::npos) << core.out;
}

TEST(RelayCores, TwoCoresThatKnowEachOtherOnlyByTheRelayReachTheRunningState) {
  TestIdentity alice("alice", 0xA1), bob("bob", 0xB2);
  Dir dir_a, dir_b;
  TestRelay relay;
  ASSERT_TRUE(relay.start({"-v"}));
  // Bob's core knows alice without any address; alice's knows bob's host only at the relay.
  write_identity_db(dir_b.path, {{&bob, true, {&alice}, {}}, {&alice, false, {}, {}}});
  TestHost bob_host;
  memset(bob_host.host_id, 0xB0, 32);
  bob_host.transport = "relay://" + relay.address();
  write_identity_db(dir_a.path, {{&alice, true, {&bob}, {}}, {&bob, false, {}, {bob_host}}});

  CoreProcess b, a;
  start_core(b, dir_b, relay);
  ASSERT_FALSE(relay.line_after(0, "registered " + hex4(bob.uid), 10000).empty()) << b.out << b.err;
  // Alice's registration runs her connect pass, which dials bob at the relay.
  start_core(a, dir_a, relay);
  ASSERT_FALSE(relay.line_after(0, "registered " + hex4(alice.uid), 10000).empty()) << a.out << a.err;
  std::string paired = relay.line_after(0, "paired ", 10000);
  ASSERT_FALSE(paired.empty()) << relay.proc.out << a.out << b.out;
  EXPECT_TRUE(a.wait_for_output("(outgoing)", 10000)) << a.out;
  EXPECT_TRUE(b.wait_for_output("(incoming)", 10000)) << b.out;

  // Both cores run ICE: once the relayed connection runs, it moves onto uTP inside
  // their ICE agents, and each side ends its relayed byte stream with a 21-byte LAST
  // frame (header and tag) that crosses the relay; the connection carried frames both
  // ways through the relay up to then, and its pair is never closed.
  std::string pair = paired.substr(7);
  EXPECT_FALSE(relay.line_after(0, "forward " + pair + " caller->host 21", 30000).empty()) << relay.proc.out;
  EXPECT_FALSE(relay.line_after(0, "forward " + pair + " host->caller 21", 30000).empty()) << relay.proc.out;
  EXPECT_TRUE(a.wait_for_output("ICE UPGRADE: incoming-swap", 10000)) << a.out;
  EXPECT_TRUE(b.wait_for_output("ICE UPGRADE: incoming-swap", 10000)) << b.out;
  EXPECT_EQ(a.out.find("ping timeout"), std::string::npos);
  EXPECT_EQ(relay.proc.out.find("closed pair " + pair), std::string::npos) << relay.proc.out;
}

}  // namespace relay_cores_test
}  // namespace
