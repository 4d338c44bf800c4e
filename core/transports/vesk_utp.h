// The uTP transport: the core's one uTP engine context, the fixed pool of 32 uTP socket
// slots, the engine's callbacks, the loopback addresses that stand for ICE agents, and
// a node connection carried by a uTP socket (write_to_utp and its callbacks). uTP
// datagrams only ever travel inside ICE agents; the engine itself is core/utp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

struct vesk_core;
struct vesk_context;
struct vesk_ice_agent;
struct UTPSocket;
struct UTPContext;

#define VESK_UTP_POOL_SIZE 32
#define VESK_UTP_MTU 1200

enum vesk_utp_state : int32_t {
  VESK_UTP_NEW = 0,
  VESK_UTP_CONNECTING = 1,
  VESK_UTP_CONNECTED = 2,
  VESK_UTP_CLOSING = 3,
  VESK_UTP_CLOSED = 4,
  VESK_UTP_ERROR = 5,
};

struct vesk_utp_socket;

typedef void (*vesk_utp_event_fn)(vesk_core* core, vesk_utp_socket* slot, void* arg);
typedef void (*vesk_utp_read_fn)(vesk_core* core, vesk_utp_socket* slot, void* arg, const uint8_t* bytes,
                                 size_t length);
typedef void (*vesk_utp_error_fn)(vesk_core* core, vesk_utp_socket* slot, void* arg, int code);
typedef void (*vesk_utp_accept_fn)(vesk_core* core, vesk_utp_socket* slot, void* arg);

struct vesk_utp_socket {
  uint8_t in_use;
  int32_t index;
  UTPSocket* utp;
  int32_t state;
  uint8_t remote_addr[128];
  int32_t remote_addr_len;
  vesk_ice_agent* ice_agent;
  vesk_utp_event_fn on_connect;
  vesk_utp_read_fn on_read;
  vesk_utp_event_fn on_writable;
  vesk_utp_error_fn on_error;
  vesk_utp_event_fn on_eof;
  void* cb_arg;
  uint64_t bytes_sent;
  uint64_t bytes_received;
  uint32_t created;
  uint8_t close_requested;
};

struct vesk_utp {
  uint8_t initialised;
  UTPContext* ctx;
  vesk_utp_socket sockets[VESK_UTP_POOL_SIZE];
  vesk_utp_accept_fn accept_cb;
  void* accept_arg;
};

// How the transport reaches an ICE agent: its index and sending one datagram through
// it. The defaults are the ICE transport's; tests put a datagram path of their own here.
struct vesk_utp_agent_ops {
  int (*index)(const vesk_ice_agent* agent);
  int (*send)(vesk_ice_agent* agent, const uint8_t* bytes, size_t length);
  // Optional: hands received datagrams to the transport; run at each loop turn's uTP
  // work. ICE agents deliver through their own polling instead.
  void (*poll)(vesk_core* core);
};
void vesk_utp_set_agent_ops(const vesk_utp_agent_ops* ops);

int vesk_utp_init(vesk_core* core);
// Ends the engine context (each of its sockets reported as destroyed) and frees the
// transport; the core itself never does, tests and embeddings that restart may.
void vesk_utp_destroy(vesk_core* core);
void vesk_utp_set_accept_cb(vesk_core* core, vesk_utp_accept_fn fn, void* arg);
vesk_utp_socket* vesk_utp_get_socket(vesk_core* core);
void vesk_utp_free_socket(vesk_utp_socket* slot);
void vesk_utp_set_callbacks(vesk_utp_socket* slot, vesk_utp_event_fn on_connect, vesk_utp_read_fn on_read,
                            vesk_utp_event_fn on_writable, vesk_utp_error_fn on_error, vesk_utp_event_fn on_eof,
                            void* arg);
int vesk_utp_write(vesk_utp_socket* slot, const uint8_t* bytes, size_t length);
void vesk_utp_close(vesk_utp_socket* slot);
void vesk_utp_close_agent_sockets(vesk_core* core, vesk_ice_agent* agent);
vesk_utp_socket* vesk_utp_connect_ice(vesk_core* core, vesk_ice_agent* agent);
void vesk_utp_input(vesk_core* core, vesk_utp_socket* slot, const uint8_t* bytes, size_t length);
vesk_utp_socket* vesk_utp_input_accept(vesk_core* core, vesk_ice_agent* agent, const uint8_t* bytes, size_t length);
void vesk_utp_check_timeouts(vesk_core* core);
const char* vesk_utp_state_name(int state);
bool vesk_utp_is_pool_socket(vesk_core* core, const void* p);

// The accept callback the start-up installs: an incoming uTP connection becomes a node
// connection waiting for the client's hello.
void vesk_utp_accept(vesk_core* core, vesk_utp_socket* slot, void* arg);
// The send function of node connections carried by uTP.
int write_to_utp(vesk_context* ctx, const uint8_t* bytes, int length);
// Makes a claimed context a connection over this slot (read, writable, error and end of
// stream reach the context; write_to_utp sends).
void vesk_utp_attach_connection(vesk_core* core, vesk_context* ctx, vesk_utp_socket* slot);
// Opens a node connection over uTP through the agent for a claimed context: once the
// uTP connection is up, the context starts the client's hello. The slot, or null.
vesk_utp_socket* vesk_utp_open_connection(vesk_core* core, vesk_context* ctx, vesk_ice_agent* agent);
vesk_context* vesk_core_get_connection_pool(vesk_core* core);
