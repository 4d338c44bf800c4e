// The app-management operations of the app API: what an app may do ("permissions"),
// its peer pins, the admin app's view and edits of the apps database (list, remove,
// grants, admin flag, contact settings, visible peers), and the admin-request channel
// between any app and the admin apps. Quarantine decisions and "peer.send" live beside
// the op table and in peer_ops.h.
#pragma once

#include <cstddef>
#include <cstdint>

struct vesk_rpc_server_request;

#define VESK_ADMIN_REQUEST_TYPE_MAX 31
#define VESK_ADMIN_RESPONSE_MESSAGE_MAX 255

void permissions_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len);
void peer_pin_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len);
void peer_unpin_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len);
void peer_pins_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len);

void app_list_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len);
void app_remove_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len);
void app_grant_identity_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len);
void app_revoke_identity_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len);
void app_set_admin_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len);
void app_peers_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len);
void app_set_contacts_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len);
void app_get_contacts_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len);

void admin_request_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len);
void admin_response_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len);
void admin_requests_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len);
// Forgets every admin request (the core going away, or a test).
void vesk_admin_requests_clear(void);
