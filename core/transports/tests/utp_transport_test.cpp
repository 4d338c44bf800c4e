// The uTP transport of one core against a peer engine, with fake ICE agents carrying the
// datagrams: the slot pool, connecting and accepting through agents, the loopback
// address mapping, closing, and node connections carried by a slot.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <deque>
#include <string>

#include "core/connection/vesk_context.h"
#include "core/connection/vesk_wire.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"
#include "core/transports/vesk_utp.h"
#include "core/utp/tests/utp_net.h"

namespace {
namespace utp_transport_test {

using namespace utp_test;

namespace {

std::string g_log;
int capture(const char* fmt, va_list ap) {
  char buf[1024];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  g_log += buf;
  return n;
}

Net* g_net = nullptr;
int64_t test_clock() { return (int64_t)g_net->ms; }

// An ICE agent as the transport sees it: an index and a datagram path to the peer.
struct FakeAgent {
  int index;
  sockaddr_in addr;  // how the peer engine knows this agent
  vesk_utp_socket* slot = nullptr;
  bool awaiting_accept = false;
};

struct Carried {
  FakeAgent* agent;
  bool to_core;
  std::vector<uint8_t> bytes;
};

std::deque<Carried> g_wire;
std::vector<FakeAgent*> g_agents;

vesk_ice_agent* as_ice(FakeAgent* a) { return reinterpret_cast<vesk_ice_agent*>(a); }
FakeAgent* as_fake(const vesk_ice_agent* a) { return reinterpret_cast<FakeAgent*>(const_cast<vesk_ice_agent*>(a)); }

int fake_index(const vesk_ice_agent* a) { return as_fake(a)->index; }
int fake_send(vesk_ice_agent* a, const uint8_t* bytes, size_t length) {
  g_wire.push_back(Carried{as_fake(a), false, std::vector<uint8_t>(bytes, bytes + length)});
  return 0;
}
const vesk_utp_agent_ops kFakeOps = {fake_index, fake_send, nullptr};

// The peer engine sends back through the agent its datagram is addressed to.
uint64_t peer_sendto(utp_callback_arguments* a) {
  const sockaddr_in* to = reinterpret_cast<const sockaddr_in*>(a->address);
  for (FakeAgent* f : g_agents)
    if (f->addr.sin_port == to->sin_port) g_wire.push_back(Carried{f, true, std::vector<uint8_t>(a->buf, a->buf + a->len)});
  return 0;
}

struct UtpTransport : testing::Test {
  Net net;
  Endpoint* peer = nullptr;
  vesk_core* core = nullptr;

  void SetUp() override {
    g_net = &net;
    g_log.clear();
    g_wire.clear();
    vesk_platform_install_defaults();
    vesk_platform_set_printf(capture);
    vesk_platform_set_monotonic_clock(test_clock);
    core = static_cast<vesk_core*>(calloc(1, sizeof(vesk_core)));
    core->pool = static_cast<vesk_context*>(calloc(VESK_POOL_SIZE, sizeof(vesk_context)));
    core->next_connection_id = 1;
    ASSERT_EQ(vesk_utp_init(core), 0);
    vesk_utp_set_agent_ops(&kFakeOps);
    peer = net.add(7000);
    utp_context_set_callback(peer->ctx, UTP_SENDTO, peer_sendto);
  }

  void TearDown() override {
    vesk_utp_destroy(core);
    vesk_utp_set_agent_ops(nullptr);
    free(core->pool);
    free(core);
    for (FakeAgent* a : g_agents) delete a;
    g_agents.clear();
    vesk_platform_install_defaults();
  }

  FakeAgent* agent(int index) {
    FakeAgent* a = new FakeAgent{index, {}};
    a->addr.sin_family = AF_INET;
    a->addr.sin_addr.s_addr = htonl(0x0a000001);
    a->addr.sin_port = htons((uint16_t)(30000 + index));
    g_agents.push_back(a);
    return a;
  }

  // Carries datagrams both ways until none are left, as an ICE entry would hand them over.
  void pump() {
    for (int rounds = 0; rounds < 100000 && !g_wire.empty(); rounds++) {
      while (!g_wire.empty()) {
        Carried c = g_wire.front();
        g_wire.pop_front();
        if (!c.to_core) {
          utp_input_datagram(peer->ctx, c.bytes.data(), c.bytes.size(), reinterpret_cast<sockaddr*>(&c.agent->addr),
                             sizeof c.agent->addr);
        } else if (c.agent->slot) {
          vesk_utp_input(core, c.agent->slot, c.bytes.data(), c.bytes.size());
        } else if (c.agent->awaiting_accept) {
          vesk_utp_socket* s = vesk_utp_input_accept(core, as_ice(c.agent), c.bytes.data(), c.bytes.size());
          if (s) c.agent->slot = s, c.agent->awaiting_accept = false;
        }
      }
      utp_flush_deferred_acks(peer->ctx);
    }
  }

