// The ICE context of a core and its 16 agent wrappers over libnice. libnice runs on a
// GLib main context private to the core: each loop turn prepares and queries it (its
// sockets join the loop's poll, its next deadline bounds the wait), and after the
// loop's poll it is checked and dispatched, which runs the wrapper callbacks on the
// loop thread. The upgrade entries that own the agents are in ice_entries.cpp.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <new>

#include <nice/debug.h>

#include "core/config/log_line.h"
#include "core/ice/ice_private.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"

namespace {

constexpr int kNoDeadlineMs = 60000;
// A STUN server that does not answer must not hold gathering past the entries' 10 s:
// 3 retransmissions from 500 ms give up after about 4 s.
constexpr guint kStunInitialTimeoutMs = 500;
constexpr guint kStunRetransmissions = 3;

bool is_ip_address(const char* host) {
  in_addr a4;
  in6_addr a6;
  return inet_pton(AF_INET, host, &a4) == 1 || inet_pton(AF_INET6, host, &a6) == 1;
}

// The STUN host's address arrives from GLib's resolver (its own thread) through the
// private main context, so this runs on the loop thread.
void stun_lookup_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* ice = static_cast<vesk_ice_context*>(data);
  GList* addresses = g_resolver_lookup_by_name_finish(G_RESOLVER(source), result, nullptr);
  for (GList* a = addresses; a; a = a->next) {
    GInetAddress* address = G_INET_ADDRESS(a->data);
    if (g_inet_address_get_family(address) != G_SOCKET_FAMILY_IPV4) continue;
    gchar* text = g_inet_address_to_string(address);
    snprintf(ice->stun_address, sizeof ice->stun_address, "%s", text);
    g_free(text);
    break;
  }
  g_resolver_free_addresses(addresses);
}

void start_stun_lookup(vesk_ice_context* ice) {
  if (ice->stun_lookup_started || !ice->stun_host[0] || ice->stun_address[0]) return;
  ice->stun_lookup_started = 1;
  g_main_context_push_thread_default(ice->main_context);
  GResolver* resolver = g_resolver_get_default();
  g_resolver_lookup_by_name_async(resolver, ice->stun_host, nullptr, stun_lookup_done, ice);
  g_object_unref(resolver);
  g_main_context_pop_thread_default(ice->main_context);
}

int32_t map_state(guint state) {
  switch (state) {
    case NICE_COMPONENT_STATE_GATHERING: return VESK_AGENT_GATHERING;
    case NICE_COMPONENT_STATE_CONNECTING: return VESK_AGENT_CONNECTING;
    case NICE_COMPONENT_STATE_CONNECTED: return VESK_AGENT_CONNECTED;
    case NICE_COMPONENT_STATE_READY: return VESK_AGENT_COMPLETED;
    case NICE_COMPONENT_STATE_FAILED: return VESK_AGENT_FAILED;
    case NICE_COMPONENT_STATE_DISCONNECTED: return VESK_AGENT_DISCONNECTED;
    default: return VESK_AGENT_NEW;
  }
}

// The signal handlers get the wrapper as their data; a wrapper freed meanwhile has
// lost its libnice agent, whose handlers went with it.
void on_state_changed(NiceAgent* agent, guint, guint, guint state, gpointer data) {
  auto* w = static_cast<vesk_ice_agent*>(data);
  if (!w->in_use || w->agent != agent) return;
  w->state = map_state(state);
  if (w->on_state) w->on_state(w->core, w, w->state, w->arg);
}

void on_candidate(NiceAgent* agent, NiceCandidate* candidate, gpointer data) {
  auto* w = static_cast<vesk_ice_agent*>(data);
  if (!w->in_use || w->agent != agent || !w->on_candidate) return;
  gchar* line = nice_agent_generate_local_candidate_sdp(agent, candidate);
  w->on_candidate(w->core, w, line ? line : "", w->arg);
  g_free(line);
}

void on_gathering_done(NiceAgent* agent, guint, gpointer data) {
  auto* w = static_cast<vesk_ice_agent*>(data);
  if (!w->in_use || w->agent != agent) return;
  if (w->on_gathering_done) w->on_gathering_done(w->core, w, w->arg);
}

void on_receive(NiceAgent* agent, guint, guint, guint length, gchar* bytes, gpointer data) {
  auto* w = static_cast<vesk_ice_agent*>(data);
  if (!w->in_use || w->agent != agent || !w->on_recv) return;
  w->on_recv(w->core, w, reinterpret_cast<const uint8_t*>(bytes), length, w->arg);
}

void agent_closed(GObject* agent, GAsyncResult*, gpointer) { g_object_unref(agent); }

