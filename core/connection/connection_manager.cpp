// The connection manager: the one-second watch over every context (set-up timeout,
// pings, ping and write-stall timeouts), the 30-second retry of "always" pins, and the
// connect pass that dials each local identity's other hosts, its pinned peers and its
// contacts, choosing among the nearby entry, the hosts' direct and relay addresses and
// DHT presence lookups. Opening the socket is the main module's; the handshake the wire's.
#include "core/connection/connection_manager.h"

#include <cstdio>
#include <cstring>

#include "core/api/vesk_signals.h"
#include "core/apps/vesk_apps.h"
#include "core/config/vesk_config.h"
#include "core/connection/vesk_context.h"
#include "core/connection/vesk_wire.h"
#include "core/crypto/vesk_crypto.h"
#include "core/dht/vesk_dht.h"
#include "core/discovery/vesk_nearby.h"
#include "core/ice/vesk_ice.h"
#include "core/identity/vesk_identity.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"
#include "core/requests/vesk_requests.h"

#define SETUP_TIMEOUT 40
#define PING_AFTER 10
#define PING_TIMEOUT 40
#define STALL_TIMEOUT 40
#define PRESENCE_INTERVAL 120
// An answered contact-request connection stays this long for its answer to go out,
// and never longer than REQUEST_LINGER_MAX: the requester asks again for the outcome.
#define REQUEST_LINGER 5
#define REQUEST_LINGER_MAX 15

// The answering side of a contact-request connection is done once the request is
// stored (the connection then counts as connected): it is closed soon after, so
// stored requests never hold contexts. True when it was closed.
static bool close_answered_request(vesk_core* core, vesk_context* ctx, int index) {
  if (ctx->state != VESK_CONTEXT_CONNECTED || !ctx->contact_request || ctx->outgoing) return false;
  // A join request that passed the join window waits for the user's answer on its
  // connection, which is pushed there as soon as it is given.
  if (vesk_request_db_holds_connection(core, ctx)) return false;
  uint32_t now = core->seconds;
  if (!ctx->lingering) {
    ctx->lingering = 1;
    ctx->linger_since = now;
  }
  bool flushed = !ctx->out_buffer && !ctx->eagain;
  if (!(flushed && now >= ctx->linger_since + REQUEST_LINGER) && now <= ctx->linger_since + REQUEST_LINGER_MAX)
    return false;
  vesk_platform_printf("Contact request answered, closing connection %d", index);
  vesk_platform_printf("\n");
  vesk_close_connection(core, ctx);
  return true;
}

static void watch_context(vesk_core* core, vesk_context* ctx, int index) {
  uint32_t now = core->seconds;
  if (ctx->state == VESK_CONTEXT_IN_MAKING) {
    // Counted from the claim, not from the last byte: a peer that trickles bytes
    // cannot keep a half-made connection.
    if (now > ctx->created + SETUP_TIMEOUT) {
      vesk_platform_printf(
          "Connection setup timeout (IN_MAKING %ds). Closing connection %d (luid: %02x %02x, ruid: %02x %02x, "
          "transport=%s, via_relay=%d, outgoing=%d, remote=%u.%u.%u.%u:%u)",
          SETUP_TIMEOUT, index, ctx->luid[0], ctx->luid[1], ctx->ruid[0], ctx->ruid[1], ctx->over_utp ? "utp" : "tcp",
          ctx->via_relay, ctx->outgoing, ctx->remote_ip[0], ctx->remote_ip[1], ctx->remote_ip[2], ctx->remote_ip[3],
          ctx->remote_port);
      vesk_platform_printf("\n");
      vesk_close_connection(core, ctx);
    }
    return;
  }
  if (ctx->state == VESK_CONTEXT_CLOSING) {
    vesk_platform_printf("Connection ping: Found context in closing state! Forcibly closing it.\n");
    vesk_close_connection(core, ctx);
    return;
  }
  if (ctx->state != VESK_CONTEXT_CONNECTED || close_answered_request(core, ctx, index)) return;
  // While the ICE upgrade holds the connection's writes, a writable notice would only
  // bring frames that are refused.
  if (ctx->writable_waiters && !ctx->out_buffer && !ctx->eagain && !vesk_ice_is_swapping(core, ctx))
    vesk_notify_writable(core, ctx);
  if (ctx->out_buffer || ctx->eagain) {
    if (now > ctx->last_input + STALL_TIMEOUT) {
      vesk_platform_printf("Connection lost: write stalled, no input for %ds, closing connection %d", STALL_TIMEOUT,
                           index);
      vesk_platform_printf("\n");
      vesk_close_connection(core, ctx);
    }
    return;
  }
  if (now > ctx->last_input + PING_AFTER && ctx->last_ping <= ctx->last_input) {
    if (vesk_send_ping(core, ctx) == 0) {
      ctx->last_ping = now;
    } else if (!ctx->send) {
      vesk_platform_printf("Ping failed: transport dead (send=NULL), closing connection %d", index);
      vesk_platform_printf("\n");
      vesk_close_connection(core, ctx);
      return;
    }
  }
  if (now > ctx->last_input + PING_TIMEOUT && ctx->last_ping > ctx->last_input) {
    vesk_platform_printf("Connection lost: ping timeout (eagain=%d, out buffer pending=%u)", ctx->eagain,
                         ctx->out_buffer ? ctx->out_length - ctx->out_written : 0u);
    vesk_platform_printf("\n");
    vesk_close_connection(core, ctx);
  }
}

