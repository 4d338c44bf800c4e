// The connection manager inside one process: which address a connect pass dials for
// each kind of host, nearby entry and pin, and the timeline of the watch, the pass and
// the pin retry as the loop's monotonic clock hook moves the second counter on.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/apps/vesk_apps.h"
#include "core/connection/connection_manager.h"
#include "core/connection/vesk_context.h"
#include "core/connection/vesk_wire.h"
#include "core/dht/vesk_dht.h"
#include "core/discovery/vesk_nearby.h"
#include "core/events/vesk_events.h"
#include "core/identity/vesk_identity.h"
#include "core/main/vesk_core.h"
#include "core/main/vesk_loop.h"
#include "core/platform/vesk_platform.h"
#include "core/tests/core_process.h"
#include "core/tests/wire_peer.h"

namespace {
namespace connection_manager_test {

std::string g_log;
int capture(const char* fmt, va_list ap) {
  char buf[1024];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  g_log += buf;
  return n;
}

int64_t g_now_ms;
int64_t fake_clock(void) { return g_now_ms; }

const uint8_t kThisHost = 0x42;

// A core in this process, in a directory of its own, with the local identity "me",
// its contacts "carol" and "dave", and the nearby table.
struct World {
  std::filesystem::path old_dir = std::filesystem::current_path();
  vesk_core* core = static_cast<vesk_core*>(calloc(1, sizeof(vesk_core)));
  TestIdentity me{"me", 0xA1}, carol{"carol", 0xC3}, dave{"dave", 0xD4};