// libnice is told the host's addresses itself: every IPv4 address of an interface that
// is up, loopback included, so that two cores on one host find each other too.
void add_local_addresses(NiceAgent* agent) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    NiceAddress address;
    nice_address_init(&address);
    nice_address_set_from_sockaddr(&address, i->ifa_addr);
    nice_address_set_port(&address, 0);
    nice_agent_add_local_address(agent, &address);
  }
  freeifaddrs(list);
}

// Runs check and dispatch after a poll whose results are in ice->fds.
void check_and_dispatch(vesk_ice_context* ice) {
  g_main_context_push_thread_default(ice->main_context);
  if (g_main_context_check(ice->main_context, ice->max_priority, ice->fds, ice->fds_count))
    g_main_context_dispatch(ice->main_context);
  g_main_context_pop_thread_default(ice->main_context);
  ice->prepared = 0;
}

// Prepares and queries the main context; the next deadline in ms (-1: none).
int prepare_and_query(vesk_ice_context* ice) {
  g_main_context_push_thread_default(ice->main_context);
  bool ready = g_main_context_prepare(ice->main_context, &ice->max_priority);
  gint timeout = -1;
  for (;;) {
    gint n = g_main_context_query(ice->main_context, ice->max_priority, &timeout, ice->fds, ice->fds_capacity);
    if (n <= ice->fds_capacity) {
      ice->fds_count = n;
      break;
    }
    auto* grown = static_cast<GPollFD*>(g_realloc_n(ice->fds, (gsize)n, sizeof(GPollFD)));
    ice->fds = grown;
    ice->fds_capacity = n;
  }
  g_main_context_pop_thread_default(ice->main_context);
  ice->prepared = 1;
  return ready ? 0 : timeout;
}

}  // namespace

int vesk_ice_init(vesk_core* core, const char* stun_host, uint16_t stun_port) {
  if (core->ice) return -1;
  auto* ice = new (std::nothrow) vesk_ice_context();
  if (!ice) {
    vesk_log_line("vesk_ice: Failed to allocate ICE context");
    return -1;
  }
  if (stun_host && stun_host[0]) {
    snprintf(ice->stun_host, sizeof ice->stun_host, "%s", stun_host);
    ice->stun_port = stun_port ? stun_port : 3478;
    if (is_ip_address(ice->stun_host)) snprintf(ice->stun_address, sizeof ice->stun_address, "%s", ice->stun_host);
  }
  ice->main_context = g_main_context_new();
  // The loop thread owns the context for good: it alone prepares, checks and dispatches.
  g_main_context_acquire(ice->main_context);
  for (int i = 0; i < VESK_ICE_AGENTS; i++) ice->agents[i].index = i;
  ice->initialised = 1;
  core->ice = ice;
  // libnice writes its warnings through GLib's log; its debug output stays off.
  nice_debug_disable(TRUE);
  start_stun_lookup(ice);
  return 0;
}

int vesk_ice_set_turn(vesk_core* core, const char* host, uint16_t port, const char* user, const char* password,
                      bool relay_only) {
  if (!core->ice || !host || !is_ip_address(host)) return -1;
  vesk_ice_context* ice = core->ice;
  snprintf(ice->turn_address, sizeof ice->turn_address, "%s", host);
  ice->turn_port = port ? port : 3478;
  snprintf(ice->turn_user, sizeof ice->turn_user, "%s", user ? user : "");
  snprintf(ice->turn_password, sizeof ice->turn_password, "%s", password ? password : "");
  ice->relay_only = relay_only;
  return 0;
}

int vesk_ice_poll_fds(vesk_core* core, int* fds, int capacity, int* timeout_ms) {
  *timeout_ms = kNoDeadlineMs;
  if (!core->ice) return 0;
  vesk_ice_context* ice = core->ice;
  // A turn that prepared but never came to its check (the loop stopped in between)
  // is closed first: GLib expects them in pairs.
  if (ice->prepared) {
    for (gint i = 0; i < ice->fds_count; i++) ice->fds[i].revents = 0;
    check_and_dispatch(ice);
  }
  int timeout = prepare_and_query(ice);
  int n = 0;
  for (gint i = 0; i < ice->fds_count && n < capacity; i++) fds[n++] = ice->fds[i].fd;
  // Sockets past the loop's room are still read every turn (vesk_ice_poll looks at all
  // of them), but then the wait must stay short.
  if (ice->fds_count > capacity && (timeout < 0 || timeout > 10)) timeout = 10;
  *timeout_ms = timeout < 0 ? kNoDeadlineMs : timeout;
  return n;
}

