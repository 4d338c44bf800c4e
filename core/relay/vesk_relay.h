// The relay client: one entry per (relay server, own identity) with its control
// connection to the server, the control state machine that registers the identity and
// answers the server's calls with session connections, and the list of entries that
// start-up, identity changes and the relay operations keep. The session connection
// itself speaks the node wire protocol (core/connection); the loop serves the sockets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/events/ring_buffer.h"

struct vesk_core;

enum vesk_relay_state : int32_t {
  VESK_RELAY_INITIAL = 0,
  VESK_RELAY_CONNECTING = 1,
  VESK_RELAY_OPEN = 2,
  VESK_RELAY_READ_SESSION_ID = 3,
  VESK_RELAY_CONNECTED = 4,
  VESK_RELAY_CLOSING = 5,
  VESK_RELAY_WAIT_RECONNECT = 6,
};

#define VESK_RELAY_INPUT_SIZE 64
#define VESK_RELAY_HELLO_SIZE 67
#define VESK_RELAY_SESSION_ID_SIZE 10
#define VESK_RELAY_DEFAULT_PORT 40000
// Seconds, on the core's second counter.
#define VESK_RELAY_CONNECT_TIMEOUT 30
#define VESK_RELAY_IDLE_TIMEOUT 45
#define VESK_RELAY_RECONNECT_DELAY 10
// Relay entries are made only while the node has at most this many own identities.
#define VESK_RELAY_MAX_IDENTITIES 3
// At most this many own identities per server, and servers per new identity.
#define VESK_RELAY_MAX_PER_SERVER 8

struct vesk_relay_client;
typedef int (*vesk_relay_send_fn)(vesk_relay_client* entry, const uint8_t* bytes, int length);

struct vesk_relay_client {
  int32_t socket;  // control connection, -1 when none
  uint8_t uid[32];
  uint8_t session_id[VESK_RELAY_SESSION_ID_SIZE];
  int32_t state;
  vesk_relay_send_fn send;
  ring_buffer input;
  uint8_t input_storage[VESK_RELAY_INPUT_SIZE];
  uint8_t server_ip[4];  // relay server IPv4 address
  uint16_t server_port;
  uint32_t last_activity;  // second counter at the last state change or received byte
  vesk_relay_client* next;
};

// What the loop calls on the control connection it serves.
void relay_client_on_connected(vesk_core* core, vesk_relay_client* entry);
void relay_client_on_failed(vesk_core* core, vesk_relay_client* entry);
void relay_client_feed(vesk_core* core, vesk_relay_client* entry, const uint8_t* bytes, int length);
void relay_client_on_closed(vesk_core* core, vesk_relay_client* entry);
void relay_client_process(vesk_core* core, vesk_relay_client* entry);
// Every second: connect entries that are due, time out stalled ones.
void relay_client_timer(vesk_core* core, void* arg);
void relay_client_connect(vesk_core* core, vesk_relay_client* entry, const uint8_t uid[32]);
void relay_client_close(vesk_core* core, vesk_relay_client* entry);

// Start-up (core initialisation): the default server for the own identities already
// known, and the relay timer.
void relay_client_init(vesk_core* core);
// Start-up (stores loaded): the servers of vesk.conf for the own identities.
void relay_load_configured(vesk_core* core);

// Appends an entry for (server, uid) unless one exists; a null uid means the first own
// identity. Nothing under -n. The entry, or null when none was added.
vesk_relay_client* relay_add_entry(vesk_core* core, const char* server, const uint8_t* uid);
// An entry for the server and each own identity (at most 8), with at most 3 own
// identities. 0, or -1 when the server text is not an address.
int relay_add(vesk_core* core, const char* server);
// After an identity was created or joined: an entry at every server already listed
// (at most 8), or at the default server when the list is empty.
void relay_add_identity(vesk_core* core, const uint8_t uid[32]);
// Closes the control connections of the uid's entries that are up or coming up.
void relay_close_for_identity(vesk_core* core, const uint8_t uid[32]);
// Closes, unlinks and frees every entry of that server; the number removed.
int relay_remove(vesk_core* core, const uint8_t ip[4], uint16_t port);
// Frees every entry (a core that ends).
void relay_free_all(vesk_core* core);
int relay_count(const vesk_core* core);

// "vesk://a.b.c.d:p"; the length written, or -1 when it does not fit.
int relay_format_address(char* buffer, size_t capacity, const uint8_t ip[4], uint16_t port);
int relay_format_default(char* buffer, size_t capacity);
// The state's name as relay.list shows it ("unknown" beyond the table).
const char* relay_state_name(int32_t state);
