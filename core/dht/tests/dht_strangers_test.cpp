// A real core's DHT among raw nodes of the test, inside a private network: strangers
// fill the store it keeps for others, yet it still publishes its own presence; and a
// reply it never asked for, or a record its contact never signed, does not take the
// place of the contact's genuine record.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/dht/tests/dht_lab.h"
#include "core/dht/tests/presence_record.h"
#include "core/dht/dht_engine.h"

namespace {
namespace dht_strangers_test {

using namespace dht_lab;

// Lab addresses: 0 the core, 1-6 the raw nodes it works with, 7 on the strangers.
constexpr int kNetwork = 6;
constexpr int kStrangers = VESK_DHT_MAX_MUTABLE / VESK_DHT_MAX_MUTABLE_PER_SOURCE + 1;

class DhtStrangers : public Lab {
 protected:
  static void SetUpTestSuite() { enter(1 + kNetwork + kStrangers); }

  void SetUp() override {
    Lab::SetUp();
    if (IsSkipped()) return;
    for (int k = 1; k <= kNetwork; k++) network.push_back(std::make_unique<RawNode>(k));
    std::vector<RawNode*> all;
    for (auto& n : network) all.push_back(n.get());
    know_each_other(all);
  }
  std::vector<RawNode*> nodes() {
    std::vector<RawNode*> out;
    for (auto& n : network) out.push_back(n.get());
    for (auto& n : strangers) out.push_back(n.get());
    return out;
  }
  // The core, bootstrapped from the first raw node, becomes ready among them.
  void start(DhtCore& core) {
    ASSERT_NO_FATAL_FAILURE(core.start(ntohs(network[0]->addr.sin_port), {}, lab_address(1)));
    to_core.sin_family = AF_INET;
    inet_pton(AF_INET, kLabAddress.c_str(), &to_core.sin_addr);
    to_core.sin_port = htons(core.dht_port);
    ASSERT_TRUE(tick_until({&core}, 300, [&] { return core.state() == "ready"; }, nodes())) << core.core.proc.out;
  }
  // The raw node that received the latest put for target, and its seq; 0 when none.
  uint64_t latest_put(const std::string& target) {
    uint64_t seq = 0;
    for (RawNode* n : nodes())
      for (const vesk_dht_message& m : n->puts)
        if (std::string((const char*)m.target, 32) == target) seq = std::max(seq, m.seq);
    return seq;
  }

