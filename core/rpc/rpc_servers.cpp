// The core's three RPC servers and how peers reach two of them: "core-from-app"
// answers registered apps through their app slots; "core-to-core" (behind its access
// rule) answers authenticated node connections and "c2c insecure" answers
// contact-request connections, both replying inside the connection as {"res"}. Every
// connection also carries a client whose requests leave as {"req"}.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/api/peer_ops.h"
#include "core/apps/app_registry.h"
#include "core/api/vesk_signals.h"
#include "core/connection/vesk_context.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"
#include "core/requests/vesk_requests.h"
#include "core/rpc/core_to_core.h"
#include "core/rpc/vesk_rpc.h"

static void log_line(const char* text) {
  vesk_platform_printf("%s", text);
  vesk_platform_printf("\n");
}

static vesk_rpc_server* make(vesk_core* core, vesk_rpc_send_fn send, const char* name) {
  vesk_rpc_server* s = vesk_rpc_server_init(core, send);
  if (!s) {
    vesk_platform_printf("Could not create the RPC server %s\n", name);
    return nullptr;
  }
  vesk_rpc_server_set_name(s, name);
  return s;
}

// The subscriptions a peer opens ("peers", "signals") are never finished by this side,
// and a peer asks for "peers" anew whenever one of its apps registers. A connection
// keeps the newest few of each: taking one more finishes the oldest of that op with
// {fin}, so what one connection holds stays bounded however often it asks.
static void finish_oldest_subscriptions(vesk_rpc_server_request* req) {
  vesk_rpc_server* server = req->server;
  int open = 0;
  for (vesk_rpc_server_request* r = server->pending; r; r = r->next)
    if (r != req && r->reply_ctx == req->reply_ctx && strcmp(r->op, req->op) == 0) open++;
  while (open >= VESK_C2C_SUBSCRIPTIONS) {
    vesk_rpc_server_request* oldest = server->pending;
    while (oldest && (oldest == req || oldest->reply_ctx != req->reply_ctx || strcmp(oldest->op, req->op) != 0))
      oldest = oldest->next;
    if (!oldest) return;
    rpc_server_send(oldest);
    open--;
  }
}

static void c2c_peers_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t args_len) {
  finish_oldest_subscriptions(req);
  peers_op_handler(req, args, args_len);
}

static void c2c_signals_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t args_len) {
  finish_oldest_subscriptions(req);
  signals_op_handler(req, args, args_len);
}

// One table for the peer-facing handlers; each server links the entries it serves.
static vesk_rpc_handler g_c2c_ops[] = {
    {"iceOffer", nullptr, nullptr, ice_offer_op_handler, nullptr},
    {"peers", nullptr, nullptr, c2c_peers_handler, nullptr},
    {"signals", nullptr, nullptr, c2c_signals_handler, nullptr},
    {"send", nullptr, nullptr, send_op_handler, nullptr},
    {"contactRequest", nullptr, nullptr, contact_request_op_handler, nullptr},
    {"contactRequestResult", nullptr, nullptr, contact_request_result_op_handler, nullptr},
};

static vesk_rpc_handler* c2c_op(const char* op) {
  for (vesk_rpc_handler& h : g_c2c_ops)
    if (strcmp(h.op, op) == 0) return &h;
  return nullptr;
}

void vesk_core_c2c_init(vesk_core* core) {
  if (!core->rpc_core_to_core) core->rpc_core_to_core = make(core, vesk_core_connection_send, "core-to-core");
  if (!core->rpc_c2c_insecure) core->rpc_c2c_insecure = make(core, vesk_core_connection_send, "c2c insecure");
  vesk_rpc_server* server = core->rpc_core_to_core;
  if (server && !server->handlers) {
    vesk_rpc_server_set_acl(server, c2c_acl_check);
    for (const char* op : {"peers", "signals", "send", "iceOffer"}) vesk_rpc_server_add_handler(server, c2c_op(op));
  }
  vesk_rpc_server* insecure = core->rpc_c2c_insecure;
  if (insecure && !insecure->handlers)
    for (const char* op : {"contactRequest", "contactRequestResult"}) vesk_rpc_server_add_handler(insecure, c2c_op(op));
}

void vesk_core_rpc_servers_init(vesk_core* core) {
  vesk_core_c2c_init(core);
  if (!core->rpc_core_from_app) core->rpc_core_from_app = make(core, core_from_app_send, "core-from-app");
}

// ---- the access rule ----------------------------------------------------------------

