// The DHT engine's interface inside the core: a Kademlia table with 32-byte ids, the
// KRPC messages with peer and mutable-item searches, and the two stores it keeps for
// other nodes. The core side (vesk_dht.cpp) gives it a socket, hooks and a clock; the
// engine itself never reads the network or the time on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

enum vesk_dht_event {
  VESK_DHT_EVENT_VALUES = 1,        // peers found by an IPv4 peer search (6-byte values)
  VESK_DHT_EVENT_VALUES6 = 2,       // peers found by an IPv6 peer search (18-byte values)
  VESK_DHT_EVENT_SEARCH_DONE = 3,   // an IPv4 search finished without an item
  VESK_DHT_EVENT_SEARCH_DONE6 = 4,  // an IPv6 search finished without an item
  VESK_DHT_EVENT_MUTABLE = 5,       // a mutable item for an IPv4 mutable search
  VESK_DHT_EVENT_MUTABLE6 = 6,      // a mutable item for an IPv6 mutable search
  VESK_DHT_EVENT_PUT_DONE = 7,      // a put finished, or failed to start
};

#define VESK_DHT_ID_LEN 32
#define VESK_DHT_MAX_BLOB 1152
#define VESK_DHT_MAX_MUTABLE 4096  // items kept for other nodes
#define VESK_DHT_MAX_MUTABLE_PER_SOURCE 64  // of them, put by one address
#define VESK_DHT_MAX_SEARCHES 1024
#define VESK_DHT_SEARCH_NODES 14

typedef void vesk_dht_callback(void* closure, int event, const uint8_t* target, const void* data, size_t len);

// What the engine needs from its host. Every hook must be set before init.
struct vesk_dht_hooks {
  // Sends one datagram; the result of sendto.
  int (*sendto)(int fd, const void* buf, int len, const sockaddr* to, socklen_t tolen);
  // SHA-256 over up to three byte strings (each skipped when null or empty), truncated
  // to hash_len bytes (at most 32).
  void (*hash)(void* out, int hash_len, const void* v1, int len1, const void* v2, int len2, const void* v3,
               int len3);
  // 0 on success, -1 when the random source fails.
  int (*random_bytes)(void* buf, size_t size);
  // Non-zero when the application refuses the address.
  int (*blacklisted)(const sockaddr* sa, socklen_t salen);
  // Seconds of the engine's clock.
  int64_t (*now)(void);
  // Optional: zero when an item that came from the network must not be kept or taken
  // as a search's result (the application can judge items of targets it knows).
  int (*accept_item)(const uint8_t target[32], uint64_t seq, const uint8_t* value, size_t len);
};

void vesk_dht_engine_set_hooks(const vesk_dht_hooks* hooks);
void vesk_dht_engine_get_hooks(vesk_dht_hooks* hooks);

// Starts the engine (one per process): 1, or -1 when it already runs, on allocation
// failure or when the random source fails.
int vesk_dht_engine_init(int s4, int s6, const uint8_t id[32], const uint8_t version[4]);
// Forgets everything the engine holds, so that it may be started again.
void vesk_dht_engine_uninit(void);
bool vesk_dht_engine_running(void);

// Handles the datagram (which must be followed by a zero byte) when given, then the
// periodic work; 1, or -1 for an unterminated datagram.
int vesk_dht_engine_step(const uint8_t* buf, size_t buflen, const sockaddr* from, socklen_t fromlen,
                         int64_t* tosleep, vesk_dht_callback* callback, void* closure);
int vesk_dht_engine_search(const uint8_t id[32], int port, int af, vesk_dht_callback* callback, void* closure);
int vesk_dht_engine_get_mutable(const uint8_t target[32], int af, vesk_dht_callback* callback, void* closure);
int vesk_dht_engine_put_mutable(const uint8_t target[32], uint64_t seq, const uint8_t* value, size_t len,
                                vesk_dht_callback* callback, void* closure);
// Good + dubious nodes of the family; each out pointer may be null.
int vesk_dht_engine_nodes(int af, int* good, int* dubious, int* cached, int* incoming);
int vesk_dht_engine_ping(const sockaddr* sa, socklen_t salen);

typedef int vesk_dht_mutable_fn(void* user, const uint8_t target[32], uint64_t seq, const uint8_t* value,
                                size_t len, int64_t stored);
int vesk_dht_mutable_foreach(vesk_dht_mutable_fn* fn, void* user);
int vesk_dht_mutable_count(void);
// Stores an item kept for another node: 1 stored, 0 refused (the stored seq is not
// smaller), -1 when the store of such items is full. The node's own items (its puts and
// what its own searches bring in) are kept apart from that bound.
int vesk_dht_store_mutable(const uint8_t target[32], uint64_t seq, const uint8_t* value, size_t len);
