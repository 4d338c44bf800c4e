// The "peers" exchange between two cores. Each side subscribes to the other's services
// with one "peers" request that is never finished; the answering core sends one sig per
// local service the connection may see, and later one sig whenever a service comes or
// goes. The calling core keeps what it learnt in the context's `remote_services` and
// turns every sig into a peer event for the local apps of that protocol.
#include <cstdio>
#include <cstring>

#include "core/api/vesk_signals.h"
#include "core/apps/app_registry.h"
#include "core/apps/vesk_apps.h"
#include "core/cbor/vesk_cbor.h"
#include "core/connection/vesk_context.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"
#include "core/rpc/core_to_core.h"
#include "core/rpc/vesk_rpc.h"
#include "document-store/cbor/cbor_stream.h"

#define PEER_EVENT_BUFFER 320
#define PEERS_SIG_BUFFER 192
#define PEERS_NAME_MAX 255

static void log_line(const char* text) {
  vesk_platform_printf("%s", text);
  vesk_platform_printf("\n");
}

static bool same_id(const uint8_t a[32], const uint8_t b[32]) { return memcmp(a, b, 32) == 0; }

// The peer event about one remote service of ctx.
static size_t peer_event(const vesk_context* ctx, const uint8_t rsid[32], const char* protocol, bool online,
                         uint8_t* buf, size_t size) {
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf, size);
  vesk_cbor_put_text(&w, "type", "peer");
  vesk_cbor_put_map(&w, "peer");
  vesk_cbor_put_bytes(&w, "luid", ctx->luid, 32);
  vesk_cbor_put_bytes(&w, "ruid", ctx->ruid, 32);
  vesk_cbor_put_bytes(&w, "rhid", ctx->rhid, 32);
  vesk_cbor_put_bytes(&w, "rsid", rsid, 32);
  vesk_cbor_put_text(&w, "protocol", protocol);
  vesk_cbor_put_bool(&w, "online", online);
  return vesk_cbor_writer_finish(&w);
}

// Whether an app registered here may hear of (luid, ruid): it may act for luid and the
// peer is luid's own other host or a contact its settings admit. This is the rule the
// online events follow, so an app told a peer is online is also told when it goes.
static bool app_may_hear_of(vesk_core* core, const vesk_service_entry* e, const uint8_t luid[32],
                            const uint8_t ruid[32]) {
  if (!vesk_app_may_use_identity(core, e->vsid, luid)) return false;
  return same_id(luid, ruid) || vesk_app_db_contact_allowed(core, e->vsid, luid, ruid);
}

static bool serves(const vesk_service_entry* e, const char* protocol) {
  return protocol[0] && (strcmp(e->protocol1, protocol) == 0 || strcmp(e->protocol2, protocol) == 0);
}

// ---- the answering side ------------------------------------------------------------------

static size_t service_sig(const vesk_service_entry* e, bool with_name, bool online, uint8_t* buf, size_t size) {
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf, size);
  vesk_cbor_put_bytes(&w, "rsid", e->vsid, 32);
  if (with_name) vesk_cbor_put_text(&w, "name", e->name);
  vesk_cbor_put_text(&w, "protocol", e->protocol1);
  vesk_cbor_put_bool(&w, "online", online);
  return vesk_cbor_writer_finish(&w);
}

void peers_op_handler(vesk_rpc_server_request* req, const uint8_t*, size_t) {
  vesk_core* core = req->server->core;
  auto* ctx = static_cast<vesk_context*>(req->reply_ctx);
  vesk_service_entry* table = vesk_core_get_service_table(core);
  if (!ctx || !table) return;
  for (int i = 0; i < VESK_SERVICE_SLOTS; i++) {
    const vesk_service_entry* e = &table[i];
    if (!vesk_service_in_use(core, e) || !e->protocol1[0]) continue;
    if (!vesk_app_db_peer_allowed(core, e->vsid, ctx->luid, ctx->ruid)) continue;
    uint8_t buf[PEERS_SIG_BUFFER];
    size_t len = service_sig(e, true, true, buf, sizeof buf);
    if (len) rpc_server_send_sig(req, buf, len);
  }
  // The request stays open: it is the peer's subscription to our services.
}

