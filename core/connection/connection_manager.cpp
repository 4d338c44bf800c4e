// The connection manager: the one-second watch over every context (set-up timeout,
// pings, ping and write-stall timeouts) and the connect pass that dials each local
// identity's other hosts and its contacts' hosts at their direct addresses. Pins,
// nearby entries, relay addresses and presence lookups are left to those parts.
#include "core/connection/connection_manager.h"

#include <cstring>

#include "core/api/vesk_signals.h"
#include "core/config/vesk_config.h"
#include "core/connection/vesk_context.h"
#include "core/connection/vesk_wire.h"
#include "core/crypto/vesk_crypto.h"
#include "core/identity/vesk_identity.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"

#define SETUP_TIMEOUT 40
#define PING_AFTER 10
#define PING_TIMEOUT 40
#define STALL_TIMEOUT 40

static void watch_context(vesk_core* core, vesk_context* ctx, int index) {
  uint32_t now = core->seconds;
  if (ctx->state == VESK_CONTEXT_IN_MAKING) {
    if (now > ctx->last_input + SETUP_TIMEOUT) {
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
  if (ctx->state != VESK_CONTEXT_CONNECTED) return;
  if (ctx->writable_waiters && !ctx->out_buffer && !ctx->eagain) vesk_notify_writable(core, ctx);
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
}

// Pins belong to the apps: without them there is nothing to retry.
void connect_timer(vesk_core*, void*) {}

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

void vesk_connect_to_host(vesk_core* core, const uint8_t luid[32], const uint8_t ruid[32],
                          const vesk_identity_host* host) {
  vesk_context* c = vesk_connection_find_any(core, luid, ruid, host->host_id);
  if (c && c->state != VESK_CONTEXT_CLOSING) return;
  for (int i = 0; i < host->transport_count && i < VESK_HOST_TRANSPORTS; i++) {
    const char* t = host->transports[i];
    uint8_t ip[4];
    uint16_t port = 0;
    if (vesk_is_relay_url(t, (int)strlen(t)) || vesk_parse_ip_port(t, (int)strlen(t), ip, &port) != 0 || port == 0)
      continue;
    vesk_connect_transport(core, luid, ruid, host->host_id, ip, port);
    return;
  }
}

struct pass_state {
  vesk_core* core;
  uint8_t host_id[32];
};

static bool connect_identity(vesk_identity* id, void* arg) {
  auto* pass = static_cast<pass_state*>(arg);
  if (!id->has_privkey) return true;
  for (vesk_identity_host* h = id->hosts; h; h = h->next)
    if (memcmp(h->host_id, pass->host_id, 32) != 0) vesk_connect_to_host(pass->core, id->uid, id->uid, h);
  for (uint16_t i = 0; i < id->contact_count; i++) {
    vesk_identity* contact = vesk_identity_find(pass->core, id->contacts[i]);
    if (!contact) continue;
    for (vesk_identity_host* h = contact->hosts; h; h = h->next)
      vesk_connect_to_host(pass->core, id->uid, contact->uid, h);
  }
  return true;
}

void vesk_connection_manager_run(vesk_core* core) {
  if (!core->pool || vesk_identity_count_local(core) == 0) return;
  pass_state pass{core, {}};
  vesk_core_get_host_id(core, pass.host_id);
  vesk_identity_foreach(core, connect_identity, &pass);
}