void c2c_acl_check(vesk_rpc_server_request* req, const char* op, const char* permission, void*,
                   vesk_rpc_decision_fn decide) {
  if (!permission || strcmp(permission, "call") != 0) {
    vesk_platform_printf("core2core ACL check for op %s, test for illegal permission %s", op ? op : "",
                         permission ? permission : "(null)");
    vesk_platform_printf("\n");
    decide(req, false);
    return;
  }
  static const char* const allowed[] = {"send", "peers", "signals", "iceOffer"};
  for (const char* a : allowed) {
    if (op && strncmp(op, a, VESK_RPC_MAX_OP + 1) == 0) {
      decide(req, true);
      return;
    }
  }
  decide(req, false);
}

// ---- the client of a connection -------------------------------------------------------

void vesk_core_c2c_client_init(vesk_context* ctx) {
  ctx->rpc_client.name = "core-to-core";
  ctx->rpc_client.context = ctx;
  ctx->rpc_client.next_id = 0;
  ctx->rpc_client.pending = nullptr;
  ctx->rpc_client.send = vesk_core_rpc_client_send;
}

int vesk_core_rpc_client_send(vesk_rpc_client_request* req, const uint8_t* bytes, size_t length) {
  const char* refusal = nullptr;
  vesk_context* ctx = nullptr;
  if (!req)
    refusal = "vesk_core_rpc_client_send: req is NULL";
  else if (!req->client)
    refusal = "vesk_core_rpc_client_send: req->client is NULL";
  else if (!(ctx = static_cast<vesk_context*>(req->client->context)))
    refusal = "vesk_core_rpc_client_send: req->client->context is NULL";
  else if (!ctx->core)
    refusal = "vesk_core_rpc_client_send: connection->core is NULL";
  else if (!vesk_context_is_valid(ctx->core, ctx))
    refusal = "vesk_core_rpc_client_send: connection is invalid";
  if (refusal) {
    log_line(refusal);
    return 1;
  }
  return vesk_c2c_write(ctx->core, ctx, "req", bytes, length, "vesk_core_rpc_client_send");
}

int vesk_core_connection_send(void* send_ctx, const uint8_t* bytes, size_t length) {
  auto* req = static_cast<vesk_rpc_server_request*>(send_ctx);
  vesk_core* core = req->server->core;
  auto* ctx = static_cast<vesk_context*>(req->reply_ctx);
  if (!ctx || !vesk_context_is_valid(core, ctx)) {
    log_line("vesk_core_connection_send: The connection is null, bailing.");
    return 1;
  }
  return vesk_c2c_write(core, ctx, "res", bytes, length, "vesk_core_connection_send");
}

// ---- what arrives from the peer --------------------------------------------------------

void vesk_core_c2c_receive_request(vesk_core* core, vesk_context* ctx, const uint8_t* bytes, size_t length) {
  // A contact-request connection reaches only the contact operations, an authenticated
  // one never does.
  vesk_rpc_server* server = ctx->contact_request ? core->rpc_c2c_insecure : core->rpc_core_to_core;
  if (!server) return;
  if (!bytes || length == 0) {
    vesk_platform_printf("Core-to-core request on connection %d is not a byte string; dropped", ctx->id);
    vesk_platform_printf("\n");
    return;
  }
  rpc_server_receive(server, ctx, nullptr, bytes, length);
}

void vesk_core_c2c_receive_response(vesk_core*, vesk_context* ctx, const uint8_t* bytes, size_t length) {
  if (!bytes || length == 0) {
    vesk_platform_printf("Core-to-core reply on connection %d is not a byte string; dropped", ctx->id);
    vesk_platform_printf("\n");
    return;
  }
  rpc_client_receive(&ctx->rpc_client, ctx, bytes, length);
}

void vesk_core_c2c_connection_closed(vesk_core* core, vesk_context* ctx) {
  vesk_rpc_client_drop_context(&ctx->rpc_client, ctx);
  vesk_rpc_client_clear(&ctx->rpc_client);
  // Requests pending on "c2c insecure" stay: a stored contact request may still answer.
  if (vesk_rpc_server* server = core->rpc_core_to_core) {
    // An end callback may finish other requests too: start over after every deletion.
    for (vesk_rpc_server_request* r = server->pending; r;) {
      if (r->reply_ctx != ctx) {
        r = r->next;
        continue;
      }
      vesk_rpc_server_delete_request(r);
      r = server->pending;
    }
  }
}
