// Local discovery inside one process: what a received announcement is read as (and the
// line that refuses it), how the nearby table takes senders in, refreshes and expires
// them, and which senders get a direct connection. The datagram the node sends is read
// back by the same reader.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdarg>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/cbor/vesk_cbor.h"
#include "core/connection/vesk_context.h"
#include "core/crypto/vesk_crypto.h"
#include "core/discovery/vesk_nearby.h"
#include "core/events/vesk_events.h"
#include "core/identity/vesk_identity.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"
#include "core/tests/core_process.h"
#include "core/discovery/tests/announcement.h"
#include "core/tests/wire_peer.h"

namespace {
namespace nearby_test {

// The tests reach the nearby code at three depths. The reader tests hand raw bytes to
// vesk_nearby_read and look at the struct and the refusal line it fills. The fixture tests feed
// the same kind of bytes to vesk_nearby_parse on a hand-built core, moving time by writing
// core->seconds, and then inspect the table and the connection pool. The sending tests run the
// real sockets in a forked child and count what arrives. Lines printed through the platform hook
// gather in g_log, which SetUp empties before a fixture test begins.
std::string g_log;
// SetUp installs this as the platform's printf. A line longer than 1023 bytes is cut in the log,
// while the returned length is still the full one, as with printf.
int capture(const char* fmt, va_list ap) {
  char buf[1024];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  g_log += buf;
  return n;
}

const uint8_t kSource[4] = {10, 9, 8, 7};

// The 5555 given here differs from the advertised 37009, so a port of 37009 in the result must
// have been read from the transport. The refusal text is copied whatever the result, so the reader
// has to leave a terminated string even when it accepts or ignores.
int read_datagram(const Bytes& d, vesk_nearby_announcement* a, std::string* line) {
  char refusal[256];
  int r = vesk_nearby_read(kSource, 5555, d.data(), (int)d.size(), a, refusal);
  *line = refusal;
  return r;
}

TEST(NearbyRead, AnnouncementsAreAcceptedRefusedOrIgnored) {
  const TestIdentity friend_id("friend", 0xF1), other("other", 0x0E);
  // The cases lie on both sides of the limits, counted in bytes. A name may have 47 but not 48;
  // the refused transport is a 16-byte prefix plus 48 digits, 64 in all; 65536 is one more than a
  // 16-bit port can hold. The broken name has E2 82, the start of a three-byte UTF-8 sequence,
  // followed by a plain letter.
  struct Case {
    const char* what;
    // Edits a complete, acceptable datagram, so whatever differs in the result comes from this one
    // change.
    std::function<void(Datagram&)> change;
    int result;
    // Compared in full; accepted and ignored datagrams both have to leave it empty, which is how a
    // foreign datagram stays out of the log.
    std::string line;
  } cases[] = {
      {"every member", [](Datagram&) {}, VESK_NEARBY_ACCEPTED, ""},
      {"other magic", [](Datagram& d) { d.magic = "X."; }, VESK_NEARBY_IGNORED, ""},
      {"lower-case magic", [](Datagram& d) { d.magic = "v."; }, VESK_NEARBY_IGNORED, ""},
      {"no magic", [](Datagram& d) { d.magic = ""; }, VESK_NEARBY_IGNORED, ""},
      {"vuid alone", [](Datagram& d) { d.uid.reset(), d.signer_id.reset(); }, VESK_NEARBY_ACCEPTED, ""},
      {"no signer id", [](Datagram& d) { d.signer_id.reset(), d.vuid.reset(); }, VESK_NEARBY_REFUSED,
       "Malformed nearby message (no signerId or vuid)"},
      {"signer id of 31 bytes", [](Datagram& d) { d.signer_id = filled(31, 1), d.vuid.reset(); }, VESK_NEARBY_REFUSED,
       "Malformed nearby message (no signerId or vuid)"},
      {"uid of 33 bytes is no uid", [](Datagram& d) { d.uid = filled(33, 1); }, VESK_NEARBY_ACCEPTED, ""},
      {"no host id", [](Datagram& d) { d.host_id.reset(); }, VESK_NEARBY_REFUSED, "Malformed nearby message (no vhid)"},
      {"no key", [](Datagram& d) { d.pubkey.reset(); }, VESK_NEARBY_REFUSED, "Malformed nearby message (no pubkey)"},
      {"another key under the signer id", [&](Datagram& d) { d.pubkey = id_bytes(other.public_key); },
       VESK_NEARBY_REFUSED, "Malformed nearby message (pubkey does not match signerId)"},
      {"no name", [](Datagram& d) { d.name.reset(); }, VESK_NEARBY_REFUSED, "Malformed nearby message (no name)"},
      {"name of 48 bytes", [](Datagram& d) { d.name = std::string(48, 'n'); }, VESK_NEARBY_REFUSED,
       "Malformed nearby message (no name)"},
      {"name of 47 bytes", [](Datagram& d) { d.name = std::string(47, 'n'); }, VESK_NEARBY_ACCEPTED, ""},
      {"name not UTF-8", [](Datagram& d) { d.name = "fri\xe2\x82nd"; }, VESK_NEARBY_REFUSED,
       "Malformed nearby message (no name)"},
      {"name as bytes", [](Datagram& d) { d.bytes_name = true; }, VESK_NEARBY_REFUSED,
       "Malformed nearby message (no name)"},
      {"no transports", [](Datagram& d) { d.transport.reset(), d.transports_array = false; }, VESK_NEARBY_REFUSED,
       "No transport in nearby discovery message"},
      {"empty transports", [](Datagram& d) { d.transport.reset(); }, VESK_NEARBY_REFUSED,
       "No transport in nearby discovery message"},
      {"transports as a text", [](Datagram& d) { d.transports_array = false; }, VESK_NEARBY_REFUSED,
       "No transport in nearby discovery message"},
      {"transport of 64 bytes", [](Datagram& d) { d.transport = "vesk://10.1.2.3:" + std::string(48, '1'); },
       VESK_NEARBY_REFUSED, "No transport in nearby discovery message"},
      {"host name address", [](Datagram& d) { d.transport = "vesk://peer.example:37009"; }, VESK_NEARBY_REFUSED,
       "nearby: 'friend' advertises unusable transport 'vesk://peer.example:37009' \xE2\x80\x94 ignoring"},
      {"port 0", [](Datagram& d) { d.transport = "vesk://10.1.2.3:0"; }, VESK_NEARBY_REFUSED,
       "nearby: 'friend' advertises transport 'vesk://10.1.2.3:0' with unparseable port \xE2\x80\x94 ignoring"},
      {"port 65536", [](Datagram& d) { d.transport = "vesk://10.1.2.3:65536"; }, VESK_NEARBY_REFUSED,
       "nearby: 'friend' advertises transport 'vesk://10.1.2.3:65536' with unparseable port \xE2\x80\x94 ignoring"},
      {"relay transport", [](Datagram& d) { d.transport = "relay://10.1.2.3:4000"; }, VESK_NEARBY_ACCEPTED, ""},
      {"bare prefix", [](Datagram& d) { d.transport = "vesk://"; }, VESK_NEARBY_ACCEPTED, ""},
      {"transport not UTF-8", [](Datagram& d) { d.transport = "vesk://10.1.2.3:37009\xff"; }, VESK_NEARBY_REFUSED,
       "No transport in nearby discovery message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Datagram d(friend_id);
    c.change(d);
    vesk_nearby_announcement a;
    std::string line;
    EXPECT_EQ(read_datagram(d.bytes(), &a, &line), c.result);
    EXPECT_EQ(line, c.line);
  }
}

TEST(NearbyRead, AcceptedMembersAndTheAddressToDial) {
  const TestIdentity friend_id("friend", 0xF1);
  vesk_nearby_announcement a;
  std::string line;

  Datagram full(friend_id);
  full.claim = true;
  // 255 bytes is the longest product kept; the second half of the test sends 256.
  full.product = std::string(255, 'p');
  ASSERT_EQ(read_datagram(full.bytes(), &a, &line), VESK_NEARBY_ACCEPTED);
  EXPECT_EQ(memcmp(a.uid, friend_id.uid, 32), 0);
  EXPECT_EQ(memcmp(a.signer_id, friend_id.signer_id, 32), 0);
  EXPECT_EQ(a.host_id[0], 0x77);
  EXPECT_STREQ(a.name, "friend");
  EXPECT_EQ(a.claim, 1);
  EXPECT_EQ(a.has_product, 1);
  EXPECT_EQ(strlen(a.product), 255u);
  // The advertised port, at the address the datagram came from (it names 10.1.2.3).
  EXPECT_EQ(memcmp(a.address, kSource, 4), 0);
  EXPECT_EQ(a.port, 37009);

  // A longer product is left out, a claim of another type counts as none, a
  // transport that is no direct address gives no port, and without a uid the signer
  // id stands for it.
  Datagram other(friend_id);
  other.product = std::string(256, 'p');
  other.transport = "relay://10.1.2.3:4000";
  // With uid and signerId both gone, vuid is the one member left that carries the signer id, and
  // the reader has to fill a.uid from it too.
  other.uid.reset();
  other.signer_id.reset();
  // The struct still holds the claim, product and port of the first read, so the zeros below show
  // that the reader resets what a datagram leaves out.
  ASSERT_EQ(read_datagram(other.bytes(), &a, &line), VESK_NEARBY_ACCEPTED);
  EXPECT_EQ(a.has_product, 0);
  EXPECT_EQ(a.claim, 0);
  EXPECT_EQ(memcmp(a.address, kSource, 4), 0);
  EXPECT_EQ(a.port, 0);
  EXPECT_EQ(memcmp(a.uid, friend_id.signer_id, 32), 0);
}

TEST(NearbyRead, EveryCutOfADatagramIsRefusedOrIgnored) {
  const TestIdentity friend_id("friend", 0xF1);
  Datagram d(friend_id);
  d.transport.reset();  // the last member: a cut anywhere loses something required
  d.transports_array = false;
  d.name.reset();
  // At this point the bytes are the magic and a map with the ids and the key, but no name or
  // transports. Those two are appended by hand below, because Datagram writes the name first.
  Bytes whole = d.bytes();
  // Put name last so every cut before the end loses it.
  uint8_t area[256];
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, area, sizeof area);
  vesk_cbor_put_array(&w, "transports");
  vesk_cbor_put_key(&w, "vesk://10.1.2.3:37009");
  vesk_cbor_writer_close(&w);
  vesk_cbor_put_text(&w, "name", "friend");
  size_t tail = vesk_cbor_writer_finish(&w);
  whole.pop_back();  // the first map's break
  // Skips the one-byte head of the second map, so its members and its closing break carry on the
  // first map. The result is a single map ending in transports, name and break.
  whole.insert(whole.end(), area + 1, area + tail);
  vesk_nearby_announcement a;
  std::string line;
  // Proves that the spliced datagram is valid as a whole, so a failure in the loop is due to the
  // cut alone.
  ASSERT_EQ(read_datagram(whole, &a, &line), VESK_NEARBY_ACCEPTED) << line;
  // The longest cut tried is two bytes short: the break and the last letter of the name are gone.
  // A cut of one byte would lose just the break and still hold all the members, so the loop ends
  // before it.
  for (size_t n = 0; n + 1 < whole.size(); n++) {
    Bytes cut(whole.begin(), whole.begin() + (long)n);
    int r = read_datagram(cut, &a, &line);
    EXPECT_NE(r, VESK_NEARBY_ACCEPTED) << "cut at " << n;
    // Lengths 0 and 1 do not hold the whole magic and length 2 is the magic with no map behind it.
    // From 3 bytes on, either refusal or silence will do.
    if (n < 3) {
      EXPECT_EQ(r, VESK_NEARBY_IGNORED);
    }
  }
}

// A core in this process with one local identity ("me", with contact "friend"), the
// identity "stranger" it knows without a contact, and the nearby table.
class Nearby : public ::testing::Test {
 protected:
  void SetUp() override {
    old_dir = std::filesystem::current_path();
    // Relative paths resolve in a fresh directory during the test; TearDown goes back to the old
    // one.
    std::filesystem::current_path(make_temp_dir());
    vesk_platform_install_defaults();
    vesk_platform_set_printf(capture);
    vesk_event_queue_reset();
    g_log.clear();
    // The core starts zeroed, so its clock is at second 0 and broadcast and claim are off until a
    // test sets them. The zeroed pool below counts as empty because attempts() takes a zero state
    // for VESK_CONTEXT_IDLE.
    core = static_cast<vesk_core*>(calloc(1, sizeof(vesk_core)));
    core->pool = static_cast<vesk_context*>(calloc(VESK_POOL_SIZE, sizeof(vesk_context)));
    // The back-off test derives its number of dials from this start value.
    core->next_connection_id = 1;
    core->host_key_present = 1;
    // This node's own host id. An announcement of "me" under 0x42 is therefore the node hearing
    // itself, while one under 0x55 is another device of the same identity.
    memset(core->host_id, 0x42, 32);
    core->port = 37009;
    vesk_nearby_init(core);
    add(me, true);
    add(friend_id, false);
    add(stranger, false);
    // Both identities must be stored before they are linked. This link is the only thing that sets
    // "friend" apart from "stranger", and it decides who gets dialled.
    vesk_identity_add_contact(core, me.uid, friend_id.uid);
  }
  // Goes from the inside out: contexts are closed while the core, its identities and its timers
  // still exist, then the lists are emptied, and the arrays and the core itself are freed last.
  void TearDown() override {
    for (int i = 0; i < VESK_POOL_SIZE; i++) drop(&core->pool[i]);
    vesk_nearby_clear(core);
    vesk_timer_list_clear(core);
    vesk_identity_clear_all(core);
    vesk_platform_free(core->identities);
    free(core->nearby);
    free(core->nearby_dials);
    free(core->pool);
    free(core);
    std::filesystem::current_path(old_dir);
  }
  // Does nothing on an idle slot, so it can be run over the whole pool. On an attempt still in
  // making it plays the part of a dial that failed, which is what starts the back-off.
  void drop(vesk_context* ctx) {
    if (ctx->state == VESK_CONTEXT_IDLE) return;
    vesk_close_connection(core, ctx);
    vesk_context_teardown(core, ctx);
  }
  // The identity entry goes in first because the signer is then attached to it by uid. With own
  // set the signer also gets its private key, which makes the identity a local one that can
  // announce itself; without it the node merely knows the identity.
  void add(const TestIdentity& who, bool own) {
    vesk_identity r{};
    memcpy(r.uid, who.uid, 32);
    strncpy(r.name, who.name.c_str(), 47);
    vesk_identity_store_entry(core, &r);
    vesk_signer s{};
    memcpy(s.public_key, who.public_key, 32);
    if (own) {
      memcpy(s.private_key, who.private_key, 64);
      s.has_privkey = 1;
    }
    vesk_identity_add_signer(core, who.uid, &s);
  }
  // Takes the full receiving path: reading, expiry, table update and perhaps a dial. The time of
  // arrival is core->seconds, so a test sets that first.
  void hear(const Datagram& d, const uint8_t* from = kSource) {
    Bytes b = d.bytes();
    vesk_nearby_parse(core, from, 9090, b.data(), (int)b.size());
  }
  int in_use() const {
    int n = 0;
    for (int i = 0; i < VESK_NEARBY_ENTRIES; i++) n += core->nearby[i].in_use;
    return n;
  }
  // Entries are keyed by uid and host id together, so one identity can hold several. The host id
  // is one byte repeated 32 times, the same form Datagram gives it.
  int index_of(const uint8_t uid[32], uint8_t host_byte) {
    uint8_t host[32];
    memset(host, host_byte, 32);
    vesk_nearby_entry* e = vesk_nearby_find_host(core, uid, host);
    return e ? (int)(e - core->nearby) : -1;
  }
  // Returns every context that is not idle, connected and closing ones included. The pointers lead
  // into the pool itself, so a test can change a state through them.
  std::vector<vesk_context*> attempts() const {
    std::vector<vesk_context*> out;
    for (int i = 0; i < VESK_POOL_SIZE; i++)
      if (core->pool[i].state != VESK_CONTEXT_IDLE) out.push_back(&core->pool[i]);
    return out;
  }

