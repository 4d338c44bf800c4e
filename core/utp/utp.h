// The uTP engine: a reliable, ordered byte stream over datagrams with delay-based
// congestion control. It owns no socket, thread or clock of its own: the host hands it
// every received datagram with its sender's address, and the engine sends datagrams,
// reports events and reads its clocks through the callback table of its context.
// Packets are version 2: a 24-byte header with 32-bit sequence and ack numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

struct UTPContext;
struct UTPSocket;

// Callback slots, in this order.
enum {
  UTP_ON_FIREWALL = 0,
  UTP_ON_ACCEPT,
  UTP_ON_CONNECT,
  UTP_ON_ERROR,
  UTP_ON_READ,
  UTP_ON_OVERHEAD_STATISTICS,
  UTP_ON_STATE_CHANGE,
  UTP_GET_READ_BUFFER_SIZE,
  UTP_ON_DELAY_SAMPLE,
  UTP_GET_UDP_MTU,
  UTP_GET_UDP_OVERHEAD,
  UTP_GET_MILLISECONDS,
  UTP_GET_MICROSECONDS,
  UTP_GET_RANDOM,
  UTP_LOG,
  UTP_SENDTO,
  UTP_ARRAY_SIZE
};

enum { UTP_ECONNREFUSED = 0, UTP_ECONNRESET = 1, UTP_ETIMEDOUT = 2 };
enum { UTP_STATE_CONNECT = 1, UTP_STATE_WRITABLE = 2, UTP_STATE_EOF = 3, UTP_STATE_DESTROYING = 4 };
// Overhead kinds of UTP_ON_OVERHEAD_STATISTICS.
enum { UTP_PAYLOAD = 0, UTP_CONNECT_OVERHEAD, UTP_CLOSE_OVERHEAD, UTP_ACK_OVERHEAD, UTP_HEADER_OVERHEAD,
       UTP_RETRANSMIT_OVERHEAD };

// Packet types (high nibble of the first header byte).
enum { UTP_ST_DATA = 0, UTP_ST_FIN = 1, UTP_ST_STATE = 2, UTP_ST_RESET = 3, UTP_ST_SYN = 4 };

// Socket states.
enum {
  UTP_CS_UNINITIALIZED = 0,
  UTP_CS_IDLE,
  UTP_CS_SYN_SENT,
  UTP_CS_SYN_RECV,
  UTP_CS_CONNECTED,
  UTP_CS_CONNECTED_FULL,
  UTP_CS_GOT_FIN,
  UTP_CS_DESTROY_DELAY,
  UTP_CS_FIN_SENT,
  UTP_CS_RESET,
  UTP_CS_DESTROY,
};

// Log levels; all off unless the host switches one on.
enum { UTP_LOG_NORMAL = 0, UTP_LOG_MTU, UTP_LOG_DEBUG };

#define UTP_HEADER_SIZE 24
#define UTP_VERSION 2

struct utp_callback_arguments {
  UTPContext* context;
  UTPSocket* socket;  // null for the firewall check and for sends without a socket
  const uint8_t* buf;
  size_t len;
  const sockaddr* address;
  socklen_t address_len;
  int value;  // error code, state, delay sample (ms), or 1 sent / 0 received
  int kind;   // overhead kind
  uint32_t flags;
};

typedef uint64_t (*utp_callback_t)(utp_callback_arguments* args);

UTPContext* utp_context_create(int api_version);
// Destroys every socket (each reported as destroying) and the context.
void utp_context_destroy(UTPContext* ctx);
void utp_context_set_callback(UTPContext* ctx, int slot, utp_callback_t fn);
void utp_context_set_user(UTPContext* ctx, void* user);
void* utp_context_get_user(UTPContext* ctx);
void utp_context_set_log_level(UTPContext* ctx, int level, bool on);
size_t utp_context_socket_count(UTPContext* ctx);

UTPSocket* utp_socket_create(UTPContext* ctx);
void utp_socket_set_user(UTPSocket* s, void* user);
void* utp_socket_get_user(UTPSocket* s);
int utp_socket_state(const UTPSocket* s);
UTPContext* utp_socket_context(const UTPSocket* s);

int UTP_Connect(UTPSocket* s, const sockaddr* to, socklen_t to_len);
size_t utp_socket_write(UTPSocket* s, const void* bytes, size_t length);
void utp_socket_read_done(UTPSocket* s);
void utp_socket_close(UTPSocket* s);

int utp_input_datagram(UTPContext* ctx, const uint8_t* bytes, size_t length, const sockaddr* from,
                       socklen_t from_len);
void utp_check_timeouts(UTPContext* ctx);
void utp_flush_deferred_acks(UTPContext* ctx);

// What tests and diagnostics read of a socket.
struct utp_socket_stats {
  uint32_t seq_nr, ack_nr;
  uint16_t packets_in_flight;
  size_t bytes_in_flight;
  size_t max_window, max_window_user;
  size_t packet_size;
  uint32_t rto, retransmit_timeout, retransmit_count;
  uint16_t recv_id, send_id;
  uint32_t reorder_count;
  bool slow_start;
};
void utp_socket_get_stats(const UTPSocket* s, utp_socket_stats* out);
