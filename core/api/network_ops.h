// The connection and local-discovery operations of the app/admin API (connection.*,
// nearby.list, nearby.clear, nearby.announce); app_api.cpp registers them in its op
// table. All admin-only; the state they show is core/connection's and core/discovery's.
#pragma once

#include <cstddef>
#include <cstdint>

struct vesk_rpc_server_request;

void connection_list_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len);
void connection_pool_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len);
void utp_list_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len);
void connection_apps_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len);
void connection_disconnect_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len);
void connection_connect_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len);
void connection_disconnect_all_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len);
void connection_check_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len);
void nearby_list_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len);
void nearby_clear_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len);
void nearby_announce_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len);
