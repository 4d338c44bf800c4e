// Event queue and timers. The queue is a fixed array, so pushing and popping never
// allocate; timers are a list in the order they were added and run in that order.
#include "core/events/vesk_events.h"

#include <cstring>

#include "core/api/vesk_signals.h"
#include "core/connection/connection_manager.h"
#include "core/connection/vesk_context.h"
#include "core/connection/vesk_wire.h"
#include "core/ice/vesk_ice.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"
#include "core/rpc/core_to_core.h"

static vesk_event g_queue[VESK_EVENT_QUEUE_SIZE];
static uint32_t g_read_index, g_write_index, g_count;
static uint32_t g_last_connect_pass;

void vesk_event_push(const vesk_event* event) {
  if (g_count >= VESK_EVENT_QUEUE_SIZE) {
    // Dropping the new event keeps every queued one, so each is dispatched once.
    vesk_platform_printf("Event queue overflow.\n");
    return;
  }
  g_queue[g_write_index] = *event;
  g_write_index = (g_write_index + 1) % VESK_EVENT_QUEUE_SIZE;
  g_count++;
}

vesk_event* vesk_event_pop(void) {
  if (g_count == 0) return nullptr;
  vesk_event* event = &g_queue[g_read_index];
  g_read_index = (g_read_index + 1) % VESK_EVENT_QUEUE_SIZE;
  g_count--;
  return event;
}

uint32_t vesk_event_count(void) { return g_count; }

void vesk_event_queue_reset(void) { g_read_index = g_write_index = g_count = 0; }

// Relay 1, uTP 2, TCP 3: between two hosts the better transport survives.
static int transport_rank(const vesk_context* ctx) {
  if (ctx->via_relay) return 1;
  return ctx->over_utp ? 2 : 3;
}

static bool same_peer(const vesk_context* a, const vesk_context* b) {
  return memcmp(a->luid, b->luid, 32) == 0 && memcmp(a->ruid, b->ruid, 32) == 0 &&
         memcmp(a->rhid, b->rhid, 32) == 0;
}

// Closes the weaker of each duplicate pair; false when q itself was closed. Both ends
// of a pair decide the same way: equal transports in opposite directions keep the
// connection opened by the host with the smaller host id.
static bool resolve_duplicates(vesk_core* core, vesk_context* q) {
  for (int i = 0; i < VESK_POOL_SIZE; i++) {
    vesk_context* r = &core->pool[i];
    if (r == q || r->state != VESK_CONTEXT_CONNECTED || r->contact_request || !same_peer(q, r)) continue;
    int rank_q = transport_rank(q), rank_r = transport_rank(r);
    if (rank_q > rank_r) {
      vesk_close_connection(core, r);
      continue;
    }
    if (rank_q < rank_r || q->outgoing == r->outgoing) {
      vesk_close_connection(core, q);
      return false;
    }
    bool host_smaller = memcmp(core->host_id, q->rhid, 32) < 0;
    if (host_smaller == (q->outgoing != 0)) {
      vesk_close_connection(core, r);
      continue;
    }
    vesk_close_connection(core, q);
    return false;
  }
  return true;
}

void vesk_event_dispatch(vesk_core* core, vesk_event* event) {
  vesk_context* q = event->context;
  switch (event->type) {
    case VESK_EVENT_CONNECTION_ESTABLISHED:
      if (event->context_id != 0 && (!vesk_context_is_valid(core, q) || q->id != event->context_id ||
                                     q->state != VESK_CONTEXT_IN_MAKING))
        return;
      q->state = VESK_CONTEXT_CONNECTED;
      if (!resolve_duplicates(core, q)) return;
      vesk_signals_emit_admin(core, "connection");
      if (q->via_relay && core->ice_entries && !vesk_ice_find_entry(core, q->luid, q->ruid))
        vesk_ice_start_upgrade(core, q);
      vesk_core_send_peers_rpc_req(core, q);
      return;
    case VESK_EVENT_INPUT_READY:
    case VESK_EVENT_INPUT_READY_2:
      vesk_transport_process(core, q);
      return;
    case VESK_EVENT_CLOSE_CONNECTION:
      // The connection the event names may have closed, and its context been claimed
      // for another, since it was queued: that one stays open.
      if (event->context_id != 0 && (!vesk_context_is_valid(core, q) || q->id != event->context_id)) return;
      vesk_close_connection(core, q);
      return;
    default:
      vesk_platform_printf("Uknown event type %d\n\r", event->type);
      vesk_platform_printf("\n");
  }
}

static vesk_timer* timer_append(vesk_core* core, vesk_timer_fn fn, void* arg, int32_t interval, bool once) {
  auto* t = static_cast<vesk_timer*>(vesk_platform_malloc(sizeof(vesk_timer)));
  if (!t) {
    vesk_platform_printf("Could not allocate a timer");
    vesk_platform_printf("\n");
    return nullptr;
  }
  t->callback = fn;
  t->arg = arg;
  t->due = core->seconds + (uint32_t)interval;
  t->interval = interval;
  t->one_shot = once ? 1 : 0;
  t->next = nullptr;
  vesk_timer** tail = &core->timers;
  while (*tail) tail = &(*tail)->next;
  *tail = t;
  return t;
}

vesk_timer* vesk_timer_add(vesk_core* core, vesk_timer_fn fn, void* arg, int32_t interval) {
  return timer_append(core, fn, arg, interval, false);
}

vesk_timer* vesk_timer_add_once(vesk_core* core, vesk_timer_fn fn, void* arg, int32_t delay) {
  return timer_append(core, fn, arg, delay, true);
}

// A timer is due when the counter has reached its due second; the difference is taken
// as signed so the comparison survives the counter's wrap.
static bool is_due(const vesk_timer* t, uint32_t now) { return (int32_t)(now - t->due) >= 0; }

void vesk_timer_tick(vesk_core* core) {
  core->seconds++;
  if (core->seconds - g_last_connect_pass > 60) {
    g_last_connect_pass = core->seconds;
    vesk_connection_manager_run(core);
  }
  vesk_timer** link = &core->timers;
  while (*link) {
    vesk_timer* t = *link;
    vesk_timer* next = t->next;
    if (!is_due(t, core->seconds)) {
      link = &t->next;
      continue;
    }
    t->callback(core, t->arg);
    // The callback may have appended timers: re-read the successor of t.
    next = t->next;
    if (t->one_shot) {
      *link = next;
      vesk_platform_free(t);
    } else {
      t->due = core->seconds + (uint32_t)t->interval;
      link = &t->next;
    }
  }
}

uint32_t vesk_core_get_seconds(const vesk_core* core) { return core->seconds; }

void vesk_timer_list_clear(vesk_core* core) {
  while (core->timers) {
    vesk_timer* next = core->timers->next;
    vesk_platform_free(core->timers);
    core->timers = next;
  }
  g_last_connect_pass = 0;
}