  World() {
    std::filesystem::current_path(make_temp_dir());
    vesk_platform_install_defaults();
    vesk_platform_set_printf(capture);
    vesk_platform_set_monotonic_clock(fake_clock);
    vesk_event_queue_reset();
    vesk_loop_reset();
    vesk_timer_list_clear(core);
    g_log.clear();
    g_now_ms = 0;
    core->host_key_present = 1;
    memset(core->host_id, kThisHost, 32);
    core->port = 37009;
    vesk_connection_pool_init(core);
    vesk_nearby_init(core);
    add(me, true);
    add(carol, false);
    add(dave, false);
    vesk_identity_add_contact(core, me.uid, carol.uid);
    vesk_identity_add_contact(core, me.uid, dave.uid);
  }
  ~World() {
    for (int i = 0; i < VESK_POOL_SIZE; i++) {
      vesk_context* c = &core->pool[i];
      if (c->state == VESK_CONTEXT_IDLE) continue;
      vesk_close_connection(core, c);
      vesk_context_teardown(core, c);
    }
    vesk_nearby_clear(core);
    vesk_timer_list_clear(core);
    vesk_app_db_clear(core);
    vesk_identity_clear_all(core);
    vesk_platform_free(core->identities);
    vesk_platform_set_monotonic_clock(vesk_default_monotonic_ms);
    free(core->nearby);
    free(core->nearby_dials);
    free(core->pool);
    free(core);
    std::filesystem::current_path(old_dir);
  }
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
  void host(const TestIdentity& who, uint8_t host_byte, std::vector<std::string> transports) {
    vesk_identity_host h{};
    memset(h.host_id, host_byte, 32);
    for (const std::string& t : transports) strncpy(h.transports[h.transport_count++], t.c_str(), 63);
    vesk_identity_update_host(core, who.uid, &h);
  }
  void nearby(const TestIdentity& who, uint8_t host_byte, uint8_t last, uint16_t port) {
    vesk_nearby_entry e{};
    e.kind = VESK_NEARBY_LOCAL;
    memcpy(e.uid, who.uid, 32);
    memset(e.host_id, host_byte, 32);
    const uint8_t ip[4] = {127, 0, 0, last};
    memcpy(e.address, ip, 4);
    e.port = port;
    vesk_nearby_add_entry(core, &e);
  }
  void pin(const TestIdentity& who, uint8_t policy, uint8_t host_byte = 0) {
    uint8_t vsid[32], rhid[32];
    memset(vsid, 0x5E, 32);
    memset(rhid, host_byte, 32);
    vesk_app_permission_get_or_add(core, vsid);
    ASSERT_EQ(vesk_pins_add(core, vsid, me.uid, who.uid, rhid, policy, 1), 0);
  }
  // "name@a.b.c.d:port" for every context, in pool order.
  std::vector<std::string> dialled() const {
    std::vector<std::string> out;
    for (int i = 0; i < VESK_POOL_SIZE; i++) {
      const vesk_context* c = &core->pool[i];
      if (c->state == VESK_CONTEXT_IDLE) continue;
      std::string who = memcmp(c->ruid, carol.uid, 32) == 0 ? "carol" : memcmp(c->ruid, dave.uid, 32) == 0 ? "dave" : "me";
      char where[40];
      snprintf(where, sizeof where, "@%u.%u.%u.%u:%u", c->remote_ip[0], c->remote_ip[1], c->remote_ip[2],
               c->remote_ip[3], c->remote_port);
      out.push_back(who + where);
    }
    return out;
  }
  // Loop turns until the second counter reaches `second`.
  void run_to(uint32_t second) {
    while (core->seconds < second) {
      g_now_ms += 1000;
      ASSERT_EQ(vesk_loop_turn(core, 0), 0);
    }
  }
};

using Strings = std::vector<std::string>;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(ConnectionManager, APassDialsTheAddressEachHostAndEntryCallsFor) {
  struct Case {
    const char* what;
    std::function<void(World&)> arrange;
    Strings dialled;
  } cases[] = {
      {"a direct address before a relay address listed first",
       [](World& w) { w.host(w.carol, 0xC0, {"relay://127.0.0.2:4000", "vesk://127.0.0.3:5000"}); },
       {"carol@127.0.0.3:5000"}},
      {"a relay address when there is no direct one",
       [](World& w) { w.host(w.carol, 0xC0, {"relay://127.0.0.2:4000"}); }, {"carol@127.0.0.2:4000"}},
      {"a host name is no address",
       [](World& w) { w.host(w.carol, 0xC0, {"vesk://peer.example:5000", "vesk://127.0.0.4:5001"}); },
       {"carol@127.0.0.4:5001"}},
      {"a port 0 is no address", [](World& w) { w.host(w.carol, 0xC0, {"vesk://127.0.0.4:0"}); }, {}},
      {"the host's nearby entry before its transports",
       [](World& w) {
         w.host(w.carol, 0xC0, {"vesk://127.0.0.3:5000"});
         w.nearby(w.carol, 0xC0, 9, 6000);
       },
       {"carol@127.0.0.9:6000"}},
      {"a nearby entry of another host of the contact does not stand for this one",
       [](World& w) {
         w.host(w.carol, 0xC0, {"vesk://127.0.0.3:5000"});
         w.nearby(w.carol, 0xC1, 9, 6000);
       },
       {"carol@127.0.0.3:5000"}},
      {"a contact without hosts heard nearby", [](World& w) { w.nearby(w.dave, 0xD0, 7, 6001); },
       {"dave@127.0.0.7:6001"}},
      {"a nearby entry without a port", [](World& w) { w.nearby(w.dave, 0xD0, 7, 0); }, {}},
      {"another host of the own identity, never this one",
       [](World& w) {
         w.host(w.me, 0xAA, {"vesk://127.0.0.5:5002"});
         w.host(w.me, kThisHost, {"vesk://127.0.0.6:5003"});
       },
       {"me@127.0.0.5:5002"}},
      {"with a pin, an unpinned contact is tried on the local network only",
       [](World& w) {
         w.pin(w.carol, VESK_APP_PIN_EAGER);
         w.host(w.carol, 0xC0, {"vesk://127.0.0.3:5000"});
         w.host(w.dave, 0xD0, {"vesk://127.0.0.8:5004"});
       },
       {"carol@127.0.0.3:5000"}},
      {"with a pin, an unpinned contact heard nearby",
       [](World& w) {
         w.pin(w.carol, VESK_APP_PIN_EAGER);
         w.host(w.dave, 0xD0, {"vesk://127.0.0.8:5004"});
         w.nearby(w.dave, 0xD1, 7, 6001);
       },
       {"dave@127.0.0.7:6001"}},
      {"a pin of one host dials that host only",
       [](World& w) {
         w.pin(w.carol, VESK_APP_PIN_ALWAYS, 0xC1);
         w.host(w.carol, 0xC0, {"vesk://127.0.0.3:5000"});
         w.host(w.carol, 0xC1, {"vesk://127.0.0.4:5001"});
       },
       {"carol@127.0.0.4:5001"}},
      {"an eager pin of a contact without hosts takes its nearby entry",
       [](World& w) {
         w.pin(w.dave, VESK_APP_PIN_EAGER);
         w.nearby(w.dave, 0xD0, 7, 6001);
       },
       {"dave@127.0.0.7:6001"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    c.arrange(w);
    vesk_connection_manager_run(w.core);
    EXPECT_EQ(w.dialled(), c.dialled) << g_log;
    // A second pass finds the attempts under way and adds none.
    vesk_connection_manager_run(w.core);
    EXPECT_EQ(w.dialled(), c.dialled);
  }
}

TEST(ConnectionManager, ConnectToIdentityCountsTheHostsItTried) {
  World w;
  w.host(w.carol, 0xC0, {"vesk://127.0.0.3:5000"});
  w.host(w.carol, 0xC1, {"relay://127.0.0.2:4000"});
  w.host(w.me, kThisHost, {"vesk://127.0.0.6:5003"});
  uint8_t c1[32];
  memset(c1, 0xC1, 32);
  TestIdentity stranger("stranger", 0x5A);
  w.add(stranger, false);
  EXPECT_EQ(vesk_connect_to_identity(w.core, w.carol.uid, w.me.uid, nullptr), 0);  // not a local identity
  EXPECT_EQ(vesk_connect_to_identity(w.core, w.me.uid, stranger.uid, nullptr), 0);  // not a contact
  EXPECT_EQ(vesk_connect_to_identity(w.core, w.me.uid, w.me.uid, nullptr), 0);      // only this host
  EXPECT_EQ(vesk_connect_to_identity(w.core, w.me.uid, w.carol.uid, c1), 1);
  EXPECT_EQ(w.dialled(), Strings({"carol@127.0.0.2:4000"}));
  EXPECT_EQ(vesk_connect_to_identity(w.core, w.me.uid, w.carol.uid, nullptr), 2);
  EXPECT_EQ(w.dialled().size(), 2u);
  uint8_t unknown[32];
  memset(unknown, 0x99, 32);
  EXPECT_EQ(vesk_connect_transport(w.core, w.me.uid, unknown, nullptr, c1, 1), VESK_STATUS_FAILURE);
  EXPECT_NE(g_log.find("Cannot connect: identity not found\n"), std::string::npos);
}

// A host whose dials keep coming to nothing: after the third in a row its addresses
// take turns, and a dial that reached the running state makes the first one preferred
// again. Only hosts the contact lists are counted.
TEST(ConnectionManager, AHostWhoseDialsKeepFailingHasItsOtherAddressesTried) {
  World w;
  w.host(w.carol, 0xC0, {"relay://127.0.0.2:4000", "vesk://127.0.0.3:5000"});
  const std::string direct = "carol@127.0.0.3:5000", relay = "carol@127.0.0.2:4000";
  struct Step {
    bool ran;  // the dial reached the running state before it ended
    std::string dialled;
  } steps[] = {{false, direct}, {false, direct}, {false, direct}, {false, relay}, {false, direct},
               {true, relay},   {false, direct}, {false, direct}};
  uint8_t host[32];
  memset(host, 0xC0, 32);
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
    SCOPED_TRACE("dial " + std::to_string(i + 1));
    vesk_connection_manager_run(w.core);
    ASSERT_EQ(w.dialled(), Strings({steps[i].dialled})) << g_log;
    vesk_context* c = vesk_connection_find_any(w.core, w.me.uid, w.carol.uid, host);
    ASSERT_NE(c, nullptr);
    if (steps[i].ran) c->protocol_state = VESK_PROTO_RUNNING;
    vesk_close_connection(w.core, c);
    vesk_context_teardown(w.core, c);
  }
  EXPECT_EQ(vesk_connection_dial_failures(w.core, w.carol.uid, host), 2u);
  EXPECT_EQ(count_of(g_log, "No address of host c0c0c0c0 of 'carol' answered 3 dials in a row"), 1u) << g_log;

  // A dial under a host id carol does not list leaves no count behind.
  uint8_t named[32];
  memset(named, 0xC9, 32);
  vesk_connect_transport(w.core, w.me.uid, w.carol.uid, named, (const uint8_t*)"\x7f\x00\x00\x04", 5001);
  vesk_context* c = vesk_connection_find_any(w.core, w.me.uid, w.carol.uid, named);
  ASSERT_NE(c, nullptr);
  vesk_close_connection(w.core, c);
  vesk_context_teardown(w.core, c);
  EXPECT_EQ(vesk_connection_dial_failures(w.core, w.carol.uid, named), 0u);
}

TEST(ConnectionManager, PresenceHostsBecomeRelayHostsOfTheContact) {
  World w;
  vesk_presence_result found{};
  memcpy(found.uid, w.dave.uid, 32);
  found.count = 4;
  memset(found.hosts[0].host_id, 0xD0, 32);
  strcpy(found.hosts[0].relay_host, "127.0.0.2");
  found.hosts[0].relay_port = 4000;
  memset(found.hosts[1].host_id, kThisHost, 32);  // this node
  strcpy(found.hosts[1].relay_host, "127.0.0.2");
  found.hosts[1].relay_port = 4000;
  memset(found.hosts[2].host_id, 0xD2, 32);  // no relay
  memset(found.hosts[3].host_id, 0xD3, 32);  // no port
  strcpy(found.hosts[3].relay_host, "127.0.0.2");
  vesk_presence_add_hosts(w.core, w.dave.uid, &found);
  int hosts = 0;
  for (vesk_identity_host* h = vesk_identity_hosts(w.core, w.dave.uid); h; h = h->next) {
    hosts++;
    EXPECT_EQ(h->host_id[0], 0xD0);
    EXPECT_STREQ(h->role, "dht");
    EXPECT_STREQ(h->transports[0], "relay://127.0.0.2:4000");
  }
  EXPECT_EQ(hosts, 1);
  vesk_connection_manager_run(w.core);
  EXPECT_EQ(w.dialled(), Strings({"dave@127.0.0.2:4000"}));
}

int g_pings;
int count_sends(vesk_context*, const uint8_t*, int length) {
  g_pings++;
  return length;
}

TEST(ConnectionManager, TheWatchPingsOnceAndClosesSilentConnections) {
  World w;
  vesk_context* quiet = vesk_context_get_vacant(w.core, w.me.uid, w.carol.uid);
  vesk_context* making = vesk_context_get_vacant(w.core, w.me.uid, w.dave.uid);
  ASSERT_TRUE(quiet && making);
  quiet->state = VESK_CONTEXT_CONNECTED;
  quiet->protocol_state = VESK_PROTO_RUNNING;
  vesk_connection_set_send(w.core, quiet, count_sends, nullptr);
  g_pings = 0;
  struct Step {
    uint32_t second;
    int pings;
    int32_t quiet_state, making_state;
  } steps[] = {
      {10, 0, VESK_CONTEXT_CONNECTED, VESK_CONTEXT_IN_MAKING},
      {11, 1, VESK_CONTEXT_CONNECTED, VESK_CONTEXT_IN_MAKING},  // one ping after 10 s without input
      {30, 1, VESK_CONTEXT_CONNECTED, VESK_CONTEXT_IN_MAKING},  // none while it is unanswered
      {40, 1, VESK_CONTEXT_CONNECTED, VESK_CONTEXT_IN_MAKING},
      // The ping timeout, and the set-up deadline: counted from the claim, so the
      // input at 30 does not move it.
      {41, 1, VESK_CONTEXT_IDLE, VESK_CONTEXT_IDLE},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.second);
    w.run_to(s.second);
    if (s.second == 30) making->last_input = w.core->seconds;  // any byte moves last input
    EXPECT_EQ(g_pings, s.pings);
    EXPECT_EQ(quiet->state, s.quiet_state);
    EXPECT_EQ(making->state, s.making_state);
  }
  EXPECT_NE(g_log.find("Connection lost: ping timeout (eagain=0, out buffer pending=0)\n"), std::string::npos);
  EXPECT_NE(g_log.find("Connection setup timeout (IN_MAKING 40s). Closing connection 1 "), std::string::npos);
}

TEST(ConnectionManager, AnAnsweredContactRequestConnectionIsClosedSoonAfter) {
  struct Case {
    const char* what;
    bool outgoing;
    bool answer_unsent;
    uint32_t closed_at;  // 0: still open at second 30
  } cases[] = {
      {"the answering side, its answer sent", false, false, 11},
      {"the answering side, its answer still unsent", false, true, 22},
      {"the requesting side waits for the outcome", true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    w.run_to(5);
    vesk_context* ctx = vesk_context_get_vacant(w.core, w.me.uid, w.carol.uid);
    ASSERT_TRUE(ctx);
    ctx->contact_request = 1;
    ctx->outgoing = c.outgoing;
    ctx->protocol_state = VESK_PROTO_RUNNING;
    vesk_connection_set_send(w.core, ctx, count_sends, nullptr);
    ctx->state = VESK_CONTEXT_CONNECTED;  // as storing the request leaves it
    if (c.answer_unsent) {
      ctx->out_buffer = static_cast<uint8_t*>(vesk_platform_malloc(4));
      ctx->out_length = 4;
      ctx->eagain = 1;
    }
    uint32_t closed_at = 0;
    for (uint32_t second = 6; second <= 30 && !closed_at; second++) {
      w.run_to(second);
      if (ctx->state == VESK_CONTEXT_IDLE) closed_at = second;
    }
    EXPECT_EQ(closed_at, c.closed_at) << g_log;
  }
}

TEST(ConnectionManager, TheFirstPassRunsAtSecond61AndTheTimerRetriesAlwaysPinsOnly) {
  {
    World w;
    w.host(w.carol, 0xC0, {"vesk://127.0.0.3:5000"});
    w.run_to(60);
    EXPECT_TRUE(w.dialled().empty());
    w.run_to(61);
    EXPECT_EQ(w.dialled(), Strings({"carol@127.0.0.3:5000"}));
  }
  World pinned;
  pinned.pin(pinned.carol, VESK_APP_PIN_ALWAYS);
  pinned.pin(pinned.dave, VESK_APP_PIN_EAGER);
  pinned.host(pinned.carol, 0xC0, {"vesk://127.0.0.3:5000"});
  pinned.host(pinned.dave, 0xD0, {"vesk://127.0.0.8:5004"});
  pinned.run_to(29);
  EXPECT_TRUE(pinned.dialled().empty());
  pinned.run_to(30);  // the 30-second timer: the "always" pin only
  EXPECT_EQ(pinned.dialled(), Strings({"carol@127.0.0.3:5000"}));

  // Removing the last pin makes the pass dial every contact again.
  uint8_t vsid[32], any[32] = {};
  memset(vsid, 0x5E, 32);
  ASSERT_EQ(vesk_pins_remove(pinned.core, vsid, pinned.me.uid, pinned.carol.uid, any), 0);
  ASSERT_EQ(vesk_pins_remove(pinned.core, vsid, pinned.me.uid, pinned.dave.uid, any), 0);
  pinned.run_to(61);
  EXPECT_EQ(pinned.dialled().size(), 2u);
}

}  // namespace connection_manager_test
}  // namespace
