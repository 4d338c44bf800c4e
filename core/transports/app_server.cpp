// The app slots and the app stream server. Only the core's loop thread touches slots
// and queues. Handlers get a frame's body where it lies in the slot's input (or, split
// by the end of the storage, in an allocation of its own); they may queue replies on
// any slot while they run.
#include "core/transports/app_server.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#include "core/apps/app_registry.h"
#include "core/cbor/vesk_cbor.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"
#include "core/transports/app_transport.h"

static app_slot g_slots[VESK_APP_SLOTS];
static bool g_slots_ready;
static bool g_backpressure;
// While the loop serves its sockets, frames for an app wait in its queue and go out in
// one write when the service ends. One slot holds at a time: a frame for another app
// writes the holding one's first, so writes keep the order their frames were queued in.
static bool g_holding;
static int g_held_slot = -1;

static void log_line(const char* text) {
  vesk_platform_printf("%s", text);
  vesk_platform_printf("\n");
}

static bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int64_t app_server_now(void) { return vesk_platform_monotonic_ms() / 1000; }

app_slot* app_server_slot(int index) { return index >= 0 && index < VESK_APP_SLOTS ? &g_slots[index] : nullptr; }

void app_slots_init(void) {
  if (g_slots_ready) return;
  for (auto& s : g_slots) {
    memset(&s, 0, sizeof s);
    s.fd = -1;
    s.transport_index = -1;
    uint8_t* storage = static_cast<uint8_t*>(malloc(VESK_APP_INPUT_SIZE));
    if (!storage) {
      log_line("Could not allocate app connection rb backing");
      exit(1);
    }
    ring_buffer_init(&s.input, storage, VESK_APP_INPUT_SIZE);
  }
  g_slots_ready = true;
}

int app_server_claim_slot(int fd, int transport_index) {
  for (int i = 0; i < VESK_APP_SLOTS; i++) {
    app_slot* s = &g_slots[i];
    if (s->active) continue;
    s->active = 1;
    s->fd = fd;
    s->transport_index = transport_index;
    s->parser_state = APP_PARSER_WAIT_PREFACE;
    s->frame_length = 0;
    return i;
  }
  return -1;
}

static bool slot_in_process(const app_slot* s) {
  return inproc_transport_ready() && s->transport_index >= 0 && s->transport_index == inproc_transport_index();
}

static void close_slot(app_slot* s) { s->parser_state = APP_PARSER_CLOSING; }

static bool parse_preface(app_slot* s) {
  if (ring_buffer_used(&s->input) < 3) return false;
  uint8_t p[3];
  ring_buffer_read(&s->input, p, 3);
  if (p[0] == 'V' && p[1] == '.' && p[2] == 0x2A) {
    s->parser_state = APP_PARSER_WAIT_HEADER;
  } else if (p[0] == 'V' && p[1] == '.' && p[2] == 0x18) {
    log_line("Error: App server secure handshake not implemented.");
    close_slot(s);
  } else {
    vesk_platform_printf(
        "App server handshake error, version %d, type %d (got 0x%02x) - require extended protocol 0x2A\n", p[2] >> 4,
        p[2] & 0x0F, p[2]);
    close_slot(s);
  }
  return true;
}

static bool parse_header(app_slot* s) {
  if (ring_buffer_used(&s->input) < 5) return false;
  uint8_t h[5];
  ring_buffer_read(&s->input, h, 5);
  if (h[0] < 0x20 || h[0] > 0x23) {
    vesk_platform_printf("app_server: Invalid frame version byte 0x%02x\n", h[0]);
    close_slot(s);
    return true;
  }
  uint32_t length = (uint32_t)h[1] << 24 | (uint32_t)h[2] << 16 | (uint32_t)h[3] << 8 | h[4];
  if (length == 0) return true;
  if (length > VESK_APP_MAX_FRAME) {
    vesk_platform_printf("app_server: Frame too large! %u (max: %u)\n", length, VESK_APP_MAX_FRAME);
    close_slot(s);
    return true;
  }
  s->frame_length = length;
  s->parser_state = APP_PARSER_WAIT_BODY;
  return true;
}

// Takes one whole body and hands it on; false while it is still arriving. A body in
// one piece is handled where it lies in the input: it is consumed first, and nothing
// writes to a slot's input while its frames are handled. One split by the end of the
// storage gets a copy of its own.
static bool parse_body(vesk_core* core, int index, app_slot* s) {
  uint32_t length = s->frame_length;
  ring_buffer* in = &s->input;
  if (ring_buffer_used(in) < length) return false;
  bool in_place = in->capacity - in->read_pos >= length;
  uint8_t* body = in_place ? in->storage + in->read_pos : static_cast<uint8_t*>(vesk_platform_malloc(length));
  if (!body) {
    vesk_platform_printf("app_server: Failed to allocate payload buffer of size %u\n", length);
    close_slot(s);
    return true;
  }
  if (in_place)
    ring_buffer_skip(in, length);
  else
    ring_buffer_read(in, body, length);
  s->parser_state = APP_PARSER_WAIT_HEADER;
  size_t item = vesk_cbor_item_length(body, length);
  if (item != length) {
    vesk_platform_printf("Payload size mismatch, %zu while expecting %u", item, length);
    vesk_platform_printf("\n");
    close_slot(s);
  } else if (s->registered) {
    uint8_t vsid[32];
    memcpy(vsid, s->vsid, 32);
    app_server_deliver_frame(core, vsid, body, length);
  } else if (app_auth_handle(core, index, slot_in_process(s), body, length) == 1) {
    close_slot(s);
  }
  if (!in_place) vesk_platform_free(body);
  return true;
}

