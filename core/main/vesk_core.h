// The core's single context, `vesk_core`, and what the main module offers the rest of
// the core: start-up, options, the node TCP server, local-discovery sockets, outgoing
// TCP connections and the TCP send function. The loop lives in vesk_loop.h; events,
// timers and ring buffers in core/events; contexts in core/connection.
#pragma once

#include <cstdint>

#include "core/connection/connection_manager.h"

struct vesk_identity_table;
struct vesk_rpc_server;
struct vesk_service_entry;
struct vesk_timer;
struct vesk_context;
struct vesk_relay_client;
struct vesk_nearby_entry;
struct vesk_nearby_dial;
struct vesk_dht;
struct vesk_utp;
struct vesk_ice_context;
struct vesk_ice_entry;
struct vesk_app_permission;
struct vesk_request;
struct vesk_request_drop;

#define VESK_CORE_VERSION_STRING "rogue-build"
#define VESK_CORE_USAGE_VERSION "v0.2.0-45-g1556"
#define VESK_DEFAULT_NODE_PORT 37009
#define VESK_DEFAULT_APP_PORT 9094
#define VESK_NEARBY_PORT 9090
#define VESK_POOL_SIZE 100
#define VESK_APP_SLOTS 20
#define VESK_CONFIG_RELAYS 4
#define VESK_HOST_NAME_MAX 48

struct vesk_core {
  uint8_t claim;        // -i: discovery records carry "claim": true
  uint8_t api_any;      // -g: app TCP listeners bind 0.0.0.0
  uint8_t approve_all;  // -Q: apps are approved at login without quarantine
  uint8_t host_id[32];
  uint8_t host_seed[32];
  uint8_t host_private_key[64];
  uint8_t host_key_present;
  uint8_t dht_node_id[32];  // this host's own place in the DHT, kept with the host key
  uint8_t dht_node_id_present;
  char host_name[VESK_HOST_NAME_MAX + 1];
  uint16_t port;  // node TCP port
  vesk_identity_table* identities;
  vesk_rpc_server* rpc_core_to_core;
  vesk_rpc_server* rpc_c2c_insecure;
  vesk_rpc_server* rpc_core_from_app;
  vesk_service_entry* services;
  uint32_t seconds;  // the second counter, advanced by the timer tick
  vesk_timer* timers;
  vesk_context* pool;  // VESK_POOL_SIZE contexts
  vesk_dials dials;  // this node's dials that came to nothing, per host
  uint32_t next_connection_id;
  vesk_relay_client* relay_clients;
  uint8_t no_outside;  // -n: no relay client, no ICE or STUN
  char config_relays[VESK_CONFIG_RELAYS][64];
  uint32_t config_relay_count;
  uint8_t broadcast;  // local discovery announcements are sent
  vesk_nearby_entry* nearby;
  vesk_nearby_dial* nearby_dials;  // the last direct dial per identity heard nearby
  vesk_dht* dht;
  vesk_utp* utp;
  vesk_ice_context* ice;
  vesk_ice_entry* ice_entries;
  vesk_app_permission* app_permissions;
  vesk_request* requests;  // the requests database, in insertion order
  vesk_request_drop* request_drops;  // pending requests let go to make room, until their senders ask again
  int32_t stop;  // non-zero at the top of a loop turn: the main function returns 0
};

// The start-up settings the main function keeps for itself. The initial values are
// those of a start without arguments.
struct vesk_core_options {
  bool broadcast = true;
  bool listen = true;  // local discovery receive socket
  bool server = true;  // node TCP server
  bool relay = true;   // the loop watches the relay control connections
  bool app_interface = true;
  bool legacy_app_server = false;
  uint16_t app_port = VESK_DEFAULT_APP_PORT;
  bool port_os_chooses = false;
  char stun_host[64] = {};  // -T; empty: the configured default STUN host
  uint16_t stun_port = 3478;
  bool dht = false;
  uint16_t dht_port = 0;
  char bootstrap_host[64] = {};
  uint16_t bootstrap_port = 0;
  bool stun_server = false;
  uint16_t stun_server_port = 0;
  bool ice_off = false;
  bool claim = false;
  bool approve_all = false;
  bool api_any = false;
  uint8_t direct_ip[4] = {};
  uint16_t direct_port = 0;
  char* remote_alias = nullptr;
};

// The one core of this process and the main module's settings.
extern vesk_core* g_vesk_core;
extern vesk_core_options g_vesk_options;

// The core's whole life on the calling thread. A start that fails (bad options, the node
// port or an app transport that cannot be opened) returns its exit code, 1, after its
// message; the loop's end returns 0.
int vesk_core_main(int argc, char** argv);
// Everything vesk_core_main does before its loop: an embedding that must act on the
// started core first (a test's op table) calls this, then vesk_loop_run. 0 when the
// core is ready for its loop, else the exit code of the failed start.
int vesk_core_start(int argc, char** argv);
const char* vesk_core_version_string(void);
void print_usage(const char* program);

// Parses argv into g_vesk_options (and the core's port and no_outside); 0, or the exit
// code 1 on -h and on every refused option, as the usage says.
int vesk_core_parse_options(vesk_core* core, int argc, char** argv);

// POSIX getopt with the core's own state, so an embedding's getopt is left alone.
extern int vesk_optind, vesk_opterr, vesk_optopt, vesk_optpos;
extern char* vesk_optarg;
int vesk_getopt(int argc, char* const argv[], const char* optstring);
void vesk_getopt_reset(void);

// Sockets.
// Makes sock non-blocking; on failure the message below and, for the loop's sockets,
// the end of the process (start-up uses the try form and returns its failure).
void vesk_set_nonblocking(int sock);
// The same, answering -1 after the message "When setting socket to non-blocking mode".
int vesk_try_nonblocking(int sock);
// Sends each write at once instead of holding short ones back for ACKs (TCP_NODELAY).
void vesk_set_nodelay(int sock);
int vesk_fcntl(int fd, int cmd, long value);
// Opens the node TCP server; -1 (after its message) when the port cannot be bound.
int setup_vesk_server(vesk_core* core);
int vesk_server_socket(void);  // -1 until setup_vesk_server
void nearby_listen_init(void);
int nearby_socket(void);  // -1 while local discovery does not listen
void nearby_receive(void);
int nearby_broadcast_send(vesk_core* core, const uint8_t* bytes, int length);
int vesk_open_connection(vesk_core* core, vesk_context* ctx, const uint8_t ip[4], uint16_t port);
int tcp_send_all(vesk_context* ctx, const uint8_t* bytes, int length);

// Prints "<what>: <system error text>" on standard error, as perror does.
void vesk_perror(const char* what);
