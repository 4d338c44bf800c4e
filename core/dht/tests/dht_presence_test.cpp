// Presence records on one core in this process: what a record lists (at most 8 public
// hosts, each with its own relay or the core's configured one), which records a lookup
// accepts (version, signer, signature), readiness gating, and the lookup throttle ring.
// Four replies from made-up nodes make the DHT ready; what it sends is captured.
#include <gtest/gtest.h>

#include <cstring>

#include "core/cbor/vesk_cbor.h"
#include "core/config/tests/scratch_core.h"
#include "core/dht/dht_engine.h"
#include "core/dht/tests/dht_fixture.h"
#include "core/dht/tests/presence_record.h"
#include "core/dht/vesk_dht.h"
#include "core/tests/wire_peer.h"

namespace {
namespace dht_presence_test {

using namespace dht_test;

// Stands in for the monotonic clock, in milliseconds, and moves only when a test adds to it. SetUp
// does not put it back, so a test can rely on differences but not on the value itself.
int64_t g_mono_ms = 5'000'000;
int64_t mono() { return g_mono_ms; }

// Keeps the outcome of a lookup. The callback reports "nothing found" with a null result, so calls
// tells an answer apart from silence and found tells what the answer was. The result is copied, so
// checks can read it after the callback has returned.
struct Lookup {
  int calls = 0;
  bool found = false;
  vesk_presence_result result{};
  static void record(vesk_core*, const uint8_t*, const vesk_presence_result* r, void* user) {
    auto* l = (Lookup*)user;
    l->calls++;
    l->found = r != nullptr;
    if (r) l->result = *r;
  }
};

class Presence : public ScratchCore {
 protected:
  TestIdentity alice{"alice", 0xA1};
  uint8_t target[32];

  void SetUp() override {
    ScratchCore::SetUp();
    vesk_platform_set_monotonic_clock(mono);
    // Engine state is global to the process, so whatever an earlier test left there is dropped
    // before this one begins.
    vesk_dht_engine_uninit();
    vesk_identity rec{};
    memcpy(rec.uid, alice.uid, 32);
    strcpy(rec.name, "alice");
    memcpy(rec.signers[0].public_key, alice.public_key, 32);
    // The signer's private key is 64 bytes against 32 for the public one. Having it makes alice an
    // identity this core can publish for; the last test stores bob without one, as a mere contact.
    memcpy(rec.signers[0].private_key, alice.private_key, 64);
    rec.signers[0].has_privkey = 1;
    rec.signer_count = 1;
    rec.has_privkey = 1;
    ASSERT_NE(vesk_identity_store_entry(core_, &rec), nullptr);
    // The DHT key of a presence record is the SHA-256 of 40 bytes: the 32-byte uid and the 8
    // letters of "presence", without the terminating zero.
    uint8_t in[40];
    memcpy(in, alice.uid, 32);
    memcpy(in + 32, "presence", 8);
    vesk_sha256(in, sizeof in, target);
  }
  void TearDown() override {
    // Shutdown takes the core, so it has to come before the base class tears that down, and while
    // the test clock is still in place.
    vesk_dht_shutdown(core_);
    vesk_platform_set_monotonic_clock(nullptr);
    ScratchCore::TearDown();
  }

  // The host id is one byte repeated 32 times, so a test can recognise a host by host_id[0] alone.
  // With a null transport the zeroed struct leaves transport_count at 0.
  void add_host(uint8_t byte, const char* transport, bool is_public = true) {
    vesk_identity_host h{};
    memset(h.host_id, byte, 32);
    if (transport) {
      strcpy(h.transports[0], transport);
      h.transport_count = 1;
    }
    h.is_public = is_public;
    ASSERT_EQ(vesk_identity_update_host(core_, alice.uid, &h), 0);
  }