static void parse(vesk_core* core, int index) {
  app_slot* s = &g_slots[index];
  for (;;) {
    bool progress = false;
    switch (s->parser_state) {
      case APP_PARSER_WAIT_PREFACE: progress = parse_preface(s); break;
      case APP_PARSER_WAIT_HEADER: progress = parse_header(s); break;
      case APP_PARSER_WAIT_BODY: progress = parse_body(core, index, s); break;
      default:
        log_line("This transport is in CLOSING state, server is disregarding.");
        return;
    }
    // A handler may have ended the slot's connection while it ran.
    if (!progress || !s->active || s->parser_state == APP_PARSER_CLOSING) return;
  }
}

void app_server_receive(vesk_core* core, int slot, const uint8_t* bytes, int count) {
  app_slot* s = app_server_slot(slot);
  if (!s || count < 0) return;
  ring_buffer_write(&s->input, bytes, (uint32_t)count);
  parse(core, slot);
}

long app_server_read_slot(vesk_core* core, int slot) {
  app_slot* s = app_server_slot(slot);
  if (!s) return -1;
  app_transport* t = app_transport_get(s->transport_index);
  ring_buffer* rb = &s->input;
  // An empty input starts again at the front, so bodies lie in one piece as long as may be.
  if (rb->used == 0) rb->read_pos = 0;
  long total = 0;
  // At most two reads: up to the end of the storage, then from its start.
  for (int part = 0; part < 2 && ring_buffer_free_space(rb) > 0; part++) {
    uint32_t write_pos = (uint32_t)(((uint64_t)rb->read_pos + rb->used) % rb->capacity);
    uint32_t room = rb->capacity - write_pos;
    if (room > ring_buffer_free_space(rb)) room = ring_buffer_free_space(rb);
    uint8_t* dst = rb->storage + write_pos;
    long n = t ? t->ops->read(s->fd, dst, room) : recv(s->fd, dst, room, 0);
    if (n <= 0) {
      if (total > 0 && (n == 0 || would_block(errno))) break;  // the rest comes next turn
      return n;
    }
    rb->used += (uint32_t)n;
    total += n;
    if ((uint32_t)n < room) break;
  }
  parse(core, slot);
  return total;
}

void app_server_bind_slot(vesk_core*, int slot, const uint8_t vsid[32]) {
  app_slot* s = app_server_slot(slot);
  if (!s) return;
  s->registered = 1;
  memcpy(s->vsid, vsid, 32);
}

static int slot_of(const uint8_t vsid[32]) {
  for (int i = 0; i < VESK_APP_SLOTS; i++)
    if (g_slots[i].active && g_slots[i].registered && memcmp(g_slots[i].vsid, vsid, 32) == 0) return i;
  return -1;
}

bool app_server_has_app(vesk_core*, const uint8_t vsid[32]) { return slot_of(vsid) >= 0; }

void app_connection_cleanup(vesk_core* core, int slot) {
  app_slot* s = app_server_slot(slot);
  if (!s) return;
  if (!s->active) {
    log_line("Illegal app state when app_connection_cleanup was called!");
    return;
  }
  if (s->registered) vesk_service_remove(core, s->vsid);
  app_auth_reset_slot(core, slot);
  s->active = 0;
  s->parser_state = APP_PARSER_WAIT_PREFACE;
  s->frame_length = 0;
  s->registered = 0;
  memset(s->vsid, 0, sizeof s->vsid);
  app_server_reset_queue(slot);
  ring_buffer_skip(&s->input, ring_buffer_used(&s->input));
}

static uint32_t queued(const app_slot_queue* q) { return q->tail - q->head; }

// Makes room for need more bytes after the tail: compacts first, then doubles.
static bool make_room(app_slot_queue* q, uint32_t need) {
  if (q->capacity - q->tail >= need) return true;
  uint32_t held = queued(q);
  if (q->head > 0) {
    memmove(q->buf, q->buf + q->head, held);
    q->head = 0;
    q->tail = held;
    if (q->capacity - q->tail >= need) return true;
  }
  uint64_t cap = q->capacity ? q->capacity : VESK_APP_QUEUE_FIRST;
  while (cap < (uint64_t)held + need) cap *= 2;
  uint8_t* grown = static_cast<uint8_t*>(vesk_platform_realloc(q->buf, (size_t)cap));
  if (!grown) return false;
  q->buf = grown;
  q->capacity = (uint32_t)cap;
  return true;
}