void peers_notify_service(vesk_core* core, const vesk_service_entry* entry, bool online) {
  vesk_rpc_server* server = core->rpc_core_to_core;
  if (!server || !entry || !entry->protocol1[0]) return;
  uint8_t buf[PEERS_SIG_BUFFER];
  size_t len = service_sig(entry, false, online, buf, sizeof buf);
  if (!len) return;
  for (vesk_rpc_server_request* r = server->pending; r; r = r->next) {
    if (strcmp(r->op, "peers") != 0) continue;
    auto* ctx = static_cast<vesk_context*>(r->reply_ctx);
    if (!ctx || !vesk_context_is_valid(core, ctx)) continue;
    if (vesk_app_db_peer_allowed(core, entry->vsid, ctx->luid, ctx->ruid)) rpc_server_send_sig(r, buf, len);
  }
}

// ---- the calling side ----------------------------------------------------------------

void vesk_core_send_peers_rpc_req(vesk_core*, vesk_context* ctx) {
  if (!rpc_client_request(&ctx->rpc_client, "peers", nullptr, 0, peers_callback, ctx))
    log_line("vesk_core_send_peers_rpc_req: rpc_client_request failed");
}

static vesk_remote_service* find_remote(vesk_context* ctx, const uint8_t rsid[32], const char* protocol) {
  for (vesk_remote_service* s = ctx->remote_services; s; s = s->next)
    if (same_id(s->rsid, rsid) && strcmp(s->protocol, protocol) == 0) return s;
  return nullptr;
}

// False when the record is new and the connection already holds as many as it keeps:
// the service is then not reported either, so every online event has its offline one.
static bool remember_remote(vesk_context* ctx, const char* name, const uint8_t rsid[32], const char* protocol) {
  if (find_remote(ctx, rsid, protocol)) return true;
  int held = 0;
  for (const vesk_remote_service* s = ctx->remote_services; s; s = s->next) held++;
  if (held >= VESK_REMOTE_SERVICES_MAX) {
    vesk_platform_printf("Connection %d announces more than %d services; ignoring one more", ctx->id,
                         VESK_REMOTE_SERVICES_MAX);
    vesk_platform_printf("\n");
    return false;
  }
  auto* s = static_cast<vesk_remote_service*>(vesk_platform_malloc(sizeof(vesk_remote_service)));
  if (!s) {
    log_line("Out of memory when adding context peer!");
    return true;
  }
  memset(s, 0, sizeof *s);
  // The record's name goes out again in connection.apps, and the apps' decoders refuse a
  // reply whose text is not UTF-8: it is cut on a character boundary.
  memcpy(s->name, name, vesk::cbor_stream::utf8_prefix(name, strnlen(name, sizeof s->name), sizeof s->name - 1));
  memcpy(s->rsid, rsid, 32);
  snprintf(s->protocol, sizeof s->protocol, "%s", protocol);
  vesk_remote_service** at = &ctx->remote_services;
  while (*at) at = &(*at)->next;
  *at = s;
  return true;
}

