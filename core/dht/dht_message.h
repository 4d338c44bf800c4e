// One received KRPC datagram as the engine reads it: a strict, bounded bencode reader
// that checks the whole datagram, then the fields the engine knows, each within its
// limits. The tests and the fuzz target reach the reader through this header.
#pragma once

#include <cstddef>
#include <cstdint>

enum vesk_dht_message_kind {
  VESK_DHT_UNPARSEABLE = 0,
  VESK_DHT_REPLY,
  VESK_DHT_PING,
  VESK_DHT_FIND_NODE,
  VESK_DHT_GET_PEERS,
  VESK_DHT_ANNOUNCE_PEER,
  VESK_DHT_GET_MUTABLE,
  VESK_DHT_PUT_MUTABLE,
};

struct vesk_dht_message {
  int kind;
  const char* refusal;  // why an unparseable datagram was refused
  uint8_t tid[15];
  int tid_len;  // 0: no transaction id
  uint8_t id[32], info_hash[32], target[32];
  bool has_info_hash, has_target;
  int port, implied_port;  // 0: absent
  uint8_t token[127];
  int token_len;
  uint8_t nodes[608];
  int nodes_len;
  uint8_t nodes6[800];
  int nodes6_len;
  uint8_t values[2048];
  int values_len;
  uint8_t values6[2048];
  int values6_len;
  int want;  // bit 1: "n4", bit 2: "n6"; -1 when absent
  bool has_seq;
  uint64_t seq;
  uint8_t blob[1152];
  int blob_len;
  bool has_version;
  uint8_t version[4];
};

// Reads a datagram of len bytes. Returns the kind; VESK_DHT_UNPARSEABLE with a refusal
// text when the datagram is not a well-formed message.
int vesk_dht_parse_message(const uint8_t* buf, size_t len, vesk_dht_message* out);
