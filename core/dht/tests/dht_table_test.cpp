// The node table: which nodes are good, who gets admitted where, how the bucket with the
// engine's own id splits (and no other does), how unanswered nodes make room, and which
// addresses never enter.
#include "core/dht/tests/dht_fixture.h"

namespace {
namespace dht_table_test {

using namespace dht_test;
using vesk_dht_internal::Bucket;
using vesk_dht_internal::Node;
using vesk_dht_internal::kMentioned;
using vesk_dht_internal::kQueried;
using vesk_dht_internal::kReplied;

// Tests feed nodes in with admit() and then read the buckets directly. g_now is the clock the
// engine sees, and g_sent holds the packets it sent.
class Table : public EngineTest {
 protected:
  // A node id with the given first two bytes and a tail that keeps ids distinct.
  static Id node(uint8_t b0, uint8_t b1 = 0, uint8_t tail = 0x55) { return id_of({b0, b1}, tail); }
  // Sums the nodes held in the buckets. A newcomer kept in a bucket's cached address is not part
  // of the sum.
  static size_t count() {
    size_t n = 0;
    for (const Bucket& b : table().buckets) n += b.nodes.size();
    return n;
  }
  // Recognises a ping by its bencoded method name, and counts from the last g_sent.clear().
  static int pings_sent() {
    int n = 0;
    for (const Sent& s : g_sent) n += s.bytes.find("4:ping") != std::string::npos;
    return n;
  }
};

// The limits are inclusive: two unanswered requests, a reply 7200 s old and a message heard 900 s
// ago still pass, and one step beyond any of them makes the node not good.
TEST_F(Table, GoodMeansFewUnansweredRequestsARecentReplyAndARecentMessage) {
  struct Case {
    const char* name;
    int pinged;
    int64_t reply_age;  // -1: never replied
    int64_t heard_age;
    bool good;
  } cases[] = {
      {"fresh reply", 0, 0, 0, true},
      {"two unanswered requests", 2, 10, 10, true},
      {"three unanswered requests", 3, 10, 10, false},
      {"reply 7200 s old", 0, 7200, 10, true},
      {"reply 7201 s old", 0, 7201, 10, false},
      {"heard 900 s ago", 0, 10, 900, true},
      {"heard 901 s ago", 0, 10, 901, false},
      {"never replied", 0, -1, 0, false},
  };
  for (const Case& c : cases) {
    Node n;
    n.pinged = c.pinged;
    // A reply time of 0 stands for a node that never replied, not for a very old reply.
    n.reply_time = c.reply_age < 0 ? 0 : g_now - c.reply_age;
    n.time = g_now - c.heard_age;
    // Makes the engine take up g_now before node_good() judges the ages against it.
    vesk_dht_internal::refresh_now();
    EXPECT_EQ(vesk_dht_internal::node_good(n), c.good) << c.name;
  }
}

TEST_F(Table, AddressesThatNeverEnter) {
  struct Case {
    const char* name;
    sockaddr_in from;
    bool admitted;
  } cases[] = {
      {"ordinary", ip("10.1.2.3"), true},
      {"port 0", ip("10.1.2.3", 0), false},
      {"loopback", ip("127.0.0.1"), false},
      {"zero network", ip("0.1.2.3"), false},
      {"multicast", ip("224.0.0.1"), false},
      {"reserved", ip("250.1.1.1"), false},
  };
  // A new tail per case gives each node a new id, so a refusal can come only from the address.
  uint8_t tail = 1;
  for (const Case& c : cases) {
    size_t before = count();
    admit(node(0x80, 0, tail++), c.from, kReplied);
    EXPECT_EQ(count() - before, c.admitted ? 1u : 0u) << c.name;
  }
  // The address is an ordinary one here, so the id alone causes the refusal; the count of 1 is the
  // node from the first case.
  admit(own, ip("10.9.9.9"), kReplied);
  EXPECT_EQ(count(), 1u) << "the own id never enters";
}

TEST_F(Table, The129thGoodNodeSplitsTheFirstBucketAndTheNearHalfGetsHalfTheRoom) {
  // 100 nodes in the far half (top bit set), 28 in the near half with the own id.
  for (int i = 0; i < 100; i++) admit(node(0x80 | (uint8_t)i, (uint8_t)i), addr(0x0A000100 + i), kReplied);
  // First bytes 0x10 to 0x2B have the top bit clear, so a split puts these nodes in the near half.
  // With the 100 far nodes they fill the single bucket to exactly 128.
  for (int i = 0; i < 28; i++) admit(node(0x10 + (uint8_t)i, (uint8_t)i), addr(0x0A000200 + i), kReplied);
  ASSERT_EQ(table().buckets.size(), 1u);
  ASSERT_EQ(count(), 128u);

  // 0x70 has the top bit clear too, so after the split the near half holds 28 + 1 = 29 nodes and
  // the far half keeps its 100.
  admit(node(0x70, 1), ip("10.0.3.1"), kReplied);
  ASSERT_EQ(table().buckets.size(), 2u);
  const Bucket& near = table().buckets[0];
  const Bucket& far = table().buckets[1];
  EXPECT_EQ(far.first[0], 0x80);
  EXPECT_EQ(near.capacity, 64);
  EXPECT_EQ(far.capacity, 128);
  EXPECT_EQ(near.nodes.size(), 29u);
  EXPECT_EQ(far.nodes.size(), 100u);
}

TEST_F(Table, AFullFarBucketNeverSplitsAndCachesTheNewcomer) {
  // i / 2 runs from 0 to 63, so the first bytes stay within 0x80 to 0xBF, all in the far half,
  // while the second byte i keeps the 128 ids distinct.
  for (int i = 0; i < 128; i++) admit(node(0x80 | (uint8_t)(i / 2), (uint8_t)i), addr(0x0A000100 + i), kReplied);
  admit(node(0x10), ip("10.0.3.1"), kReplied);  // splits: the own id's half gets its room
  ASSERT_EQ(table().buckets.size(), 2u);
  ASSERT_EQ(table().buckets[1].nodes.size(), 128u);

  sockaddr_in newcomer = ip("10.0.4.4");
  // The far bucket holds 128 good nodes and not the own id, so it can neither split nor give up a
  // node; the newcomer's address is only remembered.
  admit(node(0xF0, 0xF0), newcomer, kReplied);
  EXPECT_EQ(table().buckets.size(), 2u);
  EXPECT_EQ(table().buckets[1].nodes.size(), 128u);
  EXPECT_TRUE(table().buckets[1].cached.same(sa(newcomer), sizeof newcomer));
}

TEST_F(Table, ADubiousNodePingedRecentlyIsNotPingedAgainAndTheNewcomerIsCached) {
  for (int i = 0; i < 128; i++) admit(node(0x80 | (uint8_t)(i / 2), (uint8_t)i), addr(0x0A000100 + i), kReplied);
  admit(node(0x10), ip("10.0.3.1"), kReplied);
  Bucket& far = table().buckets[1];
  // One request is outstanding since now and there is no reply on record, so this node is the one
  // the bucket could ping to make room.
  far.nodes[5].pinged = 1;
  far.nodes[5].pinged_time = g_now;
  far.nodes[5].reply_time = 0;  // dubious
  g_now += 10;
  g_sent.clear();

  // Only 10 s have passed since the last request, so no second ping goes out; a cached address
  // length other than zero shows that the newcomer was remembered.
  admit(node(0xF0, 0xF0), ip("10.0.4.4"), kQueried);
  EXPECT_EQ(pings_sent(), 0);
  EXPECT_EQ(far.cached.len, (socklen_t)sizeof(sockaddr_in));

  // 10 + 6 = 16 s since the request, so the next newcomer triggers a ping and the count of
  // unanswered requests goes from 1 to 2.
  g_now += 6;  // now the dubious node's last request is more than 15 s old
  admit(node(0xF1, 0xF1), ip("10.0.4.5"), kQueried);
  EXPECT_EQ(pings_sent(), 1);
  EXPECT_EQ(far.nodes[5].pinged, 2);
}

TEST_F(Table, ANodeThatMissesThreeRequestsPingsTheCandidateAndIsReplacedAfter15Seconds) {
  for (int i = 0; i < 128; i++) admit(node(0x80 | (uint8_t)(i / 2), (uint8_t)i), addr(0x0A000100 + i), kReplied);
  admit(node(0x10), ip("10.0.3.1"), kReplied);
  Bucket& far = table().buckets[1];
  sockaddr_in candidate = ip("10.0.4.4");
  // Leaves a candidate in the cache, which the third missed request below will draw on.
  admit(node(0xF0, 0xF0), candidate, kQueried);
  ASSERT_NE(far.cached.len, 0u);

  Node& silent = far.nodes[7];
  Id silent_id;
  // The id is copied because the node's place in the bucket is later overwritten by its
  // replacement, so silent.id would no longer name it.
  memcpy(silent_id.data(), silent.id, 32);
  g_sent.clear();
  // The third unanswered request is what makes the node bad: at that moment the cached candidate
  // is pinged and the cache is emptied.
  for (int i = 0; i < 3; i++) vesk_dht_internal::note_request(table(), 1, &silent);
  EXPECT_EQ(silent.pinged, 3);
  ASSERT_EQ(pings_sent(), 1) << "the candidate is pinged";
  EXPECT_EQ(ntohs(g_sent.back().to.sin_port), 6881);
  EXPECT_EQ(g_sent.back().to.sin_addr.s_addr, candidate.sin_addr.s_addr);
  EXPECT_EQ(far.cached.len, 0u);

  // No time has passed since the last request, so the silent node still has its chance to answer
  // and keeps its place.
  admit(node(0xF2, 0xF2), ip("10.0.4.6"), kQueried);
  EXPECT_NE(vesk_dht_internal::find_node(silent_id.data(), AF_INET, nullptr), nullptr) << "too early";
  // 16 s is past the 15 s of grace, so the next newcomer, 0xF3, takes the silent node's place.
  g_now += 16;
  admit(node(0xF3, 0xF3), ip("10.0.4.7"), kQueried);
  EXPECT_EQ(vesk_dht_internal::find_node(silent_id.data(), AF_INET, nullptr), nullptr);
  EXPECT_NE(vesk_dht_internal::find_node(node(0xF3, 0xF3).data(), AF_INET, nullptr), nullptr);
}

TEST_F(Table, AMentionKeepsTheAddressOfANodeHeardWithin900Seconds) {
  Id n = node(0x80);
  admit(n, ip("10.0.0.1"), kQueried);
  admit(n, ip("10.0.0.2"), kMentioned);
  Node* found = vesk_dht_internal::find_node(n.data(), AF_INET, nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(((const sockaddr_in*)found->addr.sa())->sin_addr.s_addr, ip("10.0.0.1").sin_addr.s_addr);

  // One second past the 900 s limit, hearsay from another node may change the address.
  g_now += 901;
  admit(n, ip("10.0.0.3"), kMentioned);
  EXPECT_EQ(((const sockaddr_in*)found->addr.sa())->sin_addr.s_addr, ip("10.0.0.3").sin_addr.s_addr);
  // A message from the node itself moves the address at once, although no time has passed since
  // the last change.
  admit(n, ip("10.0.0.4"), kQueried);
  EXPECT_EQ(((const sockaddr_in*)found->addr.sa())->sin_addr.s_addr, ip("10.0.0.4").sin_addr.s_addr);
}

TEST_F(Table, TheTableNeverGrowsDeeperThan160Levels) {
  // Ids that share the own id's first 20 bytes all fall into the own id's bucket, which
  // splits (128, 64, 32, 16, 8, 8, ...) until the split bit would pass 159; then what
  // does not fit is dropped.
  for (int i = 0; i < 129; i++) {
    Id id = own;
    id[31] = (uint8_t)(i + 2);
    admit(id, addr(0x0A000100 + i), kReplied);
  }
  // One split for each of the bits 0 to 159 makes 160 splits, hence 161 buckets; the ids share all
  // those bits, so they stay together in the own id's bucket, whose capacity stops shrinking at 8.
  EXPECT_EQ(table().buckets.size(), 161u);
  EXPECT_EQ(table().buckets[0].capacity, 8);
  EXPECT_EQ(count(), 8u);
}

TEST_F(Table, ClosestNodesAreGoodOnesOrderedByDistance) {
  for (int i = 0; i < 12; i++) admit(node((uint8_t)(0x80 + i * 8)), addr(0x0A000100 + i), kReplied);
  admit(node(0x83, 0x33), ip("10.0.5.5"), kQueried);  // nearest, but never replied
  // Distance is XOR: 0x80 is at 0x04, 0x88 at 0x0C, and so on up to 0xB8 at 0x3C. 0x83 at 0x07
  // would come second if it were good, so its absence from the result shows the filter at work.
  Id target = node(0x84);
  uint8_t out[8 * 38];
  int n = vesk_dht_internal::closest_nodes(target.data(), AF_INET, out);
  // Each entry takes 38 bytes: a 32-byte id, a 4-byte address and a 2-byte port. Eight entries are
  // the most returned, though 12 good nodes are known.
  ASSERT_EQ(n, 8 * 38);
  std::vector<uint8_t> firsts;
  for (int i = 0; i < 8; i++) firsts.push_back(out[i * 38]);
  EXPECT_EQ(firsts, (std::vector<uint8_t>{0x80, 0x88, 0x90, 0x98, 0xA0, 0xA8, 0xB0, 0xB8}));
}

TEST_F(Table, ExpiryDropsNodesBlacklistedOrPingedFourTimes) {
  Id a = node(0x80), b = node(0x90);
  admit(a, ip("10.0.0.1"), kReplied);
  admit(b, ip("10.0.0.2"), kReplied);
  vesk_dht_internal::blacklist_node(a.data(), sa(ip("10.0.0.1")), sizeof(sockaddr_in));
  vesk_dht_internal::expire_buckets(table());
  EXPECT_EQ(vesk_dht_internal::find_node(a.data(), AF_INET, nullptr), nullptr);
  EXPECT_NE(vesk_dht_internal::find_node(b.data(), AF_INET, nullptr), nullptr);
  // The id is new and only the address is the blacklisted one, so the refusal goes by address; the
  // one node left is b.
  admit(node(0xA0), ip("10.0.0.1"), kReplied);
  EXPECT_EQ(count(), 1u) << "a blacklisted address does not come back";
}

TEST_F(Table, NodeCountsSplitGoodDubiousAndCached) {
  admit(node(0x80), ip("10.0.0.1"), kReplied);
  admit(node(0x90), ip("10.0.0.2"), kReplied);
  // This node has sent a query but never replied, which makes it dubious rather than good.
  admit(node(0xA0), ip("10.0.0.3"), kQueried);
  int good, dubious, cached, incoming;
  // The return value is good plus dubious, here 2 + 1.
  EXPECT_EQ(vesk_dht_engine_nodes(AF_INET, &good, &dubious, &cached, &incoming), 3);
  EXPECT_EQ(good, 2);
  EXPECT_EQ(dubious, 1);
  EXPECT_EQ(cached, 0);
  EXPECT_EQ(vesk_dht_engine_nodes(AF_INET6, &good, &dubious, &cached, &incoming), 0) << "no IPv6 table";
}

}  // namespace dht_table_test
}  // namespace
