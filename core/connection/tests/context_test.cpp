// Connection contexts inside one process: claiming and searching the pool, feeding its
// input, the established event of a context closed before it was dispatched, and the
// pieces of the wire protocol that have no socket (IVs, handshake maps).
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/api/peer_ops.h"
#include "core/cbor/vesk_cbor.h"
#include "core/connection/vesk_context.h"
#include "core/connection/vesk_wire.h"
#include "core/events/vesk_events.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"
#include "core/relay/vesk_relay.h"

namespace {
namespace context_test {

// Filled by the print hook, which receives just a format and its arguments, so the text has to
// live outside the fixture. Tests clear it before a step whose output they compare as a whole.
std::string g_log;
// Lines longer than 1023 characters are cut in the log, while the return value is still the full
// length that vsnprintf reports.
int capture(const char* fmt, va_list ap) {
  char buf[1024];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  g_log += buf;
  return n;
}

// Gives each test a core built by hand from zeroed memory, with no listener or socket behind it.
// The tests read and set context fields directly, so they depend on the state that SetUp leaves:
// an empty pool, an empty event queue, and ids that start at 1.
class Pool : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk_platform_install_defaults();
    // Set after the defaults are installed, so that capture is the hook in force while a test
    // runs.
    vesk_platform_set_printf(capture);
    // The queue is not part of the core: an event left by an earlier test would still point into a
    // pool that has been freed.
    vesk_event_queue_reset();
    g_log.clear();
    core = static_cast<vesk_core*>(calloc(1, sizeof(vesk_core)));
    core->pool = static_cast<vesk_context*>(calloc(VESK_POOL_SIZE, sizeof(vesk_context)));
    // Several tests expect exact connection ids, which follow from this start: the first claim
    // gets 1, the next 2.
    core->next_connection_id = 1;
    core->host_key_present = 1;
    memset(core->host_id, 0x42, 32);
    memset(luid, 0x11, 32);
    memset(ruid, 0x22, 32);
  }
  void TearDown() override {
    // Closing needs both the core and its pool, so open contexts are closed before either is
    // freed. The pool goes before the core because its pointer is read from there.
    for (int i = 0; i < VESK_POOL_SIZE; i++)
      if (core->pool[i].state != VESK_CONTEXT_IDLE) vesk_close_connection(core, &core->pool[i]);
    free(core->pool);
    free(core);
  }
  // Claims under the same pair of ids each time, so contexts differ by slot and connection id
  // alone. Returns null when the pool has no vacant context.
  vesk_context* claim() { return vesk_context_get_vacant(core, luid, ruid); }

  vesk_core* core = nullptr;
  uint8_t luid[32], ruid[32];
};

TEST_F(Pool, AFullPoolRefusesThenReusesTheLowestFreedSlotWithANewId) {
  std::vector<vesk_context*> all;
  for (int i = 0; i < VESK_POOL_SIZE; i++) all.push_back(claim());
  ASSERT_NE(all.back(), nullptr);
  // The refused claim uses up no id: the pool holds ids 1 to VESK_POOL_SIZE, and the next
  // successful claim below gets VESK_POOL_SIZE + 1.
  EXPECT_EQ(claim(), nullptr);
  EXPECT_NE(g_log.find("No vacant vesk context found\n"), std::string::npos);
  int old_id = all[7]->id;
  // Two slots are freed, 7 and 9, so that getting slot 7 back shows that the lowest one is chosen
  // and not the one freed last.
  vesk_close_connection(core, all[7]);
  vesk_close_connection(core, all[9]);
  vesk_context* again = claim();
  EXPECT_EQ(again, all[7]);
  EXPECT_GT(again->id, old_id);
  EXPECT_EQ(again->id, VESK_POOL_SIZE + 1);
}

