// ICE is not available in this build yet: initialising it fails, so the start-up
// reports it and goes on without ICE, and the loop sees no ICE sockets.
#include "core/ice/vesk_ice.h"

int vesk_ice_init(vesk_core*, const char*, uint16_t) { return -1; }
int vesk_ice_entries_init(vesk_core*) { return -1; }
int stun_server_start(vesk_core*, uint16_t) { return -1; }
uint16_t stun_server_port(vesk_core*) { return 0; }

int vesk_ice_poll_fds(vesk_core*, int*, int, int* timeout_ms) {
  *timeout_ms = 60000;
  return 0;
}

void vesk_ice_poll(vesk_core*) {}
void vesk_ice_periodic(vesk_core*) {}
vesk_ice_entry* vesk_ice_find_entry(vesk_core*, const uint8_t*, const uint8_t*) { return nullptr; }
int vesk_ice_start_upgrade(vesk_core*, vesk_context*) { return -1; }
void vesk_ice_connection_closed(vesk_core*, vesk_context*) {}
int vesk_ice_agent_index(const vesk_ice_agent*) { return 0; }
int vesk_ice_agent_send(vesk_ice_agent*, const uint8_t*, size_t) { return -1; }
void vesk_ice_forget_utp_socket(vesk_core*, vesk_utp_socket*) {}
