// The pool of connection contexts: claiming, feeding input, flushing a partly written
// message and closing. The pool owns every context; callers hold plain pointers and
// check them with vesk_context_is_valid when they may be stale.
#include "core/connection/vesk_context.h"

#include <cstddef>
#include <cstring>
#include <unistd.h>

#include "core/api/vesk_signals.h"
#include "core/connection/connection_manager.h"
#include "core/connection/vesk_wire.h"
#include "core/ice/vesk_ice.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"
#include "core/rpc/core_to_core.h"
#include "core/transports/vesk_utp.h"

static void log_line(const char* text) {
  vesk_platform_printf("%s", text);
  vesk_platform_printf("\n");
}

vesk_context* vesk_context_get_vacant(vesk_core* core, const uint8_t luid[32], const uint8_t ruid[32]) {
  for (int i = 0; i < VESK_POOL_SIZE; i++) {
    vesk_context* ctx = &core->pool[i];
    if (ctx->state != VESK_CONTEXT_IDLE) continue;
    ctx->state = VESK_CONTEXT_IN_MAKING;
    ctx->created = ctx->last_input = core->seconds;
    ctx->over_utp = 0;
    ctx->outgoing = ctx->via_relay = ctx->frame_flags = 0;
    ctx->inbound = ctx->lingering = ctx->nearby_dial = 0;
    ctx->linger_since = 0;
    ctx->relay_entry = nullptr;
    ctx->send = nullptr;
    ctx->send_arg = nullptr;
    ctx->bytes_in = ctx->bytes_out = 0;
    ctx->core = core;
    ctx->id = (int32_t)core->next_connection_id++;
    memcpy(ctx->luid, luid, 32);
    memcpy(ctx->ruid, ruid, 32);
    memset(ctx->rhid, 0, 32);
    memset(ctx->local_signer_id, 0, 32);
    memset(ctx->remote_signer_id, 0, 32);
    ring_buffer_init(&ctx->input, ctx->input_storage, VESK_CONTEXT_INPUT_SIZE);
    ctx->transport_state = VESK_TRANSPORT_INITIAL;
    ctx->protocol_state = 0;
    ctx->remote_services = nullptr;
    vesk_core_c2c_client_init(ctx);
    ctx->peer_max_frame = VESK_DEFAULT_PEER_MAX_FRAME;
    return ctx;
  }
  log_line("No vacant vesk context found");
  return nullptr;
}

bool vesk_context_is_unproven(const vesk_context* ctx) {
  if (!ctx->inbound || ctx->state == VESK_CONTEXT_IDLE || ctx->state == VESK_CONTEXT_CLOSING) return false;
  return ctx->state == VESK_CONTEXT_IN_MAKING || ctx->contact_request;
}

// The unproven context that has waited longest (the lowest id among the oldest) among
// those the filter takes.
template <typename Filter>
static vesk_context* oldest_unproven(vesk_core* core, Filter take) {
  vesk_context* oldest = nullptr;
  for (int i = 0; i < VESK_POOL_SIZE; i++) {
    vesk_context* c = &core->pool[i];
    if (!vesk_context_is_unproven(c) || !take(c)) continue;
    if (!oldest || (int32_t)(c->created - oldest->created) < 0 ||
        (c->created == oldest->created && c->id < oldest->id))
      oldest = c;
  }
  return oldest;
}

static bool any_context(const vesk_context*) { return true; }

// A direct connection from that address; a relay's sessions are its callers', not its own.
static bool direct_from(const vesk_context* c, const uint8_t source[4]) {
  return !c->via_relay && memcmp(c->remote_ip, source, 4) == 0;
}

static bool session_of(const vesk_context* c, const uint8_t ip[4], uint16_t port) {
  return c->via_relay && c->remote_port == port && memcmp(c->remote_ip, ip, 4) == 0;
}

