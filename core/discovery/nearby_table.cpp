// The nearby table of 64 entries and what a received announcement does with it: the
// expiry and update pass, then the direct connection to a contact or to another device
// of an own identity, at most one under way per identity and backing off after dials
// that came to nothing. Reading the datagram itself is nearby_read.cpp's.
#include <cstdlib>
#include <cstring>

#include "core/api/vesk_signals.h"
#include "core/connection/vesk_context.h"
#include "core/discovery/vesk_nearby.h"
#include "core/identity/vesk_identity.h"
#include "core/main/vesk_core.h"
#include "core/main/vesk_startup.h"
#include "core/platform/vesk_platform.h"

static void log_line(const char* text) {
  vesk_platform_printf("%s", text);
  vesk_platform_printf("\n");
}

static void free_owned(vesk_nearby_entry* e) {
  vesk_platform_free(e->meta);
  vesk_platform_free(e->product);
  e->meta = nullptr;
  e->meta_length = 0;
  e->product = nullptr;
}

vesk_nearby_entry* vesk_nearby_get_table(vesk_core* core) { return core->nearby; }

void vesk_nearby_clear(vesk_core* core) {
  if (!core->nearby) return;
  for (int i = 0; i < VESK_NEARBY_ENTRIES; i++) {
    free_owned(&core->nearby[i]);
    core->nearby[i].in_use = 0;
  }
}

void vesk_nearby_add_entry(vesk_core* core, const vesk_nearby_entry* entry) {
  if (!core->nearby) return;
  for (int i = 0; i < VESK_NEARBY_ENTRIES; i++) {
    if (core->nearby[i].in_use) continue;
    core->nearby[i] = *entry;
    core->nearby[i].in_use = 1;
    core->nearby[i].last_seen = (int32_t)core->seconds;
    return;
  }
  log_line("Dropped a nearby entry due to memory being full.");
}

vesk_nearby_entry* vesk_nearby_find(vesk_core* core, const uint8_t uid[32]) {
  if (!core->nearby) return nullptr;
  for (int i = 0; i < VESK_NEARBY_ENTRIES; i++) {
    vesk_nearby_entry* e = &core->nearby[i];
    if (e->in_use && memcmp(e->uid, uid, 32) == 0) return e;
  }
  return nullptr;
}

vesk_nearby_entry* vesk_nearby_find_host(vesk_core* core, const uint8_t uid[32], const uint8_t host_id[32]) {
  if (!core->nearby) return nullptr;
  for (int i = 0; i < VESK_NEARBY_ENTRIES; i++) {
    vesk_nearby_entry* e = &core->nearby[i];
    if (e->in_use && memcmp(e->uid, uid, 32) == 0 && memcmp(e->host_id, host_id, 32) == 0) return e;
  }
  return nullptr;
}

// One pass in index order: expire stale entries, refresh the sender's, remember the
// last free slot. Returns with the table updated; emits "nearby" on every change.
static void update_table(vesk_core* core, const vesk_nearby_announcement* a) {
  const int32_t now = (int32_t)core->seconds;
  vesk_nearby_entry* candidate = nullptr;
  for (int i = 0; i < VESK_NEARBY_ENTRIES; i++) {
    vesk_nearby_entry* e = &core->nearby[i];
    if (!e->in_use) {
      candidate = e;
      continue;
    }
    // Entries from accepted requests age too: their address is only as good as the
    // last time somebody was heard there.
    if (now - e->last_seen > VESK_NEARBY_EXPIRY) {
      free_owned(e);
      e->in_use = 0;
      vesk_signals_emit_admin(core, "nearby");
      continue;
    }
    if (memcmp(e->uid, a->uid, 32) != 0 || memcmp(e->host_id, a->host_id, 32) != 0) continue;
    e->last_seen = now;
    bool changed = false;
    if (strcmp(e->name, a->name) != 0) {
      memcpy(e->name, a->name, sizeof e->name);
      changed = true;
    }
    if (e->claim != a->claim) {
      e->claim = a->claim;
      changed = true;
    }
    // A host that moved is dialled where it is heard now.
    if (memcmp(e->address, a->address, 4) != 0 || e->port != a->port) {
      memcpy(e->address, a->address, 4);
      e->port = a->port;
      changed = true;
    }
    if (changed) vesk_signals_emit_admin(core, "nearby");
    return;
  }
  if (!candidate) return;
  memset(candidate, 0, sizeof *candidate);
  candidate->in_use = 1;
  candidate->kind = VESK_NEARBY_LOCAL;
  candidate->last_seen = now;
  memcpy(candidate->uid, a->uid, 32);
  memcpy(candidate->signer_id, a->signer_id, 32);
  memcpy(candidate->host_id, a->host_id, 32);
  memcpy(candidate->public_key, a->public_key, 32);
  memcpy(candidate->name, a->name, sizeof candidate->name);
  candidate->product = a->has_product ? vesk_platform_strdup(a->product) : nullptr;
  candidate->claim = a->claim;
  memcpy(candidate->address, a->address, 4);
  candidate->port = a->port;
  vesk_signals_emit_admin(core, "nearby");
}

