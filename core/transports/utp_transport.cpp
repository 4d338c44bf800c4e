// The uTP transport: the core's engine context and its pool of 32 socket slots, the
// engine callbacks, the loopback addresses that name ICE agents to the engine, and node
// connections carried by a slot. The ICE transport carries the datagrams; the node wire
// protocol runs on top exactly as over TCP.
#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <netinet/in.h>

#include "core/connection/vesk_context.h"
#include "core/connection/vesk_wire.h"
#include "core/events/vesk_events.h"
#include "core/ice/vesk_ice.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"
#include "core/transports/vesk_utp.h"
#include "core/utp/utp.h"

namespace {

// The engine callbacks receive no argument of their own: the core whose transport this
// is, and the agent awaiting an accept while vesk_utp_input_accept runs.
vesk_core* g_core = nullptr;
vesk_ice_agent* g_awaiting_agent = nullptr;

const vesk_utp_agent_ops kIceOps = {vesk_ice_agent_index, vesk_ice_agent_send, nullptr};
const vesk_utp_agent_ops* g_ops = &kIceOps;

constexpr uint32_t kOutgoingBase = 0x7f000001;  // 127.0.0.1 + slot index
constexpr uint32_t kIncomingBase = 0x7f000100;  // 127.0.1.0 + agent index

void loopback(sockaddr_in* sa, uint32_t ip, uint16_t port) {
  memset(sa, 0, sizeof *sa);
  sa->sin_family = AF_INET;
  sa->sin_addr.s_addr = htonl(ip);
  sa->sin_port = htons(port);
}

vesk_utp_socket* slot_of(UTPSocket* s) { return static_cast<vesk_utp_socket*>(utp_socket_get_user(s)); }

uint64_t on_sendto(utp_callback_arguments* a) {
  vesk_core* core = g_core;
  if (!core || !core->utp) return 0;
  vesk_utp_socket* slot = a->socket ? slot_of(a->socket) : nullptr;
  if (slot && slot->ice_agent) {
    g_ops->send(slot->ice_agent, a->buf, a->len);
    return 0;
  }
  // No slot yet (the accept's first acknowledgement) or a reset: map the loopback
  // address back to a slot or to the agent awaiting an accept.
  if (!a->address || a->address->sa_family != AF_INET) return 0;
  const sockaddr_in* to = reinterpret_cast<const sockaddr_in*>(a->address);
  if ((ntohl(to->sin_addr.s_addr) & 0xfffffe00u) != 0x7f000000u) return 0;
  for (vesk_utp_socket& s : core->utp->sockets) {
    if (!s.in_use || s.remote_addr_len < (int32_t)sizeof(sockaddr_in)) continue;
    const sockaddr_in* mine = reinterpret_cast<const sockaddr_in*>(s.remote_addr);
    if (mine->sin_family == AF_INET && mine->sin_addr.s_addr == to->sin_addr.s_addr && mine->sin_port == to->sin_port) {
      if (s.ice_agent) g_ops->send(s.ice_agent, a->buf, a->len);
      return 0;
    }
  }
  if (g_awaiting_agent) {
    g_ops->send(g_awaiting_agent, a->buf, a->len);
    return 0;
  }
  vesk_platform_printf("uTP: ICE address but no matching socket");
  vesk_platform_printf("\n");
  return 0;
}

uint64_t on_read(utp_callback_arguments* a) {
  vesk_utp_socket* slot = slot_of(a->socket);
  if (!slot) return 0;
  slot->bytes_received += a->len;
  if (slot->on_read) slot->on_read(g_core, slot, slot->cb_arg, a->buf, a->len);
  // The slot may have been closed by its reader; the engine socket outlives that.
  utp_socket_read_done(a->socket);
  return 0;
}

uint64_t on_state_change(utp_callback_arguments* a) {
  vesk_utp_socket* slot = slot_of(a->socket);
  if (!slot) return 0;
  switch (a->value) {
    case UTP_STATE_CONNECT:
      slot->state = VESK_UTP_CONNECTED;
      if (slot->on_connect) slot->on_connect(g_core, slot, slot->cb_arg);
      break;
    case UTP_STATE_WRITABLE:
      if (slot->on_writable) slot->on_writable(g_core, slot, slot->cb_arg);
      break;
    case UTP_STATE_EOF:
      slot->state = VESK_UTP_CLOSING;
      if (slot->on_eof) slot->on_eof(g_core, slot, slot->cb_arg);
      break;
    case UTP_STATE_DESTROYING:
      slot->state = VESK_UTP_CLOSED;
      slot->utp = nullptr;
      utp_socket_set_user(a->socket, nullptr);
      vesk_utp_free_socket(slot);
      break;
  }
  return 0;
}

uint64_t on_error(utp_callback_arguments* a) {
  vesk_utp_socket* slot = slot_of(a->socket);
  if (!slot) return 0;
  slot->state = VESK_UTP_ERROR;
  if (slot->on_error) slot->on_error(g_core, slot, slot->cb_arg, a->value);
  return 0;
}

uint64_t on_accept(utp_callback_arguments* a) {
  vesk_core* core = g_core;
  if (!core || !core->utp) return 0;
  vesk_utp_socket* slot = vesk_utp_get_socket(core);
  if (!slot) {
    utp_socket_close(a->socket);
    g_awaiting_agent = nullptr;
    return 0;
  }
  slot->utp = a->socket;
  slot->state = VESK_UTP_CONNECTED;
  utp_socket_set_user(a->socket, slot);
  if (a->address && a->address_len > 0 && a->address_len <= (socklen_t)sizeof slot->remote_addr) {
    memcpy(slot->remote_addr, a->address, a->address_len);
    slot->remote_addr_len = (int32_t)a->address_len;
  }
  if (g_awaiting_agent) {
    slot->ice_agent = g_awaiting_agent;
    g_awaiting_agent = nullptr;
    return 0;
  }
  if (core->utp->accept_cb) core->utp->accept_cb(core, slot, core->utp->accept_arg);
  return 0;
}

uint64_t clock_ms(utp_callback_arguments*) { return (uint64_t)vesk_platform_monotonic_ms(); }

// Delay samples want microseconds; the monotonic-clock hook gives milliseconds, so the
// microseconds follow the hook and take their fraction from the system clock only while
// the hook agrees with it (tests that drive the hook get whole milliseconds).
uint64_t clock_us(utp_callback_arguments*) {
  int64_t ms = vesk_platform_monotonic_ms();
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  int64_t real_ms = (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
  uint64_t us = (uint64_t)ms * 1000;
  if (real_ms == ms) us += (uint64_t)(ts.tv_nsec / 1000 % 1000);
  return us;
}

uint64_t random_u32(utp_callback_arguments*) { return vesk_platform_random_u32(); }
uint64_t discard_log(utp_callback_arguments*) { return 0; }
uint64_t mtu(utp_callback_arguments*) { return VESK_UTP_MTU; }

vesk_utp_socket* pool_slot(vesk_core* core, const void* p) {
  if (!core || !core->utp) return nullptr;
  const char* base = reinterpret_cast<const char*>(core->utp->sockets);
  const char* c = static_cast<const char*>(p);
  if (c < base || c >= base + sizeof core->utp->sockets) return nullptr;
  if ((size_t)(c - base) % sizeof(vesk_utp_socket) != 0) return nullptr;
  return const_cast<vesk_utp_socket*>(reinterpret_cast<const vesk_utp_socket*>(c));
}

}  // namespace

void vesk_utp_set_agent_ops(const vesk_utp_agent_ops* ops) { g_ops = ops ? ops : &kIceOps; }

int vesk_utp_init(vesk_core* core) {
  if (core->utp) {
    vesk_platform_printf("uTP already initialized");
    vesk_platform_printf("\n");
    return -1;
  }
  vesk_utp* t = static_cast<vesk_utp*>(vesk_platform_malloc(sizeof(vesk_utp)));
  if (!t) {
    vesk_platform_printf("Failed to allocate uTP context");
    vesk_platform_printf("\n");
    return -1;
  }
  memset(t, 0, sizeof *t);
  for (int i = 0; i < VESK_UTP_POOL_SIZE; i++) t->sockets[i].index = i;
  t->ctx = utp_context_create(2);
  if (!t->ctx) {
    vesk_platform_printf("Failed to create uTP context");
    vesk_platform_printf("\n");
    vesk_platform_free(t);
    return -1;
  }
  utp_context_set_callback(t->ctx, UTP_SENDTO, on_sendto);
  utp_context_set_callback(t->ctx, UTP_ON_READ, on_read);
  utp_context_set_callback(t->ctx, UTP_ON_STATE_CHANGE, on_state_change);
  utp_context_set_callback(t->ctx, UTP_ON_ERROR, on_error);
  utp_context_set_callback(t->ctx, UTP_ON_ACCEPT, on_accept);
  utp_context_set_callback(t->ctx, UTP_GET_MILLISECONDS, clock_ms);
  utp_context_set_callback(t->ctx, UTP_GET_MICROSECONDS, clock_us);
  utp_context_set_callback(t->ctx, UTP_GET_RANDOM, random_u32);
  utp_context_set_callback(t->ctx, UTP_LOG, discard_log);
  utp_context_set_callback(t->ctx, UTP_GET_UDP_MTU, mtu);
  utp_context_set_user(t->ctx, core);
  core->utp = t;
  g_core = core;
  t->initialised = 1;
  return 0;
}

void vesk_utp_destroy(vesk_core* core) {
  if (!core || !core->utp) return;
  utp_context_destroy(core->utp->ctx);
  vesk_platform_free(core->utp);
  core->utp = nullptr;
  if (g_core == core) g_core = nullptr;
}

void vesk_utp_set_accept_cb(vesk_core* core, vesk_utp_accept_fn fn, void* arg) {
  if (!core || !core->utp) return;
  core->utp->accept_cb = fn;
  core->utp->accept_arg = arg;
}

vesk_utp_socket* vesk_utp_get_socket(vesk_core* core) {
  if (!core || !core->utp) return nullptr;
  for (vesk_utp_socket& s : core->utp->sockets) {
    if (s.in_use) continue;
    int32_t index = s.index;
    memset(&s, 0, sizeof s);
    s.in_use = 1;
    s.index = index;
    s.created = core->seconds;
    return &s;
  }
  vesk_platform_printf("uTP: No free sockets in pool");
  vesk_platform_printf("\n");
  return nullptr;
}

void vesk_utp_free_socket(vesk_utp_socket* slot) {
  vesk_core* core = g_core;
  if (!slot) return;
  if (core && core->pool) {
    for (int i = 0; i < VESK_POOL_SIZE; i++) {
      vesk_context* ctx = &core->pool[i];
      bool swapped = ctx->utp_socket == slot;
      bool carried = ctx->over_utp && ctx->send_arg == slot;
      if (!swapped && !carried) continue;
      if (ctx->state == VESK_CONTEXT_CONNECTED) {
        vesk_platform_printf(
            "uTP: freeing socket %p still owned by CONNECTED connection %d (luid=%02x%02x ruid=%02x%02x, upgraded=%d)",
            (void*)slot, i, ctx->luid[0], ctx->luid[1], ctx->ruid[0], ctx->ruid[1], swapped ? 1 : 0);
        vesk_platform_printf("\n");
      }
      if (swapped) ctx->utp_socket = nullptr;
      if (carried) ctx->send_arg = nullptr;
    }
  }
  if (core) vesk_ice_forget_utp_socket(core, slot);
  slot->in_use = 0;
  slot->utp = nullptr;
  slot->state = VESK_UTP_CLOSED;
}

void vesk_utp_set_callbacks(vesk_utp_socket* slot, vesk_utp_event_fn on_connect, vesk_utp_read_fn on_read,
                            vesk_utp_event_fn on_writable, vesk_utp_error_fn on_error, vesk_utp_event_fn on_eof,
                            void* arg) {
  if (!slot) return;
  slot->on_connect = on_connect;
  slot->on_read = on_read;
  slot->on_writable = on_writable;
  slot->on_error = on_error;
  slot->on_eof = on_eof;
  slot->cb_arg = arg;
}

int vesk_utp_write(vesk_utp_socket* slot, const uint8_t* bytes, size_t length) {
  if (!slot || !slot->utp || slot->state != VESK_UTP_CONNECTED) return -1;
  size_t n = utp_socket_write(slot->utp, bytes, length);
  slot->bytes_sent += n;
  return (int)n;
}

bool vesk_utp_is_pool_socket(vesk_core* core, const void* p) {
  vesk_utp_socket* s = pool_slot(core, p);
  return s && s->in_use;
}

void vesk_utp_close(vesk_utp_socket* slot) {
  if (!vesk_utp_is_pool_socket(g_core, slot)) {
    vesk_platform_printf("uTP: close on non-pool/freed socket %p — dangling reference, ignoring", (void*)slot);
    vesk_platform_printf("\n");
    return;
  }
  if (!slot->utp || slot->close_requested) return;
  slot->close_requested = 1;
  if (slot->state < VESK_UTP_CLOSING) slot->state = VESK_UTP_CLOSING;
  utp_socket_close(slot->utp);
}

void vesk_utp_close_agent_sockets(vesk_core* core, vesk_ice_agent* agent) {
  if (!core || !core->utp || !agent) return;
  for (vesk_utp_socket& s : core->utp->sockets) {
    if (!s.in_use || s.ice_agent != agent) continue;
    if (s.utp && !s.close_requested) {
      s.close_requested = 1;
      if (s.state <= VESK_UTP_CONNECTED) s.state = VESK_UTP_CLOSING;
      utp_socket_close(s.utp);
    }
    s.ice_agent = nullptr;
    vesk_utp_set_callbacks(&s, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

vesk_utp_socket* vesk_utp_connect_ice(vesk_core* core, vesk_ice_agent* agent) {
  if (!core || !core->utp) return nullptr;
  vesk_utp_socket* slot = vesk_utp_get_socket(core);
  if (!slot) return nullptr;
  slot->ice_agent = agent;
  sockaddr_in* sa = reinterpret_cast<sockaddr_in*>(slot->remote_addr);
  loopback(sa, kOutgoingBase + (uint32_t)slot->index, (uint16_t)(10000 + slot->index));
  slot->remote_addr_len = sizeof(sockaddr_in);
  slot->utp = utp_socket_create(core->utp->ctx);
  if (!slot->utp) {
    vesk_utp_free_socket(slot);
    return nullptr;
  }
  utp_socket_set_user(slot->utp, slot);
  slot->state = VESK_UTP_CONNECTING;
  if (UTP_Connect(slot->utp, reinterpret_cast<sockaddr*>(sa), sizeof *sa) == 0) return slot;
  slot->state = VESK_UTP_CLOSING;
  utp_socket_close(slot->utp);
  return nullptr;
}

void vesk_utp_input(vesk_core* core, vesk_utp_socket* slot, const uint8_t* bytes, size_t length) {
  if (!core || !slot || !bytes || !length || !core->utp || !core->utp->initialised) return;
  utp_input_datagram(core->utp->ctx, bytes, length, reinterpret_cast<const sockaddr*>(slot->remote_addr),
                     (socklen_t)slot->remote_addr_len);
  utp_check_timeouts(core->utp->ctx);
  utp_flush_deferred_acks(core->utp->ctx);
}

vesk_utp_socket* vesk_utp_input_accept(vesk_core* core, vesk_ice_agent* agent, const uint8_t* bytes, size_t length) {
  if (!core || !agent || !bytes || !length || !core->utp || !core->utp->initialised) return nullptr;
  g_awaiting_agent = agent;
  sockaddr_in from;
  int index = g_ops->index(agent);
  loopback(&from, kIncomingBase + (uint32_t)index, (uint16_t)(20000 + index));
  utp_input_datagram(core->utp->ctx, bytes, length, reinterpret_cast<sockaddr*>(&from), sizeof from);
  utp_flush_deferred_acks(core->utp->ctx);
  if (g_awaiting_agent) {
    g_awaiting_agent = nullptr;
    return nullptr;
  }
  for (vesk_utp_socket& s : core->utp->sockets)
    if (s.in_use && s.ice_agent == agent) return &s;
  return nullptr;
}

void vesk_utp_check_timeouts(vesk_core* core) {
  if (!core || !core->utp || !core->utp->initialised) return;
  if (g_ops->poll) g_ops->poll(core);
  utp_check_timeouts(core->utp->ctx);
  utp_flush_deferred_acks(core->utp->ctx);
}

const char* vesk_utp_state_name(int state) {
  static const char* const names[] = {"new", "connecting", "connected", "closing", "closed", "error"};
  return state >= 0 && state <= VESK_UTP_ERROR ? names[state] : "unknown";
}

vesk_context* vesk_core_get_connection_pool(vesk_core* core) { return core ? core->pool : nullptr; }

// ---- node connections over a slot ---------------------------------------------------

namespace {

vesk_utp_socket* carrier_of(vesk_context* ctx) {
  if (ctx->utp_socket) return ctx->utp_socket;
  if (ctx->over_utp && ctx->send_arg && vesk_utp_is_pool_socket(ctx->core, ctx->send_arg))
    return static_cast<vesk_utp_socket*>(ctx->send_arg);
  return nullptr;
}

void conn_read(vesk_core* core, vesk_utp_socket*, void* arg, const uint8_t* bytes, size_t length) {
  vesk_context* ctx = static_cast<vesk_context*>(arg);
  if (!vesk_context_is_valid(core, ctx) || ctx->state == VESK_CONTEXT_IDLE) return;
  if (vesk_connection_feed(core, ctx, bytes, (int)length) < 0) return;
  vesk_transport_process(core, ctx);
}

void conn_writable(vesk_core* core, vesk_utp_socket* slot, void* arg) {
  vesk_context* ctx = static_cast<vesk_context*>(arg);
  if (!vesk_context_is_valid(core, ctx) || ctx->send_arg != slot || !ctx->eagain) return;
  if (vesk_connection_flush(ctx) < 0) vesk_close_connection(core, ctx);
}

// The peer ended the stream or the engine gave up: the connection closes, and its slot
// is closed too so that the engine destroys the socket and the slot returns to the pool.
void conn_gone(vesk_core* core, vesk_utp_socket* slot, void* arg) {
  vesk_context* ctx = static_cast<vesk_context*>(arg);
  vesk_utp_set_callbacks(slot, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  vesk_utp_close(slot);
  if (!vesk_context_is_valid(core, ctx) || ctx->state == VESK_CONTEXT_IDLE) return;
  ctx->state = VESK_CONTEXT_CLOSING;
  ctx->send_arg = nullptr;
  if (ctx->utp_socket == slot) ctx->utp_socket = nullptr;
  vesk_connection_event(core, ctx, VESK_CONN_CLOSED);
}

void conn_error(vesk_core* core, vesk_utp_socket* slot, void* arg, int) { conn_gone(core, slot, arg); }

}  // namespace

int write_to_utp(vesk_context* ctx, const uint8_t* bytes, int length) {
  vesk_utp_socket* slot = carrier_of(ctx);
  if (!slot) {
    vesk_platform_printf("write_to_utp: no utp_sock!");
    vesk_platform_printf("\n");
    return -1;
  }
  if (!slot->utp || slot->state == VESK_UTP_CLOSED || slot->state == VESK_UTP_ERROR) {
    vesk_platform_printf("write_to_utp: socket dead (luid=%02x%02x)", ctx->luid[0], ctx->luid[1]);
    vesk_platform_printf("\n");
    ctx->send = nullptr;
    ctx->utp_socket = nullptr;
    return -1;
  }
  if (length <= 0) return 0;
  int n = vesk_utp_write(slot, bytes, (size_t)length);
  if (n >= 0 && n < length) ctx->eagain = 1;
  return n;
}

void vesk_utp_attach_connection(vesk_core* core, vesk_context* ctx, vesk_utp_socket* slot) {
  ctx->core = core;
  ctx->over_utp = 1;
  if (slot->remote_addr_len >= (int32_t)sizeof(sockaddr_in)) {
    const sockaddr_in* sa = reinterpret_cast<const sockaddr_in*>(slot->remote_addr);
    if (sa->sin_family == AF_INET) {
      memcpy(ctx->remote_ip, &sa->sin_addr, 4);
      ctx->remote_port = ntohs(sa->sin_port);
    }
  }
  vesk_utp_set_callbacks(slot, nullptr, conn_read, conn_writable, conn_error, conn_gone, ctx);
  vesk_connection_set_send(core, ctx, write_to_utp, slot);
}

namespace {

void conn_connected(vesk_core* core, vesk_utp_socket*, void* arg) {
  vesk_context* ctx = static_cast<vesk_context*>(arg);
  if (vesk_context_is_valid(core, ctx) && ctx->state == VESK_CONTEXT_IN_MAKING)
    vesk_connection_event(core, ctx, VESK_CONN_CONNECTED);
}

}  // namespace

vesk_utp_socket* vesk_utp_open_connection(vesk_core* core, vesk_context* ctx, vesk_ice_agent* agent) {
  vesk_utp_socket* slot = vesk_utp_connect_ice(core, agent);
  if (!slot) return nullptr;
  vesk_utp_attach_connection(core, ctx, slot);
  slot->on_connect = conn_connected;
  return slot;
}

// A uTP connection the other side opened is claimed like an accepted TCP connection:
// under the sender's address, within its limits.
void vesk_utp_accept(vesk_core* core, vesk_utp_socket* slot, void*) {
  uint8_t source[4] = {};
  if (slot->remote_addr_len >= (int32_t)sizeof(sockaddr_in)) {
    const sockaddr_in* sa = reinterpret_cast<const sockaddr_in*>(slot->remote_addr);
    if (sa->sin_family == AF_INET) memcpy(source, &sa->sin_addr, 4);
  }
  vesk_context* ctx = vesk_context_claim_inbound(core, source);
  if (!ctx) {
    vesk_platform_printf("uTP: No free connection slots, rejecting");
    vesk_platform_printf("\n");
    vesk_utp_close(slot);
    return;
  }
  vesk_utp_attach_connection(core, ctx, slot);
  vesk_connection_event(core, ctx, VESK_CONN_ACCEPTED);
}
