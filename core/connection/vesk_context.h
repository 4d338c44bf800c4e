// One connection between this core and another: the `vesk_context` record of the pool
// of 100, claiming a vacant one, feeding its input, flushing its pending output and
// closing it. The node wire protocol that runs on a context is in vesk_wire.h.
#pragma once

#include <cstdint>

#include "core/events/ring_buffer.h"
#include "core/rpc/vesk_rpc.h"

struct vesk_core;
struct vesk_context;
struct vesk_relay_client;
struct vesk_remote_service;
struct vesk_utp_socket;

#define VESK_CONTEXT_INPUT_SIZE 0x400000
#define VESK_DEFAULT_PEER_MAX_FRAME 4194304
// Connections the other side opened that have not proven an identity yet, or that
// carry a contact request, per source address, and per relay server for the sessions
// it asks for.
#define VESK_UNPROVEN_PER_SOURCE 8
// Idle contexts that connections opened by the other side never take: this node's own
// dials always find one.
#define VESK_OUTGOING_RESERVE 16

enum vesk_context_state : int32_t {
  VESK_CONTEXT_IDLE = 0,
  VESK_CONTEXT_IN_MAKING = 1,
  VESK_CONTEXT_CONNECTED = 2,
  VESK_CONTEXT_CLOSING = 3,
};

enum vesk_transport_state : int32_t {
  VESK_TRANSPORT_INITIAL = 0,
  VESK_TRANSPORT_WAIT_FRAME_LEN = 1,
  VESK_TRANSPORT_WAIT_PAYLOAD = 2,
  VESK_TRANSPORT_SERVER_WAIT_INITIAL = 3,
  VESK_TRANSPORT_RELAY_SEND_SESSION_ID = 4,
  VESK_TRANSPORT_CONNECTING = 5,
};

// Connection events raised by the transports.
enum vesk_connection_event_kind : int {
  VESK_CONN_CONNECTED = 0,
  VESK_CONN_CLOSED = 1,
  VESK_CONN_ACCEPTED = 2,
  VESK_CONN_CLOSED_2 = 3,
  VESK_CONN_CONNECTED_VIA_RELAY = 4,
};

typedef int (*vesk_send_fn)(vesk_context* ctx, const uint8_t* bytes, int length);

struct vesk_context {
  vesk_core* core;
  int32_t id;
  int32_t state;
  vesk_send_fn send;
  void* send_arg;  // a heap cell holding the TCP socket, or the uTP socket
  uint8_t eagain;
  uint8_t* out_buffer;
  uint32_t out_length;
  uint32_t out_written;
  // Sealed frames gathered while the loop serves its sockets, sent in one go at the end
  // of the service (vesk_wire.h); nothing is gathered while out_buffer holds bytes.
  uint8_t* held;
  uint32_t held_length;
  uint32_t held_capacity;
  uint16_t writable_waiters;
  uint16_t writable_next;
  int32_t transport_state;
  int32_t protocol_state;
  uint32_t frame_len;
  uint8_t luid[32];
  uint8_t ruid[32];
  uint8_t rhid[32];
  uint8_t local_signer_id[32];
  uint8_t remote_signer_id[32];
  uint8_t in_key[16];
  uint8_t out_key[16];
  uint8_t in_iv[12];
  uint8_t out_iv[12];
  struct vesk_dh* dh_context;  // the server's key pair between its DH message and the client's
  // The AES-128-GCM state of each direction, keyed when the keys are derived.
  struct vesk_gcm* gcm_in;
  struct vesk_gcm* gcm_out;
  uint16_t remote_port;
  uint8_t remote_ip[4];
  ring_buffer input;
  uint8_t client_hash[32];
  uint8_t server_hash[32];
  uint32_t created;
  uint32_t last_input;
  uint32_t last_ping;
  uint8_t outgoing;
  int32_t over_utp;
  uint8_t via_relay;
  vesk_relay_client* relay_entry;
  uint8_t contact_request;
  uint8_t* contact_request_data;
  uint32_t contact_request_length;
  vesk_remote_service* remote_services;
  vesk_rpc_client rpc_client;  // calls to the peer; its context is this context
  uint32_t peer_max_frame;
  uint8_t frame_flags;
  uint32_t bytes_in;
  uint32_t bytes_out;
  // The uTP socket that replaces the transport when a relayed connection moves to uTP.
  vesk_utp_socket* utp_socket;
  // The other side opened this connection (an accepted TCP connection or a relay
  // session); set by vesk_context_claim_inbound.
  uint8_t inbound;
  // A dial to an identity heard on the local network (counted against a cap of its own).
  uint8_t nearby_dial;
  // An answered contact-request connection: the second its request was seen stored.
  uint8_t lingering;
  uint32_t linger_since;
  // An app's frame went out here: closing this connection may lose frames the app was
  // told were sent, even when another connection to the same host stays.
  uint8_t app_frames_sent;
  uint8_t input_storage[VESK_CONTEXT_INPUT_SIZE];
};