  std::filesystem::path old_dir;
  vesk_core* core = nullptr;
  const TestIdentity me{"me", 0xA1}, friend_id{"friend", 0xF1}, stranger{"stranger", 0x5A};
};

TEST_F(Nearby, SendersFillTheHighestFreeSlotAndAreRefreshedInPlace) {
  hear(Datagram(stranger, 0x01));
  EXPECT_EQ(index_of(stranger.uid, 0x01), VESK_NEARBY_ENTRIES - 1);
  hear(Datagram(stranger, 0x02));
  EXPECT_EQ(index_of(stranger.uid, 0x02), VESK_NEARBY_ENTRIES - 2);

  // 20 s is within the 30 s an entry may go unheard, so the first sender is refreshed in its slot
  // rather than expired and taken in anew.
  core->seconds = 20;
  Datagram renamed(stranger, 0x01);
  renamed.name = "renamed";
  renamed.claim = true;
  hear(renamed);
  EXPECT_EQ(in_use(), 2);
  vesk_nearby_entry& e = core->nearby[VESK_NEARBY_ENTRIES - 1];
  EXPECT_STREQ(e.name, "renamed");
  EXPECT_EQ(e.claim, 1);
  EXPECT_EQ(e.last_seen, 20);
  EXPECT_EQ(e.kind, VESK_NEARBY_LOCAL);
  EXPECT_EQ(e.port, 37009);
  // A lookup by uid alone matches both entries and gives the one in the lower slot, although the
  // other was heard more recently.
  EXPECT_EQ(vesk_nearby_find(core, stranger.uid), &core->nearby[VESK_NEARBY_ENTRIES - 2]);
}

TEST_F(Nearby, AnEntryUnheardFor31SecondsGoesAtTheNextDatagram) {
  hear(Datagram(stranger, 0x01));
  core->seconds = 30;
  hear(Datagram(stranger, 0x02));  // 30 s is not yet too old
  EXPECT_EQ(in_use(), 2);
  // The first sender's entry is now 31 s old and goes; the second, heard at second 30, is 1 s old
  // and stays.
  core->seconds = 31;
  hear(Datagram(friend_id, 0x03));
  EXPECT_EQ(index_of(stranger.uid, 0x01), -1);
  EXPECT_EQ(index_of(stranger.uid, 0x02), VESK_NEARBY_ENTRIES - 2);
  // The expired slot is no candidate in the pass that frees it.
  EXPECT_EQ(index_of(friend_id.uid, 0x03), VESK_NEARBY_ENTRIES - 3);
}

TEST_F(Nearby, AFullTableTakesNoSixtyFifthSender) {
  // The clock stays at 0, so nothing expires while the table fills, and the host bytes count up
  // from 1 so that no sender refreshes another's entry.
  for (int i = 0; i < VESK_NEARBY_ENTRIES; i++) hear(Datagram(stranger, (uint8_t)(i + 1)));
  EXPECT_EQ(in_use(), VESK_NEARBY_ENTRIES);
  hear(Datagram(stranger, 0xEE));
  EXPECT_EQ(index_of(stranger.uid, 0xEE), -1);
  // A sender that finds no room is passed over silently; the log line belongs to
  // vesk_nearby_add_entry, tried next.
  EXPECT_EQ(g_log.find("Dropped"), std::string::npos);

  // The other way into the table. It reports a full table, and it fills from slot 0 upwards while
  // announcements fill from the top down.
  vesk_nearby_entry request{};
  request.kind = VESK_NEARBY_CONTACT_REQ;
  request.last_seen = -1;
  vesk_nearby_add_entry(core, &request);
  EXPECT_NE(g_log.find("Dropped a nearby entry due to memory being full.\n"), std::string::npos);
  vesk_nearby_clear(core);
  EXPECT_EQ(in_use(), 0);
  vesk_nearby_add_entry(core, &request);
  EXPECT_EQ(core->nearby[0].in_use, 1);  // the lowest free slot
  EXPECT_EQ(core->nearby[0].kind, VESK_NEARBY_CONTACT_REQ);
}

TEST_F(Nearby, RefusedDatagramsLeaveTheTableAsItWas) {
  Datagram bad(friend_id);
  bad.host_id.reset();
  hear(bad);
  EXPECT_EQ(in_use(), 0);
  // The reader returns its refusal without a newline; the parser prints that text with one added.
  EXPECT_NE(g_log.find("Malformed nearby message (no vhid)\n"), std::string::npos);
  EXPECT_TRUE(attempts().empty());
}

TEST_F(Nearby, WhoGetsADirectConnection) {
  // Another key that claims the friend's uid: its signer is none of the friend's.
  const TestIdentity impostor("friend", 0x99);
  struct Case {
    const char* what;
    Datagram datagram;
    bool connects;
  } cases[] = {
      {"a contact", Datagram(friend_id), true},
      {"an identity that is no contact", Datagram(stranger), false},
      {"an unknown identity", Datagram(impostor), false},
      {"another key under the contact's uid",
       [&] {
         // Signer id, vuid and key all belong to the impostor and agree with one another, so the
         // reader accepts the datagram. What prevents the dial is that this signer is not one of
         // the friend's.
         Datagram d(impostor);
         d.uid = id_bytes(friend_id.uid);
         return d;
       }(),
       false},
      {"another device of the own identity", Datagram(me, 0x55), true},
      {"this node's own announcement", Datagram(me, 0x42), false},
      {"a contact without a direct address",
       [&] {
         Datagram d(friend_id);
         d.transport = "relay://10.1.2.3:4000";
         return d;
       }(),
       false},
  };
  // The cases share one core and run in order. A dial is dropped at the end of its case, so
  // attempts() shows the next case only its own.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hear(c.datagram);
    std::vector<vesk_context*> made = attempts();
    ASSERT_EQ(made.size(), c.connects ? 1u : 0u);
    if (c.connects) {
      vesk_context* ctx = made[0];
      EXPECT_EQ(ctx->state, VESK_CONTEXT_IN_MAKING);
      EXPECT_EQ(ctx->via_relay, 0);
      EXPECT_EQ(memcmp(ctx->remote_ip, kSource, 4), 0) << "the sender's address, not the one it names";
      EXPECT_EQ(ctx->remote_port, 37009);
      // "me" is the local end in both connecting cases. For another device of the own identity it
      // is the remote end as well, and just the host id tells the two apart.
      EXPECT_EQ(memcmp(ctx->luid, me.uid, 32), 0);
      EXPECT_EQ(memcmp(ctx->ruid, c.datagram.uid->data(), 32), 0);
      EXPECT_EQ(memcmp(ctx->rhid, c.datagram.host_id->data(), 32), 0);
      EXPECT_EQ(memcmp(ctx->remote_signer_id, c.datagram.signer_id->data(), 32), 0);
      drop(ctx);
    }
  }
  // The own announcement still has its entry (the API leaves it out).
  EXPECT_NE(index_of(me.uid, 0x42), -1);
}

TEST_F(Nearby, AnAttemptUnderWayOrADirectConnectionStopsAnotherButARelayedOneDoesNot) {
  hear(Datagram(friend_id));
  ASSERT_EQ(attempts().size(), 1u);
  vesk_context* first = attempts()[0];
  hear(Datagram(friend_id));  // in making: nothing more
  EXPECT_EQ(attempts().size(), 1u);

  // States are set by hand from here on, so no peer has to answer. The host id stays 0x77
  // throughout, which makes each later datagram come from the same device as the first.
  first->state = VESK_CONTEXT_CONNECTED;
  hear(Datagram(friend_id));  // connected directly: nothing more
  EXPECT_EQ(attempts().size(), 1u);

  first->via_relay = 1;
  hear(Datagram(friend_id));  // connected through a relay: a direct one is added
  EXPECT_EQ(attempts().size(), 2u);

  // Removes the added direct attempt so that the closing context is the only one the next datagram
  // can meet. attempts() returned a list of its own, so dropping contexts does not disturb the
  // loop.
  for (vesk_context* c : attempts())
    if (c != first) drop(c);
  first->state = VESK_CONTEXT_CLOSING;
  hear(Datagram(friend_id));
  EXPECT_NE(g_log.find("nearby: Unexpected context state\n"), std::string::npos);
  EXPECT_EQ(attempts().size(), 1u);
}

TEST_F(Nearby, AnAnnouncementRefreshesWhereItsSenderIsAndRequestEntriesAgeToo) {
  hear(Datagram(stranger, 0x01));
  const int at = index_of(stranger.uid, 0x01);
  ASSERT_NE(at, -1);
  core->seconds = 10;
  // One byte away from kSource: the same sender, by uid and host id, at a new address. The entry
  // must follow it without changing its slot.
  const uint8_t moved[4] = {10, 9, 8, 99};
  Datagram again(stranger, 0x01);
  again.transport = "vesk://10.1.2.3:40000";
  hear(again, moved);
  const vesk_nearby_entry& e = core->nearby[at];
  EXPECT_EQ(memcmp(e.address, moved, 4), 0);
  EXPECT_EQ(e.port, 40000);
  EXPECT_EQ(e.last_seen, 10);

  // An entry an accepted request adds is heard when it is added, and goes like the
  // others once nobody has been heard there for more than 30 s.
  vesk_nearby_entry request{};
  request.kind = VESK_NEARBY_CONTACT_REQ;
  memcpy(request.uid, friend_id.uid, 32);
  memset(request.host_id, 0x66, 32);
  // Stands for not heard yet. vesk_nearby_add_entry replaces it with the current second, as the
  // times below show: added at 20, the entry is kept at 50 and gone at 51.
  request.last_seen = -1;
  core->seconds = 20;
  vesk_nearby_add_entry(core, &request);
  core->seconds = 50;
  // The stranger's datagram serves as a trigger here: expiry runs when a datagram is handled, not
  // when the clock moves.
  hear(Datagram(stranger, 0x01));
  EXPECT_NE(index_of(friend_id.uid, 0x66), -1);
  core->seconds = 51;
  hear(Datagram(stranger, 0x01));
  EXPECT_EQ(index_of(friend_id.uid, 0x66), -1);
}

TEST_F(Nearby, OneDialPerIdentityAtTheSendersAddressAndBackOffAfterDialsThatFail) {
  // Every announcement names the friend under a host id never heard before.
  uint8_t next_host = 1;
  // Counts the dials made since SetUp, dropped ones included, because a connection id is used up
  // by each and ids start at 1. Counting live contexts would miss the failed dials.
  auto dials = [&] { return (int)core->next_connection_id - 1; };
  // After the CONNECT step the pool also holds a connected context, so the one still in making has
  // to be picked by its state.
  auto pending = [&]() -> vesk_context* {
    for (vesk_context* c : attempts())
      if (c->state == VESK_CONTEXT_IN_MAKING) return c;
    return nullptr;
  };
  enum What { HEAR_TEN, FAIL, CONNECT };
  // The count is a running total. The dial that fails at 6 is followed by none at 16 and one at
  // 17; the next fails at 18, and there is none at 38 and one at 39, so the rest grew from 10 s to
  // 20 s.
  struct Step {
    uint32_t second;
    What what;
    int dials;
  } steps[] = {
      {1, HEAR_TEN, 1},   // ten host ids, one dial
      {5, HEAR_TEN, 1},   // still under way
      {6, FAIL, 1},       // it comes to nothing
      {7, HEAR_TEN, 1},   // then 10 s of rest
      {16, HEAR_TEN, 1},
      {17, HEAR_TEN, 2},
      {18, FAIL, 2},
      {19, HEAR_TEN, 2},  // the second failure doubles the rest
      {38, HEAR_TEN, 2},
      {39, HEAR_TEN, 3},
      {40, CONNECT, 3},   // a dial that connects ends the back-off
      {41, HEAR_TEN, 4},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.second);
    core->seconds = st.second;
    if (st.what == HEAR_TEN) {
      // Nine hearing steps of ten use the host bytes 1 to 90, so the counter never wraps round to
      // a host id heard before.
      for (int i = 0; i < 10; i++) hear(Datagram(friend_id, next_host++));
    } else {
      // Both FAIL and CONNECT need a dial under way. The connected context stays in the pool, yet
      // second 41 brings a new dial, since those announcements carry other host ids than the
      // connected one.
      vesk_context* c = pending();
      ASSERT_NE(c, nullptr);
      if (st.what == FAIL)
        drop(c);
      else
        c->state = VESK_CONTEXT_CONNECTED;
    }
    EXPECT_EQ(dials(), st.dials);
    for (vesk_context* c : attempts()) EXPECT_EQ(memcmp(c->remote_ip, kSource, 4), 0);
  }
}

