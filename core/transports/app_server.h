// The core's app stream server: the 20 app slots, the parser that turns a slot's bytes
// (the preface, then Frames) into messages for app authentication or, once the app is
// registered, for the app's own path, and the per-slot output queues with their
// back-pressure, drop and stall rules. The loop feeds the slots and drives the queues;
// the transports (app_transport.h) accept the connections.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/events/ring_buffer.h"

struct vesk_core;

#define VESK_APP_INPUT_SIZE 8388607u
#define VESK_APP_MAX_FRAME 0x400000u
#define VESK_APP_QUEUE_LIMIT 33554432u        // 32 MiB: the app is dropped beyond this
#define VESK_APP_BACKPRESSURE 1048576u        // 1 MiB: node input pauses above this
#define VESK_APP_DRAINED 262144u              // 256 KiB: every slot below this resumes it
#define VESK_APP_STALL_SECONDS 30
#define VESK_APP_QUEUE_FIRST 65536u
#define VESK_APP_QUEUE_KEEP 1048576u          // a larger empty queue buffer is released
#define VESK_APP_HOLD 262144u                 // held frames are written once this many wait

enum app_parser_state : int32_t {
  APP_PARSER_WAIT_PREFACE = 0,
  APP_PARSER_WAIT_HEADER = 1,
  APP_PARSER_WAIT_BODY = 2,
  APP_PARSER_CLOSING = 3,
};

struct app_slot_queue {
  uint8_t* buf;
  uint32_t head, tail;  // the queued bytes lie between them
  uint32_t capacity;
  int64_t last_progress;  // seconds of the monotonic clock hook
  uint8_t dead;
};

struct app_slot {
  int32_t active;
  int32_t fd;
  int32_t transport_index;  // -1: the legacy app TCP server
  int32_t parser_state;
  uint32_t frame_length;
  uint8_t registered;
  uint8_t vsid[32];
  ring_buffer input;
  app_slot_queue queue;
};

app_slot* app_server_slot(int index);
void app_slots_init(void);
// Takes the first inactive slot (index 0 first) for fd; -1 when all are in use.
int app_server_claim_slot(int fd, int transport_index);

// Appends received bytes to the slot's input and parses as far as possible.
void app_server_receive(vesk_core* core, int slot, const uint8_t* bytes, int count);
// Reads from the slot's connection as much as its free input takes, then parses: the
// bytes read, 0 at the end of the stream, negative with errno on an error.
long app_server_read_slot(vesk_core* core, int slot);

void app_server_bind_slot(vesk_core* core, int slot, const uint8_t vsid[32]);
bool app_server_has_app(vesk_core* core, const uint8_t vsid[32]);
void app_connection_cleanup(vesk_core* core, int slot);

// Queues one frame (the body; the header is added) for the slot and tries to send it.
// A body over VESK_APP_MAX_FRAME, which the app would refuse, is dropped with a line.
void app_server_send_to_slot(vesk_core* core, int slot, const uint8_t* bytes, uint32_t count);
void send_core_to_app_via_transport(vesk_core* core, const uint8_t vsid[32], const uint8_t* bytes, uint32_t count);
void send_core_to_app_via_tcp(vesk_core* core, const uint8_t vsid[32], const uint8_t* bytes, uint32_t count);

// While on, frames for apps are held in their queues instead of written at once (up to
// VESK_APP_HOLD bytes); turning it off writes them. The loop holds while it serves.
void app_server_hold_writes(bool on);
uint32_t app_server_pending_bytes(int slot);
void app_server_flush_slot(int slot);
bool app_server_take_backpressure(void);
bool app_server_all_drained(void);
bool app_server_is_stalled(int slot, int64_t now);
void app_server_reset_queue(int slot);
// Seconds of the monotonic clock hook: the time base of the stall rule.
int64_t app_server_now(void);

// Where a slot's frames go (app authentication and registration).
int app_auth_handle(vesk_core* core, int slot, bool in_process, const uint8_t* body, size_t length);
void app_auth_reset_slot(vesk_core* core, int slot);
void app_server_deliver_frame(vesk_core* core, const uint8_t vsid[32], const uint8_t* body, size_t length);
