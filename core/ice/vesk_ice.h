// The ICE transport as the loop, the start-up, the event dispatch, the core-to-core
// "iceOffer" operation and the API reach it: the agents' sockets and deadlines, their
// periodic work, the upgrade of relayed connections onto uTP inside an ICE agent, and
// the STUN server of -S.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

struct vesk_core;
struct vesk_context;
struct vesk_ice_entry;
struct vesk_ice_agent;
struct vesk_rpc_server_request;
struct vesk_utp_socket;
struct vesk_cbor_writer;

#define VESK_ICE_AGENTS 16
#define VESK_ICE_ENTRIES 8
#define VESK_ICE_SDP_MAX 4096

// Entry states, named by vesk_ice_state_name.
enum vesk_ice_state : int32_t {
  VESK_ICE_IDLE = 0,
  VESK_ICE_GATHERING = 1,
  VESK_ICE_POLLING_ANSWER = 2,
  VESK_ICE_CONNECTING = 3,
  VESK_ICE_CONNECTED = 4,
  VESK_ICE_READY = 5,
  VESK_ICE_FAILED = 6,
  VESK_ICE_CLOSED = 7,
};

// Upgrade states of an entry, named by vesk_ice_upgrade_state_name.
enum vesk_ice_upgrade_state : int32_t {
  VESK_UPGRADE_NONE = 0,
  VESK_UPGRADE_SENT_UPGRADE = 1,
  VESK_UPGRADE_SENT_LAST = 2,
  VESK_UPGRADE_COMPLETE = 3,
};

// One ICE upgrade of a relayed connection, keyed by (luid, ruid).
struct vesk_ice_entry {
  uint8_t in_use;
  int32_t index;
  int32_t state;
  uint8_t luid[32];
  uint8_t ruid[32];
  vesk_ice_agent* agent;
  vesk_utp_socket* utp_socket;
  vesk_context* carried;  // reads from the uTP socket after the incoming swap
  uint8_t initiator;
  uint32_t created;
  vesk_rpc_server_request* pending_offer;  // answering side: "iceOffer" still to answer
  uint8_t awaiting_utp_accept;
  uint8_t pending_close;
  int32_t retry_count;
  int32_t upgrade_state;
  uint8_t outgoing_swapped;
  uint8_t incoming_swapped;
  uint8_t* pending_utp;
  uint64_t pending_utp_length;
  uint64_t pending_utp_capacity;
  uint8_t upgrade_token[8];
  vesk_context* relay_conn;
  vesk_context* swapping_conn;
  uint32_t upgrade_started;
  uint8_t upgrade_hello[11];
  uint32_t upgrade_hello_count;
};

int vesk_ice_init(vesk_core* core, const char* stun_host, uint16_t stun_port);
int vesk_ice_entries_init(vesk_core* core);
// Frees the context and its agents (the core itself never stops; embedders and tests).
void vesk_ice_shutdown(vesk_core* core);
// A TURN server for the agents (UDP, long-term credentials), given as TURN only; with
// relay_only the agents offer relayed candidates alone. 0, or -1 without ICE or for a
// host that is not an IP address.
int vesk_ice_set_turn(vesk_core* core, const char* host, uint16_t port, const char* user, const char* password,
                      bool relay_only);
int stun_server_start(vesk_core* core, uint16_t port);
uint16_t stun_server_port(vesk_core* core);
// The STUN server's answer to one datagram from `from`: its size in out, or 0 when the
// datagram gets no answer (not a well-formed Binding request).
size_t stun_server_answer(const uint8_t* request, size_t length, const sockaddr_storage* from, socklen_t from_len,
                          uint8_t* out, size_t capacity);

// Writes at most capacity sockets and the milliseconds until the next deadline.
int vesk_ice_poll_fds(vesk_core* core, int* fds, int capacity, int* timeout_ms);
void vesk_ice_poll(vesk_core* core);
void vesk_ice_periodic(vesk_core* core);

vesk_ice_entry* vesk_ice_find_entry(vesk_core* core, const uint8_t luid[32], const uint8_t ruid[32]);
void vesk_ice_reset_entry(vesk_ice_entry* entry);
int vesk_ice_start_upgrade(vesk_core* core, vesk_context* relayed);
int vesk_ice_accept_offer(vesk_core* core, vesk_context* ctx, const char* offer, vesk_rpc_server_request* req);
void vesk_ice_connection_closed(vesk_core* core, vesk_context* ctx);
void vesk_ice_relay_lost(vesk_core* core);
// > 0 when this side leads the pair (keeps its offer, opens uTP, sends the hello).
int vesk_ice_compare_roles(vesk_core* core, const vesk_ice_entry* entry);
const char* vesk_ice_state_name(int32_t state);
const char* vesk_ice_upgrade_state_name(int32_t state);
// The entries in use as the "ice.list" array, written into w.
void vesk_ice_list(vesk_core* core, vesk_cbor_writer* w);

// The datagram path of the uTP transport: 0, or -1 before the agent connected.
int vesk_ice_agent_send(vesk_ice_agent* agent, const uint8_t* bytes, size_t length);
int vesk_ice_agent_index(const vesk_ice_agent* agent);
// A uTP socket slot that was freed is dropped from the upgrade entries.
void vesk_ice_forget_utp_socket(vesk_core* core, vesk_utp_socket* slot);

// The move of a relayed connection onto uTP.
int vesk_ice_send_last(vesk_context* ctx);
void vesk_ice_last_received(vesk_core* core, vesk_context* ctx);
bool vesk_ice_is_swapping(vesk_core* core, vesk_context* ctx);
void vesk_ice_drain_pending(vesk_core* core, vesk_context* ctx);
vesk_context* vesk_ice_find_relayed(vesk_core* core, const uint8_t luid[32], const uint8_t ruid[32],
                                    const uint8_t token[8]);
// The first 8 bytes of SHA-256 over the XOR of the connection's two AES keys.
void vesk_ice_upgrade_token(const vesk_context* ctx, uint8_t token[8]);
