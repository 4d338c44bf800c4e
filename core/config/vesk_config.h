// vesk.conf: the core's own configuration (host key seed, host name, relay servers),
// the default host name, the address texts "a.b.c.d:port" that several parts of the
// core share, and the careful file handling of the core's key-holding files.
#pragma once

#include <cstddef>
#include <cstdint>

struct vesk_core;

#define VESK_CONFIG_FILE "vesk.conf"
#define VESK_CONFIG_MAX_SIZE 4096
#define VESK_CORE_CONFIG_VERSION "v0.2.0-45-g1556"

// 0 loaded; -1 the file cannot be opened; -2 the file was empty (or missing) and a
// fresh one was written; -3 the file is larger than 4096 bytes.
int vesk_config_load(vesk_core* core);
// The number of bytes written; -1 the file cannot be opened; -3 the write failed.
// The old file stays whole until the new one has replaced it.
int vesk_config_save(vesk_core* core);

// This host's DHT node id: 32 random bytes made once, kept in vesk.conf beside the host
// key's seed ("dhtId") and replaced with it. Creates the host key when there is none.
void vesk_dht_node_id(vesk_core* core, uint8_t out[32]);

// The operating system's host name made into a short lower-case label (at most 47
// characters and a NUL), or an empty text.
void vesk_default_host_name(char out[48]);
// The same normalisation for a given computer name.
void vesk_normalize_host_name(const char* computer_name, char out[48]);

// Address texts: "a.b.c.d:port", optionally behind "vesk://" or "relay://". The
// length arguments are not used: the texts are NUL-terminated. 0 parsed, 1 refused. A
// port is the number after the last ':', from 1 to 65535; vesk_parse_ip_port writes
// neither output when it refuses a text.
int vesk_parse_ip_port(const char* text, int length, uint8_t ip[4], uint16_t* port);
int vesk_parse_ip(const char* text, int length, uint8_t ip[4]);
int vesk_parse_port(const char* text, int length, uint16_t* port);
bool vesk_is_relay_url(const char* text, int length);

// Renames a file that could not be loaded to "<path>.bad-<seconds>" (with a counter
// when that exists), so that nothing written in its place loses it, and prints a line
// saying so. 0 moved, -1 not (the reason printed).
int vesk_file_move_aside(const char* path);
