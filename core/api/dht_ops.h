// The DHT operations of the app/admin API (dht.bootstrap, dht.status, dht.announce,
// dht.search, dht.mutable.list); app_api.cpp registers them in its op table.
#pragma once

#include <cstddef>
#include <cstdint>

struct vesk_rpc_server_request;

void dht_bootstrap_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len);
void dht_status_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len);
void dht_announce_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len);
void dht_search_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len);
void dht_mutable_list_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t len);
