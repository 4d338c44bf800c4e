// A running vesk-core answering node connections from a raw-socket peer: the whole
// handshake up to running frames, ping and pong, and what each kind of bad input does
// to its own connection (a line and a close) and to the others (nothing).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "core/tests/core_process.h"
#include "core/tests/wire_peer.h"

namespace {
namespace wire_server_test {

const std::vector<std::string> kEnv = {"VESK_STUN_HOST=stun.test.invalid"};

// The core process, its directory and the steady connection are static and shared by the tests of
// a suite, so a test must leave the steady connection usable. The core's output also builds up
// across tests, which is why a test notes its length first and looks for its line only after that
// point.
class WireServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(make_temp_dir());
    write_identity_db(*dir_, {{&alice(), true, {&carol()}, {}}, {&carol(), false, {}, {}}});
    core_ = new CoreProcess;
    core_->start({vesk_core_path(), "-n", "-b", "-l", "-p", "0", "-t", "unix:s"}, *dir_, kEnv);
    ASSERT_TRUE(core_->wait_for_output("Node port ")) << core_->out << core_->err;
    size_t at = core_->out.find("Node port ");
    // "Node port " is ten characters long, so at + 10 is the first digit, and stoi stops at the
    // first character that is not one: "Node port 4711" gives 4711.
    port_ = (uint16_t)std::stoi(core_->out.substr(at + 10));
    // One connection that stays up through every case below.
    steady_ = new WirePeer;
    ASSERT_TRUE(steady_->connect_to(port_));
    std::string why;
    ASSERT_TRUE(steady_->client_handshake(carol(), alice(), &why)) << why << "\n" << core_->out;
  }
  // The directory goes last because the core was started on it. The pointers begin as null, so
  // deleting steady_ does no harm when setup stopped before making it.
  static void TearDownTestSuite() {
    delete steady_;
    delete core_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }

  static const TestIdentity& alice() {
    static TestIdentity id("alice", 0xA1);
    return id;
  }
  static const TestIdentity& carol() {
    static TestIdentity id("carol", 0xC3);
    return id;
  }

  // The core's own core-to-core requests (it asks every new peer for its services) may
  // come first; the pong follows.
  static bool read_pong(WirePeer& peer) {
    // Eight messages bound the wait: a failed read ends it at once, and eight messages without a
    // pong count as no answer.
    for (int i = 0; i < 8; i++) {
      Bytes reply;
      if (!peer.read_encrypted(reply)) return false;
      if (cbor_has_bool(reply, "pong", true)) return true;
    }
    return false;
  }
  // A full round trip needs the core's loop running and both directions' IVs still in step, so it
  // shows more than an open socket would. A failed ASSERT here leaves only this helper, and the
  // calling test goes on.
  static void expect_steady_still_answers() {
    ASSERT_TRUE(steady_->send_encrypted(cbor_map_bool("ping", true)));
    EXPECT_TRUE(read_pong(*steady_)) << core_->out;
  }

  static std::string* dir_;
  static CoreProcess* core_;
  static uint16_t port_;
  static WirePeer* steady_;
};

std::string* WireServer::dir_;
CoreProcess* WireServer::core_;
uint16_t WireServer::port_;
WirePeer* WireServer::steady_;

TEST_F(WireServer, HandshakeNamesTheHostAndPingsAreAnswered) {
  Bytes zero(32, 0);
  EXPECT_NE(Bytes(steady_->peer_host_id(), steady_->peer_host_id() + 32), zero);
  // The value sent does not matter: "ping": false must also bring back "pong": true, the only
  // reply read_pong accepts.
  for (bool value : {true, false}) {
    ASSERT_TRUE(steady_->send_encrypted(cbor_map_bool("ping", value)));
    EXPECT_TRUE(read_pong(*steady_)) << core_->out;
  }
}

TEST_F(WireServer, UnknownWireMessagesAreReportedAndDropped) {
  size_t from = core_->out.size();
  // The key is known but its value is an integer, not a boolean, so the message must not count as
  // a ping.
  ASSERT_TRUE(steady_->send_encrypted(cbor_map_int("ping", 1)));
  EXPECT_TRUE(core_->wait_for_output_after(from, "Unknown message on wire! First bytes: ")) << core_->out;
  expect_steady_still_answers();
}

TEST_F(WireServer, ARequestTakesPrecedenceOverAPingInTheSameMessage) {
  size_t from = core_->out.size();
  Bytes both = cbor_map_bytes("req", {0xa0});
  both.pop_back();  // reopen the indefinite map and add "ping": true
  // Starting at begin() + 1 skips the opening byte of ping's own map, while its closing break byte
  // is kept and ends the joined map. The bytes go from bf "req" 41 a0 ff and bf "ping" f5 ff to bf
  // "req" 41 a0 "ping" f5 ff.
  Bytes ping = cbor_map_bool("ping", true);
  both.insert(both.end(), ping.begin() + 1, ping.end());
  ASSERT_TRUE(steady_->send_encrypted(both));
  EXPECT_TRUE(core_->wait_for_output_after(from, "rpc_server_receive: core-to-core (no op or end)\n")) << core_->out;
  expect_steady_still_answers();
}

struct BadInput {
  const char* name;
  std::function<bool(WirePeer&, const TestIdentity& me, const TestIdentity& them)> send;
  const char* line;
};

const TestIdentity& stranger() {
  static TestIdentity id("stranger", 0x5E);
  return id;
}