struct contact_search {
  const uint8_t* uid;
  const uint8_t* luid;
};

static bool find_local_with_contact(vesk_identity* id, void* arg) {
  auto* s = static_cast<contact_search*>(arg);
  if (!id->has_privkey) return true;
  for (uint16_t i = 0; i < id->contact_count; i++) {
    if (memcmp(id->contacts[i], s->uid, 32) == 0) {
      s->luid = id->uid;
      return false;
    }
  }
  return true;
}

// ---- dials ---------------------------------------------------------------------------

// A dial this node opened to uid that is still being made, whatever host it was for:
// announcements naming new host ids of one identity never add dials.
static bool dial_in_flight(vesk_core* core, const uint8_t uid[32]) {
  for (int i = 0; core->pool && i < VESK_POOL_SIZE; i++) {
    const vesk_context* c = &core->pool[i];
    if (c->state == VESK_CONTEXT_IN_MAKING && !c->inbound && !c->contact_request && memcmp(c->ruid, uid, 32) == 0)
      return true;
  }
  return false;
}

// Room for one more nearby dial: fewer than VESK_NEARBY_IN_FLIGHT under way, and, as
// for connections the other side opens, more idle contexts than this node keeps for
// its own dials.
static bool room_for_dial(vesk_core* core) {
  if (!core->pool) return false;
  int in_flight = 0, idle = 0;
  for (int i = 0; i < VESK_POOL_SIZE; i++) {
    const vesk_context* c = &core->pool[i];
    idle += c->state == VESK_CONTEXT_IDLE;
    in_flight += c->nearby_dial && c->state == VESK_CONTEXT_IN_MAKING;
  }
  if (in_flight >= VESK_NEARBY_IN_FLIGHT) {
    vesk_platform_printf("nearby: %d dials under way, no further one now\n", in_flight);
    return false;
  }
  if (idle <= VESK_OUTGOING_RESERVE) {
    vesk_platform_printf("nearby: the last %d contexts are kept for outgoing connections, no dial now\n",
                         VESK_OUTGOING_RESERVE);
    return false;
  }
  return true;
}

static bool connected_directly(vesk_core* core, const uint8_t luid[32], const uint8_t uid[32]) {
  for (int i = 0; core->pool && i < VESK_POOL_SIZE; i++) {
    const vesk_context* c = &core->pool[i];
    if (c->state == VESK_CONTEXT_CONNECTED && !c->contact_request && !c->via_relay && memcmp(c->luid, luid, 32) == 0 &&
        memcmp(c->ruid, uid, 32) == 0)
      return true;
  }
  return false;
}

// The dial record of uid; a new one takes a free record or the least recently dialled.
static vesk_nearby_dial* dial_record(vesk_core* core, const uint8_t uid[32]) {
  if (!core->nearby_dials) return nullptr;
  vesk_nearby_dial* spare = nullptr;
  for (int i = 0; i < VESK_NEARBY_DIALS; i++) {
    vesk_nearby_dial* d = &core->nearby_dials[i];
    if (d->in_use && memcmp(d->uid, uid, 32) == 0) return d;
    if (!spare || (spare->in_use && (!d->in_use || (int32_t)(d->dialled_at - spare->dialled_at) < 0))) spare = d;
  }
  memset(spare, 0, sizeof *spare);
  spare->in_use = 1;
  memcpy(spare->uid, uid, 32);
  spare->settled = 1;
  return spare;
}

