// The control connection of one relay entry: connecting, the 67-byte registration
// hello, the 10-byte session id, and the server's one-byte calls (":" a caller waits,
// "." keep-alive), each call answered with a session connection from the pool. The
// once-a-second timer starts connects, times out stalled connections and brings
// closed entries back after their wait. Which entries exist is relay_entries.cpp's.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/config/log_line.h"
#include "core/connection/connection_manager.h"
#include "core/connection/vesk_context.h"
#include "core/identity/vesk_identity.h"
#include "core/main/vesk_core.h"
#include "core/main/vesk_startup.h"
#include "core/platform/vesk_platform.h"
#include "core/relay/vesk_relay.h"

// The ICE transport forgets the offers that were waiting on a lost relay; a build
// without the ICE upgrade has nothing to forget.
void vesk_ice_relay_lost(vesk_core* core) __attribute__((weak));

namespace {

const uint8_t kZeroId[32] = {};

int control_send(vesk_relay_client* entry, const uint8_t* bytes, int length) {
  int written = 0;
  while (written < length) {
    ssize_t n = send(entry->socket, bytes + written, (size_t)(length - written), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fprintf(stderr, "ERROR writing to relay: %d\n", n < 0 ? errno : 0);
      return -1;
    }
    written += (int)n;
  }
  return 0;
}

void set_state(vesk_core* core, vesk_relay_client* entry, int32_t state) {
  entry->state = state;
  entry->last_activity = core->seconds;
}

bool is_own_identity(vesk_core* core, const uint8_t uid[32]) {
  if (memcmp(uid, kZeroId, 32) == 0) return false;
  vesk_identity* id = vesk_identity_find(core, uid);
  return id && id->has_privkey;
}

void send_hello(vesk_core* core, vesk_relay_client* entry) {
  uint8_t hello[VESK_RELAY_HELLO_SIZE] = {'V', '.', 0x16};
  memcpy(hello + 3, entry->uid, 32);
  vesk_core_get_host_id(core, hello + 35);
  if (entry->send) entry->send(entry, hello, sizeof hello);
}

// The server knows this host by the entry's identity now: callers find it at the
// relay's address, so the host record of the identity carries that address.
void publish_relay_transport(vesk_core* core, vesk_relay_client* entry) {
  uint8_t host_id[32];
  vesk_core_get_host_id(core, host_id);
  if (!vesk_identity_find_host(core, entry->uid, host_id)) {
    vesk_identity_host h;
    memset(&h, 0, sizeof h);
    memcpy(h.host_id, host_id, 32);
    memcpy(h.name, core->host_name, strnlen(core->host_name, 47));
    h.last_seen = core->seconds;
    h.is_public = 1;
    vesk_identity_update_host(core, entry->uid, &h);
  }
  char transport[64];
  snprintf(transport, sizeof transport, "relay://%d.%d.%d.%d:%d", entry->server_ip[0], entry->server_ip[1],
           entry->server_ip[2], entry->server_ip[3], entry->server_port);
  vesk_identity_set_host_transports(core, entry->uid, host_id, transport);
}

// A caller waits at the relay: a session connection from the pool answers it. Its ids
// are filled in from the caller's hello. The relay decides how often it calls, so its
// sessions are claimed as connections the other side opened, within the relay's share.
void open_session(vesk_core* core, vesk_relay_client* entry) {
  vesk_context* ctx = core->pool ? vesk_context_claim_relayed(core, entry->server_ip, entry->server_port) : nullptr;
  if (!ctx) {
    vesk_log_line("Cannot accept new connections at this time. Please try again later!");
    return;
  }
  ctx->relay_entry = entry;
  vesk_open_connection(core, ctx, entry->server_ip, entry->server_port);
}

}  // namespace

void relay_client_connect(vesk_core* core, vesk_relay_client* entry, const uint8_t uid[32]) {
  set_state(core, entry, VESK_RELAY_CONNECTING);
  ring_buffer_init(&entry->input, entry->input_storage, VESK_RELAY_INPUT_SIZE);
  if (uid != entry->uid) memcpy(entry->uid, uid, 32);
  if (entry->socket >= 0) close(entry->socket);
  entry->socket = socket(AF_INET, SOCK_STREAM, 0);
  if (entry->socket < 0) {
    vesk_perror("ERROR opening socket");
    set_state(core, entry, VESK_RELAY_WAIT_RECONNECT);
    return;
  }
  vesk_set_nonblocking(entry->socket);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(entry->server_port);
  memcpy(&addr.sin_addr.s_addr, entry->server_ip, 4);
  if (connect(entry->socket, (sockaddr*)&addr, sizeof addr) == 0) {
    // The loop sees the socket writable at once and completes the connect.
    entry->send = control_send;
    vesk_log_line("Relay client connection succeeded but we expected error.");
    return;
  }
  if (errno == EINPROGRESS || errno == EAGAIN) {
    entry->send = control_send;
    return;
  }
  fprintf(stderr, "relay server connect() error: %d\n", errno);
  close(entry->socket);
  entry->socket = -1;
  set_state(core, entry, VESK_RELAY_WAIT_RECONNECT);
}