void connection_timer(vesk_core* core, void*) {
  if (!core->pool) return;
  for (int i = 0; i < VESK_POOL_SIZE; i++) watch_context(core, &core->pool[i], i);
  if (core->dials.pass_due) {
    core->dials.pass_due = 0;
    vesk_connection_manager_run(core);
  }
}

// ---- dials that came to nothing ---------------------------------------------------------

static void lookup_presence_throttled(vesk_core* core, const uint8_t uid[32]);

static vesk_dial_record* dial_record(vesk_core* core, const uint8_t ruid[32], const uint8_t host_id[32]) {
  for (int i = 0; i < VESK_DIAL_RECORDS; i++) {
    vesk_dial_record* r = &core->dials.records[i];
    if (r->in_use && memcmp(r->ruid, ruid, 32) == 0 && memcmp(r->host_id, host_id, 32) == 0) return r;
  }
  return nullptr;
}

uint32_t vesk_connection_dial_failures(vesk_core* core, const uint8_t ruid[32], const uint8_t host_id[32]) {
  const vesk_dial_record* r = dial_record(core, ruid, host_id);
  return r ? r->failures : 0;
}

void vesk_connection_dial_ended(vesk_core* core, const vesk_context* ctx) {
  static const uint8_t zero[32] = {};
  if (ctx->inbound || ctx->contact_request || memcmp(ctx->rhid, zero, 32) == 0) return;
  vesk_dial_record* r = dial_record(core, ctx->ruid, ctx->rhid);
  if (ctx->protocol_state == VESK_PROTO_RUNNING) {
    if (r) r->in_use = 0;
    return;
  }
  // Only hosts the identity lists count: a datagram may name any host id.
  vesk_identity* remote = vesk_identity_find(core, ctx->ruid);
  if (!r && (!remote || !vesk_identity_find_host(core, ctx->ruid, ctx->rhid))) return;
  vesk_dials* dials = &core->dials;
  if (!r) {
    r = &dials->records[0];
    for (int i = 0; i < VESK_DIAL_RECORDS; i++) {
      vesk_dial_record* d = &dials->records[i];
      if (!d->in_use) {
        r = d;
        break;
      }
      if (d->serial < r->serial) r = d;
    }
    memset(r, 0, sizeof *r);
    r->in_use = 1;
    memcpy(r->ruid, ctx->ruid, 32);
    memcpy(r->host_id, ctx->rhid, 32);
  }
  r->failures++;
  r->serial = ++dials->serial;
  if (r->failures < VESK_DIAL_FAILURES_BEFORE_LOOKUP) return;
  if (r->failures == VESK_DIAL_FAILURES_BEFORE_LOOKUP)
    vesk_platform_printf("No address of host %02x%02x%02x%02x of '%s' answered %d dials in a row: trying its other "
                         "addresses and looking it up in the DHT\n",
                         r->host_id[0], r->host_id[1], r->host_id[2], r->host_id[3], remote ? remote->name : "?",
                         (int)r->failures);
  // Asked now rather than at the next pass; what the record names is dialled then.
  uint8_t ruid[32];
  memcpy(ruid, ctx->ruid, 32);
  lookup_presence_throttled(core, ruid);
}

