// The relay client is not available in this build yet: the core keeps no relay entry,
// so the loop finds no control connection to serve.
#include "core/relay/vesk_relay.h"

void relay_client_on_connected(vesk_core*, vesk_relay_client* entry) { entry->state = 2; }
void relay_client_on_failed(vesk_core*, vesk_relay_client* entry) { entry->state = VESK_RELAY_WAIT_RECONNECT; }
void relay_client_feed(vesk_core*, vesk_relay_client*, const uint8_t*, int) {}
void relay_client_on_closed(vesk_core*, vesk_relay_client* entry) { entry->state = VESK_RELAY_WAIT_RECONNECT; }
void relay_client_process(vesk_core*, vesk_relay_client*) {}
void relay_client_timer(vesk_core*, void*) {}
void relay_client_init(vesk_core*) {}
void relay_add_identity(vesk_core*, const uint8_t*) {}
void relay_close_for_identity(vesk_core*, const uint8_t*) {}