// Connections the other side opens never take the last VESK_OUTGOING_RESERVE idle
// contexts: the oldest unproven connection makes room, or none is claimed. False when
// the new connection is refused (the line says why).
static bool keep_reserve(vesk_core* core, const uint8_t source[4]) {
  int idle = 0;
  for (int i = 0; i < VESK_POOL_SIZE; i++) idle += core->pool[i].state == VESK_CONTEXT_IDLE;
  if (idle > VESK_OUTGOING_RESERVE) return true;
  vesk_context* victim = oldest_unproven(core, any_context);
  if (!victim) {
    vesk_platform_printf("Refusing a connection from %u.%u.%u.%u: the last %d contexts are kept for outgoing "
                         "connections",
                         source[0], source[1], source[2], source[3], VESK_OUTGOING_RESERVE);
    vesk_platform_printf("\n");
    return false;
  }
  vesk_platform_printf("Connection pool nearly full: closing connection %d from %u.%u.%u.%u, which has not "
                       "authenticated",
                       victim->id, victim->remote_ip[0], victim->remote_ip[1], victim->remote_ip[2],
                       victim->remote_ip[3]);
  vesk_platform_printf("\n");
  vesk_close_connection(core, victim);
  return true;
}

static vesk_context* claim_from(vesk_core* core, const uint8_t ip[4]) {
  static const uint8_t zero[32] = {};
  vesk_context* ctx = vesk_context_get_vacant(core, zero, zero);
  if (!ctx) return nullptr;
  ctx->inbound = 1;
  memcpy(ctx->remote_ip, ip, 4);
  return ctx;
}

vesk_context* vesk_context_claim_inbound(vesk_core* core, const uint8_t source[4]) {
  int from_source = 0;
  for (int i = 0; i < VESK_POOL_SIZE; i++) {
    const vesk_context* c = &core->pool[i];
    if (vesk_context_is_unproven(c) && direct_from(c, source)) from_source++;
  }
  if (from_source >= VESK_UNPROVEN_PER_SOURCE) {
    vesk_platform_printf("Refusing a connection from %u.%u.%u.%u: %d of its connections have not authenticated yet",
                         source[0], source[1], source[2], source[3], from_source);
    vesk_platform_printf("\n");
    return nullptr;
  }
  if (!keep_reserve(core, source)) return nullptr;
  return claim_from(core, source);
}

vesk_context* vesk_context_claim_relayed(vesk_core* core, const uint8_t ip[4], uint16_t port) {
  int sessions = 0;
  for (int i = 0; i < VESK_POOL_SIZE; i++) {
    const vesk_context* c = &core->pool[i];
    if (vesk_context_is_unproven(c) && session_of(c, ip, port)) sessions++;
  }
  if (sessions >= VESK_UNPROVEN_PER_SOURCE) {
    vesk_context* victim = oldest_unproven(core, [&](const vesk_context* c) { return session_of(c, ip, port); });
    vesk_platform_printf("Relay %u.%u.%u.%u:%u has %d sessions that have not authenticated: closing the oldest, "
                         "connection %d",
                         ip[0], ip[1], ip[2], ip[3], port, sessions, victim->id);
    vesk_platform_printf("\n");
    vesk_close_connection(core, victim);
  }
  if (!keep_reserve(core, ip)) return nullptr;
  vesk_context* ctx = claim_from(core, ip);
  if (!ctx) return nullptr;
  ctx->via_relay = 1;
  ctx->remote_port = port;
  return ctx;
}

int vesk_context_index(vesk_core* core, const vesk_context* ctx) {
  if (!core->pool || ctx < core->pool || ctx >= core->pool + VESK_POOL_SIZE) return -1;
  return (int)(ctx - core->pool);
}

bool vesk_context_is_valid(vesk_core* core, const vesk_context* ctx) {
  int i = vesk_context_index(core, ctx);
  return i >= 0 && &core->pool[i] == ctx;
}

int vesk_connection_feed(vesk_core* core, vesk_context* ctx, const uint8_t* bytes, int length) {
  uint32_t space = ring_buffer_free_space(&ctx->input);
  if (length < 0 || space < (uint32_t)length) {
    vesk_platform_printf(
        "No space in ring buffer, for message of len = %d. The ringbuffer currently has %u free bytes. Not going any "
        "further",
        length, space);
    vesk_platform_printf("\n");
    vesk_close_connection(core, ctx);
    return -1;
  }
  ring_buffer_write(&ctx->input, bytes, (uint32_t)length);
  ctx->last_input = core->seconds;
  ctx->bytes_in += (uint32_t)length;
  return 0;
}

