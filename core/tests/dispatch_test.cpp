// The connection-established event: duplicate connections between the same identities
// and hosts are resolved the same way on both ends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/connection/vesk_context.h"
#include "core/events/vesk_events.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"

namespace {
namespace dispatch_test {

enum Kind { TCP, UTP, RELAY };

struct Case {
  const char* name;
  Kind q_kind;
  bool q_outgoing;
  Kind r_kind;
  bool r_outgoing;
  bool host_smaller;  // this host's id is below the peer's host id
  bool q_survives, r_survives;
};

class DuplicateResolution : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    vesk_platform_install_defaults();
    vesk_event_queue_reset();
    core = static_cast<vesk_core*>(calloc(1, sizeof(vesk_core)));
    core->pool = static_cast<vesk_context*>(calloc(VESK_POOL_SIZE, sizeof(vesk_context)));
    core->next_connection_id = 1;
  }
  void TearDown() override {
    forget_peer_requests();
    free(core->pool);
    free(core);
  }
  // An established connection asks its peer for its services; without a peer the
  // request waits until the context is dropped.
  void forget_peer_requests() {
    for (int i = 0; i < VESK_POOL_SIZE; i++) vesk_rpc_client_clear(&core->pool[i].rpc_client);
  }
  vesk_context* connect(Kind kind, bool outgoing, uint8_t rhid_byte) {
    uint8_t luid[32], ruid[32];
    memset(luid, 0x11, 32);
    memset(ruid, 0x22, 32);
    vesk_context* c = vesk_context_get_vacant(core, luid, ruid);
    memset(c->rhid, rhid_byte, 32);
    c->outgoing = outgoing;
    c->via_relay = kind == RELAY;
    c->over_utp = kind == UTP;
    return c;
  }
  vesk_core* core = nullptr;
};

TEST_P(DuplicateResolution, KeepsTheBetterConnection) {
  const Case& c = GetParam();
  memset(core->host_id, c.host_smaller ? 0x10 : 0x90, 32);
  vesk_context* r = connect(c.r_kind, c.r_outgoing, 0x50);
  r->state = VESK_CONTEXT_CONNECTED;
  int r_id = r->id;
  vesk_context* q = connect(c.q_kind, c.q_outgoing, 0x50);
  int q_id = q->id;
  vesk_event e{VESK_EVENT_CONNECTION_ESTABLISHED, q, nullptr, 0};
  vesk_event_dispatch(core, &e);
  EXPECT_EQ(q->state == VESK_CONTEXT_CONNECTED && q->id == q_id, c.q_survives);
  EXPECT_EQ(r->state == VESK_CONTEXT_CONNECTED && r->id == r_id, c.r_survives);
  if (!c.q_survives) {
    EXPECT_EQ(q->state, VESK_CONTEXT_IDLE);
  }
  if (!c.r_survives) {
    EXPECT_EQ(r->state, VESK_CONTEXT_IDLE);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, DuplicateResolution,
    ::testing::Values(Case{"tcp_beats_relay", TCP, true, RELAY, false, true, true, false},
                      Case{"utp_beats_relay", UTP, false, RELAY, true, false, true, false},
                      Case{"relay_loses_to_tcp", RELAY, false, TCP, true, true, false, true},
                      Case{"utp_loses_to_tcp", UTP, true, TCP, false, false, false, true},
                      Case{"same_direction_keeps_older", TCP, true, TCP, true, true, false, true},
                      Case{"smaller_host_keeps_own_outgoing", TCP, true, TCP, false, true, true, false},
                      Case{"smaller_host_drops_incoming", TCP, false, TCP, true, true, false, true},
                      Case{"larger_host_keeps_incoming", TCP, false, TCP, true, false, true, false},
                      Case{"larger_host_drops_own_outgoing", TCP, true, TCP, false, false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DuplicateResolution, OtherHostOrContactRequestIsNoDuplicate) {
  vesk_context* other_host = connect(TCP, true, 0x51);
  other_host->state = VESK_CONTEXT_CONNECTED;
  vesk_context* contact = connect(TCP, true, 0x50);
  contact->state = VESK_CONTEXT_CONNECTED;
  contact->contact_request = 1;
  vesk_context* q = connect(TCP, true, 0x50);
  vesk_event e{VESK_EVENT_CONNECTION_ESTABLISHED, q, nullptr, 0};
  vesk_event_dispatch(core, &e);
  EXPECT_EQ(q->state, VESK_CONTEXT_CONNECTED);
  EXPECT_EQ(other_host->state, VESK_CONTEXT_CONNECTED);
  EXPECT_EQ(contact->state, VESK_CONTEXT_CONNECTED);
}

TEST_F(DuplicateResolution, BothEndsKeepTheSameConnection) {
  // Host A (smaller id) and host B each see A's outgoing and B's outgoing connection;
  // each end keeps the one A opened.
  const uint8_t a = 0x10, b = 0x90;
  struct End {
    uint8_t self, peer;
    bool keeps_outgoing;
  } ends[] = {{a, b, true}, {b, a, false}};
  for (const End& end : ends) {
    forget_peer_requests();
    memset(core->pool, 0, VESK_POOL_SIZE * sizeof(vesk_context));
    memset(core->host_id, end.self, 32);
    vesk_context* mine = connect(TCP, true, end.peer);
    mine->state = VESK_CONTEXT_CONNECTED;
    vesk_context* theirs = connect(TCP, false, end.peer);
    vesk_event e{VESK_EVENT_CONNECTION_ESTABLISHED, theirs, nullptr, 0};
    vesk_event_dispatch(core, &e);
    EXPECT_EQ(mine->state == VESK_CONTEXT_CONNECTED, end.keeps_outgoing);
    EXPECT_EQ(theirs->state == VESK_CONTEXT_CONNECTED, !end.keeps_outgoing);
  }
}

}  // namespace dispatch_test
}  // namespace
