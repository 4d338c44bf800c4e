// Searches and stores: a get reports what is held at once and ends with the newest
// item its nodes gave, puts store locally and restart their search, the mutable store is
// bounded and expires, and a search left unfinished for an hour reports its end. Against
// strangers: a search takes replies only from the nodes it asked, the node's own items
// never wait for room, one address fills only a part of the store, and an item the
// application refuses neither stays nor blocks a good one.
#include "core/dht/tests/dht_fixture.h"

namespace {
namespace dht_search_test {

using namespace dht_test;

class Searches : public EngineTest {
 protected:
  Id target = id_of({0x85}, 0x21);
  Id p1 = id_of({0x84}, 0x01), p2 = id_of({0x86}, 0x02);
  sockaddr_in a1 = ip("10.0.0.1", 7001), a2 = ip("10.0.0.2", 7002);

  void two_nodes() {
    admit(p1, a1, vesk_dht_internal::kReplied);
    admit(p2, a2, vesk_dht_internal::kReplied);
  }
  // The transaction ids of the queries sent so far with the given query name.
  std::vector<std::string> tids_of(const std::string& q) {
    std::vector<std::string> out;
    for (const Sent& s : g_sent) {
      vesk_dht_message m;
      if (vesk_dht_parse_message((const uint8_t*)s.bytes.data(), s.bytes.size(), &m) != VESK_DHT_UNPARSEABLE &&
          s.bytes.find(bstr(q)) != std::string::npos)
        out.push_back(std::string((char*)m.tid, (size_t)m.tid_len));
    }
    return out;
  }
  static bool same_id(const vesk_dht_internal::SearchNode& n, const Id& id) { return memcmp(n.id, id.data(), 32) == 0; }
  std::string mutable_reply(const Id& from, uint64_t seq, const std::string& blob, const std::string& tid) {
    return reply("4:blob" + bstr(blob) + "2:id" + bstr(from) + "3:seqi" + std::to_string(seq) + "e5:token8:tokentok",
                 tid);
  }
  // The put_mutable of another node, with the token this engine gave it.
  static std::string put_from(const Id& from, const Id& target, uint64_t seq, const std::string& blob,
                              const std::string& token) {
    return query("put_mutable", "4:blob" + bstr(blob) + "2:id" + bstr(from) + "3:seqi" + std::to_string(seq) +
                                    "e6:target" + bstr(target) + "5:token" + bstr(token));
  }
  // The token a get_mutable from that address is given.
  static std::string token_for(const Id& from, const sockaddr_in& at) {
    g_sent.clear();
    deliver(query("get_mutable", "2:id" + bstr(from) + "6:target" + bstr(id_of({1}))), at);
    vesk_dht_message m = last_sent();
    return std::string((const char*)m.token, (size_t)m.token_len);
  }
  // Runs the engine until the search steps again.
  void run_searches(EventLog* log) {
    g_now += 20;
    step(log);
  }
};

TEST_F(Searches, AGetReportsTheItemHeldLocallyBeforeAnyTraffic) {
  ASSERT_EQ(vesk_dht_store_mutable(target.data(), 4, (const uint8_t*)"held", 4), 1);
  EventLog log;
  EXPECT_EQ(vesk_dht_engine_get_mutable(target.data(), AF_INET, EventLog::record, &log), 1);
  ASSERT_GE(log.events.size(), 1u);
  EXPECT_EQ(log.events[0].event, VESK_DHT_EVENT_MUTABLE);
  EXPECT_EQ(log.events[0].data, "held");
  EXPECT_TRUE(g_sent.empty()) << "no node to ask";
}

TEST_F(Searches, AGetEndsWithTheNewestItemItsNodesGaveAndStoresIt) {
  two_nodes();
  g_sent.clear();
  EventLog log;
  ASSERT_EQ(vesk_dht_engine_get_mutable(target.data(), AF_INET, EventLog::record, &log), 1);
  auto tids = tids_of("get_mutable");
  ASSERT_EQ(tids.size(), 2u);
  EXPECT_EQ(tids[0].substr(0, 2), "gm");
  deliver(mutable_reply(p1, 3, "three", tids[0]), a1, &log);
  deliver(mutable_reply(p2, 9, "nine", tids[0]), a2, &log);
  EXPECT_TRUE(log.events.empty());

  run_searches(&log);
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.events[0].event, VESK_DHT_EVENT_MUTABLE);
  EXPECT_EQ(log.events[0].data, "nine");
  uint64_t stored_seq = 0;
  vesk_dht_mutable_foreach(
      [](void* user, const uint8_t*, uint64_t seq, const uint8_t*, size_t, int64_t) {
        *(uint64_t*)user = seq;
        return 0;
      },
      &stored_seq);
  EXPECT_EQ(stored_seq, 9u);