  std::vector<std::unique_ptr<RawNode>> network, strangers;
  sockaddr_in to_core{};
};

std::string id32(const std::string& s) { return "32:" + s; }

// Strangers at 64 addresses put 65 items each: the core keeps 64 of each, which fills
// the store it keeps for others; one more stranger finds no room. An identity created
// afterwards still gets its presence record a place, and publishing goes on: a raw node
// receives the record.
TEST_F(DhtStrangers, AFullStoreStillLetsTheNodePublish) {
  DhtCore core;
  ASSERT_NO_FATAL_FAILURE(start(core));

  for (int s = 0; s < kStrangers; s++) {
    strangers.push_back(std::make_unique<RawNode>(1 + kNetwork + s));
    RawNode& f = *strangers.back();
    f.send(f.query("get_mutable", "2:id" + id32(f.id) + "6:target" + id32(std::string(32, 'x')), "tk"), to_core);
    ASSERT_TRUE(f.await_replies(1)) << "stranger " << s;
    const std::string token((const char*)f.last_reply.token, (size_t)f.last_reply.token_len);
    ASSERT_EQ(token.size(), 8u);
    for (int i = 0; i <= VESK_DHT_MAX_MUTABLE_PER_SOURCE; i++) {
      std::string target(32, (char)s);
      target[1] = (char)i;
      target[31] = 0x5A;
      f.send(f.query("put_mutable",
                     "4:blob4:item2:id" + id32(f.id) + "3:seqi1e6:target" + id32(target) + "5:token8:" + token, "pu"),
             to_core);
    }
    ASSERT_TRUE(f.await_replies(2 + VESK_DHT_MAX_MUTABLE_PER_SOURCE)) << "stranger " << s;
    tick({&core}, nodes());  // the core's query budget refills over time
  }
  auto list = core.call("dht.mutable.list");
  ASSERT_TRUE(list) << "the whole store is listed";
  EXPECT_EQ(*list->map_get("count")->as_i64(), VESK_DHT_MAX_MUTABLE);

  auto created = core.call("identity.create", CborValue::array(CborValue::Array{CborValue::text("alice")}));
  ASSERT_TRUE(created && created->map_get("uid") && created->map_get("uid")->as_bytes());
  const std::string own = presence_target(created->map_get("uid")->as_bytes()->data());
  auto announced = core.call("dht.announce");
  ASSERT_TRUE(announced);
  EXPECT_EQ(*announced->map_get("announced")->as_i64(), 1) << core.core.proc.out;
  EXPECT_EQ(core.stored().count(own), 1u);
  EXPECT_TRUE(tick_until({&core}, 120, [&] { return latest_put(own) != 0; }, nodes())) << core.core.proc.out;
}

// Bob's core looks up its contact alice's presence as it becomes ready. The raw nodes it
// asks hold back their answers; then a stranger and the asked nodes answer, the genuine
// record last. Only the genuine record is kept, the nodes the stranger names are not
// asked, and the next lookup gives bob's core alice's host behind its relay.
TEST_F(DhtStrangers, OnlyAnAskedNodeWithTheContactsOwnRecordIsHeard) {
  TestIdentity alice("alice", 0xA1), bob("bob", 0xB2), mallory("mallory", 0x66);
  DhtCore core;
  write_identity_db(core.core.dir, {{&bob, true, {&alice}, {}}, {&alice, false, {}, {}}});
  const std::string target = presence_target(alice.uid);
  for (auto& n : network) n->hold_back = target;
  ASSERT_NO_FATAL_FAILURE(start(core));
  // The nodes asked for alice's record, and the query (its transaction id) they got.
  vesk_dht_message lookup{};
  auto asked = [&] {
    std::vector<RawNode*> out;
    for (auto& n : network)
      for (const vesk_dht_message& m : n->gets)
        if (std::string((const char*)m.target, 32) == target) {
          out.push_back(n.get());
          lookup = m;
          break;
        }
    return out;
  };
  ASSERT_TRUE(tick_until({&core}, 120, [&] { return asked().size() >= 4; }, nodes())) << core.core.proc.out;

  const uint64_t t0 = (uint64_t)time(nullptr);
  const std::string genuine = presence_record(alice, t0, 0xA0, "relay://10.77.0.50:4000");
  struct Case {
    const char* what;
    bool asked;  // one of the nodes the search asked, else a stranger
    std::string blob;
    uint64_t seq;
  } cases[] = {
      {"a node never asked, with junk at the highest seq", false, "junk", UINT64_MAX},
      {"an asked node with junk at the highest seq", true, "junk", UINT64_MAX},
      {"an asked node replaying alice's record at the highest seq", true, genuine, UINT64_MAX},
      {"an asked node with a record of a key alice does not have", true,
       presence_record(mallory, t0 + 5, 0x66, "relay://10.77.0.66:4000"), t0 + 5},
      {"an asked node with alice's record", true, genuine, t0},
  };
  // The stranger also names a node of its own, which the lookup must never come to ask.
  strangers.push_back(std::make_unique<RawNode>(1 + kNetwork));
  strangers.push_back(std::make_unique<RawNode>(2 + kNetwork));
  RawNode& decoy = *strangers.back();
  std::vector<RawNode*> asked_nodes = asked();
  size_t next = 0;
  for (const Case& c : cases) {
    RawNode* from = c.asked ? asked_nodes[next++] : strangers.front().get();
    if (!c.asked) from->nodes = decoy.info();
    from->send(from->mutable_reply(lookup, c.blob, c.seq), to_core);
    from->nodes.clear();  // what it answers later, once the core knows it, names nobody
    pump(nodes());
  }
  // The next connect pass, once two minutes have passed since the last lookup, looks
  // alice up again and takes the record held.
  for (int i = 0; i < 125; i++) tick({&core}, nodes());
  ASSERT_TRUE(core.call("connection.check"));
  EXPECT_EQ(core.stored()[target], t0);
  EXPECT_TRUE(std::none_of(decoy.gets.begin(), decoy.gets.end(),
                           [&](const vesk_dht_message& m) { return std::string((const char*)m.target, 32) == target; }))
      << "the node a stranger named was asked";
  auto alice_now = core.call("identity.get", CborValue::array(CborValue::Array{raw_app::bytes(Bytes(alice.uid, alice.uid + 32))}));
  ASSERT_TRUE(alice_now);
  const CborValue* hosts = alice_now->map_get("hosts");
  ASSERT_TRUE(hosts && hosts->as_array() && hosts->as_array()->size() == 1u);
  const CborValue* transports = (*hosts->as_array())[0].map_get("transports");
  ASSERT_TRUE(transports && transports->as_array() && !transports->as_array()->empty());
  EXPECT_EQ(*transports->as_array()->front().as_text(), "relay://10.77.0.50:4000");
}

}  // namespace dht_strangers_test
}  // namespace