long vesk_connection_receive(vesk_core* core, vesk_context* ctx, long (*read)(void* arg, uint8_t* into, size_t size),
                             void* arg, size_t most) {
  ring_buffer* in = &ctx->input;
  // An empty input starts again at the front, so frames lie in one piece as long as may be.
  if (in->used == 0) in->read_pos = 0;
  uint32_t write_pos = (uint32_t)(((uint64_t)in->read_pos + in->used) % in->capacity);
  size_t room = in->capacity - write_pos;
  if (room > ring_buffer_free_space(in)) room = ring_buffer_free_space(in);
  if (room > most) room = most;
  long n = read(arg, in->storage + write_pos, room);
  if (n <= 0) return n;
  in->used += (uint32_t)n;
  ctx->last_input = core->seconds;
  ctx->bytes_in += (uint32_t)n;
  return n;
}

int vesk_connection_input_space(vesk_core*, vesk_context* ctx) {
  if (!ctx->input.initialised) return -1;
  return (int)ring_buffer_free_space(&ctx->input);
}

void vesk_connection_set_send(vesk_core*, vesk_context* ctx, vesk_send_fn fn, void* arg) {
  ctx->send = fn;
  ctx->send_arg = arg;
}

int vesk_connection_flush(vesk_context* ctx) {
  if (!ctx->out_buffer) {
    ctx->eagain = 0;
    return 0;
  }
  if (!ctx->send) {
    vesk_platform_free(ctx->out_buffer);
    ctx->out_buffer = nullptr;
    ctx->out_length = ctx->out_written = 0;
    return 0;
  }
  ctx->eagain = 0;
  int n = ctx->send(ctx, ctx->out_buffer + ctx->out_written, (int)(ctx->out_length - ctx->out_written));
  if (n < 0) return -1;
  ctx->bytes_out += (uint32_t)n;
  ctx->out_written += (uint32_t)n;
  if (ctx->out_written < ctx->out_length) {
    ctx->eagain = 1;
    return 1;
  }
  vesk_platform_free(ctx->out_buffer);
  ctx->out_buffer = nullptr;
  ctx->out_length = ctx->out_written = 0;
  // Apps that were told to wait for this connection may send again.
  if (ctx->core) vesk_notify_writable(ctx->core, ctx);
  return 0;
}

