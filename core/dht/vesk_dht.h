// The DHT as the rest of the core reaches it: its UDP socket, datagrams and steps from
// the loop, readiness, searches, and the signed presence records of local identities
// and contacts.
#pragma once

#include <cstdint>
#include <sys/socket.h>

struct vesk_core;

enum {
  VESK_DHT_STATE_UNINIT = 0,
  VESK_DHT_STATE_STARTING = 1,
  VESK_DHT_STATE_BOOTSTRAPPING = 2,
  VESK_DHT_STATE_READY = 3,
  VESK_DHT_STATE_ERROR = 4,  // named by the status report, never set
};

// One signer of a local identity, as presence publishing needs it.
struct vesk_dht_signer_record {
  uint8_t uid[32];
  uint8_t public_key[32];
  uint8_t has_privkey;
  uint8_t private_key[64];
};

// What a presence lookup reports: the contact and up to 8 hosts in record order.
struct vesk_presence_result {
  uint8_t uid[32];
  struct {
    uint8_t host_id[32];
    char relay_host[64];  // empty when the host has no usable relay text
    uint16_t relay_port;
  } hosts[8];
  int32_t count;
};

typedef void vesk_presence_callback(vesk_core* core, const uint8_t uid[32], const vesk_presence_result* result,
                                    void* user);

int vesk_dht_init(vesk_core* core, uint16_t port);
int vesk_dht_bootstrap(vesk_core* core, const char* host, uint16_t port);
// The DHT's UDP socket, or -1 without a DHT.
int vesk_dht_socket(vesk_core* core);
// The port the DHT socket is bound to; 0 without a DHT.
uint16_t vesk_dht_port(vesk_core* core);
bool is_dht_message(const uint8_t* bytes, int length);
void vesk_dht_receive(vesk_core* core, const uint8_t* bytes, int length, const sockaddr* from, socklen_t from_len);
void vesk_dht_periodic(vesk_core* core);

// Closes the DHT's socket and forgets the engine; the core is left without a DHT (for
// tests and embeddings that start several cores in turn in one process).
void vesk_dht_shutdown(vesk_core* core);

int vesk_dht_get_state(vesk_core* core);
void vesk_dht_node_counts(vesk_core* core, int* good, int* dubious, int* cached);
void vesk_dht_announce_soon(vesk_core* core);
// Publishes every local identity's record now: -1 unless ready, else the records stored.
int vesk_dht_announce(vesk_core* core);
// A peer search for the id (no announce, results unused): 0, or -1 unless ready or refused.
int vesk_dht_search(vesk_core* core, const uint8_t id[32]);
int vesk_dht_publish_presence(vesk_core* core, const vesk_dht_signer_record* signer);
// The callback runs at most once, before this returns: with the record already held by
// this node, or with none when the search ends at once. 0 started, -1 otherwise.
int vesk_dht_lookup_presence(vesk_core* core, const uint8_t uid[32], vesk_presence_callback* callback, void* user);
// -1 unless ready; 1 when the uid was looked up less than min_interval seconds ago;
// else the result of vesk_dht_lookup_presence. When no record is held here yet, the
// callback also runs later, once, with a valid record the started search brings.
int vesk_dht_lookup_presence_throttled(vesk_core* core, const uint8_t uid[32], vesk_presence_callback* callback,
                                       void* user, int min_interval);
