// The connection manager's entry points: the timers the core starts with the pool, the
// connect pass the timer tick runs every 60 seconds, and the attempts the API and the
// DHT start.
#pragma once

#include <cstdint>

struct vesk_core;
struct vesk_identity_host;
struct vesk_presence_result;

// One connect pass over the local identities' own hosts and their contacts' hosts.
void vesk_connection_manager_run(vesk_core* core);
// The one-second watch of every context: set-up timeout, pings, ping and write-stall timeouts.
void connection_timer(vesk_core* core, void* arg);
// The 30-second retry of the merged "always" pins of local identities.
void connect_timer(vesk_core* core, void* arg);
// Opens one outgoing attempt unless one for the same ids is alive; 0x80000000, or
// 0x80000001 when luid or ruid is unknown.
uint32_t vesk_connect_transport(vesk_core* core, const uint8_t luid[32], const uint8_t ruid[32],
                                const uint8_t* host_id, const uint8_t ip[4], uint16_t port);
void vesk_connect_to_host(vesk_core* core, const uint8_t luid[32], const uint8_t ruid[32],
                          const vesk_identity_host* host);
// connection.connect: tries every host of ruid but this node (only rhid when given);
// the number of hosts tried, 0 when luid is not local or ruid is neither luid nor a
// contact of luid.
int vesk_connect_to_identity(vesk_core* core, const uint8_t luid[32], const uint8_t ruid[32], const uint8_t* rhid);
// One pinned peer; rhid all zeros (or null) means any host of ruid.
void vesk_connect_to_peer(vesk_core* core, const uint8_t luid[32], const uint8_t ruid[32], const uint8_t rhid[32],
                          uint8_t policy);
// A presence lookup's hosts: each with a relay address becomes a "dht" host of uid.
void vesk_presence_add_hosts(vesk_core* core, const uint8_t uid[32], const vesk_presence_result* result);