void app_server_send_to_slot(vesk_core*, int slot, const uint8_t* bytes, uint32_t count) {
  app_slot* s = app_server_slot(slot);
  if (!s || s->queue.dead) return;
  // The app stream's frame limit holds both ways: an app refuses a larger frame as a
  // broken stream, so one (a peer's payload near the limit with its envelope) is not sent.
  if (count > VESK_APP_MAX_FRAME) {
    vesk_platform_printf("App slot %d: frame of %u bytes is over the app stream's limit of %u — not sent", slot, count,
                         VESK_APP_MAX_FRAME);
    vesk_platform_printf("\n");
    return;
  }
  if (g_held_slot >= 0 && g_held_slot != slot) {
    int held = g_held_slot;
    g_held_slot = -1;
    app_server_flush_slot(held);
  }
  app_slot_queue* q = &s->queue;
  uint64_t total = (uint64_t)queued(q) + count + 5;
  if (total > VESK_APP_QUEUE_LIMIT) {
    vesk_platform_printf("App slot %d: %llu bytes unread by the app — dropping it", slot, (unsigned long long)total);
    vesk_platform_printf("\n");
    q->dead = 1;
    return;
  }
  if (!make_room(q, count + 5)) {
    log_line("app_server_send_to_slot: Failed to allocate buffer");
    return;
  }
  if (queued(q) == 0) q->last_progress = app_server_now();
  uint8_t* p = q->buf + q->tail;
  p[0] = 0x20;
  p[1] = (uint8_t)(count >> 24);
  p[2] = (uint8_t)(count >> 16);
  p[3] = (uint8_t)(count >> 8);
  p[4] = (uint8_t)count;
  if (count) memcpy(p + 5, bytes, count);
  q->tail += count + 5;
  if (g_holding && queued(q) < VESK_APP_HOLD) {
    g_held_slot = slot;
    return;
  }
  app_server_flush_slot(slot);
  if (queued(q) > VESK_APP_BACKPRESSURE) g_backpressure = true;
}

void app_server_hold_writes(bool on) {
  g_holding = on;
  if (on || g_held_slot < 0) return;
  int slot = g_held_slot;
  g_held_slot = -1;
  app_server_flush_slot(slot);
  if (app_server_pending_bytes(slot) > VESK_APP_BACKPRESSURE) g_backpressure = true;
}

static void settle(app_slot_queue* q) {
  if (queued(q) != 0) return;
  q->head = q->tail = 0;
  if (q->capacity > VESK_APP_QUEUE_KEEP) {
    vesk_platform_free(q->buf);
    q->buf = nullptr;
    q->capacity = 0;
  }
}

void app_server_flush_slot(int slot) {
  app_slot* s = app_server_slot(slot);
  if (!s) return;
  app_slot_queue* q = &s->queue;
  app_transport* t = app_transport_get(s->transport_index);
  while (queued(q) > 0 && !q->dead) {
    const uint8_t* from = q->buf + q->head;
    long n = t ? t->ops->write(s->fd, from, queued(q)) : send(s->fd, from, queued(q), MSG_NOSIGNAL);
    if (n > 0) {
      q->head += (uint32_t)n;
      q->last_progress = app_server_now();
      continue;
    }
    if (n < 0 && would_block(errno)) return;
    q->dead = 1;
    q->head = q->tail;
  }
  settle(q);
}

void send_core_to_app_via_transport(vesk_core* core, const uint8_t vsid[32], const uint8_t* bytes, uint32_t count) {
  int slot = slot_of(vsid);
  if (slot >= 0) app_server_send_to_slot(core, slot, bytes, count);
}

// The legacy server's apps take the queued path too, so an app that stops reading is
// dropped by the same rules instead of holding the loop in a write.
void send_core_to_app_via_tcp(vesk_core* core, const uint8_t vsid[32], const uint8_t* bytes, uint32_t count) {
  send_core_to_app_via_transport(core, vsid, bytes, count);
}

uint32_t app_server_pending_bytes(int slot) {
  app_slot* s = app_server_slot(slot);
  return s ? queued(&s->queue) : 0;
}

bool app_server_take_backpressure(void) {
  bool raised = g_backpressure;
  g_backpressure = false;
  return raised;
}

bool app_server_all_drained(void) {
  for (const auto& s : g_slots)
    if (queued(&s.queue) >= VESK_APP_DRAINED) return false;
  return true;
}

bool app_server_is_stalled(int slot, int64_t now) {
  app_slot* s = app_server_slot(slot);
  if (!s) return false;
  const app_slot_queue* q = &s->queue;
  return q->dead || (queued(q) > 0 && now - q->last_progress > VESK_APP_STALL_SECONDS);
}

void app_server_reset_queue(int slot) {
  app_slot* s = app_server_slot(slot);
  if (!s) return;
  // Frames held for this turn are written before the queue goes, as they would have
  // been had they not waited (a reply just before the app is let go, say).
  if (slot == g_held_slot) {
    g_held_slot = -1;
    app_server_flush_slot(slot);
  }
  vesk_platform_free(s->queue.buf);
  memset(&s->queue, 0, sizeof s->queue);
}