void relay_client_close(vesk_core* core, vesk_relay_client* entry) {
  if (entry->socket >= 0) close(entry->socket);
  entry->socket = -1;
  set_state(core, entry, VESK_RELAY_WAIT_RECONNECT);
}

void relay_client_on_connected(vesk_core* core, vesk_relay_client* entry) {
  set_state(core, entry, VESK_RELAY_OPEN);
}

void relay_client_on_failed(vesk_core* core, vesk_relay_client* entry) {
  vesk_log_line("Relay control connection fails");
  set_state(core, entry, VESK_RELAY_WAIT_RECONNECT);
}

void relay_client_on_closed(vesk_core* core, vesk_relay_client* entry) {
  set_state(core, entry, VESK_RELAY_WAIT_RECONNECT);
  if (vesk_ice_relay_lost) vesk_ice_relay_lost(core);
}

void relay_client_feed(vesk_core* core, vesk_relay_client* entry, const uint8_t* bytes, int length) {
  if (!entry->input.initialised) ring_buffer_init(&entry->input, entry->input_storage, VESK_RELAY_INPUT_SIZE);
  if (length > 0) ring_buffer_write(&entry->input, bytes, (uint32_t)length);
  entry->last_activity = core->seconds;
}

void relay_client_process(vesk_core* core, vesk_relay_client* entry) {
  if (!entry->input.initialised) ring_buffer_init(&entry->input, entry->input_storage, VESK_RELAY_INPUT_SIZE);
  for (;;) {
    switch (entry->state) {
      case VESK_RELAY_OPEN:
        send_hello(core, entry);
        set_state(core, entry, VESK_RELAY_READ_SESSION_ID);
        break;
      case VESK_RELAY_READ_SESSION_ID:
        if (ring_buffer_used(&entry->input) < VESK_RELAY_SESSION_ID_SIZE) return;
        ring_buffer_read(&entry->input, entry->session_id, VESK_RELAY_SESSION_ID_SIZE);
        set_state(core, entry, VESK_RELAY_CONNECTED);
        publish_relay_transport(core, entry);
        vesk_connection_manager_run(core);
        break;
      case VESK_RELAY_CONNECTED: {
        uint8_t byte;
        if (ring_buffer_read(&entry->input, &byte, 1) != 1) return;
        if (byte == ':') {
          open_session(core, entry);
          break;
        }
        if (byte != '.') vesk_log_line("Relay error: Unexepected data");
        return;
      }
      case VESK_RELAY_INITIAL:
        vesk_log_line("Illegal vesk relay state");
        return;
      case VESK_RELAY_CLOSING:
        vesk_log_line("Waiting for relay client control connection to close properly");
        return;
      default:
        return;
    }
  }
}

void relay_client_timer(vesk_core* core, void*) {
  if (core->no_outside) return;
  uint32_t now = core->seconds;
  for (vesk_relay_client* e = core->relay_clients; e; e = e->next) {
    switch (e->state) {
      case VESK_RELAY_INITIAL:
        if (is_own_identity(core, e->uid)) relay_client_connect(core, e, e->uid);
        break;
      case VESK_RELAY_CONNECTING:
        if (now > e->last_activity + VESK_RELAY_CONNECT_TIMEOUT) relay_client_close(core, e);
        break;
      // A server that never completes the session id would hold the entry for good:
      // it gets the same idle time-out as a registered connection.
      case VESK_RELAY_READ_SESSION_ID:
      case VESK_RELAY_CONNECTED:
        if (now > e->last_activity + VESK_RELAY_IDLE_TIMEOUT) {
          vesk_log_line("Relay control connection time-out");
          relay_client_close(core, e);
        } else if (e->state == VESK_RELAY_CONNECTED) {
          relay_client_process(core, e);
        }
        break;
      case VESK_RELAY_WAIT_RECONNECT:
        if (now > e->last_activity + VESK_RELAY_RECONNECT_DELAY) e->state = VESK_RELAY_INITIAL;
        break;
      default:
        break;
    }
  }
}