void vesk_ice_poll(vesk_core* core) {
  if (!core->ice) return;
  vesk_ice_context* ice = core->ice;
  if (!ice->prepared) prepare_and_query(ice);
  // The loop's poll already waited; this one only reads what is ready now.
  for (gint i = 0; i < ice->fds_count; i++) ice->fds[i].revents = 0;
  if (ice->fds_count > 0) g_poll(ice->fds, (guint)ice->fds_count, 0);
  check_and_dispatch(ice);
}

vesk_ice_agent* vesk_ice_create_agent(vesk_core* core, const uint8_t luid[32], const uint8_t ruid[32],
                                      bool controlling) {
  vesk_ice_context* ice = core->ice;
  if (!ice) return nullptr;
  vesk_ice_agent* w = nullptr;
  for (vesk_ice_agent& candidate : ice->agents)
    if (!candidate.in_use) {
      w = &candidate;
      break;
    }
  if (!w) {
    vesk_log_line("vesk_ice: Agent pool exhausted");
    return nullptr;
  }
  int index = w->index;
  memset(static_cast<void*>(w), 0, sizeof *w);
  w->in_use = 1;
  w->index = index;
  w->core = core;
  memcpy(w->luid, luid, 32);
  memcpy(w->ruid, ruid, 32);
  w->controlling = controlling ? 1 : 0;

  start_stun_lookup(ice);
  NiceAgent* agent = nice_agent_new(ice->main_context, NICE_COMPATIBILITY_RFC5245);
  if (!agent) {
    vesk_log_line("vesk_ice: Failed to create libnice agent");
    w->in_use = 0;
    return nullptr;
  }
  g_object_set(agent, "upnp", FALSE, "ice-tcp", FALSE, "controlling-mode", (gboolean)w->controlling,
               "stun-initial-timeout", kStunInitialTimeoutMs, "stun-max-retransmissions", kStunRetransmissions,
               nullptr);
  if (ice->stun_address[0])
    g_object_set(agent, "stun-server", ice->stun_address, "stun-server-port", (guint)ice->stun_port, nullptr);
  if (ice->turn_address[0] && ice->relay_only) g_object_set(agent, "force-relay", TRUE, nullptr);
  add_local_addresses(agent);
  guint stream = nice_agent_add_stream(agent, 1);
  if (stream == 0) {
    g_object_unref(agent);
    vesk_log_line("vesk_ice: Failed to create libnice agent");
    w->in_use = 0;
    return nullptr;
  }
  nice_agent_set_stream_name(agent, stream, "application");
  if (ice->turn_address[0])
    nice_agent_set_relay_info(agent, stream, 1, ice->turn_address, ice->turn_port, ice->turn_user,
                              ice->turn_password, NICE_RELAY_TYPE_TURN_UDP);
  g_signal_connect(agent, "component-state-changed", G_CALLBACK(on_state_changed), w);
  g_signal_connect(agent, "new-candidate-full", G_CALLBACK(on_candidate), w);
  g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(on_gathering_done), w);
  // Datagrams are handed over on the private context, before any gathering starts.
  nice_agent_attach_recv(agent, stream, 1, ice->main_context, on_receive, w);
  w->agent = agent;
  w->stream_id = stream;
  return w;
}

void vesk_ice_agent_set_callbacks(vesk_ice_agent* agent, vesk_ice_state_fn on_state,
                                  vesk_ice_candidate_fn on_candidate, vesk_ice_gathering_done_fn on_gathering_done,
                                  vesk_ice_recv_fn on_recv, void* arg) {
  if (!agent) return;
  agent->on_state = on_state;
  agent->on_candidate = on_candidate;
  agent->on_gathering_done = on_gathering_done;
  agent->on_recv = on_recv;
  agent->arg = arg;
}

int vesk_ice_agent_gather(vesk_ice_agent* agent) {
  if (!agent || !agent->agent) return -1;
  g_main_context_push_thread_default(agent->core->ice->main_context);
  // Gathering may already be done when the call returns (host candidates only).
  agent->state = VESK_AGENT_GATHERING;
  gboolean ok = nice_agent_gather_candidates(agent->agent, agent->stream_id);
  g_main_context_pop_thread_default(agent->core->ice->main_context);
  if (!ok) {
    agent->state = VESK_AGENT_NEW;
    vesk_log_line("vesk_ice: Failed to start gathering: %d", -1);
    return -1;
  }
  return 0;
}

int vesk_ice_agent_local_description(vesk_ice_agent* agent, char* buffer, size_t size) {
  if (!agent || !agent->agent || !buffer || size == 0) return -1;
  gchar* sdp = nice_agent_generate_local_sdp(agent->agent);
  if (!sdp) return -1;
  size_t n = strlen(sdp);
  if (n >= size || n >= sizeof agent->local_description) {
    g_free(sdp);
    return -1;
  }
  memcpy(buffer, sdp, n + 1);
  memcpy(agent->local_description, sdp, n + 1);
  g_free(sdp);
  return 0;
}