TEST_F(Pool, FeedingMoreThanTheInputHoldsClosesTheContext) {
  // One byte more than the input holds: 4194304 + 1 = 4194305, the length named in the expected
  // log line.
  std::vector<uint8_t> bytes(VESK_CONTEXT_INPUT_SIZE + 1);
  vesk_context* exact = claim();
  // Filling the input to its last byte is still accepted and leaves the context open; the limit is
  // inclusive.
  EXPECT_EQ(vesk_connection_feed(core, exact, bytes.data(), VESK_CONTEXT_INPUT_SIZE), 0);
  EXPECT_EQ(exact->state, VESK_CONTEXT_IN_MAKING);
  vesk_context* over = claim();
  EXPECT_EQ(vesk_connection_feed(core, over, bytes.data(), VESK_CONTEXT_INPUT_SIZE + 1), -1);
  EXPECT_EQ(over->state, VESK_CONTEXT_IDLE);
  EXPECT_NE(g_log.find("No space in ring buffer, for message of len = 4194305. The ringbuffer currently has 4194304 "
                       "free bytes. Not going any further\n"),
            std::string::npos);
}

TEST_F(Pool, SearchesSkipContactRequestsAndPreferTheLatestInput) {
  uint8_t rhid[32];
  memset(rhid, 0x33, 32);
  vesk_context* contact = claim();
  contact->contact_request = 1;
  // The sole claimed context is a contact request, so the search has nothing to report yet.
  EXPECT_FALSE(vesk_connection_find_active(core, luid, ruid));
  vesk_context* older = claim();
  vesk_context* newer = claim();
  for (vesk_context* c : {contact, older, newer}) {
    memcpy(c->rhid, rhid, 32);
    c->state = VESK_CONTEXT_CONNECTED;
  }
  // The names follow the order of claiming, while the values run the other way: the context
  // claimed first has the later input, 9 against 5. A search that preferred the newest connection
  // would return the wrong one.
  older->last_input = 9;
  newer->last_input = 5;
  EXPECT_EQ(vesk_connection_find(core, luid, ruid, rhid), older);
  EXPECT_EQ(vesk_connection_find_any(core, luid, ruid, rhid), older);
  EXPECT_TRUE(vesk_connection_find_active(core, luid, ruid));
}

TEST_F(Pool, AnEstablishedEventOfAClosedContextIsNotRevived) {
  vesk_context* first = claim();
  // The event records the connection id next to the context pointer. The pointer alone cannot tell
  // two connections in the same slot apart: here the event carries id 1, and the reused slot has
  // id 2 by the time of dispatch.
  vesk_event e{VESK_EVENT_CONNECTION_ESTABLISHED, first, nullptr, first->id};
  vesk_event_push(&e);
  vesk_close_connection(core, first);
  vesk_context* reused = claim();
  // The rest of the test means something only if the new connection sits in the very slot the
  // event points to, hence an assertion that stops the test.
  ASSERT_EQ(reused, first);
  vesk_event_dispatch(core, vesk_event_pop());
  EXPECT_EQ(reused->state, VESK_CONTEXT_IN_MAKING);

  // Closed and not reused: the slot stays idle.
  vesk_context* other = claim();
  vesk_event e2{VESK_EVENT_CONNECTION_ESTABLISHED, other, nullptr, other->id};
  vesk_close_connection(core, other);
  vesk_event_dispatch(core, &e2);
  EXPECT_EQ(other->state, VESK_CONTEXT_IDLE);
}

TEST_F(Pool, ACloseEventOfAClosedContextLeavesItsNextConnectionOpen) {
  vesk_context* first = claim();
  vesk_event e{VESK_EVENT_CLOSE_CONNECTION, first, nullptr, first->id};
  vesk_event_push(&e);
  vesk_close_connection(core, first);
  vesk_context* reused = claim();
  ASSERT_EQ(reused, first);
  vesk_event_dispatch(core, vesk_event_pop());
  EXPECT_EQ(reused->state, VESK_CONTEXT_IN_MAKING);
  // The counterpart: a close event with the slot's current id does close it, so the earlier one
  // was ignored for its old id and not because close events have no effect.
  vesk_event mine{VESK_EVENT_CLOSE_CONNECTION, reused, nullptr, reused->id};
  vesk_event_dispatch(core, &mine);
  EXPECT_EQ(reused->state, VESK_CONTEXT_IDLE);
}

