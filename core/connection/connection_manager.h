// The connection manager's entry points: the timers the core starts with the pool, the
// connect pass the timer tick runs every 60 seconds, and the attempts the API and the
// DHT start.
#pragma once

#include <cstdint>

struct vesk_core;
struct vesk_context;
struct vesk_identity_host;
struct vesk_presence_result;

// Dials of this node to a known host of a contact (or of an own identity) that ended
// without the connection running, in a row, per host. From the third on, the host's
// other addresses take turns and the identity is looked up in the DHT, where a host
// that moved says how it is reached now.
#define VESK_DIAL_FAILURES_BEFORE_LOOKUP 3
#define VESK_DIAL_RECORDS 128

struct vesk_dial_record {
  uint8_t in_use;
  uint8_t ruid[32];
  uint8_t host_id[32];
  uint32_t failures;
  uint32_t serial;  // the later, the more recent its last failure
};

struct vesk_dials {
  vesk_dial_record records[VESK_DIAL_RECORDS];
  uint32_t serial;
  uint8_t pass_due;  // a lookup brought new addresses: the next second runs a connect pass
};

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
// A context this node opened is torn down: a dial to a known host that never reached
// the running state counts as failed, one that did clears the host's count.
void vesk_connection_dial_ended(vesk_core* core, const vesk_context* ctx);
// The failed dials in a row to that host of ruid.
uint32_t vesk_connection_dial_failures(vesk_core* core, const uint8_t ruid[32], const uint8_t host_id[32]);