int vesk_ice_agent_set_remote(vesk_ice_agent* agent, const char* sdp) {
  if (!agent || !agent->agent || !sdp) return -1;
  size_t n = strnlen(sdp, VESK_ICE_SDP_MAX);
  if (n >= VESK_ICE_SDP_MAX) {
    vesk_log_line("vesk_ice: Failed to set remote SDP: %d", -1);
    return -1;
  }
  g_main_context_push_thread_default(agent->core->ice->main_context);
  int added = nice_agent_parse_remote_sdp(agent->agent, sdp);
  g_main_context_pop_thread_default(agent->core->ice->main_context);
  // An SDP that names no usable candidate gives ICE nothing to check.
  if (added <= 0) {
    vesk_log_line("vesk_ice: Failed to set remote SDP: %d", added < 0 ? added : -1);
    return -1;
  }
  memcpy(agent->remote_description, sdp, n + 1);
  return 0;
}

int vesk_ice_agent_send(vesk_ice_agent* agent, const uint8_t* bytes, size_t length) {
  if (!agent || !agent->in_use || !agent->agent) return -1;
  if (agent->state != VESK_AGENT_CONNECTED && agent->state != VESK_AGENT_COMPLETED) return -1;
  gint sent = nice_agent_send(agent->agent, agent->stream_id, 1, (guint)length, reinterpret_cast<const gchar*>(bytes));
  if (sent < 0 || (size_t)sent != length) {
    vesk_log_line("vesk_ice: Send failed: %d", sent < 0 ? -2 : -6);
    return -1;
  }
  return 0;
}

int vesk_ice_agent_index(const vesk_ice_agent* agent) { return agent ? agent->index : -1; }

bool vesk_ice_agent_selected_pair(vesk_ice_agent* agent, char* local, size_t local_size, char* remote,
                                  size_t remote_size, bool* relayed) {
  NiceCandidate *l = nullptr, *r = nullptr;
  if (!agent || !agent->agent || !nice_agent_get_selected_pair(agent->agent, agent->stream_id, 1, &l, &r)) return false;
  char a[NICE_ADDRESS_STRING_LEN], b[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&l->addr, a);
  nice_address_to_string(&r->addr, b);
  snprintf(local, local_size, "%s:%u", a, nice_address_get_port(&l->addr));
  snprintf(remote, remote_size, "%s:%u", b, nice_address_get_port(&r->addr));
  if (relayed) *relayed = l->type == NICE_CANDIDATE_TYPE_RELAYED || r->type == NICE_CANDIDATE_TYPE_RELAYED;
  return true;
}

void vesk_ice_destroy_agent(vesk_ice_agent* agent) {
  if (!agent || !agent->in_use) return;
  NiceAgent* a = agent->agent;
  agent->agent = nullptr;
  agent->in_use = 0;
  agent->on_state = nullptr;
  agent->on_candidate = nullptr;
  agent->on_gathering_done = nullptr;
  agent->on_recv = nullptr;
  agent->arg = nullptr;
  if (!a) return;
  g_signal_handlers_disconnect_by_data(a, agent);
  vesk_ice_context* ice = agent->core->ice;
  if (!ice->turn_address[0]) {
    g_object_unref(a);
    return;
  }
  // An agent with TURN allocations first releases them on the server; it is dropped
  // once that is done, on a later turn of the loop.
  g_main_context_push_thread_default(ice->main_context);
  nice_agent_close_async(a, agent_closed, nullptr);
  g_main_context_pop_thread_default(ice->main_context);
}

void vesk_ice_shutdown(vesk_core* core) {
  vesk_ice_context* ice = core->ice;
  if (!ice) return;
  for (vesk_ice_agent& w : ice->agents) vesk_ice_destroy_agent(&w);
  // Agents that release TURN allocations finish on the context: give them a moment.
  int64_t until = vesk_platform_monotonic_ms() + 1000;
  while (vesk_platform_monotonic_ms() < until && g_main_context_pending(ice->main_context))
    g_main_context_iteration(ice->main_context, FALSE);
  if (ice->prepared) {
    for (gint i = 0; i < ice->fds_count; i++) ice->fds[i].revents = 0;
    check_and_dispatch(ice);
  }
  g_main_context_release(ice->main_context);
  g_main_context_unref(ice->main_context);
  g_free(ice->fds);
  delete ice;
  core->ice = nullptr;
}