// Counts the outcome of the record's last dial once it is over: a connection to the
// identity resets the back-off, anything else lengthens it.
static void settle(vesk_core* core, vesk_nearby_dial* d, const uint8_t luid[32]) {
  if (d->settled) return;
  const vesk_context* c = d->context;
  const bool same = c && vesk_context_is_valid(core, c) && c->id == d->context_id;
  if (same && c->state == VESK_CONTEXT_IN_MAKING) return;
  d->settled = 1;
  if ((same && c->state == VESK_CONTEXT_CONNECTED) || connected_directly(core, luid, d->uid)) {
    d->failures = 0;
    d->not_before = core->seconds;
    return;
  }
  d->failures++;
  uint32_t wait = VESK_NEARBY_BACKOFF;
  for (uint32_t i = 1; i < d->failures && wait < VESK_NEARBY_BACKOFF_MAX; i++) wait *= 2;
  if (wait > VESK_NEARBY_BACKOFF_MAX) wait = VESK_NEARBY_BACKOFF_MAX;
  d->not_before = core->seconds + wait;
}

// Opens a direct connection to the sender when it is a contact of a local identity or
// another device of one; the node wire protocol authenticates it from there.
static void connect_to_sender(vesk_core* core, const vesk_nearby_announcement* a) {
  vesk_identity* sender = vesk_identity_find(core, a->uid);
  if (!sender || !vesk_identity_find_signer_by_id(core, a->uid, a->signer_id)) return;
  contact_search search{a->uid, nullptr};
  vesk_identity_foreach(core, find_local_with_contact, &search);
  if (!search.luid && sender->has_privkey) search.luid = sender->uid;
  if (!search.luid) return;
  uint8_t luid[32];
  memcpy(luid, search.luid, 32);

  if (vesk_context* c = vesk_connection_find_any(core, luid, a->uid, a->host_id)) {
    if (c->state == VESK_CONTEXT_IN_MAKING) return;
    if (c->state == VESK_CONTEXT_CONNECTED && !c->via_relay) return;
    if (c->state != VESK_CONTEXT_CONNECTED) {
      log_line("nearby: Unexpected context state");
      return;
    }
  }
  uint8_t own[32];
  if (vesk_core_get_host_id(core, own) != 0)
    log_line("nearby: error obtaining local host id");
  else if (memcmp(own, a->host_id, 32) == 0)
    return;
  // A sender that advertised no direct address cannot be dialled.
  if (a->port == 0) return;
  if (dial_in_flight(core, a->uid) || !room_for_dial(core)) return;
  vesk_nearby_dial* dial = dial_record(core, a->uid);
  if (dial) {
    settle(core, dial, luid);
    if ((int32_t)(core->seconds - dial->not_before) < 0) return;
  }
  vesk_context* ctx = vesk_context_get_vacant(core, luid, a->uid);
  if (!ctx) return;
  ctx->nearby_dial = 1;
  memcpy(ctx->remote_signer_id, a->signer_id, 32);
  memcpy(ctx->rhid, a->host_id, 32);
  if (dial) {
    dial->context = ctx;
    dial->context_id = ctx->id;
    dial->dialled_at = core->seconds;
    dial->settled = 0;
  }
  vesk_open_connection(core, ctx, a->address, a->port);
}

void vesk_nearby_parse(vesk_core* core, const uint8_t ip[4], uint16_t port, const uint8_t* bytes, int length) {
  vesk_nearby_announcement a;
  char refusal[256];
  int result = vesk_nearby_read(ip, port, bytes, length, &a, refusal);
  if (result == VESK_NEARBY_REFUSED) log_line(refusal);
  if (result != VESK_NEARBY_ACCEPTED || !core->nearby) return;
  update_table(core, &a);
  if (core->identities) connect_to_sender(core, &a);
}