TEST_F(Nearby, TheNodesOwnDatagramReadsBackAsSent) {
  char address[32];
  // The datagram advertises this address, so on a machine with loopback alone there is nothing to
  // build and the test is skipped.
  if (vesk_local_address(core, address, sizeof address) != 0) GTEST_SKIP() << "no IPv4 address besides loopback";
  core->claim = 1;
  // Two bytes for the magic, then the area for the map.
  uint8_t datagram[2 + VESK_NEARBY_MAP_AREA];
  int n = vesk_nearby_build(core, me.uid, datagram, sizeof datagram);
  ASSERT_GT(n, 2);
  vesk_nearby_announcement a;
  char refusal[256];
  ASSERT_EQ(vesk_nearby_read(kSource, 9, datagram, n, &a, refusal), VESK_NEARBY_ACCEPTED) << refusal;
  EXPECT_EQ(memcmp(a.uid, me.uid, 32), 0);
  EXPECT_EQ(memcmp(a.signer_id, me.signer_id, 32), 0);
  EXPECT_EQ(memcmp(a.public_key, me.public_key, 32), 0);
  EXPECT_EQ(memcmp(a.host_id, core->host_id, 32), 0);
  EXPECT_STREQ(a.name, "me");
  EXPECT_EQ(a.claim, 1);
  // The transport is made of the machine's own address and core->port, not of the source address
  // handed to the reader.
  EXPECT_EQ(std::string(a.transport), std::string("vesk://") + address + ":37009");
  EXPECT_EQ(a.port, 37009);
  // The "vuid" member repeats the signer id for older receivers.
  vesk_cbor_value root, v;
  // The map starts behind the two magic bytes, so both the pointer and the length are moved by 2.
  ASSERT_EQ(vesk_cbor_get_path(&root, datagram + 2, (size_t)n - 2, "vuid", &v), 0);
  uint8_t vuid[32];
  size_t len = 0;
  ASSERT_EQ(vesk_cbor_get_bytes(&v, vuid, 32, &len), 0);
  EXPECT_EQ(memcmp(vuid, me.signer_id, 32), 0);

  // An identity without a private key has nothing to announce.
  EXPECT_EQ(vesk_nearby_build(core, friend_id.uid, datagram, sizeof datagram), 0);
}