static bool is_local_identity(vesk_core* core, const uint8_t uid[32]) {
  vesk_identity* id = vesk_identity_find(core, uid);
  return id && id->has_privkey;
}

static bool dht_ready(vesk_core* core) { return vesk_dht_get_state(core) == VESK_DHT_STATE_READY; }

// The hosts a lookup found are dialled at the next second, not in the middle of the
// pass or search step that reported them.
static void presence_found(vesk_core* core, const uint8_t uid[32], const vesk_presence_result* result, void*) {
  if (!result) return;
  vesk_presence_add_hosts(core, uid, result);
  core->dials.pass_due = 1;
}

static void lookup_presence_throttled(vesk_core* core, const uint8_t uid[32]) {
  if (dht_ready(core)) vesk_dht_lookup_presence_throttled(core, uid, presence_found, nullptr, PRESENCE_INTERVAL);
}

void vesk_presence_add_hosts(vesk_core* core, const uint8_t uid[32], const vesk_presence_result* result) {
  uint8_t own[32];
  vesk_core_get_host_id(core, own);
  const int most = (int)(sizeof result->hosts / sizeof result->hosts[0]);
  int count = result->count < 0 ? 0 : result->count;
  if (count > most) count = most;
  for (int i = 0; i < count; i++) {
    const auto& found = result->hosts[i];
    if (memcmp(found.host_id, own, 32) == 0 || found.relay_host[0] == '\0' || found.relay_port == 0) continue;
    vesk_identity_host host{};
    memcpy(host.host_id, found.host_id, 32);
    snprintf(host.role, sizeof host.role, "dht");
    // The relay text comes from the DHT: bounded here whatever its terminator.
    char relay[sizeof found.relay_host];
    memcpy(relay, found.relay_host, sizeof relay);
    relay[sizeof relay - 1] = '\0';
    if (snprintf(host.transports[0], sizeof host.transports[0], "relay://%s:%u", relay, (unsigned)found.relay_port) >=
        (int)sizeof host.transports[0])
      continue;
    host.transport_count = 1;
    vesk_identity_update_host(core, uid, &host);
  }
}

// The nearby entry of (ruid, host) or of ruid alone, when it can be dialled.
static vesk_nearby_entry* dialable(vesk_nearby_entry* e) { return e && e->port != 0 ? e : nullptr; }

void vesk_connect_to_host(vesk_core* core, const uint8_t luid[32], const uint8_t ruid[32],
                          const vesk_identity_host* host) {
  vesk_context* c = vesk_connection_find_any(core, luid, ruid, host->host_id);
  if (c && c->state != VESK_CONTEXT_CLOSING) return;
  if (vesk_nearby_entry* e = dialable(vesk_nearby_find_host(core, ruid, host->host_id))) {
    vesk_connect_transport(core, luid, ruid, host->host_id, e->address, e->port);
    return;
  }
  // The first address until dials to the host keep coming to nothing; then each in
  // turn, while the DHT is asked where the host is now (a record it holds already
  // updates the host's addresses before they are read below).
  const uint32_t failed = vesk_connection_dial_failures(core, ruid, host->host_id);
  if (failed >= VESK_DIAL_FAILURES_BEFORE_LOOKUP) lookup_presence_throttled(core, ruid);
  // The host's addresses, direct ones first.
  struct {
    uint8_t ip[4];
    uint16_t port;
  } addresses[VESK_HOST_TRANSPORTS];
  int found = 0;
  const int count = host->transport_count < VESK_HOST_TRANSPORTS ? host->transport_count : VESK_HOST_TRANSPORTS;
  for (int pass = 0; pass < 2; pass++) {
    const bool want_relay = pass == 1;
    for (int i = 0; i < count; i++) {
      char t[sizeof host->transports[i]];
      memcpy(t, host->transports[i], sizeof t);
      t[sizeof t - 1] = '\0';
      if (vesk_is_relay_url(t, (int)strlen(t)) != want_relay) continue;
      uint16_t port = 0;
      if (vesk_parse_ip_port(t, (int)strlen(t), addresses[found].ip, &port) != 0 || port == 0) continue;
      addresses[found++].port = port;
    }
  }
  if (found == 0) {
    if (failed < VESK_DIAL_FAILURES_BEFORE_LOOKUP) lookup_presence_throttled(core, ruid);
    return;
  }
  const int pick = failed < VESK_DIAL_FAILURES_BEFORE_LOOKUP
                       ? 0
                       : (int)((failed - VESK_DIAL_FAILURES_BEFORE_LOOKUP + 1) % (uint32_t)found);
  vesk_connect_transport(core, luid, ruid, host->host_id, addresses[pick].ip, addresses[pick].port);
}

