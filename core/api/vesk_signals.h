// The core's app API: the "core-from-app" server with its op table and the basic
// operations, signals to the apps ("signals" subscriptions and their emitters), and the
// event messages the core sends to apps outside any request (peers, writability).
#pragma once

#include <cstddef>
#include <cstdint>

struct vesk_core;
struct vesk_context;
struct vesk_service_entry;
struct vesk_rpc_server_request;

// Registers the app/admin API on the core's "core-from-app" server.
void vesk_core_app_api_init(vesk_core* core);
// Deletes every open "core-from-app" request of that app.
void vesk_core_app_requests_drop(vesk_core* core, const vesk_service_entry* entry);

void signals_op_handler(vesk_rpc_server_request* req, const uint8_t* args, size_t args_len);
// To admin apps (and remote subscribers); to admin apps and apps granted an identity;
// to the oldest subscription of one app.
void vesk_signals_emit_admin(vesk_core* core, const char* signal);
void vesk_signals_emit(vesk_core* core, const char* signal);
void vesk_signals_emit_to_app(vesk_core* core, const uint8_t vsid[32], const char* signal);
// A signal that carries more than its name (data: the encoded array [name, ...]) to the
// open "signals" requests of admin apps only; the number of requests it reached.
int vesk_signals_emit_admin_payload(vesk_core* core, const uint8_t* data, size_t len);

bool vesk_app_may_use_identity(vesk_core* core, const uint8_t vsid[32], const uint8_t uid[32]);
// Tells the target app that the app of `about` came online or went away, once per pair
// of local identities both apps may use.
void vesk_peers_notify_app(vesk_core* core, const uint8_t target_vsid[32], const vesk_service_entry* about,
                           bool online);
// The app's bit in the context's wait mask (0 when the vsid is not registered).
uint16_t vesk_context_wait_writable(vesk_core* core, vesk_context* ctx, const uint8_t vsid[32]);
void vesk_notify_writable(vesk_core* core, vesk_context* ctx);