// Closes a TCP socket and frees its cell; a uTP slot is closed and returns to its pool
// once the engine has finished with it.
static void release_transport(vesk_context* ctx) {
  if (ctx->over_utp && ctx->send_arg) {
    vesk_utp_socket* slot = static_cast<vesk_utp_socket*>(ctx->send_arg);
    if (vesk_utp_is_pool_socket(ctx->core, slot)) {
      vesk_utp_set_callbacks(slot, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
      vesk_utp_close(slot);
    }
  } else if (ctx->send_arg) {
    int* cell = static_cast<int*>(ctx->send_arg);
    if (*cell > 2) close(*cell);
    vesk_platform_free(cell);
  }
  ctx->send_arg = nullptr;
}

static vesk_context* other_connection_to_peer(vesk_core* core, const vesk_context* ctx) {
  for (int i = 0; i < VESK_POOL_SIZE; i++) {
    vesk_context* r = &core->pool[i];
    if (r != ctx && r->state == VESK_CONTEXT_CONNECTED && !r->contact_request &&
        memcmp(r->luid, ctx->luid, 32) == 0 && memcmp(r->ruid, ctx->ruid, 32) == 0 &&
        memcmp(r->rhid, ctx->rhid, 32) == 0)
      return r;
  }
  return nullptr;
}

// Teardown of a closed context (the closed connection event).
void vesk_context_teardown(vesk_core* core, vesk_context* ctx) {
  if (ctx->state == VESK_CONTEXT_IDLE) return;
  vesk_context* kept = other_connection_to_peer(core, ctx);
  // Apps that sent here hear the peer go offline even when a duplicate stays (frames
  // still on their way are lost with this connection), and come back on the one kept.
  if (!kept || ctx->app_frames_sent) vesk_peers_notify_apps(core, ctx, false);
  if (kept && ctx->app_frames_sent) vesk_peers_notify_apps(core, kept, true);
  // Apps waiting for this connection to drain would wait forever: woken, their next
  // send goes to the connection kept, or is answered that there is none.
  vesk_notify_writable(core, ctx);
  vesk_connection_dial_ended(core, ctx);
  if (ctx->contact_request && ctx->contact_request_data) vesk_platform_free(ctx->contact_request_data);
  vesk_core_c2c_connection_closed(core, ctx);
  vesk_ice_connection_closed(core, ctx);
  vesk_connection_crypto_free(ctx);
  vesk_remote_services_clear(ctx);
  if (ctx->out_buffer) vesk_platform_free(ctx->out_buffer);
  vesk_connection_drop_held(ctx);
  ring_buffer_init(&ctx->input, ctx->input_storage, VESK_CONTEXT_INPUT_SIZE);
  // The 4 MiB input storage is left as it is: the emptied ring buffer no longer holds it.
  memset(ctx, 0, offsetof(vesk_context, input_storage));
  ctx->transport_state = VESK_TRANSPORT_WAIT_FRAME_LEN;
  vesk_signals_emit_admin(core, "connection");
}

void vesk_close_connection(vesk_core* core, vesk_context* ctx) {
  if (!vesk_context_is_valid(core, ctx) || ctx->state == VESK_CONTEXT_IDLE) return;
  // Frames gathered before the close go out first, as they would have unbatched.
  if (ctx->held_length) vesk_connection_send_held(ctx);
  ctx->state = VESK_CONTEXT_CLOSING;
  release_transport(ctx);
  vesk_connection_event(core, ctx, VESK_CONN_CLOSED);
}

void vesk_close_all_connections(vesk_core* core) {
  for (int i = 0; i < VESK_POOL_SIZE; i++) {
    vesk_context* ctx = &core->pool[i];
    if (ctx->state == VESK_CONTEXT_IN_MAKING || ctx->state == VESK_CONTEXT_CONNECTED)
      vesk_close_connection(core, ctx);
    else if (ctx->state == VESK_CONTEXT_CLOSING)
      log_line("Not closing connection which is already closing");
  }
}

static bool same_ids(const vesk_context* c, const uint8_t luid[32], const uint8_t ruid[32]) {
  return memcmp(c->luid, luid, 32) == 0 && memcmp(c->ruid, ruid, 32) == 0;
}

vesk_context* vesk_connection_find_any(vesk_core* core, const uint8_t luid[32], const uint8_t ruid[32],
                                       const uint8_t rhid[32]) {
  for (int i = 0; i < VESK_POOL_SIZE; i++) {
    vesk_context* c = &core->pool[i];
    if (c->state != VESK_CONTEXT_IDLE && !c->contact_request && same_ids(c, luid, ruid) &&
        memcmp(c->rhid, rhid, 32) == 0)
      return c;
  }
  return nullptr;
}

vesk_context* vesk_connection_find(vesk_core* core, const uint8_t luid[32], const uint8_t ruid[32],
                                   const uint8_t rhid[32]) {
  vesk_context* best = nullptr;
  for (int i = 0; i < VESK_POOL_SIZE; i++) {
    vesk_context* c = &core->pool[i];
    if (c->state != VESK_CONTEXT_CONNECTED || c->contact_request || !same_ids(c, luid, ruid) ||
        memcmp(c->rhid, rhid, 32) != 0)
      continue;
    if (!best || c->last_input >= best->last_input) best = c;
  }
  return best;
}

bool vesk_connection_find_active(vesk_core* core, const uint8_t luid[32], const uint8_t ruid[32]) {
  for (int i = 0; i < VESK_POOL_SIZE; i++) {
    vesk_context* c = &core->pool[i];
    if (c->state == VESK_CONTEXT_IDLE || c->contact_request || !same_ids(c, luid, ruid)) continue;
    if (c->state == VESK_CONTEXT_CLOSING) {
      log_line("Found a connection which is closing down, continuing search..");
      continue;
    }
    if (c->state == VESK_CONTEXT_IN_MAKING) log_line("Already connecting");
    return true;
  }
  return false;
}
