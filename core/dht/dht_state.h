// The DHT engine's process-wide state, shared by its three files: the node table
// (dht_table.cpp), the messages (dht_messages.cpp) and the searches and stores
// (dht_search.cpp). Nothing outside core/dht includes it.
#pragma once

#include <cstdint>
#include <cstring>
#include <list>
#include <netinet/in.h>
#include <random>
#include <vector>

#include "core/dht/dht_engine.h"

namespace vesk_dht_internal {

constexpr int kIdLen = VESK_DHT_ID_LEN;
constexpr int kNodeInfo4 = 38;  // id, IPv4 address, port
constexpr int kNodeInfo6 = 50;  // id, IPv6 address, port
constexpr int kTokenLen = 8;
constexpr int kMaxSearchToken = 40;
constexpr int kMaxPeersPerHash = 2048;
constexpr int kMaxHashes = 16384;

struct Address {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family() const { return len == 0 ? 0 : ss.ss_family; }
  const sockaddr* sa() const { return (const sockaddr*)&ss; }
  void set(const sockaddr* sa, socklen_t salen);
  void clear() { ss = {}, len = 0; }
  bool same(const sockaddr* sa, socklen_t salen) const;
};

struct Node {
  uint8_t id[kIdLen];
  Address addr;
  int64_t time = 0;        // last message of any kind
  int64_t reply_time = 0;  // last reply
  int64_t pinged_time = 0;
  int pinged = 0;  // requests since the last reply
};

struct Bucket {
  int af = 0;
  uint8_t first[kIdLen] = {};
  int capacity = 128;
  int64_t time = 0;         // last reply from one of its nodes
  std::vector<Node> nodes;  // newest first
  Address cached;           // one candidate that was not admitted
};

struct Table {
  bool exists = false;
  std::vector<Bucket> buckets;  // ordered by first
  int64_t mybucket_grow_time = 0;
};

struct SearchNode {
  uint8_t id[kIdLen];
  Address addr;
  int64_t request_time = 0;  // last unanswered request, 0 when none
  int64_t reply_time = 0;
  int pinged = 0;
  uint8_t token[kMaxSearchToken];
  int token_len = 0;
  bool replied = false;
  bool acked = false;
};

struct Search {
  uint16_t number = 0;
  int af = 0;
  int64_t step_time = 0;
  uint8_t target[kIdLen];
  uint16_t port = 0;  // announce port; 0 for a search that announces nothing
  bool done = false;
  bool is_mutable = false;
  std::vector<SearchNode> nodes;  // ordered by distance to the target
  uint64_t best_seq = 0;
  std::vector<uint8_t> best;  // empty: no item
  bool has_put = false;
  uint64_t put_seq = 0;
  std::vector<uint8_t> put;
};

struct Peer {
  int64_t time;
  uint8_t ip[16];
  int ip_len;
  uint16_t port;
};

struct PeerStore {
  uint8_t info_hash[kIdLen];
  std::vector<Peer> peers;
};

struct MutableItem {
  uint8_t target[kIdLen];
  uint64_t seq;
  std::vector<uint8_t> value;
  int64_t time;
  bool own = false;  // put by this node or brought in by its own search
  Address source;    // who put it, for items kept for others
};

struct Engine {
  bool running = false;
  int s4 = -1, s6 = -1;
  uint8_t myid[kIdLen] = {};
  bool have_version = false;
  uint8_t version[4] = {};
  Table t4, t6;
  std::list<Search> searches;  // newest first
  uint16_t next_search_number = 0;
  int64_t search_time = 0;  // 0: unset
  std::vector<PeerStore> peer_store;
  std::list<MutableItem> mutables;  // newest first
  int64_t expire_time = 0;
  Address blacklist[10];
  int next_blacklisted = 0;
  uint8_t secret[8] = {}, old_secret[8] = {};
  int64_t rotate_secrets_time = 0;
  int64_t confirm_nodes_time = 0;
  int64_t token_bucket_time = 0;
  int token_bucket_tokens = 400;
  std::mt19937 rng;
  int64_t now = 0;
};

extern Engine g_engine;
extern vesk_dht_hooks g_hooks;

inline void refresh_now() { g_engine.now = g_hooks.now(); }
inline uint32_t random_u32() { return g_engine.rng(); }
Table* table_for(int af);
bool same_id(const uint8_t* a, const uint8_t* b);
// <0 when a is closer to target than b, 0 when equally close, >0 otherwise.
int xor_compare(const uint8_t* a, const uint8_t* b, const uint8_t* target);
bool address_usable(const sockaddr* sa, socklen_t salen);

// Node table (dht_table.cpp).
enum Confirm { kMentioned = 0, kQueried = 1, kReplied = 2 };
int find_bucket(Table& t, const uint8_t* id);
bool in_bucket(const Table& t, int bucket, const uint8_t* id);
Node* find_node(const uint8_t* id, int af, int* bucket_out);
void admit_node(const uint8_t* id, const sockaddr* sa, socklen_t salen, int confirm);
void note_request(Table& t, int bucket, Node* node);
void ping_cached(Bucket& b);
void blacklist_node(const uint8_t* id, const sockaddr* sa, socklen_t salen);
bool is_blacklisted(const sockaddr* sa, socklen_t salen);
bool node_good(const Node& n);
// Writes up to 8 good nodes nearest the target as compact infos; the bytes written.
int closest_nodes(const uint8_t* target, int af, uint8_t* out);
void expire_buckets(Table& t);
void maintenance_check();
void table_reset(Table& t);

// Messages (dht_messages.cpp).
int send_ping(const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len);
int send_find_node(const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len, const uint8_t* target,
                   int want);
int send_get_peers(const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len, const uint8_t* info_hash);
int send_announce_peer(const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len,
                       const uint8_t* info_hash, int port, const uint8_t* token, int token_len);
int send_get_mutable(const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len, const uint8_t* target);
int send_put_mutable(const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len, const uint8_t* target,
                     uint64_t seq, const uint8_t* blob, int blob_len, const uint8_t* token, int token_len);
void make_tid(uint8_t tid[4], const char prefix[2], uint16_t seqno);
void handle_datagram(const uint8_t* buf, size_t len, const sockaddr* from, socklen_t fromlen,
                     vesk_dht_callback* callback, void* closure);
enum Want { kWant4 = 1, kWant6 = 2 };

// Searches and stores (dht_search.cpp).
Search* find_search(uint16_t number, int af);
// Offers a node to one search; returns its entry, or null when not taken.
SearchNode* offer_search_node(Search& s, const uint8_t* id, const sockaddr* sa, socklen_t salen, bool replied,
                              const uint8_t* token, int token_len);
void offer_to_searches(const uint8_t* id, const sockaddr* sa, socklen_t salen);
void send_search_query(Search& s, SearchNode* n);
void forget_search_node(const uint8_t* id, int af);
void store_peer(const uint8_t* info_hash, const sockaddr* sa, int port);
// Up to 50 peers of the family for the hash as compact values; the bytes written.
int peers_for(const uint8_t* info_hash, int af, uint8_t* out, int capacity, int* count);
const MutableItem* find_mutable(const uint8_t* target);
// Stores an item: own ones always find room; one kept for others (put by `from`, when
// known) only within the store's bounds. 1 stored, 0 refused for its seq, -1 no room.
int store_item(const uint8_t* target, uint64_t seq, const uint8_t* value, size_t len, bool own, const sockaddr* from,
               socklen_t fromlen);
// What the application's check says of an item from the network (true without one).
bool item_acceptable(const uint8_t* target, uint64_t seq, const uint8_t* value, size_t len);
// The search's node with this id at this address that has a request outstanding; null
// when the search never asked it (or it already answered).
SearchNode* asked_node(Search& s, const uint8_t* id, const sockaddr* sa, socklen_t salen);
void make_token(const sockaddr* sa, bool old, uint8_t token[kTokenLen]);
bool token_ok(const uint8_t* token, int token_len, const sockaddr* sa);
void search_reset_all();

}  // namespace vesk_dht_internal