// The third argument of hello carries the version in its high four bits and the connection type in
// its low four: 0x14 passes the version check and is reported as type 0x4, while 0x22 already
// fails on the version.
const BadInput kBadInputs[] = {
    {"bad_magic",
     [](WirePeer& p, const TestIdentity& me, const TestIdentity& them) {
       Bytes h = p.hello(me, them);
       h[0] = 'X';
       return p.send_raw(h);
     },
     "Bad connection attempt"},
    {"bad_version",
     [](WirePeer& p, const TestIdentity& me, const TestIdentity& them) { return p.send_raw(p.hello(me, them, 0x22)); },
     "Bad version attempted"},
    {"unknown_connection_type",
     [](WirePeer& p, const TestIdentity& me, const TestIdentity& them) { return p.send_raw(p.hello(me, them, 0x14)); },
     "Unknown connection type 0x4"},
    {"unknown_remote_identity",
     [](WirePeer& p, const TestIdentity&, const TestIdentity& them) { return p.send_raw(p.hello(stranger(), them)); },
     "Remote identity not found"},
    {"unknown_local_identity",
     [](WirePeer& p, const TestIdentity& me, const TestIdentity&) { return p.send_raw(p.hello(me, stranger())); },
     "Local identity not found"},
    {"signer_not_in_identity",
     [](WirePeer& p, const TestIdentity& me, const TestIdentity& them) {
       Bytes h = p.hello(me, them);
       // The signer id takes bytes 99 to 130 of the hello. Both identities stay valid, so the core
       // gets as far as finding the contact, whose name appears in the expected line.
       memcpy(&h[99], stranger().signer_id, 32);
       return p.send_raw(h);
     },
     "Client signer not found in their identity: contact 'carol'"},
    {"signature_payload_under_a_tag",
     [](WirePeer& p, const TestIdentity& me, const TestIdentity& them) {
       // Ten bytes cannot even hold the 16-byte tag, so there is no ciphertext length to compute;
       // 10 - 16 in unsigned arithmetic would wrap to a huge number.
       return p.client_handshake(me, them, nullptr, true) && p.send_frame_raw(Bytes(10, 0x55));
     },
     "Decryption fails in client hash check"},
    {"signature_payload_of_wrong_length",
     [](WirePeer& p, const TestIdentity& me, const TestIdentity& them) {
       // Here the tag fits and leaves 63 bytes of ciphertext, so this input gets past a check for
       // the tag's size alone.
       return p.client_handshake(me, them, nullptr, true) && p.send_frame_raw(Bytes(79, 0x55));
     },
     "Decryption fails in client hash check"},
    {"running_payload_under_a_tag",
     [](WirePeer& p, const TestIdentity& me, const TestIdentity& them) {
       return p.client_handshake(me, them) && p.send_running_raw(Bytes(5, 0x55));
     },
     "There was an error while decrypting Vesk message"},
    {"flipped_tag",
     [](WirePeer& p, const TestIdentity& me, const TestIdentity& them) {
       return p.client_handshake(me, them) && p.send_flipped_tag(cbor_map_bool("ping", true));
     },
     "There was an error while decrypting Vesk message"},
    // The LAST flag is outside what the tag covers: on a message it would have made
    // the message vanish while the connection went on.
    {"last_flag_on_a_message",
     [](WirePeer& p, const TestIdentity& me, const TestIdentity& them) {
       return p.client_handshake(me, them) && p.send_flagged_last(cbor_map_bool("ping", true));
     },
     "LAST flag on a frame outside an upgrade of connection"},
    {"last_frame_outside_an_upgrade",
     [](WirePeer& p, const TestIdentity& me, const TestIdentity& them) {
       return p.client_handshake(me, them) && p.send_flagged_last({});
     },
     "LAST flag on a frame outside an upgrade of connection"},
};

// The static setup and teardown are inherited, but googletest runs them once for each suite. These
// cases therefore get a core and a steady connection of their own, and the static pointers are set
// anew.
class WireServerBadInput : public WireServer, public ::testing::WithParamInterface<BadInput> {};

TEST_P(WireServerBadInput, GetsItsLineAndAClosedConnectionOnly) {
  const BadInput& c = GetParam();
  size_t from = core_->out.size();
  WirePeer peer;
  ASSERT_TRUE(peer.connect_to(port_));
  // The peer uses the same two identities as the steady connection, so the core must close by
  // connection and not by identity pair, or the last check fails.
  ASSERT_TRUE(c.send(peer, carol(), alice())) << core_->out;
  EXPECT_TRUE(core_->wait_for_output_after(from, c.line)) << core_->out.substr(from);
  EXPECT_TRUE(peer.closed_by_peer()) << core_->out.substr(from);
  expect_steady_still_answers();
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, WireServerBadInput, ::testing::ValuesIn(kBadInputs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WireServer, AContactRequestHelloSkipsTheIdentityChecks) {
  // A stranger may open a contact-request connection: the handshake runs to the end.
  WirePeer peer;
  ASSERT_TRUE(peer.connect_to(port_));
  // Type 3 in the low four bits makes the difference: the same stranger with hello's default type
  // is refused with "Remote identity not found".
  ASSERT_TRUE(peer.send_raw(peer.hello(stranger(), alice(), 0x13)));
  Bytes header;
  ASSERT_TRUE(peer.read_exact(header, 2)) << core_->out;
  EXPECT_EQ(header, (Bytes{0x01, 0xA0}));
}

}  // namespace wire_server_test
}  // namespace
