// Local discovery as the sockets and the start-up reach it: parsing a received
// announcement and setting up the nearby table with its announce timer.
#pragma once

#include <cstdint>

struct vesk_core;

void vesk_nearby_parse(vesk_core* core, const uint8_t ip[4], uint16_t port, const uint8_t* bytes, int length);
void vesk_nearby_init(vesk_core* core);
// Broadcasts one identity's announcement now, whatever the broadcast flag (after an
// identity or one of its signers is created or added).
void vesk_nearby_announce(vesk_core* core, const uint8_t uid[32]);
