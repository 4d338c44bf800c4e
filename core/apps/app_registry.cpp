// The service table and the frames of registered apps. An app enters the table when
// app authentication approves it and leaves it when its connection closes or it is
// removed; its open requests on "core-from-app" go with it, and the apps of the same
// protocol are told.
#include "core/apps/app_registry.h"

#include <cstdio>
#include <cstring>

#include "core/api/vesk_signals.h"
#include "core/apps/vesk_apps.h"
#include "core/connection/vesk_context.h"
#include "core/connection/vesk_wire.h"
#include "core/rpc/core_to_core.h"

#include "core/cbor/vesk_cbor.h"
#include "core/main/vesk_core.h"
#include "core/main/vesk_startup.h"
#include "core/platform/vesk_platform.h"
#include "core/rpc/vesk_rpc.h"
#include "core/transports/app_server.h"
#include "core/transports/app_transport.h"

static void log_line(const char* text) {
  vesk_platform_printf("%s", text);
  vesk_platform_printf("\n");
}

void vesk_service_table_init(vesk_core* core) {
  if (!core->services) {
    core->services =
        static_cast<vesk_service_entry*>(vesk_platform_malloc(VESK_SERVICE_SLOTS * sizeof(vesk_service_entry)));
    if (!core->services) {
      log_line("Could not allocate the service table");
      return;
    }
  }
  memset(core->services, 0, VESK_SERVICE_SLOTS * sizeof(vesk_service_entry));
  vesk_core_app_api_init(core);
}

vesk_service_entry* vesk_core_get_service_table(vesk_core* core) { return core->services; }

bool vesk_service_in_use(vesk_core*, const vesk_service_entry* entry) { return entry && entry->name[0] != 0; }

vesk_service_entry* vesk_service_find(vesk_core* core, const uint8_t vsid[32]) {
  if (!core->services) return nullptr;
  for (int i = 0; i < VESK_SERVICE_SLOTS; i++) {
    vesk_service_entry* e = &core->services[i];
    if (vesk_service_in_use(core, e) && memcmp(e->vsid, vsid, 32) == 0) return e;
  }
  return nullptr;
}

vesk_service_entry* vesk_service_entry_valid(vesk_core* core, const void* pointer) {
  if (!core->services) return nullptr;
  for (int i = 0; i < VESK_SERVICE_SLOTS; i++)
    if (pointer == &core->services[i] && vesk_service_in_use(core, &core->services[i])) return &core->services[i];
  return nullptr;
}

vesk_service_entry* vesk_service_table_add(vesk_core* core, const vesk_service_entry* from) {
  if (!core->services || !from->name[0] || vesk_service_find(core, from->vsid)) return nullptr;
  for (int i = 0; i < VESK_SERVICE_SLOTS; i++) {
    vesk_service_entry* e = &core->services[i];
    if (vesk_service_in_use(core, e)) continue;
    *e = *from;
    e->name[sizeof e->name - 1] = 0;
    e->protocol1[sizeof e->protocol1 - 1] = 0;
    e->protocol2[sizeof e->protocol2 - 1] = 0;
    return e;
  }
  return nullptr;
}

int vesk_service_free_count(vesk_core* core) {
  if (!core->services) return 0;
  int n = 0;
  for (int i = 0; i < VESK_SERVICE_SLOTS; i++) n += vesk_service_in_use(core, &core->services[i]) ? 0 : 1;
  return n;
}

static void log_name(const char* fmt, const char* name) {
  char text[128];
  snprintf(text, sizeof text, fmt, name);
  log_line(text);
}

bool vesk_service_register(vesk_core* core, const vesk_app_permission* entry) {
  if (vesk_service_find(core, entry->vsid)) {
    log_name("App %s was already registered", entry->name);
    return false;
  }
  vesk_service_entry from{};
  memcpy(from.vsid, entry->vsid, 32);
  snprintf(from.name, sizeof from.name, "%s", entry->name);
  if (entry->protocol_count > 0) snprintf(from.protocol1, sizeof from.protocol1, "%s", entry->protocols[0]);
  if (entry->protocol_count > 1) snprintf(from.protocol2, sizeof from.protocol2, "%s", entry->protocols[1]);
  from.admin = entry->admin;
  if (!vesk_service_table_add(core, &from)) {
    log_name("App registry full; cannot register %s", entry->name);
    return false;
  }
  // Peers announce their services again, now that one more app may hear of them.
  for (int i = 0; core->pool && i < VESK_POOL_SIZE; i++) {
    vesk_context* ctx = &core->pool[i];
    if (ctx->state != VESK_CONTEXT_IDLE && !ctx->contact_request && ctx->protocol_state == VESK_PROTO_RUNNING)
      vesk_core_send_peers_rpc_req(core, ctx);
  }
  return true;
}

