// Signals and app events: the "signals" subscription (an open request that gets one
// sig per signal), the emitters with their recipient rules, the local peer messages
// between apps of this host and the writable wake-up of apps waiting on a connection.
#include "core/api/vesk_signals.h"

#include <cstring>

#include "core/apps/app_registry.h"
#include "core/apps/vesk_apps.h"
#include "core/cbor/vesk_cbor.h"
#include "core/connection/vesk_context.h"
#include "core/identity/vesk_identity.h"
#include "core/main/vesk_core.h"
#include "core/main/vesk_startup.h"
#include "core/platform/vesk_platform.h"
#include "core/rpc/vesk_rpc.h"

#define SIGNAL_BUFFER 1024
#define MAX_LOCAL_IDENTITIES 64

static void log_line(const char* text) {
  vesk_platform_printf("%s", text);
  vesk_platform_printf("\n");
}

void signals_op_handler(vesk_rpc_server_request* req, const uint8_t*, size_t) {
  static const uint8_t ok[] = {0x81, 0x62, 'o', 'k'};  // ["ok"]
  rpc_server_send_sig(req, ok, sizeof ok);
}

void vesk_core_app_requests_drop(vesk_core* core, const vesk_service_entry* entry) {
  vesk_rpc_server* server = core->rpc_core_from_app;
  if (!server) return;
  for (vesk_rpc_server_request* r = server->pending; r;) {
    vesk_rpc_server_request* next = r->next;
    if (r->caller == entry) vesk_rpc_server_delete_request(r);
    r = next;
  }
}

static size_t encode_signal(const char* name, uint8_t* buf, size_t size) {
  vesk_cbor_writer w;
  vesk_cbor_writer_init(&w, buf, size);
  vesk_cbor_writer_array(&w);
  vesk_cbor_put_key(&w, name);
  return vesk_cbor_writer_finish(&w);
}

enum recipients { TO_ADMINS, TO_ADMINS_AND_GRANTED };

static bool has_granted_identity(vesk_core* core, const vesk_service_entry* e) {
  const vesk_app_permission* p = vesk_app_permission_find(core, e->vsid);
  return p && p->identity_count > 0;
}

static void emit(vesk_core* core, const char* name, recipients who) {
  uint8_t buf[SIGNAL_BUFFER];
  size_t len = encode_signal(name, buf, sizeof buf);
  if (!len) return;
  if (vesk_rpc_server* server = core->rpc_core_from_app) {
    for (vesk_rpc_server_request* r = server->pending; r;) {
      vesk_rpc_server_request* next = r->next;
      const vesk_service_entry* e = vesk_service_entry_valid(core, r->caller);
      if (e && strcmp(r->op, "signals") == 0 &&
          (e->admin || (who == TO_ADMINS_AND_GRANTED && has_granted_identity(core, e))))
        rpc_server_send_sig(r, buf, len);
      r = next;
    }
  }
  if (core->rpc_core_to_core) rpc_server_emit(core->rpc_core_to_core, "signals", buf, len);
}

void vesk_signals_emit_admin(vesk_core* core, const char* signal) { emit(core, signal, TO_ADMINS); }

void vesk_signals_emit(vesk_core* core, const char* signal) { emit(core, signal, TO_ADMINS_AND_GRANTED); }

int vesk_signals_emit_admin_payload(vesk_core* core, const uint8_t* data, size_t len) {
  vesk_rpc_server* server = core->rpc_core_from_app;
  if (!server || !data || !len) return 0;
  int reached = 0;
  for (vesk_rpc_server_request* r = server->pending; r;) {
    vesk_rpc_server_request* next = r->next;
    const vesk_service_entry* e = vesk_service_entry_valid(core, r->caller);
    if (e && e->admin && strcmp(r->op, "signals") == 0 && rpc_server_send_sig(r, data, len) == 0) reached++;
    r = next;
  }
  return reached;
}

void vesk_signals_emit_to_app(vesk_core* core, const uint8_t vsid[32], const char* signal) {
  vesk_rpc_server* server = core->rpc_core_from_app;
  if (!server) return;
  uint8_t buf[SIGNAL_BUFFER];
  size_t len = encode_signal(signal, buf, sizeof buf);
  if (!len) return;
  for (vesk_rpc_server_request* r = server->pending; r; r = r->next) {
    const vesk_service_entry* e = vesk_service_entry_valid(core, r->caller);
    if (e && strcmp(r->op, "signals") == 0 && memcmp(e->vsid, vsid, 32) == 0) {
      rpc_server_send_sig(r, buf, len);
      return;
    }
  }
}

