// What the files of the ICE module share: the ICE context of a core with its private
// GLib main context and its 16 agent wrappers over libnice, and the wrapper calls the
// upgrade entries use. Private to core/ice.
#pragma once

#include <glib.h>
#include <nice/agent.h>

#include <cstdint>

#include "core/ice/vesk_ice.h"

struct vesk_ice_agent;

// Wrapper states: libnice's component states 1 gathering, 2 connecting, 3 connected,
// 4 ready (completed), 5 failed; 6 disconnected; 0 anything else.
enum vesk_ice_agent_state : int32_t {
  VESK_AGENT_NEW = 0,
  VESK_AGENT_GATHERING = 1,
  VESK_AGENT_CONNECTING = 2,
  VESK_AGENT_CONNECTED = 3,
  VESK_AGENT_COMPLETED = 4,
  VESK_AGENT_FAILED = 5,
  VESK_AGENT_DISCONNECTED = 6,
};

typedef void (*vesk_ice_state_fn)(vesk_core* core, vesk_ice_agent* agent, int32_t state, void* arg);
typedef void (*vesk_ice_candidate_fn)(vesk_core* core, vesk_ice_agent* agent, const char* candidate, void* arg);
typedef void (*vesk_ice_gathering_done_fn)(vesk_core* core, vesk_ice_agent* agent, void* arg);
typedef void (*vesk_ice_recv_fn)(vesk_core* core, vesk_ice_agent* agent, const uint8_t* bytes, size_t length,
                                 void* arg);

struct vesk_ice_agent {
  uint8_t in_use;
  int32_t index;
  vesk_core* core;
  NiceAgent* agent;  // owned
  guint stream_id;
  int32_t state;
  uint8_t ruid[32];
  uint8_t luid[32];
  uint8_t controlling;
  char local_description[VESK_ICE_SDP_MAX];
  char remote_description[VESK_ICE_SDP_MAX];
  vesk_ice_state_fn on_state;
  vesk_ice_candidate_fn on_candidate;
  vesk_ice_gathering_done_fn on_gathering_done;
  vesk_ice_recv_fn on_recv;
  void* arg;
};

struct vesk_ice_context {
  uint8_t initialised;
  char stun_host[128];  // empty: none
  uint16_t stun_port;
  // The STUN host as an address: libnice takes only addresses, so a host name is
  // looked up once, in the background; agents made before that gather without it.
  char stun_address[128];
  uint8_t stun_lookup_started;
  char turn_address[64];  // empty: no TURN server
  uint16_t turn_port;
  char turn_user[128];
  char turn_password[128];
  uint8_t relay_only;
  GMainContext* main_context;
  GPollFD* fds;
  gint fds_capacity;
  gint fds_count;
  gint max_priority;
  uint8_t prepared;  // prepare and query ran; check and dispatch are still due
  vesk_ice_agent agents[VESK_ICE_AGENTS];
};

vesk_ice_agent* vesk_ice_create_agent(vesk_core* core, const uint8_t luid[32], const uint8_t ruid[32],
                                      bool controlling);
void vesk_ice_destroy_agent(vesk_ice_agent* agent);
int vesk_ice_agent_gather(vesk_ice_agent* agent);
int vesk_ice_agent_local_description(vesk_ice_agent* agent, char* buffer, size_t size);
int vesk_ice_agent_set_remote(vesk_ice_agent* agent, const char* sdp);
void vesk_ice_agent_set_callbacks(vesk_ice_agent* agent, vesk_ice_state_fn on_state,
                                  vesk_ice_candidate_fn on_candidate, vesk_ice_gathering_done_fn on_gathering_done,
                                  vesk_ice_recv_fn on_recv, void* arg);
// The address and port of the pair libnice selected, for tests and diagnostics; false
// before a pair is selected. relayed tells whether either end is a TURN relay.
bool vesk_ice_agent_selected_pair(vesk_ice_agent* agent, char* local, size_t local_size, char* remote,
                                  size_t remote_size, bool* relayed);