void peers_callback(vesk_rpc_client_request* req, void* context, const uint8_t* reply, size_t length) {
  if (req->fin) return;
  auto* ctx = static_cast<vesk_context*>(context);
  vesk_core* core = ctx->core;
  vesk_cbor_value reader, v;
  char protocol[VESK_REMOTE_PROTOCOL] = {};
  size_t n = 0;
  if (vesk_cbor_get_path(&reader, reply, length, "data.protocol", &v) != 0 ||
      vesk_cbor_value_type(&v) != VESK_CBOR_TYPE_TEXT ||
      vesk_cbor_get_text(&v, protocol, sizeof protocol - 1, &n) != 0 || memchr(protocol, 0, n)) {
    log_line("No data.protocol in peers_callback!");
    return;
  }
  protocol[n] = 0;
  uint8_t rsid[32];
  if (vesk_cbor_get_path(&reader, reply, length, "data.rsid", &v) != 0 ||
      vesk_cbor_value_type(&v) != VESK_CBOR_TYPE_BYTES || vesk_cbor_get_bytes_length(&v, &n) != 0 || n != 32 ||
      vesk_cbor_get_bytes(&v, rsid, 32, &n) != 0) {
    log_line("No data.rsid in peers_callback!");
    return;
  }
  // The name is optional and one too long is left out; one that is not UTF-8 refuses
  // the whole sig, since the peer that wrote it is not to be believed on the rest.
  char name[PEERS_NAME_MAX + 1] = {};
  if (vesk_cbor_get_path(&reader, reply, length, "data.name", &v) == 0 && vesk_cbor_value_type(&v) == VESK_CBOR_TYPE_TEXT) {
    if (!vesk_cbor_text_is_utf8(&v)) {
      log_line("data.name in peers_callback is not UTF-8!");
      return;
    }
    if (vesk_cbor_get_text(&v, name, sizeof name - 1, &n) == 0)
      name[n] = 0;
    else
      name[0] = 0;
  }
  bool online = false;
  if (vesk_cbor_get_path(&reader, reply, length, "data.online", &v) != 0 ||
      vesk_cbor_value_type(&v) != VESK_CBOR_TYPE_BOOLEAN || vesk_cbor_get_bool(&v, &online) != 0) {
    log_line("No data.online in peers_callback!");
    return;
  }
  if (!remember_remote(ctx, name, rsid, protocol)) return;

  vesk_service_entry* table = vesk_core_get_service_table(core);
  if (!table) {
    log_line("App registry is null");
    return;
  }
  uint8_t buf[PEER_EVENT_BUFFER];
  size_t len = peer_event(ctx, rsid, protocol, online, buf, sizeof buf);
  if (!len) return;
  for (int i = 0; i < VESK_SERVICE_SLOTS; i++) {
    const vesk_service_entry* e = &table[i];
    if (vesk_service_in_use(core, e) && strcmp(e->protocol1, protocol) == 0 &&
        vesk_app_db_peer_allowed(core, e->vsid, ctx->luid, ctx->ruid))
      send_core_to_app(core, e->vsid, buf, len);
  }
}

void vesk_remote_services_clear(vesk_context* ctx) {
  while (vesk_remote_service* s = ctx->remote_services) {
    ctx->remote_services = s->next;
    vesk_platform_free(s);
  }
}

void vesk_peers_notify_apps(vesk_core* core, vesk_context* ctx, bool online) {
  vesk_service_entry* table = vesk_core_get_service_table(core);
  for (vesk_remote_service* s = ctx->remote_services; s && table; s = s->next) {
    if (!s->protocol[0]) continue;
    uint8_t buf[PEER_EVENT_BUFFER];
    size_t len = peer_event(ctx, s->rsid, s->protocol, online, buf, sizeof buf);
    if (!len) continue;
    for (int i = 0; i < VESK_SERVICE_SLOTS; i++) {
      const vesk_service_entry* e = &table[i];
      if (vesk_service_in_use(core, e) && serves(e, s->protocol) && app_may_hear_of(core, e, ctx->luid, ctx->ruid))
        send_core_to_app(core, e->vsid, buf, len);
    }
  }
  // Once the peer is gone its services are forgotten; a new connection learns them anew.
  if (!online) vesk_remote_services_clear(ctx);
}

void app_resend_peers_for_identity(vesk_core* core, const uint8_t vsid[32], const uint8_t uid[32]) {
  vesk_service_entry* self = vesk_service_find(core, vsid);
  if (!self || !core->pool) return;
  for (int i = 0; i < VESK_POOL_SIZE; i++) {
    vesk_context* ctx = &core->pool[i];
    if (ctx->state != VESK_CONTEXT_CONNECTED || ctx->contact_request || !same_id(ctx->luid, uid)) continue;
    if (!app_may_hear_of(core, self, ctx->luid, ctx->ruid)) continue;
    for (vesk_remote_service* s = ctx->remote_services; s; s = s->next) {
      if (!serves(self, s->protocol)) continue;
      uint8_t buf[PEER_EVENT_BUFFER];
      size_t len = peer_event(ctx, s->rsid, s->protocol, true, buf, sizeof buf);
      if (len) send_core_to_app(core, vsid, buf, len);
    }
  }
  vesk_service_entry* table = vesk_core_get_service_table(core);
  for (int i = 0; i < VESK_SERVICE_SLOTS; i++) {
    vesk_service_entry* other = &table[i];
    if (!vesk_service_in_use(core, other) || strcmp(other->protocol1, self->protocol1) != 0) continue;
    vesk_peers_notify_app(core, other->vsid, self, true);
    vesk_peers_notify_app(core, self->vsid, other, true);
  }
}