static bool same_protocol(const vesk_service_entry* a, const vesk_service_entry* b) {
  return strncmp(a->protocol1, b->protocol1, sizeof a->protocol1 - 1) == 0;
}

void vesk_service_remove(vesk_core* core, const uint8_t vsid[32]) {
  vesk_service_entry* e = vesk_service_find(core, vsid);
  if (!e) {
    log_line("Error: Could not find a service entry with the specified vsid");
    return;
  }
  vesk_signals_emit_admin(core, "app");
  peers_notify_service(core, e, false);
  for (int i = 0; i < VESK_SERVICE_SLOTS; i++) {
    vesk_service_entry* other = &core->services[i];
    if (other != e && vesk_service_in_use(core, other) && same_protocol(other, e))
      vesk_peers_notify_app(core, other->vsid, e, false);
  }
  memset(e, 0, sizeof *e);
  vesk_core_app_requests_drop(core, e);
}

void send_core_to_app(vesk_core* core, const uint8_t vsid[32], const uint8_t* bytes, size_t length) {
  if (length == 0) {
    log_line("send_core_to_app with data length 0!");
    return;
  }
  if (length > UINT32_MAX || !app_server_has_app(core, vsid)) return;
  if (app_server_has_transports())
    send_core_to_app_via_transport(core, vsid, bytes, (uint32_t)length);
  else
    send_core_to_app_via_tcp(core, vsid, bytes, (uint32_t)length);
}

void app_server_deliver_frame(vesk_core* core, const uint8_t vsid[32], const uint8_t* body, size_t length) {
  vesk_core_handle_app_message(core, vsid, body, length);
}

// A registered app is ready: admin apps learn of it, the apps on node connections are
// told again about their peers, and it and every app of its protocol learn of each other.
static void announce_ready(vesk_core* core, const uint8_t vsid[32]) {
  vesk_signals_emit_admin(core, "app");
  peers_notify_service(core, vesk_service_find(core, vsid), true);
  for (int i = 0; core->pool && i < VESK_POOL_SIZE; i++) {
    if (core->pool[i].state == VESK_CONTEXT_CONNECTED) vesk_peers_notify_apps(core, &core->pool[i], true);
  }
  vesk_service_entry* self = vesk_service_find(core, vsid);
  if (!self) {
    log_line("Error getting service entry");
    return;
  }
  for (int i = 0; i < VESK_SERVICE_SLOTS; i++) {
    vesk_service_entry* other = &core->services[i];
    if (other == self || !vesk_service_in_use(core, other) || !same_protocol(other, self)) continue;
    vesk_peers_notify_app(core, vsid, other, true);
    vesk_peers_notify_app(core, other->vsid, self, true);
  }
}

void vesk_core_handle_app_message(vesk_core* core, const uint8_t vsid[32], const uint8_t* bytes, size_t length) {
  vesk_cbor_value root, ready;
  if (vesk_cbor_reader_init(&root, bytes, length) == 0 && vesk_cbor_value_type(&root) == VESK_CBOR_TYPE_MAP &&
      vesk_cbor_map_find(&root, "ready", &ready) == 0 && vesk_cbor_value_type(&ready) == VESK_CBOR_TYPE_BOOLEAN) {
    bool value = false;
    if (vesk_cbor_get_bool(&ready, &value) != 0 || !value) {
      log_line("'ready: false' from service, what does that mean?!");
      return;
    }
    announce_ready(core, vsid);
    return;
  }
  vesk_core_app_rpc_receive(core, vsid, bytes, length);
}

void vesk_core_app_rpc_receive(vesk_core* core, const uint8_t vsid[32], const uint8_t* bytes, size_t length) {
  vesk_service_entry* entry = vesk_service_find(core, vsid);
  if (!entry || !core->rpc_core_from_app) return;
  rpc_server_receive(core->rpc_core_from_app, nullptr, entry, bytes, length);
}

int core_from_app_send(void* send_ctx, const uint8_t* bytes, size_t length) {
  auto* req = static_cast<vesk_rpc_server_request*>(send_ctx);
  vesk_core* core = req->server->core;
  vesk_service_entry* entry = vesk_service_entry_valid(core, req->caller);
  if (!entry) return -1;
  send_core_to_app(core, entry->vsid, bytes, length);
  return 0;
}