  // Starts the DHT with the sends captured (the core's own check of received items
  // stays), then four nodes answer a ping.
  void start_dht() {
    ASSERT_EQ(vesk_dht_init(core_, 0), 0);
    vesk_dht_hooks h;
    // Reads the hooks in place after init and replaces five of them. A struct filled from scratch
    // would lose the core's item check, on which the last test depends.
    vesk_dht_engine_get_hooks(&h);
    h.sendto = capture_send;
    h.hash = hash3;
    h.random_bytes = counting_random;
    h.blacklisted = nobody_blacklisted;
    h.now = fake_now;
    vesk_dht_engine_set_hooks(&h);
    g_sent.clear();
  }
  void become_ready() {
    for (uint8_t i = 1; i <= 4; i++) {
      // The first id bytes are 0x40, 0x80, 0xC0 and, because the cast cuts 0x100 down to one byte,
      // 0x00, which spreads the nodes over the id space. The transaction id contains zero bytes,
      // so its length of 4 is given explicitly.
      std::string pong = reply("2:id" + bstr(id_of({(uint8_t)(0x40 * i)}, i)), std::string("pn\0\0", 4));
      sockaddr_in from = addr(0x0A000000 + i, 6000);
      vesk_dht_receive(core_, (const uint8_t*)pong.c_str(), (int)pong.size(), sa(from), sizeof from);
    }
    vesk_dht_periodic(core_);
    ASSERT_EQ(vesk_dht_get_state(core_), VESK_DHT_STATE_READY);
  }
  // Copies out the stored value, or gives an empty string when the store holds nothing. Its caller
  // has just one item in the store, so the order of the walk does not matter.
  std::string held() {
    std::string out;
    vesk_dht_mutable_foreach(
        [](void* user, const uint8_t*, uint64_t, const uint8_t* v, size_t len, int64_t) {
          ((std::string*)user)->assign((const char*)v, len);
          return 1;
        },
        &out);
    return out;
  }
};

TEST_F(Presence, ARecordListsTheFirstEightPublicHostsWithTheirRelays) {
  // The relay must be configured before become_ready, because the record is built and stored
  // during that call.
  strcpy(core_->config_relays[0], "10.9.9.9:40000");
  core_->config_relay_count = 1;
  // A new host goes to the front of the identity's list: added last to first.
  for (uint8_t b = 0x19; b >= 0x13; b--) add_host(b, nullptr);
  add_host(0x12, nullptr, false);           // not public: left out
  add_host(0x11, "vesk://10.1.1.2:37009");  // no relay of its own: the configured one
  add_host(0x10, "relay://10.1.1.1:4000");
  start_dht();
  become_ready();  // publishes in the same step
  ASSERT_EQ(vesk_dht_mutable_count(), 1) << log();

  Lookup l;
  // The callback runs inside this call, so the counters can be checked on the next line without
  // another engine step.
  ASSERT_EQ(vesk_dht_lookup_presence(core_, alice.uid, Lookup::record, &l), 0);
  ASSERT_EQ(l.calls, 1) << "the record held locally is reported at once";
  ASSERT_TRUE(l.found);
  EXPECT_EQ(l.result.count, 8);
  EXPECT_EQ(l.result.hosts[0].host_id[0], 0x10);
  EXPECT_STREQ(l.result.hosts[0].relay_host, "10.1.1.1");
  EXPECT_EQ(l.result.hosts[0].relay_port, 4000);
  EXPECT_EQ(l.result.hosts[1].host_id[0], 0x11);
  EXPECT_STREQ(l.result.hosts[1].relay_host, "10.9.9.9");
  EXPECT_EQ(l.result.hosts[1].relay_port, 40000);
  EXPECT_EQ(l.result.hosts[2].host_id[0], 0x13);
  // Nine hosts are public: 0x10, 0x11 and 0x13 to 0x19. Skipping 0x12 puts 0x13 at index 2 and
  // 0x18 at index 7, which fills the eight places before 0x19.
  EXPECT_EQ(l.result.hosts[7].host_id[0], 0x18) << "the ninth public host is left out";
}

TEST_F(Presence, OnlyRecordsOfVersion3SignedByAKnownSignerAreReported) {
  add_host(0x10, nullptr);
  start_dht();
  become_ready();
  std::string good = held();
  // Makes sure the 64-byte cut used as the last case below is really a truncated record.
  ASSERT_GT(good.size(), 65u);
  ASSERT_EQ((uint8_t)good[0], 0xBF) << "an indefinite-length map";
  // In CBOR, 0x61 starts a one-letter text, here the key v, and 0x03 is the integer 3. The version
  // therefore sits at index 3, the byte that the version 2 case overwrites.
  ASSERT_EQ(good.substr(1, 3), std::string("\x61v\x03", 3));

  TestIdentity mallory("mallory", 0x66);
  std::string other_sid = good;
  // 0x63 starts a three-letter text and 0x58 0x20 a byte string of 32 bytes. This prefix is 6
  // bytes long, so the signer id begins at at + 6 and can be swapped without changing any length.
  size_t at = other_sid.find(std::string("\x63sid\x58\x20", 6));
  ASSERT_NE(at, std::string::npos);
  memcpy(&other_sid[at + 6], mallory.signer_id, 32);
  std::string version2 = good;
  version2[3] = 0x02;
  std::string bad_signature = good;
  bad_signature[bad_signature.size() - 5] ^= 1;
  struct Case {
    const char* name;
    std::string value;
    bool reported;
  } cases[] = {
      {"as published", good, true},
      {"version 2", version2, false},
      {"signer id of nobody known", other_sid, false},
      {"signature altered", bad_signature, false},
      {"shorter than a signature", good.substr(0, 64), false},
  };
  uint64_t seq = (uint64_t)time(nullptr) + 1000000;  // above the published record's seq
  for (const Case& c : cases) {
    // A direct store does not pass through the check made on items from other nodes, so each
    // broken value really is held and the lookup itself has to turn it down. The seq rises with
    // each case because an equal or lower one would not replace the item before it.
    ASSERT_EQ(vesk_dht_store_mutable(target, seq++, (const uint8_t*)c.value.data(), c.value.size()), 1) << c.name;
    Lookup l;
    // The call returns 0 even when the held record is refused; only found shows the difference.
    EXPECT_EQ(vesk_dht_lookup_presence(core_, alice.uid, Lookup::record, &l), 0) << c.name;
    EXPECT_EQ(l.found, c.reported) << c.name;
  }
}

TEST_F(Presence, NothingIsPublishedOrLookedUpBeforeReady) {
  add_host(0x10, nullptr);
  start_dht();
  EXPECT_EQ(vesk_dht_get_state(core_), VESK_DHT_STATE_BOOTSTRAPPING);
  EXPECT_EQ(vesk_dht_announce(core_), -1);
  Lookup l;
  EXPECT_EQ(vesk_dht_lookup_presence(core_, alice.uid, Lookup::record, &l), -1);
  EXPECT_EQ(vesk_dht_search(core_, alice.uid), -1);
  // Asking early is allowed and does not publish by itself. The store keeps one item per target,
  // so the count below is 1 however often the record is put.
  vesk_dht_announce_soon(core_);
  become_ready();
  EXPECT_EQ(vesk_dht_mutable_count(), 1) << "published in the first step in ready";
  EXPECT_EQ(vesk_dht_announce(core_), 1);
  EXPECT_EQ(vesk_dht_search(core_, alice.uid), 0);
}

TEST_F(Presence, TheThrottleRingRemembersSixteenContacts) {
  start_dht();
  become_ready();
  auto uid = [](uint8_t b) {
    Id id;
    id.fill(b);
    return id;
  };
  // Unknown contacts: -1 when a lookup was attempted, 1 when the ring held it back.
  EXPECT_EQ(vesk_dht_lookup_presence_throttled(core_, uid(1).data(), Lookup::record, nullptr, 120), -1);
  // An attempt that failed still takes a slot, so the same contact is held back while its 120
  // seconds run.
  EXPECT_EQ(vesk_dht_lookup_presence_throttled(core_, uid(1).data(), Lookup::record, nullptr, 120), 1);
  // The interval is in seconds and the clock in milliseconds: after exactly 120 seconds the
  // contact is let through again.
  g_mono_ms += 120'000;
  EXPECT_EQ(vesk_dht_lookup_presence_throttled(core_, uid(1).data(), Lookup::record, nullptr, 120), -1);
  // Sixteen other contacts, 2 to 17, fill every slot. The clock stands still from here on, so
  // contact 1 can only get through again because it was pushed out, not because its time ran out.
  for (uint8_t b = 2; b <= 17; b++)
    EXPECT_EQ(vesk_dht_lookup_presence_throttled(core_, uid(b).data(), Lookup::record, nullptr, 120), -1);
  EXPECT_EQ(vesk_dht_lookup_presence_throttled(core_, uid(1).data(), Lookup::record, nullptr, 120), -1)
      << "the 17th contact took the first one's slot";
  EXPECT_EQ(vesk_dht_lookup_presence_throttled(core_, uid(17).data(), Lookup::record, nullptr, 120), 1);
  EXPECT_NE(log().find("DHT presence: Contact not found or has no signers\n"), std::string::npos);
}

// Records other nodes put into this core's store: under the target of an identity it
// knows, only a record signed by one of its signers, whose sequence number is its
// signed time, replaces the one held; other targets are kept for others as they come.
TEST_F(Presence, ARecordPutByAnotherNodeIsKeptOnlyWhenItProvesItself) {
  TestIdentity bob("bob", 0xB2), mallory("mallory", 0x66);
  vesk_identity rec{};
  memcpy(rec.uid, bob.uid, 32);
  strcpy(rec.name, "bob");
  memcpy(rec.signers[0].public_key, bob.public_key, 32);
  rec.signer_count = 1;
  ASSERT_NE(vesk_identity_store_entry(core_, &rec), nullptr);
  uint8_t bob_target[32], in[40];
  memcpy(in, bob.uid, 32);
  memcpy(in + 32, "presence", 8);
  vesk_sha256(in, sizeof in, bob_target);
  add_host(0x10, nullptr);
  start_dht();
  become_ready();

  const Id from_id = id_of({0x70}, 0x70);
  const sockaddr_in from = addr(0x0A000070, 6070);
  auto deliver = [&](const std::string& datagram) {
    vesk_dht_receive(core_, (const uint8_t*)datagram.c_str(), (int)datagram.size(), sa(from), sizeof from);
  };
  // Cleared so that the last captured datagram is the answer to this get. Its token is needed for
  // the puts, which come from the same address as the get.
  g_sent.clear();
  deliver(query("get_mutable", "2:id" + bstr(from_id) + "6:target" + bstr(bob_target, 32)));
  ASSERT_FALSE(g_sent.empty());
  vesk_dht_message m;
  vesk_dht_parse_message((const uint8_t*)g_sent.back().bytes.data(), g_sent.back().bytes.size(), &m);
  const std::string token((const char*)m.token, (size_t)m.token_len);
  // Builds the put with its bencode keys in sorted order: blob, id, seq, target, token. The e
  // before 6:target closes the seq integer, not the dictionary.
  auto put = [&](const uint8_t* target, uint64_t seq, const std::string& value) {
    deliver(query("put_mutable", "4:blob" + bstr(value) + "2:id" + bstr(from_id) + "3:seqi" + std::to_string(seq) +
                                     "e6:target" + bstr(target, 32) + "5:token" + bstr(token)));
  };
  // Gives "seq:value" for one target, or an empty string when nothing is held there. The walk has
  // a single user pointer, so the wanted target and the result travel together as a pair.
  auto held_for = [](const uint8_t* target) {
    std::pair<const uint8_t*, std::string> found{target, ""};
    vesk_dht_mutable_foreach(
        [](void* user, const uint8_t* t, uint64_t seq, const uint8_t* v, size_t len, int64_t) {
          auto* f = (std::pair<const uint8_t*, std::string>*)user;
          if (memcmp(t, f->first, 32) == 0) f->second = std::to_string(seq) + ":" + std::string((const char*)v, len);
          return 0;
        },
        &found);
    return found.second;
  };
  const std::string own = held_for(target);
  ASSERT_FALSE(own.empty()) << "alice's own record, published on becoming ready";
  const uint64_t t0 = (uint64_t)g_now + 100;
  const std::string genuine = presence_record(bob, t0, 0xB0), newer = presence_record(bob, t0 + 60, 0xB1, "relay://10.2.3.4:4000");
  uint8_t unknown[32];
  memset(unknown, 0x5E, 32);
  // The cases run in order on one store, so each expects what the earlier ones left. The genuine
  // record sent with t0 + 1 is refused because it was signed for t0, while the newer one is signed
  // for t0 + 60 and sent with that seq. Junk with UINT64_MAX matters most: once held, no later
  // record could have a higher seq.
  struct Case {
    const char* what;
    const uint8_t* target;
    uint64_t seq;
    std::string value;
    std::string held;  // afterwards, "seq:value"; empty: nothing held
  } cases[] = {
      {"a contact's record signed by its signer", bob_target, t0, genuine, std::to_string(t0) + ":" + genuine},
      {"junk with the highest seq", bob_target, UINT64_MAX, "junk", std::to_string(t0) + ":" + genuine},
      {"a record signed by a key the contact does not have", bob_target, t0 + 30, presence_record(mallory, t0 + 30, 0x66),
       std::to_string(t0) + ":" + genuine},
      {"the genuine record again with a higher seq", bob_target, t0 + 1, genuine, std::to_string(t0) + ":" + genuine},
      {"a newer record of the contact", bob_target, t0 + 60, newer, std::to_string(t0 + 60) + ":" + newer},
      {"junk under this core's own target", target, UINT64_MAX, "junk", own},
      {"anything under a target no identity here has", unknown, 7, "anything", "7:anything"},
  };
  for (const Case& c : cases) {
    put(c.target, c.seq, c.value);
    EXPECT_EQ(held_for(c.target), c.held) << c.what;
  }
  Lookup l;
  ASSERT_EQ(vesk_dht_lookup_presence(core_, bob.uid, Lookup::record, &l), 0);
  ASSERT_TRUE(l.found);
  // Host byte 0xB1 and the relay appear only in the newer record, so the lookup must have read the
  // replacement and not the first one, which had 0xB0.
  EXPECT_EQ(l.result.hosts[0].host_id[0], 0xB1);
  EXPECT_STREQ(l.result.hosts[0].relay_host, "10.2.3.4");
  EXPECT_EQ(l.result.hosts[0].relay_port, 4000);
}

}  // namespace dht_presence_test
}  // namespace
