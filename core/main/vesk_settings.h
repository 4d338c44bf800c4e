// Outside addresses the core would otherwise have built in: the default STUN host, the
// default relay server and the local discovery port. Each has a built-in value and can
// be set from the environment, so a deployment names its own servers and a test names
// none.
#pragma once

#include <cstdint>

// VESK_STUN_HOST, else the built-in STUN host (used with port 3478 when -T is absent).
const char* vesk_settings_stun_host(void);
// VESK_DEFAULT_RELAY ("a.b.c.d:port"), else the built-in relay server (port 40000).
// 0 with the address and port; -1 when the environment's text is not such an address.
int vesk_settings_default_relay(uint8_t ip[4], uint16_t* port);

// The environment's VESK_NEARBY_PORT (1..65535), else the built-in VESK_NEARBY_PORT:
// the UDP port local discovery announces to and hears on. Nodes given a port of their own hear only each
// other: tests of cores beside other nodes on the machine use it.
uint16_t vesk_settings_nearby_port(void);

// VESK_CLOCK_LEAD: seconds (1..3600) the program's monotonic clock gains over its first
// moments, running ten times as fast until it has (see vesk_core_main); 0 when unset or
// not such a number. Tests of several core processes use it to reach the once-a-minute
// work (the first connect pass) within seconds instead of waiting a minute.
int64_t vesk_settings_clock_lead_s(void);
