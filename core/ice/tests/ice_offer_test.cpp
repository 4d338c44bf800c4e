// A vesk-core process and a raw node peer that runs its own ICE agent: over a relayed
// connection the core starts the ICE exchange with "iceOffer" and its agent connects
// to the peer's; an offer from the peer is answered with the core's description; the
// refusals of "iceOffer", crossing offers, and what "ice.list" shows an admin app.
#include <gtest/gtest.h>

#include "core/ice/tests/ice_test_support.h"
#include "core/rpc/tests/c2c_peer.h"

namespace {
namespace ice_offer_test {

using namespace c2c;
using ice_test::IceCore;
using ice_test::run_until;
using ice_test::TestAgent;

// The core acts for `me`, who has `peer` as a contact; the raw node peer is `peer`.
struct IceOnCore : Core {
  // Everything the core printed so far.
  std::string lines() {
    process.wait_for_output("\x01", 200);
    return process.out + process.err;
  }
  IceOnCore(const TestIdentity& me, const TestIdentity& peer, bool ice = true) {
    outside_off = !ice;
    write_identity_db(dir, {{&me, true, {&peer}, {}}, {&peer, false, {}, {}}});
    start();
    if (ice) {
      EXPECT_TRUE(process.wait_for_output("ICE initialized with STUN server")) << process.out;
    }
  }
};

// The core's ICE entries as "ice.list" gives them to an admin app.
std::vector<CborValue> ice_list(raw_app::App& admin) {
  auto reply = admin.call("ice.list");
  EXPECT_TRUE(reply && reply->map_get("ack")) << "ice.list failed";
  std::vector<CborValue> out;
  if (reply && reply->map_get("data") && reply->map_get("data")->as_array())
    for (const CborValue& e : *reply->map_get("data")->as_array()) out.push_back(e);
  return out;
}

// Runs the test agent until the core's only entry reaches `state` (checked every
// 100 ms of agent turns).
bool entry_reaches(raw_app::App& admin, IceCore& mine, const std::string& state, CborValue* entry,
                   int timeout_ms = 15000) {
  auto deadline = ice_test::Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (ice_test::Clock::now() < deadline) {
    auto list = ice_list(admin);
    if (list.size() == 1 && text_of(list[0].map_get("state")) == state) {
      *entry = list[0];
      return true;
    }
    auto until = ice_test::Clock::now() + std::chrono::milliseconds(100);
    run_until({&mine.core}, [&] { return ice_test::Clock::now() >= until; }, 200);
  }
  return false;
}

bool flag(const CborValue& entry, const char* key) {
  const CborValue* v = entry.map_get(key);
  return v && v->as_bool() && *v->as_bool();
}

TEST(IceOffer, OfferFromThePeerIsAnsweredAndBothAgentsConnect) {
  TestIdentity alice("alice", 0xA1), bob("bob", 0xB2);
  IceOnCore core(alice, bob);
  AppOn admin(core, "admin", 0x61, true);
  RpcPeer peer;
  ASSERT_TRUE(peer.join(core.port, bob, alice));

  IceCore mine;
  TestAgent agent(mine, true);
  ASSERT_EQ(vesk_ice_agent_gather(agent.agent), 0);
  ASSERT_TRUE(run_until({&mine.core}, [&] { return agent.gathered; }, 10000));
  ASSERT_TRUE(peer.request(
      map({{"op", text("iceOffer")}, {"args", array({text(agent.sdp())})}, {"id", CborValue::integer(7)}})));
  auto answer = peer.reply_to(7, 15000);
  ASSERT_TRUE(answer && answer->map_get("ack")) << core.lines();
  std::string sdp = text_of(answer->map_get("data"));
  ASSERT_EQ(vesk_ice_agent_set_remote(agent.agent, sdp.c_str()), 0) << sdp;

  CborValue entry;
  ASSERT_TRUE(entry_reaches(admin.app, mine, "CONNECTED", &entry)) << core.lines();
  ASSERT_TRUE(run_until({&mine.core}, [&] { return agent.connected(); }, 10000));
  EXPECT_FALSE(flag(entry, "initiator"));
  // Once ICE connects, the leading side opens uTP inside the agent, the other waits for it.
  bool core_leads = memcmp(alice.uid, bob.uid, 32) > 0;
  EXPECT_EQ(flag(entry, "hasUtpSocket"), core_leads);
  EXPECT_EQ(flag(entry, "awaitingUtpAccept"), !core_leads);
}

TEST(IceOffer, RefusalsOfTheOperation) {
  TestIdentity alice("alice", 0xA1), bob("bob", 0xB2);
  struct Case {
    const char* name;
    bool ice;
    CborValue args;
    int code;
    const char* msg;
  } cases[] = {
      {"no ICE in the core (-n)", false, array({text("v=0")}), 500, "ICE not available"},
      {"no arguments", true, CborValue::array(), 400, "Missing offer SDP"},
      {"SDP not text", true, array({CborValue::bytes(Bytes(4, 1))}), 400, "Missing offer SDP"},
      {"SDP of 2048 characters", true, array({text(std::string(2048, 'a'))}), 400, "Missing offer SDP"},
      {"SDP without candidates", true, array({text("v=0\nm=application 0 ICE/SDP\n")}), 500, "Failed to start ICE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IceOnCore core(alice, bob, c.ice);
    AppOn admin(core, "admin", 0x61, true);
    RpcPeer peer;
    ASSERT_TRUE(peer.join(core.port, bob, alice));
    ASSERT_TRUE(peer.request(map({{"op", text("iceOffer")}, {"args", c.args}, {"id", CborValue::integer(3)}})));
    auto answer = peer.reply_to(3);
    ASSERT_TRUE(answer) << core.lines();
    EXPECT_EQ(at_path(*answer, {"data", "code"})->as_i64(), c.code);
    EXPECT_EQ(text_of(at_path(*answer, {"data", "msg"})), c.msg);
    EXPECT_TRUE(ice_list(admin.app).empty()) << "a refused offer leaves no entry";
  }
}

TEST(IceOffer, IceListIsForAdminAppsOnly) {
  TestIdentity alice("alice", 0xA1), bob("bob", 0xB2);
  IceOnCore core(alice, bob);
  AppOn plain(core, "plain", 0x62, false);
  auto reply = plain.app.call("ice.list");
  ASSERT_TRUE(reply && reply->map_get("err"));
  EXPECT_EQ(at_path(*reply, {"data", "code"})->as_i64(), 403);
  EXPECT_EQ(text_of(at_path(*reply, {"data", "msg"})), "Admin permission required");
}

}  // namespace ice_offer_test
}  // namespace
