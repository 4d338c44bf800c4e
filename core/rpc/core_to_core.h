// Core-to-core RPC: the two servers that answer peers inside node connections
// ("core-to-core" for authenticated connections, "c2c insecure" for contact-request
// connections), the client every connection carries for calling its peer, and the
// "peers" exchange through which apps learn about the services of remote cores.
// The wire wrapping ({"req"}/{"res"}) is peer_ops.h's.
#pragma once

#include <cstddef>
#include <cstdint>

struct vesk_core;
struct vesk_context;
struct vesk_service_entry;
struct vesk_rpc_server_request;
struct vesk_rpc_client_request;
typedef void (*vesk_rpc_decision_fn)(vesk_rpc_server_request* req, bool allowed);

#define VESK_REMOTE_SERVICE_NAME 32
#define VESK_REMOTE_PROTOCOL 11  // 10 characters and the NUL
// Open "peers" and open "signals" requests one connection keeps, each.
#define VESK_C2C_SUBSCRIPTIONS 4
// Remote service records one connection keeps (a core serves 10 apps at a time).
#define VESK_REMOTE_SERVICES_MAX 32

// A service of the remote core, learnt from its "peers" replies.
struct vesk_remote_service {
  char name[VESK_REMOTE_SERVICE_NAME];
  uint8_t rsid[32];
  char protocol[VESK_REMOTE_PROTOCOL];
  vesk_remote_service* next;
};

// Creates the core's RPC servers: "core-from-app", "core-to-core" and "c2c insecure".
void vesk_core_rpc_servers_init(vesk_core* core);
// Names the two peer-facing servers, sets the access rule and registers the handlers.
void vesk_core_c2c_init(vesk_core* core);
// Sets up the RPC client of a newly claimed context (ids from 1, no pending request).
void vesk_core_c2c_client_init(vesk_context* ctx);

// The send function of every context's client: wraps the request as {"req": bytes}.
int vesk_core_rpc_client_send(vesk_rpc_client_request* req, const uint8_t* bytes, size_t length);
// The send function of the two peer-facing servers: wraps the reply as {"res": bytes}.
int vesk_core_connection_send(void* send_ctx, const uint8_t* bytes, size_t length);
// The access rule of "core-to-core": permission "call" for its four operations only.
void c2c_acl_check(vesk_rpc_server_request* req, const char* op, const char* permission, void* extra,
                   vesk_rpc_decision_fn decide);

// Asks the peer of ctx for its services; every reply goes to peers_callback.
void vesk_core_send_peers_rpc_req(vesk_core* core, vesk_context* ctx);
void peers_callback(vesk_rpc_client_request* req, void* ctx, const uint8_t* reply, size_t length);
// Tells every remote "peers" subscriber that may see it that a local service came or went.
void peers_notify_service(vesk_core* core, const vesk_service_entry* entry, bool online);
// Tells the local apps about every remote service of ctx; going offline also forgets them.
void vesk_peers_notify_apps(vesk_core* core, vesk_context* ctx, bool online);
// After a grant or a change of contact settings: tells one app about the remote services
// of the connections of identity uid, and pairs it with the local apps of its protocol.
void app_resend_peers_for_identity(vesk_core* core, const uint8_t vsid[32], const uint8_t uid[32]);
// Drops the client requests of a closing context and the peer requests that came over it.
void vesk_core_c2c_connection_closed(vesk_core* core, vesk_context* ctx);
// Frees the context's list of remote services.
void vesk_remote_services_clear(vesk_context* ctx);

void peers_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t args_len);
void send_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t args_len);
void ice_offer_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t args_len);