// Dials ruid's nearby entry when nothing for (luid, ruid) is under way; false when it
// did not, so the caller may look ruid up in the DHT instead.
static bool connect_nearby(vesk_core* core, const uint8_t luid[32], const uint8_t ruid[32]) {
  if (vesk_connection_find_active(core, luid, ruid)) return false;
  vesk_nearby_entry* e = dialable(vesk_nearby_find(core, ruid));
  if (!e) return false;
  vesk_connect_transport(core, luid, ruid, e->host_id, e->address, e->port);
  return true;
}

void vesk_connect_to_peer(vesk_core* core, const uint8_t luid[32], const uint8_t ruid[32], const uint8_t rhid[32],
                          uint8_t policy) {
  vesk_identity* remote = vesk_identity_find(core, ruid);
  if (!remote) return;
  static const uint8_t any_host[32] = {};
  if (!rhid || memcmp(rhid, any_host, 32) == 0) {
    if (remote->hosts) {
      for (vesk_identity_host* h = remote->hosts; h; h = h->next) vesk_connect_to_host(core, luid, ruid, h);
    } else if (policy == VESK_APP_PIN_EAGER) {
      if (vesk_nearby_entry* e = dialable(vesk_nearby_find(core, ruid)))
        vesk_connect_transport(core, luid, ruid, e->host_id, e->address, e->port);
    } else if (!connect_nearby(core, luid, ruid)) {
      lookup_presence_throttled(core, ruid);
    }
    return;
  }
  if (vesk_identity_host* h = vesk_identity_find_host(core, ruid, rhid)) {
    vesk_connect_to_host(core, luid, ruid, h);
  } else if (policy == VESK_APP_PIN_ALWAYS && dht_ready(core)) {
    vesk_dht_lookup_presence(core, ruid, presence_found, nullptr);
  }
}

int vesk_connect_to_identity(vesk_core* core, const uint8_t luid[32], const uint8_t ruid[32], const uint8_t* rhid) {
  if (!is_local_identity(core, luid)) return 0;
  if (memcmp(luid, ruid, 32) != 0 && !vesk_identity_has_contact(core, luid, ruid)) return 0;
  vesk_identity* remote = vesk_identity_find(core, ruid);
  if (!remote) return 0;
  uint8_t own[32];
  vesk_core_get_host_id(core, own);
  int tried = 0;
  for (vesk_identity_host* h = remote->hosts; h; h = h->next) {
    if (rhid && memcmp(h->host_id, rhid, 32) != 0) continue;
    if (memcmp(h->host_id, own, 32) == 0) continue;
    vesk_connect_to_host(core, luid, ruid, h);
    tried++;
  }
  return tried;
}

void connect_timer(vesk_core* core, void*) {
  vesk_app_pin* pins = vesk_pins_collect(core);
  for (vesk_app_pin* p = pins; p; p = p->next)
    if (p->policy == VESK_APP_PIN_ALWAYS && is_local_identity(core, p->luid))
      vesk_connect_to_peer(core, p->luid, p->ruid, p->rhid, p->policy);
  vesk_pins_free(pins);
}