// Core initialisation around the pool, in its fixed order (configuration, host key,
// timers, port, pool, RPC servers, service table, relays, requests, local discovery).
void vesk_core_init(vesk_core* core);
// Allocates the pool of 100 zeroed contexts and starts the connection timers.
void vesk_connection_pool_init(vesk_core* core);

vesk_context* vesk_context_get_vacant(vesk_core* core, const uint8_t luid[32], const uint8_t ruid[32]);
// A context for a connection the other side opened from `source` (an accepted TCP or
// uTP connection), with zero ids, or null after a line that says why: an address holds
// at most VESK_UNPROVEN_PER_SOURCE direct contexts that have not proven an identity,
// and such connections never take the last VESK_OUTGOING_RESERVE idle contexts: when
// only those are left, the oldest unproven one is closed instead.
vesk_context* vesk_context_claim_inbound(vesk_core* core, const uint8_t source[4]);
// A context for a session the relay server at (ip, port) asks for, marked as relayed,
// or null after a line that says why. The relay stands for every caller that reaches
// this node through it, so a full share of that relay does not turn the new caller
// away: its oldest unproven session is closed instead. The pool's reserve holds as for
// vesk_context_claim_inbound.
vesk_context* vesk_context_claim_relayed(vesk_core* core, const uint8_t ip[4], uint16_t port);
// True for a context the other side opened that has not proven an identity yet (in
// making) or that carries a contact request.
bool vesk_context_is_unproven(const vesk_context* ctx);
bool vesk_context_is_valid(vesk_core* core, const vesk_context* ctx);
int vesk_connection_feed(vesk_core* core, vesk_context* ctx, const uint8_t* bytes, int length);
// Reads at most `most` bytes from the transport straight into the context's input (as
// vesk_connection_feed would take them): read's result, bytes taken when positive.
long vesk_connection_receive(vesk_core* core, vesk_context* ctx, long (*read)(void* arg, uint8_t* into, size_t size),
                             void* arg, size_t most);
int vesk_connection_input_space(vesk_core* core, vesk_context* ctx);
void vesk_connection_set_send(vesk_core* core, vesk_context* ctx, vesk_send_fn fn, void* arg);
int vesk_connection_flush(vesk_context* ctx);
void vesk_close_connection(vesk_core* core, vesk_context* ctx);
void vesk_close_all_connections(vesk_core* core);
// Pool index of a context (0..99), or -1.
int vesk_context_index(vesk_core* core, const vesk_context* ctx);
// Tears a closed context down to idle (the closed connection event).
void vesk_context_teardown(vesk_core* core, vesk_context* ctx);

// Searches over the pool (contact-request connections are never matched).
vesk_context* vesk_connection_find_any(vesk_core* core, const uint8_t luid[32], const uint8_t ruid[32],
                                       const uint8_t rhid[32]);
vesk_context* vesk_connection_find(vesk_core* core, const uint8_t luid[32], const uint8_t ruid[32],
                                   const uint8_t rhid[32]);
bool vesk_connection_find_active(vesk_core* core, const uint8_t luid[32], const uint8_t ruid[32]);
