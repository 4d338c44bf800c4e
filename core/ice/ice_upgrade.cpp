// Moving a relayed connection onto the uTP connection inside its ICE agent, one
// direction at a time, without losing, duplicating or reordering a byte. The leading
// side writes the upgrade hello on uTP; each side ends its relayed byte stream with a
// LAST frame and then sends over uTP; uTP bytes that arrive before the peer's LAST
// frame are held back until the relay path has delivered everything before it.
#include <cstring>

#include "core/config/log_line.h"
#include "core/connection/vesk_context.h"
#include "core/connection/vesk_wire.h"
#include "core/crypto/vesk_crypto.h"
#include "core/events/ring_buffer.h"
#include "core/ice/ice_upgrade.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"
#include "core/transports/vesk_utp.h"

namespace {

// Drives each ICE entry from uTP callbacks on one side and from the relay reader's
// vesk_ice_last_received on the other. When uTP connects, the side for which
// vesk_ice_compare_roles is positive writes the hello; the other collects it, finds the matching
// relayed context, sends LAST and turns its output to uTP. The leader answers that LAST with its
// own and swaps both directions, and the second LAST swaps the follower's input. upgrade_state
// records the step reached, swapping_conn the context being moved, and carried the context that
// uTP input feeds. Only with both swapped flags set does the entry become READY.
constexpr uint8_t kHelloType = 0x14;
constexpr size_t kHelloSize = 11;
// Five header bytes plus the 16 bytes left for what sealing an empty payload writes: 5 + 16 = 21.
constexpr size_t kLastSize = 21;

bool connected(const vesk_context* ctx) { return ctx && ctx->state == VESK_CONTEXT_CONNECTED; }

// Changes the state alone. swapping_conn, carried and the pending buffer stay as they are, so
// callers that must drop them do so themselves.
void fail(vesk_ice_entry* e) { e->state = VESK_ICE_FAILED; }

// Appends to the entry's holding buffer in arrival order. Capacity starts at 4096 and doubles
// until the total fits: 5000 bytes into an empty buffer give 8192. On failed growth the entry is
// marked failed and the new bytes are not stored.
bool append_pending(vesk_ice_entry* e, const uint8_t* bytes, size_t length) {
  if (length == 0) return true;
  uint64_t need = e->pending_utp_length + length;
  if (need > e->pending_utp_capacity) {
    uint64_t cap = e->pending_utp_capacity ? e->pending_utp_capacity : 4096;
    while (cap < need) cap *= 2;
    auto* grown = static_cast<uint8_t*>(vesk_platform_realloc(e->pending_utp, (size_t)cap));
    if (!grown) {
      vesk_log_line("ICE UPGRADE: out of memory buffering pre-swap uTP data");
      fail(e);
      return false;
    }
    // Replaced only after the allocation succeeded, so until then pending_utp and its capacity
    // still describe the old block.
    e->pending_utp = grown;
    e->pending_utp_capacity = cap;
  }
  memcpy(e->pending_utp + e->pending_utp_length, bytes, length);
  e->pending_utp_length += length;
  return true;
}

void finish_if_both(vesk_ice_entry* e) {
  if (!e->outgoing_swapped || !e->incoming_swapped) return;
  e->state = VESK_ICE_READY;
  e->upgrade_state = VESK_UPGRADE_COMPLETE;
  // From here entry_swapping no longer finds this entry, so a further LAST for the connection has
  // no effect. carried stays set and keeps routing uTP input.
  e->swapping_conn = nullptr;
}

// Must run after vesk_ice_send_last has succeeded: it replaces ctx->send, and a LAST frame written
// later would travel over uTP instead of ending the relayed stream.
void outgoing_swap(vesk_ice_entry* e) {
  if (e->outgoing_swapped) return;
  vesk_context* ctx = e->swapping_conn;
  if (!connected(ctx)) {
    e->upgrade_state = VESK_UPGRADE_NONE;
    return;
  }
  vesk_log_line("ICE UPGRADE: outgoing-swap relay\xe2\x86\x92uTP (luid=%02x%02x ruid=%02x%02x)", ctx->luid[0],
                ctx->luid[1], ctx->ruid[0], ctx->ruid[1]);
  // The relay socket stays the context's transport socket: its reading side still
  // has to deliver everything up to the peer's LAST frame.
  ctx->via_relay = 0;
  ctx->utp_socket = e->utp_socket;
  ctx->send = write_to_utp;
  ctx->eagain = 0;
  // vesk_ice_send_last refuses to write while output is queued, so no unsent relay bytes are
  // thrown away with this buffer.
  vesk_platform_free(ctx->out_buffer);
  ctx->out_buffer = nullptr;
  ctx->out_length = ctx->out_written = 0;
  e->outgoing_swapped = 1;
  finish_if_both(e);
}

// Runs once the peer's LAST has arrived. uTP bytes held until now stay in pending_utp, and
// vesk_ice_drain_pending moves them into the input; new reads queue behind them until it is empty.
void incoming_swap(vesk_ice_entry* e) {
  vesk_context* ctx = e->swapping_conn;
  if (!connected(ctx)) {
    e->upgrade_state = VESK_UPGRADE_NONE;
    return;
  }
  vesk_log_line("ICE UPGRADE: incoming-swap relay\xe2\x86\x92uTP (luid=%02x%02x ruid=%02x%02x)", ctx->luid[0],
                ctx->luid[1], ctx->ruid[0], ctx->ruid[1]);
  ctx->over_utp = 1;
  e->carried = ctx;
  e->incoming_swapped = 1;
  finish_if_both(e);
}

vesk_ice_entry* entry_swapping(vesk_core* core, const vesk_context* ctx) {
  if (!core || !core->ice_entries || !ctx) return nullptr;
  for (int i = 0; i < VESK_ICE_ENTRIES; i++) {
    vesk_ice_entry* e = &core->ice_entries[i];
    if (e->in_use && e->swapping_conn == ctx) return e;
  }
  return nullptr;
}

// Feeds what the carried connection's input can take; the rest waits in the entry.
void feed_carried(vesk_core* core, vesk_ice_entry* e, const uint8_t* bytes, size_t length) {
  vesk_context* ctx = e->carried;
  // Direct delivery is allowed only with nothing waiting, or newer bytes would overtake held ones.
  // With 1000 bytes and 600 free, 600 are fed and 400 wait; with bytes already pending, all 1000
  // wait.
  if (e->pending_utp_length == 0) {
    uint32_t space = ring_buffer_free_space(&ctx->input);
    size_t now = length < space ? length : space;
    if (now > 0 && vesk_connection_feed(core, ctx, bytes, (int)now) != 0) return;
    bytes += now;
    length -= now;
  }
  append_pending(e, bytes, length);
}



void end_carried(vesk_core* core, vesk_ice_entry* e) {
  if (e->carried) {
    vesk_context* ctx = e->carried;
    // Cleared before the close, so code reached from vesk_close_connection finds no carried
    // connection on this entry.
    e->carried = nullptr;
    vesk_close_connection(core, ctx);
  }
  e->utp_socket = nullptr;
  // The entry is only marked here; it is not released within the callback.
  e->pending_close = 1;
}

const char* utp_error_name(int code) {
  switch (code) {
    case 0: return "ECONNREFUSED";
    case 1: return "ECONNRESET";
    case 2: return "ETIMEDOUT";
    default: return "UNKNOWN";
  }
}



}  // namespace