bool vesk_app_may_use_identity(vesk_core* core, const uint8_t vsid[32], const uint8_t uid[32]) {
  const vesk_service_entry* e = vesk_service_find(core, vsid);
  if (!e) return false;
  return e->admin || vesk_app_db_has_identity(core, vsid, uid);
}

static void send_local_peer(vesk_core* core, const uint8_t target[32], const uint8_t luid[32], const uint8_t ruid[32],
                            const uint8_t host_id[32], const vesk_service_entry* about, bool online) {
  uint8_t buf[320];
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf, sizeof buf);
  vesk_cbor_put_text(&w, "type", "peer");
  vesk_cbor_put_map(&w, "peer");
  vesk_cbor_put_bytes(&w, "luid", luid, 32);
  vesk_cbor_put_bytes(&w, "ruid", ruid, 32);
  vesk_cbor_put_bytes(&w, "rsid", about->vsid, 32);
  vesk_cbor_put_bytes(&w, "rhid", host_id, 32);
  vesk_cbor_put_text(&w, "protocol", about->protocol1);
  vesk_cbor_put_text(&w, "type", "N");
  vesk_cbor_put_bool(&w, "online", online);
  size_t len = vesk_cbor_writer_finish(&w);
  if (len) send_core_to_app(core, target, buf, len);
}

void vesk_peers_notify_app(vesk_core* core, const uint8_t target_vsid[32], const vesk_service_entry* about,
                           bool online) {
  if (memcmp(target_vsid, about->vsid, 32) == 0) return;
  uint8_t uids[MAX_LOCAL_IDENTITIES][32];
  int n = vesk_identity_get_local_uids(core, uids, MAX_LOCAL_IDENTITIES);
  if (n <= 0) return;
  uint8_t host_id[32];
  vesk_core_get_host_id(core, host_id);
  for (int l = 0; l < n; l++) {
    if (!vesk_app_may_use_identity(core, target_vsid, uids[l])) continue;
    for (int r = 0; r < n; r++) {
      if (vesk_app_may_use_identity(core, about->vsid, uids[r]))
        send_local_peer(core, target_vsid, uids[l], uids[r], host_id, about, online);
    }
  }
}

uint16_t vesk_context_wait_writable(vesk_core* core, vesk_context* ctx, const uint8_t vsid[32]) {
  vesk_service_entry* table = vesk_core_get_service_table(core);
  const vesk_service_entry* e = vesk_service_find(core, vsid);
  if (!e || !table) return 0;
  uint16_t bit = static_cast<uint16_t>(1u << (e - table));
  ctx->writable_waiters |= bit;
  return bit;
}

void vesk_notify_writable(vesk_core* core, vesk_context* ctx) {
  if (ctx->writable_waiters == 0) return;
  uint16_t mask = ctx->writable_waiters;
  ctx->writable_waiters = 0;
  uint8_t buf[160];
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf, sizeof buf);
  vesk_cbor_put_text(&w, "type", "writable");
  vesk_cbor_put_map(&w, "peer");
  vesk_cbor_put_bytes(&w, "luid", ctx->luid, 32);
  vesk_cbor_put_bytes(&w, "ruid", ctx->ruid, 32);
  vesk_cbor_put_bytes(&w, "rhid", ctx->rhid, 32);
  size_t len = vesk_cbor_writer_finish(&w);
  if (!len) log_line("writable: cbor encode failed");
  vesk_service_entry* table = vesk_core_get_service_table(core);
  uint16_t start = ctx->writable_next % VESK_SERVICE_SLOTS;
  for (int k = 0; k < VESK_SERVICE_SLOTS && len && table; k++) {
    int i = (start + k) % VESK_SERVICE_SLOTS;
    if ((mask & (1u << i)) && vesk_service_in_use(core, &table[i])) send_core_to_app(core, table[i].vsid, buf, len);
  }
  ctx->writable_next = static_cast<uint16_t>((start + 1) % VESK_SERVICE_SLOTS);
}
