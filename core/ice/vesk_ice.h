// The ICE transport as the loop, the start-up and the event dispatch reach it: the
// agents' sockets and deadlines, their periodic work, the upgrade of relayed
// connections, and the STUN server of -S.
#pragma once

#include <cstddef>
#include <cstdint>

struct vesk_core;
struct vesk_context;
struct vesk_ice_entry;

int vesk_ice_init(vesk_core* core, const char* stun_host, uint16_t stun_port);
int vesk_ice_entries_init(vesk_core* core);
int stun_server_start(vesk_core* core, uint16_t port);
uint16_t stun_server_port(vesk_core* core);
// Writes at most capacity sockets and the milliseconds until the next deadline.
int vesk_ice_poll_fds(vesk_core* core, int* fds, int capacity, int* timeout_ms);
void vesk_ice_poll(vesk_core* core);
void vesk_ice_periodic(vesk_core* core);
vesk_ice_entry* vesk_ice_find_entry(vesk_core* core, const uint8_t luid[32], const uint8_t ruid[32]);
int vesk_ice_start_upgrade(vesk_core* core, vesk_context* relayed);
void vesk_ice_connection_closed(vesk_core* core, vesk_context* ctx);

// What the uTP transport needs of an ICE agent wrapper: its index (0 to 15), sending one
// datagram through it (0 or -1), and dropping a freed uTP socket from the upgrade entries.
struct vesk_ice_agent;
struct vesk_utp_socket;
int vesk_ice_agent_index(const vesk_ice_agent* agent);
int vesk_ice_agent_send(vesk_ice_agent* agent, const uint8_t* bytes, size_t length);
void vesk_ice_forget_utp_socket(vesk_core* core, vesk_utp_socket* slot);