uint32_t vesk_connect_transport(vesk_core* core, const uint8_t luid[32], const uint8_t ruid[32],
                                const uint8_t* host_id, const uint8_t ip[4], uint16_t port) {
  if (!vesk_identity_exists(core, luid) || !vesk_identity_exists(core, ruid)) {
    vesk_platform_printf("Cannot connect: identity not found\n");
    return VESK_STATUS_FAILURE;
  }
  if (host_id) {
    vesk_context* c = vesk_connection_find_any(core, luid, ruid, host_id);
    if (c && c->state != VESK_CONTEXT_CLOSING) return VESK_STATUS_OK;
  } else if (vesk_connection_find_active(core, luid, ruid)) {
    return VESK_STATUS_OK;
  }
  vesk_context* ctx = vesk_context_get_vacant(core, luid, ruid);
  if (!ctx) return VESK_STATUS_OK;
  if (host_id) memcpy(ctx->rhid, host_id, 32);
  vesk_open_connection(core, ctx, ip, port);
  return VESK_STATUS_OK;
}

struct pass_state {
  vesk_core* core;
  uint8_t host_id[32];
  vesk_app_pin* pins;
};

static bool pinned(const vesk_app_pin* pins, const uint8_t luid[32], const uint8_t ruid[32]) {
  for (const vesk_app_pin* p = pins; p; p = p->next)
    if (memcmp(p->luid, luid, 32) == 0 && memcmp(p->ruid, ruid, 32) == 0) return true;
  return false;
}

static bool connect_own_hosts(vesk_identity* id, void* arg) {
  auto* pass = static_cast<pass_state*>(arg);
  if (!id->has_privkey) return true;
  for (vesk_identity_host* h = id->hosts; h; h = h->next)
    if (memcmp(h->host_id, pass->host_id, 32) != 0) vesk_connect_to_host(pass->core, id->uid, id->uid, h);
  return true;
}

// Contacts left out of every pin are tried on the local network only.
static bool connect_unpinned_nearby(vesk_identity* id, void* arg) {
  auto* pass = static_cast<pass_state*>(arg);
  if (!id->has_privkey) return true;
  for (uint16_t i = 0; i < id->contact_count; i++) {
    if (pinned(pass->pins, id->uid, id->contacts[i])) continue;
    if (vesk_nearby_entry* e = dialable(vesk_nearby_find(pass->core, id->contacts[i])))
      vesk_connect_transport(pass->core, id->uid, id->contacts[i], e->host_id, e->address, e->port);
  }
  return true;
}

static bool connect_contacts(vesk_identity* id, void* arg) {
  auto* pass = static_cast<pass_state*>(arg);
  if (!id->has_privkey) return true;
  for (uint16_t i = 0; i < id->contact_count; i++) {
    uint8_t ruid[32];
    memcpy(ruid, id->contacts[i], 32);
    vesk_identity* contact = vesk_identity_find(pass->core, ruid);
    if (!contact) continue;
    if (contact->hosts) {
      for (vesk_identity_host* h = contact->hosts; h; h = h->next) vesk_connect_to_host(pass->core, id->uid, ruid, h);
    } else if (!connect_nearby(pass->core, id->uid, ruid)) {
      lookup_presence_throttled(pass->core, ruid);
    }
  }
  return true;
}

void vesk_connection_manager_run(vesk_core* core) {
  if (!core->pool || vesk_identity_count_local(core) == 0) return;
  pass_state pass{core, {}, vesk_pins_collect(core)};
  vesk_core_get_host_id(core, pass.host_id);
  vesk_identity_foreach(core, connect_own_hosts, &pass);
  if (pass.pins) {
    for (vesk_app_pin* p = pass.pins; p; p = p->next)
      if (is_local_identity(core, p->luid)) vesk_connect_to_peer(core, p->luid, p->ruid, p->rhid, p->policy);
    vesk_identity_foreach(core, connect_unpinned_nearby, &pass);
  } else {
    vesk_identity_foreach(core, connect_contacts, &pass);
  }
  vesk_pins_free(pass.pins);
}