// Runs announce in a child in a network of its own (loopback and one end of a veth pair
// with an address and the default route) and counts the datagrams that reach port 9090
// (or port) there; -1 when the system allows no such network, -2 when the child failed.
// What announce returns is added to the count (a check of its own inside the child).
int announcements_heard(const std::function<int()>& announce, bool with_address = true,
                        uint16_t port = VESK_NEARBY_PORT) {
  int pipe_fd[2];
  if (pipe(pipe_fd) != 0) return -2;
  // The fork keeps everything announce does away from the parent: the network namespace,
  // environment changes, and identities added to the core exist in the child's copy alone. Each
  // case therefore starts from what SetUp built.
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fd[0]);
    // Stays at -1 until the network is up, then becomes -2 until the listener is bound, so the
    // parent can tell a system without namespaces from a real failure.
    int result = -1;
    if (geteuid() == 0 && unshare(CLONE_NEWNET) == 0 && system("ip link set lo up") == 0 &&
        (!with_address || system("ip link add va type veth peer name vb && ip addr add 10.214.0.1/24 dev va && "
                                 "ip link set vb up && ip link set va up && ip route add default dev va") == 0)) {
      int rx = socket(AF_INET, SOCK_DGRAM, 0);
      int one = 1;
      // The node may bind its own listener to this port while rx holds it, and on Linux that needs
      // SO_REUSEADDR on rx as well.
      setsockopt(rx, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      result = -2;
      // The listener is bound before anything is sent, so datagrams wait in its queue and can be
      // counted after announce has returned.
      if (bind(rx, (sockaddr*)&addr, sizeof addr) == 0) {
        result = announce();
        // Without this the last recv would wait for ever on the empty queue instead of ending the
        // count.
        fcntl(rx, F_SETFL, O_NONBLOCK);
        uint8_t buf[1024];
        while (recv(rx, buf, sizeof buf, 0) > 0) result++;
      }
    }
    if (write(pipe_fd[1], &result, sizeof result) != sizeof result) _exit(1);
    // Leaves without running exit handlers or the fixture's TearDown, which belong to the parent.
    _exit(0);
  }
  // Once the parent's write end is closed, a child that dies without writing shows up as end of
  // file, and the result stays -2 instead of the read hanging.
  close(pipe_fd[1]);
  int result = -2;
  if (read(pipe_fd[0], &result, sizeof result) != sizeof result) result = -2;
  close(pipe_fd[0]);
  waitpid(pid, nullptr, 0);
  return result;
}

