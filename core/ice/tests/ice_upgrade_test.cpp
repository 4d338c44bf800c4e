// Moving a relayed connection onto uTP, step by step on the entries and contexts of a
// core (the uTP socket itself is a stand-in: only its bytes matter here): the upgrade
// token, the LAST frame as the peer's frame reader takes it, the hello arriving in
// pieces, uTP bytes held back until the peer's LAST frame, the leading side's swaps,
// the refusals, and the time limit on an upgrade that stalls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/connection/vesk_context.h"
#include "core/connection/vesk_wire.h"
#include "core/events/ring_buffer.h"
#include "core/events/vesk_events.h"
#include "core/ice/ice_upgrade.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"
#include "core/rpc/vesk_rpc.h"
#include "core/transports/vesk_utp.h"

namespace {
namespace ice_upgrade_test {

using Bytes = std::vector<uint8_t>;

std::string g_lines;
int capture(const char* fmt, va_list ap) {
  char line[512];
  int n = vsnprintf(line, sizeof line, fmt, ap);
  g_lines += line;
  return n;
}

// What a context's send function wrote, per context.
std::vector<Bytes> g_sent(VESK_POOL_SIZE);
int g_send_limit = -1;  // at most this many bytes per call; -1: all
int capture_send(vesk_context* ctx, const uint8_t* bytes, int length) {
  int n = g_send_limit >= 0 && length > g_send_limit ? g_send_limit : length;
  g_sent[ctx->id].insert(g_sent[ctx->id].end(), bytes, bytes + n);
  return n;
}

// A core with its pool and ICE entries and nothing else; contexts come connected and
// running, with keys that mirror those of a peer context.
struct Core {
  vesk_core core{};
  Core() {
    vesk_platform_install_defaults();
    core.pool = static_cast<vesk_context*>(calloc(VESK_POOL_SIZE, sizeof(vesk_context)));
    for (int i = 0; i < VESK_POOL_SIZE; i++) {
      vesk_context* c = &core.pool[i];
      c->core = &core;
      c->id = i;
      ring_buffer_init(&c->input, c->input_storage, VESK_CONTEXT_INPUT_SIZE);
    }
    EXPECT_EQ(vesk_ice_entries_init(&core), 0);
    core.seconds = 1000;
    for (Bytes& b : g_sent) b.clear();
    g_send_limit = -1;
    g_lines.clear();
    vesk_platform_set_printf(capture);
  }
  ~Core() {
    for (int i = 0; i < VESK_ICE_ENTRIES; i++) {
      core.ice_entries[i].utp_socket = nullptr;  // the stand-in is no socket of a pool
      vesk_ice_reset_entry(&core.ice_entries[i]);
    }
    vesk_timer_list_clear(&core);
    delete[] core.ice_entries;
    for (int i = 0; i < VESK_POOL_SIZE; i++) vesk_platform_free(core.pool[i].out_buffer);
    free(core.pool);
    vesk_platform_install_defaults();
  }
  // A relayed, running connection between luid and ruid; key_byte makes its keys.
  vesk_context* relayed(int index, uint8_t luid, uint8_t ruid, uint8_t key_byte) {
    vesk_context* c = &core.pool[index];
    c->state = VESK_CONTEXT_CONNECTED;
    c->protocol_state = VESK_PROTO_RUNNING;
    c->transport_state = VESK_TRANSPORT_WAIT_FRAME_LEN;
    c->via_relay = 1;
    memset(c->luid, luid, 32);
    memset(c->ruid, ruid, 32);
    memset(c->out_key, key_byte, 16);
    memset(c->in_key, (uint8_t)(key_byte * 3 + 1), 16);
    c->send = capture_send;
    return c;
  }
  // The peer's side of a connection: keys and nonces crossed over.
  static void mirror(vesk_context* peer, const vesk_context* of) {
    memcpy(peer->in_key, of->out_key, 16);
    memcpy(peer->out_key, of->in_key, 16);
    memcpy(peer->in_iv, of->out_iv, 12);
    memcpy(peer->out_iv, of->in_iv, 12);
  }
  vesk_ice_entry* entry(uint8_t luid, uint8_t ruid, int32_t state) {
    vesk_ice_entry* e = &core.ice_entries[0];
    e->in_use = 1;
    memset(e->luid, luid, 32);
    memset(e->ruid, ruid, 32);
    e->state = state;
    e->created = core.seconds;
    return e;
  }
};

// A stand-in for the entry's uTP socket: never dereferenced by the upgrade.
vesk_utp_socket* const kSlot = reinterpret_cast<vesk_utp_socket*>(0x1000);

Bytes hello_for(const vesk_context* ctx) {
  Bytes h = {'V', '.', 0x14};
  uint8_t token[8];
  vesk_ice_upgrade_token(ctx, token);
  h.insert(h.end(), token, token + 8);
  return h;
}

void feed(vesk_core* core, vesk_context* ctx, const Bytes& bytes) {
  ASSERT_EQ(vesk_connection_feed(core, ctx, bytes.data(), (int)bytes.size()), 0);
  vesk_transport_process(core, ctx);
}

TEST(IceUpgrade, TokenIsTheSameOnBothEndsAndDiffersBetweenConnections) {
  Core a, b;
  vesk_context* ca = a.relayed(1, 0x10, 0x20, 0x33);
  vesk_context* cb = b.relayed(1, 0x20, 0x10, 0x00);
  Core::mirror(cb, ca);
  vesk_context* other = a.relayed(2, 0x10, 0x20, 0x44);
  uint8_t ta[8], tb[8], to[8];
  vesk_ice_upgrade_token(ca, ta);
  vesk_ice_upgrade_token(cb, tb);
  vesk_ice_upgrade_token(other, to);
  EXPECT_EQ(memcmp(ta, tb, 8), 0);
  EXPECT_NE(memcmp(ta, to, 8), 0);
  EXPECT_EQ(vesk_ice_find_relayed(&a.core, ca->luid, ca->ruid, ta), ca);
  EXPECT_EQ(vesk_ice_find_relayed(&a.core, ca->luid, ca->ruid, to), other);
  uint8_t none[8] = {};
  EXPECT_EQ(vesk_ice_find_relayed(&a.core, ca->luid, ca->ruid, none), nullptr);
  other->via_relay = 0;
  EXPECT_EQ(vesk_ice_find_relayed(&a.core, ca->luid, ca->ruid, to), nullptr) << "only relayed connections";
}

// The LAST flag sits in the frame header, which no tag covers: the reader takes it
// only as the empty frame that ends the relayed stream while this connection is in
// the swap step of an upgrade, and closes the connection on any other flagged frame,
// so nobody on the path can make a message vanish.
TEST(IceUpgrade, TheFrameReaderTakesTheLastFlagOnlyOnAnEmptyFrameInTheSwap) {
  struct Case {
    const char* what;
    bool swapping;
    bool empty;
    bool taken;
  } cases[] = {
      {"the empty frame in the swap step", true, true, true},
      {"the empty frame outside an upgrade", false, true, false},
      {"the flag on a message in the swap step", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Core a, b;
    vesk_context* ca = a.relayed(1, 0x10, 0x20, 0x33);
    vesk_context* cb = b.relayed(1, 0x20, 0x10, 0x00);
    Core::mirror(cb, ca);
    if (c.swapping) {
      vesk_ice_entry* e = b.entry(0x20, 0x10, VESK_ICE_CONNECTED);
      e->utp_socket = kSlot;
      e->relay_conn = e->swapping_conn = cb;
      e->upgrade_state = VESK_UPGRADE_SENT_LAST;
    }
    if (c.empty) {
      ASSERT_EQ(vesk_ice_send_last(ca), 0);
    } else {
      ASSERT_EQ(vesk_connection_write(&a.core, ca, reinterpret_cast<const uint8_t*>("\xa0"), 1), 0);
      g_sent[1][0] |= 0x01;
    }
    ASSERT_EQ(g_sent[1][0], 0x21);
    // A frame after it is sealed under the next nonce.
    ASSERT_EQ(vesk_connection_write(&a.core, ca, reinterpret_cast<const uint8_t*>("\xa0"), 1), 0);
    feed(&b.core, cb, g_sent[1]);
    EXPECT_EQ(g_lines.find("error while decrypting"), std::string::npos) << g_lines;
    if (c.taken) {
      EXPECT_NE(g_lines.find("LAST frame received on relay connection"), std::string::npos) << g_lines;
      EXPECT_EQ(cb->state, VESK_CONTEXT_CONNECTED);
      EXPECT_EQ(memcmp(cb->in_iv, ca->out_iv, 12), 0) << "the nonces stay in step";
    } else {
      EXPECT_NE(g_lines.find("LAST flag on a frame outside an upgrade of connection 1, closing connection"),
                std::string::npos)
          << g_lines;
      EXPECT_EQ(cb->state, VESK_CONTEXT_IDLE);
    }
  }
}

// The LAST frame goes out whole or not at all: behind unsent output it is not written,
// a transport that takes nothing leaves the connection (and its nonce) as it was, and a
// transport that takes part of it has cut the relayed stream inside a frame, whose
// rest is not queued: the connection is closed.
TEST(IceUpgrade, TheLastFrameGoesOutWholeOrNotAtAll) {
  struct Case {
    const char* what;
    bool unsent_output;
    int32_t state;
    int send_limit;
    int result;
    size_t sent;
    int32_t state_after;
    bool nonce_advanced;
  } cases[] = {
      {"behind unsent output", true, VESK_CONTEXT_CONNECTED, -1, -1, 0, VESK_CONTEXT_CONNECTED, false},
      {"on a closing connection", false, VESK_CONTEXT_CLOSING, -1, -1, 0, VESK_CONTEXT_CLOSING, false},
      {"the transport takes nothing", false, VESK_CONTEXT_CONNECTED, 0, -1, 0, VESK_CONTEXT_CONNECTED, false},
      {"the transport takes 8 of 21 bytes", false, VESK_CONTEXT_CONNECTED, 8, -1, 8, VESK_CONTEXT_IDLE, false},
      {"the transport takes all", false, VESK_CONTEXT_CONNECTED, -1, 0, 21, VESK_CONTEXT_CONNECTED, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Core a;
    vesk_context* ca = a.relayed(1, 0x10, 0x20, 0x33);
    ca->eagain = c.unsent_output;
    ca->state = c.state;
    g_send_limit = c.send_limit;
    uint8_t iv[12];
    memcpy(iv, ca->out_iv, 12);
    EXPECT_EQ(vesk_ice_send_last(ca), c.result);
    EXPECT_EQ(g_sent[1].size(), c.sent);
    EXPECT_EQ(ca->state, c.state_after);
    EXPECT_EQ(ca->out_buffer, nullptr) << "no rest is queued";
    EXPECT_EQ(memcmp(iv, ca->out_iv, 12) != 0, c.nonce_advanced);
  }
}

// The answering side F: the hello arrives in pieces, F ends its relay stream with its
// LAST frame and sends over uTP; uTP bytes that came with and after the hello wait
// until the leader's LAST frame has come over the relay.
TEST(IceUpgrade, FollowerTakesTheHelloInPiecesAndHoldsUtpBytesUntilTheLeadersLast) {
  Core f, l;
  vesk_context* relay = f.relayed(3, 0x10, 0x20, 0x33);
  vesk_context* leader = l.relayed(3, 0x20, 0x10, 0x00);
  Core::mirror(leader, relay);
  vesk_ice_entry* e = f.entry(0x10, 0x20, VESK_ICE_CONNECTED);
  e->utp_socket = kSlot;
  e->relay_conn = relay;

  Bytes hello = hello_for(leader);
  // A frame header that announces 0x1000 bytes, then 15 of them: they must wait.
  Bytes later = {0x20, 0x00, 0x00, 0x10, 0x00};
  later.resize(20, 0xEE);
  vesk_ice_utp_on_read(&f.core, kSlot, e, hello.data(), 3);
  vesk_ice_utp_on_read(&f.core, kSlot, e, hello.data() + 3, 5);
  EXPECT_EQ(e->upgrade_state, VESK_UPGRADE_NONE);
  Bytes rest(hello.begin() + 8, hello.end());
  rest.insert(rest.end(), later.begin(), later.end());
  vesk_ice_utp_on_read(&f.core, kSlot, e, rest.data(), rest.size());

  EXPECT_EQ(e->upgrade_state, VESK_UPGRADE_SENT_LAST);
  EXPECT_EQ(e->swapping_conn, relay);
  EXPECT_TRUE(e->outgoing_swapped);
  EXPECT_FALSE(e->incoming_swapped);
  EXPECT_EQ(relay->send, write_to_utp) << "F's frames now go over uTP";
  EXPECT_EQ(relay->utp_socket, kSlot);
  EXPECT_EQ(relay->via_relay, 0);
  ASSERT_EQ(g_sent[3].size(), 21u) << "F's LAST frame on the relay";
  EXPECT_EQ(g_sent[3][0], 0x21);
  EXPECT_EQ(e->pending_utp_length, 20u);
  EXPECT_TRUE(vesk_ice_is_swapping(&f.core, relay));
  EXPECT_NE(g_lines.find("ICE UPGRADE: outgoing-swap relay\xe2\x86\x92uTP (luid=1010 ruid=2020)"), std::string::npos)
      << g_lines;

  // The leader's LAST frame arrives on the relay.
  ASSERT_EQ(vesk_ice_send_last(leader), 0);
  feed(&f.core, relay, Bytes(g_sent[3].begin() + 21, g_sent[3].end()));
  EXPECT_EQ(e->state, VESK_ICE_READY);
  EXPECT_EQ(e->upgrade_state, VESK_UPGRADE_COMPLETE);
  EXPECT_TRUE(e->incoming_swapped);
  EXPECT_EQ(e->carried, relay);
  EXPECT_EQ(e->swapping_conn, nullptr);
  EXPECT_EQ(relay->over_utp, 1);
  EXPECT_FALSE(vesk_ice_is_swapping(&f.core, relay));
  // The held bytes went into the input after the relay's: the frame header was read
  // and its 15 bytes wait for the rest of the frame.
  EXPECT_EQ(e->pending_utp_length, 0u);
  EXPECT_EQ(relay->frame_len, 0x1000u);
  EXPECT_EQ(ring_buffer_used(&relay->input), 15u);
  EXPECT_NE(g_lines.find("ICE UPGRADE: incoming-swap"), std::string::npos);

  // Later uTP bytes go straight to the carried connection.
  Bytes more(10, 0xEE);
  vesk_ice_utp_on_read(&f.core, kSlot, e, more.data(), more.size());
  EXPECT_EQ(ring_buffer_used(&relay->input), 25u);
}

// The leading side L: after its hello it waits for F's LAST frame, then ends its own
// relay stream and moves both directions at once.
TEST(IceUpgrade, LeaderSwapsBothDirectionsWhenTheFollowersLastArrives) {
  Core l, f;
  vesk_context* relay = l.relayed(5, 0x20, 0x10, 0x44);
  vesk_context* follower = f.relayed(5, 0x10, 0x20, 0x00);
  Core::mirror(follower, relay);
  vesk_ice_entry* e = l.entry(0x20, 0x10, VESK_ICE_CONNECTED);
  e->utp_socket = kSlot;
  e->relay_conn = e->swapping_conn = relay;
  e->upgrade_state = VESK_UPGRADE_SENT_UPGRADE;
  e->upgrade_started = l.core.seconds;

  EXPECT_EQ(vesk_connection_write(&l.core, relay, reinterpret_cast<const uint8_t*>("\xa0"), 1), -2)
      << "no new frames while the upgrade moves the connection";
  ASSERT_EQ(vesk_ice_send_last(follower), 0);
  feed(&l.core, relay, Bytes(g_sent[5]));
  EXPECT_EQ(e->state, VESK_ICE_READY);
  EXPECT_EQ(e->upgrade_state, VESK_UPGRADE_COMPLETE);
  EXPECT_TRUE(e->outgoing_swapped && e->incoming_swapped);
  EXPECT_EQ(relay->send, write_to_utp);
  EXPECT_EQ(relay->over_utp, 1);
  // L's own LAST frame went on the relay first (F's LAST came from the same buffer).
  ASSERT_EQ(g_sent[5].size(), 42u);
  EXPECT_EQ(g_sent[5][21], 0x21);
}

TEST(IceUpgrade, HelloThatDoesNotFitFailsTheEntryAndLeavesTheRelayAlone) {
  struct Case {
    const char* name;
    bool wrong_magic;
    uint8_t key_byte;  // the hello's token comes from a connection with these keys
  } cases[] = {{"other magic", true, 0x00}, {"token of no relayed connection", false, 0x77}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Core f, l;
    vesk_context* relay = f.relayed(3, 0x10, 0x20, 0x33);
    vesk_context* leader = l.relayed(3, 0x20, 0x10, c.key_byte);
    if (c.key_byte == 0x00) Core::mirror(leader, relay);
    vesk_ice_entry* e = f.entry(0x10, 0x20, VESK_ICE_CONNECTED);
    e->utp_socket = kSlot;
    Bytes hello = hello_for(leader);
    if (c.wrong_magic) hello[2] = 0x12;
    vesk_ice_utp_on_read(&f.core, kSlot, e, hello.data(), hello.size());
    EXPECT_EQ(e->state, VESK_ICE_FAILED);
    EXPECT_EQ(relay->send, capture_send);
    EXPECT_EQ(relay->via_relay, 1);
    EXPECT_TRUE(g_sent[3].empty()) << "no LAST frame";
  }
}

TEST(IceUpgrade, StalledUpgradeIsGivenUpAfterTenSecondsAndRetriedOnce) {
  Core l;
  vesk_context* relay = l.relayed(5, 0x20, 0x10, 0x44);
  vesk_ice_entry* e = l.entry(0x20, 0x10, VESK_ICE_CONNECTED);
  e->relay_conn = e->swapping_conn = relay;
  e->upgrade_state = VESK_UPGRADE_SENT_UPGRADE;
  e->upgrade_started = l.core.seconds;
  l.core.seconds += 10;
  vesk_ice_periodic(&l.core);
  EXPECT_TRUE(e->in_use) << "10 seconds are allowed";
  EXPECT_TRUE(vesk_ice_is_swapping(&l.core, relay));
  l.core.seconds += 1;
  vesk_ice_periodic(&l.core);
  EXPECT_FALSE(e->in_use);
  EXPECT_EQ(e->state, VESK_ICE_CLOSED);
  EXPECT_FALSE(vesk_ice_is_swapping(&l.core, relay)) << "frames flow again over the relay";
  ASSERT_NE(l.core.timers, nullptr) << "one retry is scheduled";
  EXPECT_EQ(l.core.timers->due, l.core.seconds + 5);
  // The retry finds no ICE context in this core and gives up, freeing its record.
  l.core.timers->callback(&l.core, l.core.timers->arg);
  EXPECT_EQ(vesk_ice_find_entry(&l.core, e->luid, e->ruid), nullptr);
}

TEST(IceUpgrade, UtpEndOfStreamAndErrorCloseTheCarriedConnection) {
  struct Case {
    const char* name;
    bool error;
    int32_t state;
    const char* line;
  } cases[] = {{"end of stream", false, VESK_ICE_CLOSED, "ICE uTP: CLOSE callback luid=1010 ruid=2020"},
               {"error", true, VESK_ICE_FAILED, "ICE uTP: ERROR callback, error=2 (ETIMEDOUT) luid=1010 ruid=2020"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Core f;
    vesk_context* relay = f.relayed(3, 0x10, 0x20, 0x33);
    vesk_ice_entry* e = f.entry(0x10, 0x20, VESK_ICE_READY);
    e->utp_socket = kSlot;
    e->carried = relay;
    if (c.error)
      vesk_ice_utp_on_error(&f.core, kSlot, e, 2);
    else
      vesk_ice_utp_on_eof(&f.core, kSlot, e);
    EXPECT_EQ(e->state, c.state);
    EXPECT_TRUE(e->pending_close);
    EXPECT_EQ(e->carried, nullptr);
    EXPECT_NE(relay->state, VESK_CONTEXT_CONNECTED);
    EXPECT_NE(g_lines.find(c.line), std::string::npos) << g_lines;
    vesk_ice_periodic(&f.core);
    EXPECT_FALSE(e->in_use);
    EXPECT_EQ(f.core.timers, nullptr) << "a closed uTP connection is not retried";
  }
}

// The entries as a table of 8: a ninth pair finds none, a failed entry of a pair is
// freed when the pair is looked up, and the tie-break decides who leads.
TEST(IceEntries, NinthPairFindsNoEntryAndFailedEntriesGiveWayOnLookup) {
  Core c;
  ASSERT_EQ(vesk_ice_init(&c.core, nullptr, 0), 0);
  // Offers go nowhere: the requests are only kept by each connection's client.
  auto offer_sink = [](vesk_rpc_client_request*, const uint8_t*, size_t) { return 0; };
  for (int i = 0; i < VESK_ICE_ENTRIES + 1; i++) {
    vesk_context* relay = c.relayed(10 + i, 0x10, (uint8_t)(0x20 + i), 0x33);
    relay->rpc_client.context = relay;
    relay->rpc_client.send = offer_sink;
    if (i < VESK_ICE_ENTRIES) { ASSERT_EQ(vesk_ice_start_upgrade(&c.core, relay), 0) << i; }
  }
  vesk_context* ninth = &c.core.pool[10 + VESK_ICE_ENTRIES];
  EXPECT_EQ(vesk_ice_start_upgrade(&c.core, ninth), -1);
  EXPECT_EQ(vesk_ice_accept_offer(&c.core, ninth, "v=0", nullptr), -1);
  // The same pair again: its live entry is found, no second one is made.
  EXPECT_EQ(vesk_ice_start_upgrade(&c.core, &c.core.pool[10]), 0);
  vesk_ice_entry* first = vesk_ice_find_entry(&c.core, c.core.pool[10].luid, c.core.pool[10].ruid);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->initiator);
  first->state = VESK_ICE_FAILED;
  EXPECT_EQ(vesk_ice_find_entry(&c.core, c.core.pool[10].luid, c.core.pool[10].ruid), nullptr);
  EXPECT_FALSE(first->in_use) << "freed on the way";
  EXPECT_EQ(vesk_ice_start_upgrade(&c.core, ninth), 0) << "the freed entry takes the ninth pair";

  // luid 0x10.. is lower than ruid 0x2x..: the other side leads; equal ids fall to the host ids.
  vesk_ice_entry* e = vesk_ice_find_entry(&c.core, ninth->luid, ninth->ruid);
  ASSERT_NE(e, nullptr);
  EXPECT_LT(vesk_ice_compare_roles(&c.core, e), 0);
  memset(e->ruid, 0x10, 32);
  memset(c.core.host_id, 0x99, 32);
  memset(ninth->rhid, 0x11, 32);
  EXPECT_GT(vesk_ice_compare_roles(&c.core, e), 0);
  memset(ninth->rhid, 0xAA, 32);
  EXPECT_LT(vesk_ice_compare_roles(&c.core, e), 0);
  e->relay_conn = nullptr;
  EXPECT_LT(vesk_ice_compare_roles(&c.core, e), 0) << "without a relay connection the result counts as lower";

  // A closing relay connection fails the entries still gathering or waiting for an answer.
  vesk_context* second = &c.core.pool[11];
  vesk_ice_entry* g = vesk_ice_find_entry(&c.core, second->luid, second->ruid);
  ASSERT_NE(g, nullptr);
  vesk_ice_connection_closed(&c.core, second);
  EXPECT_EQ(g->state, VESK_ICE_FAILED);
  EXPECT_EQ(g->relay_conn, nullptr);
  for (int i = 0; i < VESK_ICE_ENTRIES; i++) {
    c.core.ice_entries[i].utp_socket = nullptr;
    vesk_ice_reset_entry(&c.core.ice_entries[i]);
  }
  for (int i = 0; i < VESK_ICE_ENTRIES + 1; i++) vesk_rpc_client_clear(&c.core.pool[10 + i].rpc_client);
  vesk_ice_shutdown(&c.core);
}

}  // namespace ice_upgrade_test
}  // namespace