  // A get that nobody answers ends without an item once its nodes stop being asked.
  Id other = id_of({0x87});
  log.events.clear();
  ASSERT_EQ(vesk_dht_engine_get_mutable(other.data(), AF_INET, EventLog::record, &log), 1);
  for (int i = 0; i < 6 && log.events.empty(); i++) run_searches(&log);
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.events[0].event, VESK_DHT_EVENT_SEARCH_DONE);
}

TEST_F(Searches, APutStoresLocallyAsksForTokensThenPutsAndEnds) {
  two_nodes();
  g_sent.clear();
  EventLog log;
  ASSERT_EQ(vesk_dht_engine_put_mutable(target.data(), 10, (const uint8_t*)"ten", 3, EventLog::record, &log), 1);
  EXPECT_EQ(vesk_dht_mutable_count(), 1);
  auto tids = tids_of("get_mutable");
  ASSERT_EQ(tids.size(), 2u);
  deliver(reply("2:id" + bstr(p1) + "5:token8:tokentok", tids[0]), a1, &log);
  deliver(reply("2:id" + bstr(p2), tids[0]), a2, &log);  // no token: counts as acknowledged

  g_sent.clear();
  run_searches(&log);
  auto puts = tids_of("put_mutable");
  ASSERT_EQ(puts.size(), 1u) << "only the node that gave a token";
  EXPECT_EQ(puts[0].substr(0, 2), "pm");
  auto sent_put = std::find_if(g_sent.begin(), g_sent.end(),
                               [](const Sent& x) { return x.bytes.find("11:put_mutable") != std::string::npos; });
  ASSERT_NE(sent_put, g_sent.end());
  EXPECT_EQ(sent_put->to.sin_port, a1.sin_port);
  vesk_dht_message put;
  vesk_dht_parse_message((const uint8_t*)sent_put->bytes.data(), sent_put->bytes.size(), &put);
  EXPECT_EQ(put.seq, 10u);
  EXPECT_EQ(std::string((char*)put.blob, 3), "ten");
  EXPECT_EQ(std::string((char*)put.token, 8), "tokentok");
  EXPECT_TRUE(log.events.empty());

  deliver(reply("2:id" + bstr(p1), puts[0]), a1, &log);
  run_searches(&log);
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.events[0].event, VESK_DHT_EVENT_PUT_DONE);
}

TEST_F(Searches, APutWithNobodyToAskEndsAtOnceAndSendsNothing) {
  EventLog log;
  EXPECT_EQ(vesk_dht_engine_put_mutable(target.data(), 1, (const uint8_t*)"x", 1, EventLog::record, &log), 1);
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.events[0].event, VESK_DHT_EVENT_PUT_DONE);
  EXPECT_TRUE(g_sent.empty());
  std::string big(1153, 'x');
  EXPECT_EQ(vesk_dht_engine_put_mutable(target.data(), 2, (const uint8_t*)big.data(), big.size(), nullptr, nullptr),
            -1);
}

