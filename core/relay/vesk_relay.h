// The relay client as the loop reaches it: one entry per (relay server, own identity)
// with its control connection, and the callbacks for what the loop sees on it.
#pragma once

#include <cstdint>

struct vesk_core;

enum vesk_relay_state : int32_t {
  VESK_RELAY_INITIAL = 0,
  VESK_RELAY_CONNECTING = 1,
  VESK_RELAY_WAIT_RECONNECT = 6,
};

struct vesk_relay_client {
  int32_t socket;  // control connection, -1 when none
  uint8_t uid[32];
  uint8_t session_id[10];
  int32_t state;
  uint8_t server_ip[4];  // relay server IPv4 address
  uint16_t server_port;
  vesk_relay_client* next;
};

// After an identity is created: relay entries for it at the servers already listed.
void relay_add_identity(vesk_core* core, const uint8_t uid[32]);
// Closes the open control connections of the identity's entries.
void relay_close_for_identity(vesk_core* core, const uint8_t uid[32]);

void relay_client_on_connected(vesk_core* core, vesk_relay_client* entry);
void relay_client_on_failed(vesk_core* core, vesk_relay_client* entry);
void relay_client_feed(vesk_core* core, vesk_relay_client* entry, const uint8_t* bytes, int length);
void relay_client_on_closed(vesk_core* core, vesk_relay_client* entry);
void relay_client_process(vesk_core* core, vesk_relay_client* entry);
void relay_client_timer(vesk_core* core, void* arg);
// Start-up: the relay entries and the relay timer.
void relay_client_init(vesk_core* core);