void vesk_ice_utp_on_read(vesk_core* core, vesk_utp_socket*, void* arg, const uint8_t* bytes, size_t length) {
  auto* e = static_cast<vesk_ice_entry*>(arg);
  if (!e || !e->in_use) return;
  // After the incoming swap, bytes go straight to the connection. Its state is tested again after
  // feeding and after processing, because either step may end it.
  if (e->incoming_swapped) {
    vesk_context* ctx = e->carried;
    if (!ctx) return;
    feed_carried(core, e, bytes, length);
    if (!connected(ctx)) return;
    vesk_transport_process(core, ctx);
    if (connected(ctx) && ctx->eagain && ctx->out_buffer && ctx->send) vesk_connection_flush(ctx);
    return;
  }
  // The hello is complete and the peer's LAST has not yet been handled, so these bytes are ahead
  // of the relay path and must wait.
  if (e->upgrade_state != VESK_UPGRADE_NONE) {
    append_pending(e, bytes, length);
    return;
  }
  // The hello may arrive in pieces. If 4 bytes come first and then 10, the second read takes 11 -
  // 4 = 7 and leaves 3, which are held as connection data below.
  size_t take = kHelloSize - e->upgrade_hello_count;
  if (take > length) take = length;
  memcpy(e->upgrade_hello + e->upgrade_hello_count, bytes, take);
  e->upgrade_hello_count += (uint32_t)take;
  if (e->upgrade_hello_count < kHelloSize) return;
  if (e->upgrade_hello[0] != 'V' || e->upgrade_hello[1] != '.' || e->upgrade_hello[2] != kHelloType) {
    fail(e);
    return;
  }
  // The hello's last 8 bytes are the token, which picks the right context when several share the
  // same pair of ids.
  vesk_context* ctx = vesk_ice_find_relayed(core, e->luid, e->ruid, e->upgrade_hello + 3);
  if (!ctx) {
    fail(e);
    return;
  }
  e->swapping_conn = ctx;
  memcpy(e->upgrade_token, e->upgrade_hello + 3, 8);
  e->upgrade_started = core->seconds;
  // LAST has to leave through the relay's send function, hence before outgoing_swap.
  if (vesk_ice_send_last(ctx) != 0) {
    e->swapping_conn = nullptr;
    fail(e);
    return;
  }
  e->upgrade_state = VESK_UPGRADE_SENT_LAST;
  outgoing_swap(e);
  append_pending(e, bytes + take, length - take);
}