TEST_F(Searches, ASecondPutRestartsTheRunningSearchWithTheNewItem) {
  two_nodes();
  EXPECT_EQ(vesk_dht_engine_put_mutable(target.data(), 5, (const uint8_t*)"five", 4, nullptr, nullptr), 1);
  // The same second: the local store refuses the equal seq, the search runs on.
  EXPECT_EQ(vesk_dht_engine_put_mutable(target.data(), 5, (const uint8_t*)"FIVE", 4, nullptr, nullptr), 0);
  auto& searches = vesk_dht_internal::g_engine.searches;
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(std::string(searches.front().put.begin(), searches.front().put.end()), "FIVE");
  std::string held;
  vesk_dht_mutable_foreach(
      [](void* user, const uint8_t*, uint64_t, const uint8_t* value, size_t len, int64_t) {
        ((std::string*)user)->assign((const char*)value, len);
        return 0;
      },
      &held);
  EXPECT_EQ(held, "five");

  g_now += 1;
  EXPECT_EQ(vesk_dht_engine_put_mutable(target.data(), 6, (const uint8_t*)"six", 3, nullptr, nullptr), 0);
  EXPECT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches.front().put_seq, 6u);
}

TEST_F(Searches, TheMutableStoreHolds4096TargetsUntilTheyExpire) {
  Id t{};
  for (int i = 0; i < 4096; i++) {
    t[0] = (uint8_t)(i >> 8);
    t[1] = (uint8_t)i;
    ASSERT_EQ(vesk_dht_store_mutable(t.data(), 1, (const uint8_t*)"v", 1), 1);
  }
  Id extra = id_of({0xFF, 0xFF, 0xFF});
  EXPECT_EQ(vesk_dht_store_mutable(extra.data(), 1, (const uint8_t*)"v", 1), -1);
  EXPECT_EQ(vesk_dht_store_mutable(t.data(), 2, (const uint8_t*)"w", 1), 1) << "a newer seq replaces in place";

  g_now += 7201;
  step();
  EXPECT_EQ(vesk_dht_mutable_count(), 0);
  EXPECT_EQ(vesk_dht_store_mutable(extra.data(), 1, (const uint8_t*)"v", 1), 1);
}

TEST_F(Searches, ASearchUnfinishedForOverAnHourReportsItsEndWhenItExpires) {
  two_nodes();
  EventLog log;
  ASSERT_EQ(vesk_dht_engine_search(target.data(), 0, AF_INET, EventLog::record, &log), 1);
  EXPECT_EQ(tids_of("get_peers").size(), 2u);
  g_now += 62 * 60 + 1;
  step(&log);
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.events[0].event, VESK_DHT_EVENT_SEARCH_DONE);
  EXPECT_TRUE(vesk_dht_internal::g_engine.searches.empty());
}

TEST_F(Searches, AGetPeersReplyWithBrokenNodeInfoStillCountsForItsSearch) {
  two_nodes();
  EventLog log;
  ASSERT_EQ(vesk_dht_engine_search(target.data(), 0, AF_INET, EventLog::record, &log), 1);
  std::string tid = tids_of("get_peers")[0];
  std::string value = std::string("\x0a\x00\x00\x09\x1f\x90", 6);
  deliver(reply("2:id" + bstr(p1) + "5:nodes" + bstr(std::string(39, 'n')) + "5:token8:tokentok6:valuesl" +
                    bstr(value) + "e",
                tid),
          a1, &log);
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.events[0].event, VESK_DHT_EVENT_VALUES);
  EXPECT_EQ(log.events[0].data, value);
  const auto& s = vesk_dht_internal::g_engine.searches.front();
  auto replied = std::find_if(s.nodes.begin(), s.nodes.end(), [&](const auto& n) { return n.replied; });
  ASSERT_NE(replied, s.nodes.end());
  EXPECT_EQ(memcmp(replied->id, p1.data(), 32), 0);
  g_sent.clear();
  deliver(query("ping", "2:id" + bstr(p1)), a1);
  EXPECT_TRUE(g_sent.empty()) << "the sender is blacklisted";
}