  void advance(uint64_t ms) {
    net.ms += ms;
    utp_check_timeouts(peer->ctx);
    vesk_utp_check_timeouts(core);
    pump();
  }
};

struct SlotEvents {
  int connects = 0, writables = 0, eofs = 0;
  std::vector<int> errors;
  std::string read;
};

void ev_connect(vesk_core*, vesk_utp_socket*, void* arg) { static_cast<SlotEvents*>(arg)->connects++; }
void ev_read(vesk_core*, vesk_utp_socket*, void* arg, const uint8_t* b, size_t n) {
  static_cast<SlotEvents*>(arg)->read.append(reinterpret_cast<const char*>(b), n);
}
void ev_writable(vesk_core*, vesk_utp_socket*, void* arg) { static_cast<SlotEvents*>(arg)->writables++; }
void ev_error(vesk_core*, vesk_utp_socket*, void* arg, int code) { static_cast<SlotEvents*>(arg)->errors.push_back(code); }
void ev_eof(vesk_core*, vesk_utp_socket*, void* arg) { static_cast<SlotEvents*>(arg)->eofs++; }

TEST_F(UtpTransport, ConnectOverAnAgentCarriesBytesBothWaysAndFreesTheSlotAtTheEnd) {
  FakeAgent* a = agent(3);
  SlotEvents ev;
  vesk_utp_socket* slot = vesk_utp_connect_ice(core, as_ice(a));
  ASSERT_NE(slot, nullptr);
  a->slot = slot;
  vesk_utp_set_callbacks(slot, ev_connect, ev_read, ev_writable, ev_error, ev_eof, &ev);
  EXPECT_STREQ(vesk_utp_state_name(slot->state), "connecting");
  EXPECT_EQ(vesk_utp_write(slot, (const uint8_t*)"x", 1), -1);
  // The engine knows the slot by 127.0.0.1 + index, port 10000 + index.
  const sockaddr_in* sa = reinterpret_cast<const sockaddr_in*>(slot->remote_addr);
  EXPECT_EQ(ntohl(sa->sin_addr.s_addr), 0x7f000001u + (uint32_t)slot->index);
  EXPECT_EQ(ntohs(sa->sin_port), 10000 + slot->index);

  pump();
  ASSERT_EQ(ev.connects, 1);
  EXPECT_STREQ(vesk_utp_state_name(slot->state), "connected");
  ASSERT_EQ(peer->r.accepted.size(), 1u);
  EXPECT_EQ(vesk_utp_write(slot, (const uint8_t*)"hello", 5), 5);
  pump();
  EXPECT_EQ(peer->r.read, "hello");
  utp_socket_write(peer->r.accepted[0], "world", 5);
  pump();
  EXPECT_EQ(ev.read, "world");
  EXPECT_EQ(slot->bytes_sent, 5u);
  EXPECT_EQ(slot->bytes_received, 5u);

  // The peer ends the stream; the slot closes and returns to the pool.
  utp_socket_close(peer->r.accepted[0]);
  pump();
  EXPECT_EQ(ev.eofs, 1);
  EXPECT_STREQ(vesk_utp_state_name(slot->state), "closing");
  vesk_utp_close(slot);
  advance(500);
  advance(500);
  EXPECT_EQ(slot->in_use, 0);
  EXPECT_STREQ(vesk_utp_state_name(slot->state), "closed");
}

TEST_F(UtpTransport, AcceptThroughTheAwaitingAgentAnswersThroughIt) {
  FakeAgent* a = agent(5);
  a->awaiting_accept = true;
  // The peer's SYN reaches the core through agent 5.
  UTPSocket* out2 = utp_socket_create(peer->ctx);
  UTP_Connect(out2, reinterpret_cast<sockaddr*>(&a->addr), sizeof a->addr);
  ASSERT_EQ(g_wire.size(), 1u);
  pump();
  ASSERT_NE(a->slot, nullptr);
  EXPECT_EQ(a->slot->ice_agent, as_ice(a));
  EXPECT_STREQ(vesk_utp_state_name(a->slot->state), "connected");
  const sockaddr_in* sa = reinterpret_cast<const sockaddr_in*>(a->slot->remote_addr);
  EXPECT_EQ(ntohl(sa->sin_addr.s_addr), 0x7f000100u + 5);
  EXPECT_EQ(ntohs(sa->sin_port), 20005);
  EXPECT_EQ(utp_socket_state(out2), UTP_CS_CONNECTED);  // the first ack reached the peer
  EXPECT_EQ(g_log.find("no matching socket"), std::string::npos);
}

TEST_F(UtpTransport, TheThirtyThirdConnectFindsNoSlot) {
  FakeAgent* a = agent(0);
  for (int i = 0; i < VESK_UTP_POOL_SIZE; i++) ASSERT_NE(vesk_utp_connect_ice(core, as_ice(a)), nullptr) << i;
  EXPECT_EQ(vesk_utp_connect_ice(core, as_ice(a)), nullptr);
  EXPECT_NE(g_log.find("uTP: No free sockets in pool\n"), std::string::npos);
}

TEST_F(UtpTransport, CloseTwiceClosesOnceAndDanglingClosesAreRefused) {
  FakeAgent* a = agent(1);
  vesk_utp_socket* slot = vesk_utp_connect_ice(core, as_ice(a));
  a->slot = slot;
  pump();
  vesk_utp_close(slot);
  EXPECT_EQ(slot->close_requested, 1);
  EXPECT_EQ(utp_socket_state(slot->utp), UTP_CS_FIN_SENT);
  size_t sent = g_wire.size();
  vesk_utp_close(slot);
  EXPECT_EQ(g_wire.size(), sent);  // no second FIN
  EXPECT_TRUE(g_log.empty()) << g_log;

  int foreign = 0;
  vesk_utp_close(reinterpret_cast<vesk_utp_socket*>(&foreign));
  EXPECT_NE(g_log.find("uTP: close on non-pool/freed socket"), std::string::npos);
  EXPECT_NE(g_log.find("dangling reference, ignoring\n"), std::string::npos);
  g_log.clear();
  vesk_utp_close(&core->utp->sockets[31]);  // never claimed
  EXPECT_NE(g_log.find("dangling reference"), std::string::npos);
}

TEST_F(UtpTransport, EngineDatagramsToLoopbackAddressesOfNoSlot) {
  // A packet of an unknown connection makes the engine answer with a RESET to its sender.
  std::vector<uint8_t> data(24, 0);
  data[0] = 0x02;
  data[3] = 9;
  struct Case {
    uint32_t ip;
    bool message;
  } cases[] = {{0x7f000201, false},  // 127.0.2.1 lies outside 127.0.0.0/23: dropped silently
               {0x7f000105, true}};  // inside, but no slot and no awaiting agent
  for (const Case& c : cases) {
    g_log.clear();
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(c.ip);
    from.sin_port = htons(20005);
    data[19]++;
    utp_input_datagram(core->utp->ctx, data.data(), data.size(), reinterpret_cast<sockaddr*>(&from), sizeof from);
    EXPECT_EQ(g_log == "uTP: ICE address but no matching socket\n", c.message) << g_log;
    EXPECT_TRUE(g_wire.empty());
  }
}

TEST_F(UtpTransport, FreedSwappedInSocketIsReportedAndLaterWritesFindNone) {
  FakeAgent* a = agent(2);
  vesk_utp_socket* slot = vesk_utp_connect_ice(core, as_ice(a));
  a->slot = slot;
  pump();
  vesk_context* ctx = &core->pool[4];
  ctx->state = VESK_CONTEXT_CONNECTED;
  ctx->luid[0] = 0xab, ctx->luid[1] = 0xcd, ctx->ruid[0] = 0x01, ctx->ruid[1] = 0x02;
  ctx->utp_socket = slot;
  ctx->send = write_to_utp;
  EXPECT_EQ(write_to_utp(ctx, (const uint8_t*)"abc", 3), 3);
  vesk_utp_free_socket(slot);
  EXPECT_NE(g_log.find("still owned by CONNECTED connection 4 (luid=abcd ruid=0102, upgraded=1)\n"), std::string::npos)
      << g_log;
  EXPECT_EQ(ctx->utp_socket, nullptr);
  g_log.clear();
  EXPECT_EQ(write_to_utp(ctx, (const uint8_t*)"abc", 3), -1);
  EXPECT_EQ(g_log, "write_to_utp: no utp_sock!\n");
  ctx->state = VESK_CONTEXT_IDLE;
}

TEST_F(UtpTransport, WriteOnAConnectingSlotIsRefusedWithoutBlockingTheConnection) {
  FakeAgent* a = agent(2);
  vesk_utp_socket* slot = vesk_utp_connect_ice(core, as_ice(a));
  vesk_context* ctx = &core->pool[0];
  ctx->utp_socket = slot;
  EXPECT_EQ(write_to_utp(ctx, (const uint8_t*)"abc", 3), -1);
  EXPECT_EQ(ctx->eagain, 0);
  ctx->utp_socket = nullptr;
}

TEST_F(UtpTransport, AcceptedConnectionWaitsForTheHelloAndClosesWithThePeer) {
  vesk_utp_set_accept_cb(core, vesk_utp_accept, nullptr);
  FakeAgent* a = agent(4);
  // An incoming connection that no ICE entry awaits reaches the accept callback.
  UTPSocket* out = utp_socket_create(peer->ctx);
  UTP_Connect(out, reinterpret_cast<sockaddr*>(&a->addr), sizeof a->addr);
  ASSERT_EQ(g_wire.size(), 1u);
  Carried c = g_wire.front();
  g_wire.pop_front();
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000104);
  from.sin_port = htons(20004);
  utp_input_datagram(core->utp->ctx, c.bytes.data(), c.bytes.size(), reinterpret_cast<sockaddr*>(&from), sizeof from);
  vesk_context* ctx = &core->pool[0];
  ASSERT_EQ(ctx->state, VESK_CONTEXT_IN_MAKING);
  EXPECT_EQ(ctx->over_utp, 1);
  EXPECT_EQ(ctx->send, write_to_utp);
  EXPECT_EQ(ctx->transport_state, VESK_TRANSPORT_SERVER_WAIT_INITIAL);
  EXPECT_EQ(ctx->remote_port, 20004);
  EXPECT_EQ(ctx->remote_ip[0], 127);
  EXPECT_EQ(ctx->remote_ip[3], 4);
  auto* slot = static_cast<vesk_utp_socket*>(ctx->send_arg);
  ASSERT_TRUE(vesk_utp_is_pool_socket(core, slot));
  // Its engine socket answers through the slot's address, which no agent carries here;
  // the peer resets the connection: the context closes and the slot is freed.
  slot->ice_agent = as_ice(a);
  a->slot = slot;
  std::vector<uint8_t> rst(24, 0);
  rst[0] = 0x32;
  utp_socket_stats st;
  utp_socket_get_stats(slot->utp, &st);
  rst[2] = (uint8_t)(st.send_id >> 8), rst[3] = (uint8_t)st.send_id;
  vesk_utp_input(core, slot, rst.data(), rst.size());
  EXPECT_EQ(ctx->state, VESK_CONTEXT_IDLE);
  advance(500);
  EXPECT_EQ(slot->in_use, 0);
}

TEST_F(UtpTransport, ClosingTheCarriedConnectionClosesItsSlot) {
  vesk_utp_set_accept_cb(core, vesk_utp_accept, nullptr);
  FakeAgent* a = agent(6);
  vesk_utp_socket* slot = vesk_utp_connect_ice(core, as_ice(a));
  a->slot = slot;
  pump();
  vesk_context* ctx = vesk_context_get_vacant(core, core->host_id, core->host_id);
  vesk_utp_attach_connection(core, ctx, slot);
  EXPECT_EQ(write_to_utp(ctx, (const uint8_t*)"hello", 5), 5);
  pump();
  EXPECT_EQ(peer->r.read, "hello");
  vesk_close_connection(core, ctx);
  EXPECT_EQ(ctx->state, VESK_CONTEXT_IDLE);
  EXPECT_EQ(slot->close_requested, 1);
  pump();
  advance(500);
  advance(500);
  EXPECT_EQ(slot->in_use, 0);
  EXPECT_EQ(g_log.find("still owned"), std::string::npos) << g_log;
}

TEST_F(UtpTransport, InitTwiceIsRefused) {
  EXPECT_EQ(vesk_utp_init(core), -1);
  EXPECT_EQ(g_log, "uTP already initialized\n");
  EXPECT_STREQ(vesk_utp_state_name(5), "error");
  EXPECT_STREQ(vesk_utp_state_name(6), "unknown");
  EXPECT_STREQ(vesk_utp_state_name(-1), "unknown");
}

}  // namespace

}  // namespace utp_transport_test
}  // namespace