void vesk_ice_utp_on_writable(vesk_core*, vesk_utp_socket* slot, void* arg) {
  auto* e = static_cast<vesk_ice_entry*>(arg);
  vesk_context* ctx = e ? e->carried : nullptr;
  // Comparing the socket makes sure that a writable event flushes only a connection whose output
  // already goes through this very socket.
  if (!ctx || !connected(ctx) || ctx->utp_socket != slot) return;
  if (ctx->eagain) vesk_connection_flush(ctx);
}

void vesk_ice_utp_on_error(vesk_core* core, vesk_utp_socket*, void* arg, int code) {
  auto* e = static_cast<vesk_ice_entry*>(arg);
  if (!e || !e->in_use) return;
  const uint8_t zero[2] = {0, 0};
  // Read before end_carried, which clears carried. Zeros are logged when no connection had moved
  // yet.
  const uint8_t* l = e->carried ? e->carried->luid : zero;
  const uint8_t* r = e->carried ? e->carried->ruid : zero;
  vesk_log_line("ICE uTP: ERROR callback, error=%d (%s) luid=%02x%02x ruid=%02x%02x", code, utp_error_name(code), l[0],
                l[1], r[0], r[1]);
  end_carried(core, e);
  // Set after the close, so FAILED is the state that remains whatever the close did to the entry.
  fail(e);
}

void vesk_ice_utp_on_eof(vesk_core* core, vesk_utp_socket*, void* arg) {
  auto* e = static_cast<vesk_ice_entry*>(arg);
  if (!e || !e->in_use) return;
  const uint8_t zero[2] = {0, 0};
  const uint8_t* l = e->carried ? e->carried->luid : zero;
  const uint8_t* r = e->carried ? e->carried->ruid : zero;
  vesk_log_line("ICE uTP: CLOSE callback luid=%02x%02x ruid=%02x%02x", l[0], l[1], r[0], r[1]);
  end_carried(core, e);
  e->state = VESK_ICE_CLOSED;
}

void vesk_ice_install_utp_callbacks(vesk_ice_entry* e) {
  vesk_utp_set_callbacks(e->utp_socket, vesk_ice_utp_connected, vesk_ice_utp_on_read, vesk_ice_utp_on_writable,
                         vesk_ice_utp_on_error, vesk_ice_utp_on_eof, e);
}

// XOR gives the same result with its operands exchanged, so two ends whose in and out keys mirror
// each other derive the same token without sending a key. Only the first 8 bytes of the digest are
// used.
void vesk_ice_upgrade_token(const vesk_context* ctx, uint8_t token[8]) {
  uint8_t mixed[16], digest[32];
  for (int i = 0; i < 16; i++) mixed[i] = ctx->in_key[i] ^ ctx->out_key[i];
  vesk_sha256(mixed, sizeof mixed, digest);
  memcpy(token, digest, 8);
}

void vesk_ice_utp_connected(vesk_core* core, vesk_utp_socket* slot, void* arg) {
  auto* e = static_cast<vesk_ice_entry*>(arg);
  if (!e || !e->in_use) return;
  vesk_context* ctx = e->relay_conn;
  if (!connected(ctx)) {
    fail(e);
    return;
  }
  vesk_ice_upgrade_token(ctx, e->upgrade_token);
  e->swapping_conn = ctx;
  e->upgrade_started = core->seconds;
  if (vesk_ice_compare_roles(core, e) <= 0) {
    // NONE is the state in which vesk_ice_utp_on_read gathers hello bytes, so the follower waits
    // there with an empty count.
    e->upgrade_state = VESK_UPGRADE_NONE;
    e->upgrade_hello_count = 0;
    return;
  }
  uint8_t hello[kHelloSize] = {'V', '.', kHelloType};
  memcpy(hello + 3, e->upgrade_token, 8);
  // A short write counts as failure, since the peer acts only on all 11 bytes.
  if (!slot || vesk_utp_write(slot, hello, sizeof hello) != (int)sizeof hello) {
    fail(e);
    return;
  }
  e->upgrade_state = VESK_UPGRADE_SENT_UPGRADE;
}