// Replies to a get, each with the search's transaction id: only the nodes it asked, at
// the address it asked them on, and each once.
TEST_F(Searches, AGetTakesRepliesOnlyFromTheNodesItAsked) {
  two_nodes();
  g_sent.clear();
  EventLog log;
  ASSERT_EQ(vesk_dht_engine_get_mutable(target.data(), AF_INET, EventLog::record, &log), 1);
  const std::string tid = tids_of("get_mutable")[0];
  const Id stranger = id_of({0x85, 0x21}, 0x21);  // nearer the target than either node asked
  const sockaddr_in a3 = ip("10.0.0.3", 7003);
  struct Case {
    const char* what;
    Id from_id;
    sockaddr_in from;
    uint64_t seq;
    const char* blob;
  } cases[] = {
      {"a node never asked", stranger, a3, UINT64_MAX, "junk"},
      {"an asked node's id from another address", p1, a3, UINT64_MAX - 1, "junk"},
      {"the asked node", p1, a1, 3, "three"},
      {"the asked node again, once it answered", p1, a1, UINT64_MAX - 2, "junk"},
  };
  for (const Case& c : cases) deliver(mutable_reply(c.from_id, c.seq, c.blob, tid), c.from, &log);
  const auto& s = vesk_dht_internal::g_engine.searches.front();
  EXPECT_EQ(s.best_seq, 3u);
  EXPECT_EQ(std::string(s.best.begin(), s.best.end()), "three");
  EXPECT_TRUE(std::none_of(s.nodes.begin(), s.nodes.end(), [&](const auto& n) { return same_id(n, stranger); }))
      << "a stranger's reply does not make it one of the search's nodes";
  ASSERT_EQ(vesk_dht_mutable_count(), 1);
  uint64_t held = 0;
  vesk_dht_mutable_foreach(
      [](void* user, const uint8_t*, uint64_t seq, const uint8_t*, size_t, int64_t) {
        *(uint64_t*)user = seq;
        return 0;
      },
      &held);
  EXPECT_EQ(held, 3u);

  // A peer search's values likewise (the first stranger is in the table by now: it sent
  // a message, so this search asks it).
  log.events.clear();
  ASSERT_EQ(vesk_dht_engine_search(id_of({0x77}).data(), 0, AF_INET, EventLog::record, &log), 1);
  const std::string gp = tids_of("get_peers")[0];
  deliver(reply("2:id" + bstr(id_of({0x77}, 0x77)) + "5:token8:tokentok6:valuesl" + bstr(std::string("\x0a\x00\x00\x09\x1f\x90", 6)) + "e",
                gp),
          ip("10.0.0.4", 7004), &log);
  EXPECT_TRUE(log.events.empty()) << "values from a node never asked";
}

TEST_F(Searches, OwnItemsNeverWaitForRoomAndOneAddressFillsOnlyAPart) {
  const sockaddr_in flooder = ip("10.0.0.9", 7009), other = ip("10.0.0.10", 7010);
  const Id f = id_of({0x90}, 0x09), o = id_of({0x91}, 0x10);
  const std::string token = token_for(f, flooder);
  Id t{};
  t[31] = 0xAA;
  for (int i = 0; i < VESK_DHT_MAX_MUTABLE_PER_SOURCE + 10; i++) {
    t[0] = (uint8_t)i;
    deliver(put_from(f, t, 1, "x", token), flooder);
  }
  EXPECT_EQ(vesk_dht_mutable_count(), VESK_DHT_MAX_MUTABLE_PER_SOURCE) << "one address";
  t[0] = 0;
  deliver(put_from(f, t, 2, "y", token), flooder);
  EXPECT_EQ(vesk_dht_mutable_count(), VESK_DHT_MAX_MUTABLE_PER_SOURCE);
  deliver(put_from(o, id_of({0xBB}), 1, "z", token_for(o, other)), other);
  EXPECT_EQ(vesk_dht_mutable_count(), VESK_DHT_MAX_MUTABLE_PER_SOURCE + 1) << "another address";

  // Filled to the bound by others, the store still takes this node's own put, and its
  // put search runs.
  for (int i = 0; vesk_dht_mutable_count() < VESK_DHT_MAX_MUTABLE; i++) {
    t[0] = (uint8_t)(i >> 8);
    t[1] = (uint8_t)i;
    t[2] = 0x5A;
    ASSERT_EQ(vesk_dht_store_mutable(t.data(), 1, (const uint8_t*)"v", 1), 1);
  }
  EXPECT_EQ(vesk_dht_store_mutable(id_of({0xEE}).data(), 1, (const uint8_t*)"v", 1), -1);
  two_nodes();
  EXPECT_EQ(vesk_dht_engine_put_mutable(target.data(), 7, (const uint8_t*)"own", 3, nullptr, nullptr), 1);
  EXPECT_EQ(vesk_dht_mutable_count(), VESK_DHT_MAX_MUTABLE + 1);
  EXPECT_FALSE(tids_of("get_mutable").empty()) << "the put search asks its nodes for tokens";
}

