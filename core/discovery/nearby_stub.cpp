// Parsing announcements is not available in this build yet: received datagrams are
// dropped and nothing is announced.
#include "core/discovery/vesk_nearby.h"

void vesk_nearby_parse(vesk_core*, const uint8_t*, uint16_t, const uint8_t*, int) {}
void vesk_nearby_init(vesk_core*) {}
void vesk_nearby_announce(vesk_core*, const uint8_t*) {}