// The LAST frame follows every byte already queued on the relay path: with output
// still unsent it is not written at all (the upgrade fails and is retried). It goes
// out whole or not at all as far as this side is concerned: nothing written leaves
// the connection as it was, nonce included; a part written cuts the relayed stream
// inside a frame that nothing may complete (its rest is not queued, since the peer
// would take it as this side's swap), so the connection is closed.
int vesk_ice_send_last(vesk_context* ctx) {
  // Held output belongs before LAST. Sending it may block or end the connection, so the checks
  // below come afterwards.
  if (connected(ctx) && ctx->held_length) vesk_connection_send_held(ctx);
  if (!connected(ctx) || !ctx->send || ctx->eagain || ctx->out_buffer) return -1;
  uint8_t frame[kLastSize] = {0x21, 0, 0, 0, 16};
  if (vesk_connection_seal(ctx, nullptr, 0, nullptr, frame + 5) != 0) return -1;
  int n = ctx->send(ctx, frame, (int)kLastSize);
  if (n == (int)kLastSize) {
    vesk_iv_advance(ctx->out_iv);
    ctx->bytes_out += kLastSize;
    return 0;
  }
  if (n > 0) {
    ctx->bytes_out += (uint32_t)n;
    vesk_log_line("ICE UPGRADE: LAST frame cut short on the relay path (%d of %d bytes), closing connection %d", n,
                  (int)kLastSize, ctx->id);
    if (ctx->core) vesk_close_connection(ctx->core, ctx);
  }
  return -1;
}

void vesk_ice_last_received(vesk_core* core, vesk_context* ctx) {
  vesk_ice_entry* e = entry_swapping(core, ctx);
  if (!e) return;
  // The leader still owes its own LAST, so it sends that first and then swaps both directions. The
  // follower sent its LAST on receiving the hello and has only the input left to swap.
  if (e->upgrade_state == VESK_UPGRADE_SENT_UPGRADE) {
    if (vesk_ice_send_last(ctx) != 0) {
      e->swapping_conn = nullptr;
      fail(e);
      return;
    }
    outgoing_swap(e);
    // outgoing_swap gives up without setting its flag if the connection is gone; incoming_swap
    // tests the connection again for itself.
    if (!e->incoming_swapped && e->swapping_conn) incoming_swap(e);
  } else if (e->upgrade_state == VESK_UPGRADE_SENT_LAST) {
    if (!e->incoming_swapped) incoming_swap(e);
  }
}

bool vesk_ice_is_swapping(vesk_core* core, vesk_context* ctx) {
  vesk_ice_entry* e = entry_swapping(core, ctx);
  return e && (e->upgrade_state == VESK_UPGRADE_SENT_UPGRADE || e->upgrade_state == VESK_UPGRADE_SENT_LAST);
}

// Moves held bytes into the input ring as room appears. With 5000 pending and 3000 free, 3000 are
// written and 2000 shift to the front for the next call.
void vesk_ice_drain_pending(vesk_core* core, vesk_context* ctx) {
  if (!core || !core->ice_entries || !connected(ctx)) return;
  for (int i = 0; i < VESK_ICE_ENTRIES; i++) {
    vesk_ice_entry* e = &core->ice_entries[i];
    if (!e->in_use || !e->incoming_swapped || e->carried != ctx) continue;
    if (e->pending_utp_length > 0) {
      uint32_t space = ring_buffer_free_space(&ctx->input);
      size_t now = e->pending_utp_length < space ? (size_t)e->pending_utp_length : space;
      if (now > 0) {
        ring_buffer_write(&ctx->input, e->pending_utp, (uint32_t)now);
        // The ring is written directly here, without vesk_connection_feed, so the count is kept by
        // hand.
        ctx->bytes_in += (uint32_t)now;
        memmove(e->pending_utp, e->pending_utp + now, (size_t)(e->pending_utp_length - now));
        e->pending_utp_length -= now;
      }
    }
    // An emptied buffer is released, and the zero length lets feed_carried deliver directly again.
    if (e->pending_utp && e->pending_utp_length == 0) {
      vesk_platform_free(e->pending_utp);
      e->pending_utp = nullptr;
      e->pending_utp_capacity = 0;
    }
  }
}

vesk_context* vesk_ice_find_relayed(vesk_core* core, const uint8_t luid[32], const uint8_t ruid[32],
                                    const uint8_t token[8]) {
  for (int i = 0; core->pool && i < VESK_POOL_SIZE; i++) {
    vesk_context* c = &core->pool[i];
    // outgoing_swap clears via_relay, so a connection whose output has already moved cannot be
    // matched by another hello.
    if (!connected(c) || !c->via_relay || memcmp(c->luid, luid, 32) || memcmp(c->ruid, ruid, 32)) continue;
    uint8_t mine[8];
    vesk_ice_upgrade_token(c, mine);
    if (memcmp(mine, token, 8) == 0) return c;
  }
  return nullptr;
}