// The application judges items of targets it knows: here a value must begin with "ok".
int ok_items(const uint8_t*, uint64_t, const uint8_t* value, size_t len) {
  return len >= 2 && value[0] == 'o' && value[1] == 'k';
}

TEST_F(Searches, AnItemTheApplicationRefusesNeitherStaysNorBlocksAGoodOne) {
  const sockaddr_in at = ip("10.0.0.9", 7009);
  const Id from = id_of({0x90}, 0x09);
  const std::string token = token_for(from, at);
  // Kept before the application could judge it.
  ASSERT_EQ(vesk_dht_store_mutable(target.data(), UINT64_MAX, (const uint8_t*)"junk", 4), 1);
  vesk_dht_hooks h{capture_send, hash3, counting_random, nobody_blacklisted, fake_now, ok_items};
  vesk_dht_engine_set_hooks(&h);
  auto held = [] {
    std::string v;
    vesk_dht_mutable_foreach(
        [](void* user, const uint8_t*, uint64_t seq, const uint8_t* value, size_t len, int64_t) {
          *(std::string*)user = std::string((const char*)value, len) + "@" + std::to_string(seq);
          return 0;
        },
        &v);
    return v;
  };
  struct Case {
    const char* what;
    uint64_t seq;
    const char* blob;
    const char* held;
  } cases[] = {
      {"a good item in place of a refused one, whatever its seq", 5, "ok-5", "ok-5@5"},
      {"a refused item with a higher seq", UINT64_MAX, "junk", "ok-5@5"},
      {"a good item with a lower seq", 4, "ok-4", "ok-5@5"},
      {"a good item with a higher seq", 6, "ok-6", "ok-6@6"},
  };
  for (const Case& c : cases) {
    deliver(put_from(from, target, c.seq, c.blob, token), at);
    EXPECT_EQ(held(), c.held) << c.what;
  }
  // A get starts from the held item only when it is good.
  vesk_dht_engine_uninit();
  vesk_dht_engine_set_hooks(&h);
  static const uint8_t version[4] = {'V', 'E', 0, 0};
  ASSERT_EQ(vesk_dht_engine_init(3, -1, own.data(), version), 1);
  ASSERT_EQ(vesk_dht_store_mutable(target.data(), UINT64_MAX, (const uint8_t*)"junk", 4), 1);
  two_nodes();
  ASSERT_EQ(vesk_dht_engine_get_mutable(target.data(), AF_INET, nullptr, nullptr), 1);
  EXPECT_TRUE(vesk_dht_internal::g_engine.searches.front().best.empty());
  deliver(mutable_reply(p1, 2, "ok-2", tids_of("get_mutable")[0]), a1);
  EXPECT_EQ(held(), "ok-2@2");
}

}  // namespace dht_search_test
}  // namespace