TEST_F(Nearby, TheTimerAnnouncesEachLocalIdentityUnlessBroadcastIsOffOrThereAreMoreThanTen) {
  struct Case {
    const char* what;
    int extra_local;  // local identities besides "me"
    bool broadcast;
    bool timer;  // else nearby.announce's call
    int heard;
  } cases[] = {
      {"one local identity (contacts are not announced)", 0, true, true, 1},
      {"three local identities", 2, true, true, 3},
      {"broadcast off", 0, false, true, 0},
      {"broadcast off, announced on demand", 0, false, false, 1},
      {"ten local identities", 9, true, true, 10},
      {"eleven local identities", 10, true, true, 0},
      {"eleven local identities, announced on demand", 10, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The lambda runs in the child, so added identities do not pile up from case to case. Its
    // 0x10-based seeds stay clear of those of the fixture's three identities.
    int heard = announcements_heard([&] {
      for (int i = 0; i < c.extra_local; i++) add(TestIdentity("local" + std::to_string(i), (uint8_t)(0x10 + i)), true);
      // The broadcast flag stops the timer only; a call on demand ignores it. The limit holds for
      // both: "me" plus 9 gives ten datagrams, "me" plus 10 gives none.
      core->broadcast = c.broadcast;
      if (c.timer)
        nearby_announce_timer(core, nullptr);
      else
        vesk_nearby_announce_all(core);
      return 0;
    });
    if (heard == -1) GTEST_SKIP() << "network namespaces are not available here (needs root and ip)";
    EXPECT_EQ(heard, c.heard);
  }
}

TEST_F(Nearby, NodesOnAPortOfTheirOwnHearOnlyEachOther) {
  struct Case {
    const char* what;
    const char* setting;  // VESK_NEARBY_PORT in the node; null: unset
    uint16_t listener;    // where the test listens
    int heard;
    uint16_t bound;  // where the node itself hears
  } cases[] = {
      {"the built-in port", nullptr, VESK_NEARBY_PORT, 1, VESK_NEARBY_PORT},
      {"a port of its own", "47123", 47123, 1, 47123},
      {"a port of its own, heard on the built-in one", "47123", VESK_NEARBY_PORT, 0, 47123},
      {"a setting that is no port keeps the built-in one", "70000", VESK_NEARBY_PORT, 1, VESK_NEARBY_PORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int heard = announcements_heard(
        [&] {
          // Set in the child only, so the case after this one finds the variable unset unless it
          // sets it itself.
          if (c.setting) setenv("VESK_NEARBY_PORT", c.setting, 1);
          vesk_nearby_announce(core, me.uid);
          // Sending and listening have to follow the same setting, so the listener is opened after
          // the announcement and its bound port is read back.
          nearby_listen_init();
          sockaddr_in bound{};
          socklen_t len = sizeof bound;
          getsockname(nearby_socket(), (sockaddr*)&bound, &len);
          // A wrong port adds 1000 to the count, so the failure shows as 1001 or 1000, which no
          // number of datagrams here would give. The setting 70000 is above 65535, the largest
          // port, and must leave the built-in one in use.
          return ntohs(bound.sin_port) == c.bound ? 0 : 1000;
        },
        true, c.listener);
    if (heard == -1) GTEST_SKIP() << "network namespaces are not available here (needs root and ip)";
    EXPECT_EQ(heard, c.heard);
  }
}

TEST_F(Nearby, WithoutAnAddressBesidesLoopbackNothingIsSent) {
  int heard = announcements_heard(
      [&] {
        vesk_nearby_announce(core, me.uid);
        // The log line is checked inside the child, because its g_log is a copy the parent does
        // not see. If it is missing, the count becomes at least 1000 instead of 0.
        return g_log.find("Could not get Host IP addr\n") == std::string::npos ? 1000 : 0;
      },
      false);
  if (heard == -1) GTEST_SKIP() << "network namespaces are not available here (needs root and ip)";
  EXPECT_EQ(heard, 0);
}

TEST_F(Nearby, TheLocalAddressIsNeverLoopback) {
  // Starts as non-empty text so that the failure branch proves the function cleared it.
  char address[32] = "x";
  if (vesk_local_address(core, address, sizeof address) != 0) {
    EXPECT_STREQ(address, "");
    return;
  }
  in_addr a{};
  ASSERT_EQ(inet_pton(AF_INET, address, &a), 1);
  // s_addr is in network order, so it is turned round before the top bits are taken. 127 is the
  // loopback network; 0xA9FE is 169.254, the link-local range, which must not be chosen either.
  EXPECT_NE(ntohl(a.s_addr) >> 24, 127u);
  EXPECT_NE(ntohl(a.s_addr) >> 16, 0xA9FEu);
}

}  // namespace nearby_test
}  // namespace