// Connections the other side opens: at most 8 unproven ones per source address, and
// never the last 16 idle contexts, which stay for this node's own dials; when only
// those are left, the oldest unproven connection makes room.
TEST_F(Pool, ConnectionsTheOtherSideOpensAreCappedPerSourceAndLeaveAReserve) {
  // Returns a temporary vector, so its data() pointer is good only until the end of the full
  // expression in which from is called.
  auto from = [](uint8_t last) { return std::vector<uint8_t>{127, 0, 0, last}; };
  // An unproven connection from 127.0.0.<last>, claimed at `second`.
  auto inbound = [&](uint8_t last, uint32_t second) {
    core->seconds = second;
    vesk_context* c = vesk_context_claim_inbound(core, from(last).data());
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this lambda has
    // to return the context.
    EXPECT_NE(c, nullptr);
    return c;
  };
  auto own_dials = [&](int n) {
    for (int i = 0; i < n; i++) ASSERT_NE(claim(), nullptr);
  };
  // One row: arrange fills the pool, then a single inbound claim from 127.0.0.<source> is made.
  // claimed says whether it gets a context, and line is the complete log text of that claim.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    uint8_t source;
    bool claimed;
    std::string line;
  } cases[] = {
      {"a source's eighth unproven connection", [&] { for (int i = 0; i < 7; i++) inbound(2, 1); }, 2, true, ""},
      {"its ninth", [&] { for (int i = 0; i < 8; i++) inbound(2, 1); }, 2, false,
       "Refusing a connection from 127.0.0.2: 8 of its connections have not authenticated yet\n"},
      {"connections that authenticated no longer count",
       [&] { for (int i = 0; i < 8; i++) inbound(2, 1)->state = VESK_CONTEXT_CONNECTED; }, 2, true, ""},
      {"stored contact requests still count",
       [&] {
         // These contexts are connected, just like those in the row before, but contact_request
         // keeps them in the count of unproven connections, so the ninth is refused.
         for (int i = 0; i < 8; i++) {
           vesk_context* c = inbound(2, 1);
           c->contact_request = 1;
           c->state = VESK_CONTEXT_CONNECTED;
         }
       },
       2, false, "Refusing a connection from 127.0.0.2: 8 of its connections have not authenticated yet\n"},
      {"another source is not held back", [&] { for (int i = 0; i < 8; i++) inbound(2, 1); }, 3, true, ""},
      {"the reserve, with nothing unproven to close", [&] { own_dials(VESK_POOL_SIZE - VESK_OUTGOING_RESERVE); }, 9,
       false, "Refusing a connection from 127.0.0.9: the last 16 contexts are kept for outgoing connections\n"},
      {"the reserve, the oldest unproven connection closed",
       [&] {
         // With a pool of 100 and a reserve of 16 this makes 81 dials, ids 1 to 81. The three
         // inbound claims get ids 82, 83 and 84 and leave exactly 16 idle. Connection 82 was
         // claimed at second 7, and 83 and 84 at second 3, so age goes by claim time and not by
         // id, and the tie goes to 83.
         own_dials(VESK_POOL_SIZE - VESK_OUTGOING_RESERVE - 3);
         inbound(4, 7);
         inbound(5, 3);  // the oldest
         inbound(6, 3);
       },
       9, true, "Connection pool nearly full: closing connection 83 from 127.0.0.5, which has not authenticated\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row needs a fresh core, with ids from 1 again, because the last row names connection
    // 83. The lambdas read core through the fixture, so they see the new one. The fixture's own
    // TearDown releases the core of the last row.
    TearDown();
    SetUp();
    c.arrange();
    // Drops what arrange logged, so that the comparison below covers the tested claim alone.
    g_log.clear();
    vesk_context* got = vesk_context_claim_inbound(core, from(c.source).data());
    EXPECT_EQ(got != nullptr, c.claimed);
    EXPECT_EQ(g_log, c.line);
    if (got) {
      EXPECT_EQ(got->inbound, 1);
      EXPECT_EQ(memcmp(got->remote_ip, from(c.source).data(), 4), 0);
    }
    int idle = 0;
    for (int i = 0; i < VESK_POOL_SIZE; i++) idle += core->pool[i].state == VESK_CONTEXT_IDLE;
    EXPECT_GE(idle, VESK_OUTGOING_RESERVE - 1) << "an inbound claim takes at most the context it made room for";
  }
}

// A relay's sessions are its callers': they share the relay's cap, apart from direct
// connections that come from the relay's address, and a full share closes its oldest
// unproven session for the new caller instead of turning that caller away.
TEST_F(Pool, ARelaysSessionsShareOneCapAndTheNewestCallerGetsIn) {
  // The relay and the direct connections share this address on purpose: the rows show that the two
  // are counted apart even though the IP is the same.
  const uint8_t relay[4] = {127, 0, 0, 1};
  auto session = [&](uint16_t port, uint32_t second) {
    core->seconds = second;
    vesk_context* c = vesk_context_claim_relayed(core, relay, port);
    EXPECT_NE(c, nullptr);
    return c;
  };
  auto direct = [&](uint32_t second) {
    core->seconds = second;
    vesk_context* c = vesk_context_claim_inbound(core, relay);
    EXPECT_NE(c, nullptr);
    return c;
  };
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool relayed;  // the new connection is a session of the relay at port 4000, else direct
    bool claimed;
    std::string line;
  } cases[] = {
      {"the relay's ninth unproven session closes its oldest",
       [&] {
         // Ids 1 and 2 are claimed at seconds 5 and 2, and ids 3 to 8 at second 6. The second
         // connection is therefore the oldest by time, though not the first claimed.
         session(4000, 5);
         session(4000, 2);  // the oldest: connection 2
         for (int i = 0; i < 6; i++) session(4000, 6);
       },
       true, true, "Relay 127.0.0.1:4000 has 8 sessions that have not authenticated: closing the oldest, connection 2\n"},
      {"sessions that authenticated leave the share",
       [&] { for (int i = 0; i < 8; i++) session(4000, 1)->state = VESK_CONTEXT_CONNECTED; }, true, true, ""},
      {"direct connections from the relay's address do not count", [&] { for (int i = 0; i < 8; i++) direct(1); },
       true, true, ""},
      {"nor do a relay's sessions count for its address", [&] { for (int i = 0; i < 8; i++) session(4000, 1); }, false,
       true, ""},
      {"another relay on the same address has its own share",
       [&] { for (int i = 0; i < 8; i++) session(4001, 1); }, true, true, ""},
      {"the reserve holds for relay sessions too",
       [&] {
         // Own dials take 84 of the 100 contexts. None of them is an unproven inbound connection
         // that could be closed to make room, so the session is refused.
         for (int i = 0; i < VESK_POOL_SIZE - VESK_OUTGOING_RESERVE; i++) ASSERT_NE(claim(), nullptr);
       },
       true, false, "Refusing a connection from 127.0.0.1: the last 16 contexts are kept for outgoing connections\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty pool again, its ids from 1, without taking a new one.
    for (int i = 0; i < VESK_POOL_SIZE; i++)
      if (core->pool[i].state != VESK_CONTEXT_IDLE) vesk_close_connection(core, &core->pool[i]);
    // Restarting the ids is fine only because every context has just been closed. It keeps the
    // connection number in the first row's log line independent of the order of the rows.
    core->next_connection_id = 1;
    c.arrange();
    g_log.clear();
    vesk_context* got = c.relayed ? vesk_context_claim_relayed(core, relay, 4000) : vesk_context_claim_inbound(core, relay);
    EXPECT_EQ(got != nullptr, c.claimed);
    EXPECT_EQ(g_log, c.line);
    if (got) {
      EXPECT_EQ(got->via_relay, c.relayed ? 1 : 0);
      EXPECT_EQ(got->inbound, 1);
    }
  }
}

// The 12-byte IV is four fixed bytes followed by a big-endian counter of eight. FF FF FF FF in the
// last four becomes zero and adds one to byte 7. When all eight are FF the counter wraps to zero,
// and the carry is dropped instead of reaching the fixed 1, 2, 3, 4.
TEST(WireIv, TheCounterCarriesFromTheLastFourBytesIntoTheFourBefore) {
  struct Case {
    std::vector<uint8_t> before, after;
  } cases[] = {
      {{1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0}, {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 1}},
      {{1, 2, 3, 4, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, {1, 2, 3, 4, 0, 0, 0, 1, 0, 0, 0, 0}},
      {{1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (auto& c : cases) {
    std::vector<uint8_t> iv = c.before;
    vesk_iv_advance(iv.data());
    EXPECT_EQ(iv, c.after);
  }
}

// Adds nothing to the fixture; it gives the handshake tests a suite name of their own.
class HandshakeMap : public Pool {};

// The peer's limit is its max_frame_kb times 1024, capped at 4194304 bytes: 4095 gives 4193280,
// 4096 meets the cap exactly, and 8192 is cut down to it.
TEST_F(HandshakeMap, TheFrameLimitComesFromMaxFrameKb) {
  struct Case {
    int kb;
    uint32_t limit;
  } cases[] = {{1, 1024}, {4095, 4095u * 1024}, {4096, 4194304}, {8192, 4194304}};
  for (const Case& c : cases) {
    vesk_context* ctx = claim();
    uint8_t buf[100];
    vesk_cbor_writer w;
    vesk_cbor_writer_init_map(&w, buf, sizeof buf);
    uint8_t host[32];
    memset(host, 0x77, 32);
    vesk_cbor_put_bytes(&w, "host", host, 32);
    vesk_cbor_put_int(&w, "max_frame_kb", c.kb);
    size_t n = vesk_cbor_writer_finish(&w);
    EXPECT_EQ(vesk_handshake_parse(core, ctx, buf, n), 0);
    EXPECT_EQ(ctx->peer_max_frame, c.limit) << c.kb;
    EXPECT_EQ(ctx->rhid[0], 0x77);
    // Gives the slot back, so that each row parses into a newly claimed context.
    vesk_close_connection(core, ctx);
  }
}

TEST_F(HandshakeMap, AMapWithoutAFrameLimitClosesAndABadHostIsDropped) {
  vesk_context* ctx = claim();
  uint8_t buf[100];
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf, sizeof buf);
  uint8_t host[31] = {};
  vesk_cbor_put_bytes(&w, "host", host, 31);
  size_t n = vesk_cbor_writer_finish(&w);
  // This map lacks max_frame_kb as well, yet the result is 1 and the context stays open: the bad
  // host length ends the parse before the missing limit can close the connection. That is why the
  // same context can be used again below.
  EXPECT_EQ(vesk_handshake_parse(core, ctx, buf, n), 1);
  EXPECT_NE(g_log.find("Bad hostid length\n"), std::string::npos);
  EXPECT_EQ(ctx->state, VESK_CONTEXT_IN_MAKING);

  uint8_t host32[32] = {};
  // Starts a new map at the front of the same buffer. This one has a host of the right length, so
  // the missing frame limit is what decides the result.
  vesk_cbor_writer_init_map(&w, buf, sizeof buf);
  vesk_cbor_put_bytes(&w, "host", host32, 32);
  n = vesk_cbor_writer_finish(&w);
  EXPECT_EQ(vesk_handshake_parse(core, ctx, buf, n), -1);
  EXPECT_NE(g_log.find("Peer doesn't support max_frame_kb negotiation, closing connection\n"), std::string::npos);
  EXPECT_EQ(ctx->state, VESK_CONTEXT_IDLE);
}

TEST_F(HandshakeMap, OwnMapNamesTheHostAndTheFrameLimitAndRelayOnlyWhenRelayed) {
  vesk_context* ctx = claim();
  for (bool relayed : {false, true}) {
    ctx->via_relay = relayed;
    uint8_t buf[VESK_HANDSHAKE_MAP_CAPACITY];
    size_t n = vesk_handshake_build(core, ctx, buf, sizeof buf);
    ASSERT_GT(n, 0u);
    vesk_cbor_value reader, v;
    uint8_t host[32];
    size_t len = 0;
    ASSERT_EQ(vesk_cbor_get_path(&reader, buf, n, "host", &v), 0);
    ASSERT_EQ(vesk_cbor_get_bytes(&v, host, 32, &len), 0);
    EXPECT_EQ(memcmp(host, core->host_id, 32), 0);
    int32_t kb = 0;
    ASSERT_EQ(vesk_cbor_get_path(&reader, buf, n, "max_frame_kb", &v), 0);
    ASSERT_EQ(vesk_cbor_get_int(&v, &kb), 0);
    EXPECT_EQ(kb, 4096);
    // The lookup returns 0 when the path exists, so this one comparison covers both passes: the
    // key is absent on the first and present on the second.
    EXPECT_EQ(vesk_cbor_get_path(&reader, buf, n, "relay", &v) == 0, relayed);
  }
}

TEST_F(HandshakeMap, OwnMapListsEveryRelayServerInListOrder) {
  vesk_context* ctx = claim();
  // Value initialization leaves second.next null, which ends the list.
  vesk_relay_client second{}, first{};
  const uint8_t ip1[4] = {192, 0, 2, 7}, ip2[4] = {198, 51, 100, 9};
  memcpy(first.server_ip, ip1, 4);
  first.server_port = 9999;
  memcpy(second.server_ip, ip2, 4);
  second.server_port = 443;
  // The list is first, then second, the reverse of their declaration, and the map must follow the
  // links.
  first.next = &second;
  vesk_relay_client* saved = core->relay_clients;
  core->relay_clients = &first;
  uint8_t buf[VESK_HANDSHAKE_MAP_CAPACITY];
  size_t n = vesk_handshake_build(core, ctx, buf, sizeof buf);
  // The list lives on this test's stack. It is unhooked before the first assertion that can leave
  // the function, so that TearDown never closes connections on a core that points to dead objects.
  core->relay_clients = saved;
  ASSERT_GT(n, 0u);
  const char* want[] = {"vesk://192.0.2.7:9999", "vesk://198.51.100.9:443"};
  for (int i = 0; i < 2; i++) {
    vesk_cbor_value reader, v;
    char text[64];
    size_t len = 0;
    // Array elements are addressed by index within the path, as in "transports.0".
    std::string path = "transports." + std::to_string(i);
    ASSERT_EQ(vesk_cbor_get_path(&reader, buf, n, path.c_str(), &v), 0) << path;
    ASSERT_EQ(vesk_cbor_get_text(&v, text, sizeof text, &len), 0);
    EXPECT_STREQ(text, want[i]);
  }
  vesk_cbor_value reader, v;
  // A third index must not resolve, which shows that the map lists the two servers and no more.
  EXPECT_NE(vesk_cbor_get_path(&reader, buf, n, "transports.2", &v), 0);
}

}  // namespace context_test
}  // namespace

namespace {
namespace context_test {

// Holds the bytes of the latest send only, since keep_sent replaces the contents on each call.
std::vector<uint8_t> g_sent;
// Stands in for the socket. Returning the full length reports that everything was taken, so
// nothing is left over to be sent again.
int keep_sent(vesk_context*, const uint8_t* bytes, int length) {
  g_sent.assign(bytes, bytes + length);
  return length;
}

class CoreToCoreWrite : public Pool {};

TEST_F(CoreToCoreWrite, RequestsUpTo16352BytesGoOutLongerOnesAreRefused) {
  vesk_context* ctx = claim();
  vesk_connection_set_send(core, ctx, keep_sent, nullptr);
  // Set by hand in place of a handshake, to put the connection in the state in which messages are
  // exchanged.
  ctx->protocol_state = VESK_PROTO_RUNNING;
  // One byte above the limit, so the same buffer serves both cases: its first VESK_C2C_MAX_MESSAGE
  // bytes pass, and its full size is refused.
  std::vector<uint8_t> request(VESK_C2C_MAX_MESSAGE + 1, 0x61);
  g_sent.clear();
  EXPECT_EQ(vesk_c2c_write(core, ctx, "req", request.data(), VESK_C2C_MAX_MESSAGE, "vesk_core_rpc_client_send"), 0);
  // More bytes go out than the request holds, because it is wrapped before it is sent.
  EXPECT_GT(g_sent.size(), (size_t)VESK_C2C_MAX_MESSAGE);
  g_sent.clear();
  g_log.clear();
  // An oversized message returns 1 before anything reaches the send hook. The last argument is the
  // name that opens the log line.
  EXPECT_EQ(vesk_c2c_write(core, ctx, "req", request.data(), request.size(), "vesk_core_rpc_client_send"), 1);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(g_log, "vesk_core_rpc_client_send: request too large\n");
  g_log.clear();
  // The kind picks the wording: "req" is logged as a request, "res" as a response.
  EXPECT_EQ(vesk_c2c_write(core, ctx, "res", request.data(), request.size(), "vesk_core_connection_send"), 1);
  EXPECT_EQ(g_log, "vesk_core_connection_send: response too large\n");
}

}  // namespace context_test
}  // namespace
