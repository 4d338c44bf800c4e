// The core's list of relay entries: which (server, own identity) pairs exist, from the
// default server, vesk.conf, new identities and the relay operations, and their
// removal. An entry is only listed here; relay_client.cpp runs its connection.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "core/config/vesk_config.h"
#include "core/connection/vesk_context.h"
#include "core/events/vesk_events.h"
#include "core/identity/vesk_identity.h"
#include "core/main/vesk_core.h"
#include "core/main/vesk_settings.h"
#include "core/platform/vesk_platform.h"
#include "core/relay/vesk_relay.h"

namespace {

// Address and port must both match. Entries of one server then differ by their uid.
bool same_server(const vesk_relay_client* e, const uint8_t ip[4], uint16_t port) {
  return memcmp(e->server_ip, ip, 4) == 0 && e->server_port == port;
}

// Gives 0 while there is no identity store, so the callers' loops add nothing.
int own_uids(vesk_core* core, uint8_t (*uids)[32], int capacity) {
  return core->identities ? vesk_identity_get_local_uids(core, uids, capacity) : 0;
}

// A session connection still setting up holds its entry for the session id; an entry
// about to be freed takes such connections with it, and no context keeps its address.
void release_sessions(vesk_core* core, vesk_relay_client* entry) {
  if (!core->pool) return;
  for (int i = 0; i < VESK_POOL_SIZE; i++) {
    vesk_context* ctx = &core->pool[i];
    if (ctx->relay_entry != entry) continue;
    // Cleared for each context that held the entry, also for those that stay open, since the
    // entry's memory is freed right after.
    ctx->relay_entry = nullptr;
    bool before_session_id = ctx->transport_state == VESK_TRANSPORT_CONNECTING ||
                             ctx->transport_state == VESK_TRANSPORT_RELAY_SEND_SESSION_ID;
    // Only a relayed session that has yet to send its session id still needs the entry. One
    // further along keeps running without it.
    if (ctx->state == VESK_CONTEXT_IN_MAKING && ctx->via_relay && before_session_id)
      vesk_close_connection(core, ctx);
  }
}

// The entry must already be unlinked from core->relay_clients, as both callers do, or the list
// would keep a freed address.
void free_entry(vesk_core* core, vesk_relay_client* entry) {
  if (entry->socket >= 0) close(entry->socket);
  release_sessions(core, entry);
  vesk_platform_free(entry);
}

}  // namespace

// Null means that nothing was added, whether for a bad address, a pair already listed, no own
// identity, outside services switched off or no memory. A null uid stands for the first own
// identity.
vesk_relay_client* relay_add_entry(vesk_core* core, const char* server, const uint8_t* uid) {
  if (core->no_outside || !server) return nullptr;
  uint8_t ip[4];
  uint16_t port = 0;
  if (vesk_parse_ip_port(server, (int)strlen(server), ip, &port) != 0) return nullptr;
  uint8_t first[32];
  if (!uid) {
    if (own_uids(core, &first, 1) < 1) return nullptr;
    uid = first;
  }
  // Points at the link to fill, not at an entry. One walk finds duplicates and ends at the null
  // link, which is the head itself for an empty list, so entries keep the order they were added
  // in.
  vesk_relay_client** tail = &core->relay_clients;
  for (; *tail; tail = &(*tail)->next)
    if (same_server(*tail, ip, port) && memcmp((*tail)->uid, uid, 32) == 0) return nullptr;
  auto* e = static_cast<vesk_relay_client*>(vesk_platform_malloc(sizeof(vesk_relay_client)));
  if (!e) return nullptr;
  memset(e, 0, sizeof *e);
  // Zero is a valid descriptor, and free_entry closes anything from 0 up, so the cleared entry
  // needs -1 here.
  e->socket = -1;
  e->state = VESK_RELAY_INITIAL;
  memcpy(e->uid, uid, 32);
  memcpy(e->server_ip, ip, 4);
  e->server_port = port;
  e->last_activity = core->seconds;
  ring_buffer_init(&e->input, e->input_storage, VESK_RELAY_INPUT_SIZE);
  *tail = e;
  return e;
}

// Returns -1 only for an address that does not parse. Too many own identities, or pairs already
// listed, still give 0.
int relay_add(vesk_core* core, const char* server) {
  uint8_t ip[4];
  uint16_t port = 0;
  if (!server || vesk_parse_ip_port(server, (int)strlen(server), ip, &port) != 0) return -1;
  uint8_t uids[VESK_RELAY_MAX_PER_SERVER][32];
  if (core->identities && vesk_identity_count_local(core) > VESK_RELAY_MAX_IDENTITIES) return 0;
  int n = own_uids(core, uids, VESK_RELAY_MAX_PER_SERVER);
  for (int i = 0; i < n; i++) relay_add_entry(core, server, uids[i]);
  return 0;
}

// With too many own identities the new one gets no entry, but entries already listed stay.
void relay_add_identity(vesk_core* core, const uint8_t uid[32]) {
  if (core->identities && vesk_identity_count_local(core) > VESK_RELAY_MAX_IDENTITIES) return;
  if (!core->relay_clients) {
    char text[32];
    if (relay_format_default(text, sizeof text) > 0) relay_add_entry(core, text, uid);
    return;
  }
  // The distinct servers first: entries are appended while the list is walked.
  uint8_t ips[VESK_RELAY_MAX_PER_SERVER][4];
  uint16_t ports[VESK_RELAY_MAX_PER_SERVER];
  int servers = 0;
  // Two servers with two identities each make four entries but only two servers here, so the new
  // uid gets two entries. Servers beyond the array size are left out.
  for (const vesk_relay_client* e = core->relay_clients; e && servers < VESK_RELAY_MAX_PER_SERVER; e = e->next) {
    bool seen = false;
    for (int i = 0; i < servers && !seen; i++) seen = memcmp(ips[i], e->server_ip, 4) == 0 && ports[i] == e->server_port;
    if (seen) continue;
    memcpy(ips[servers], e->server_ip, 4);
    ports[servers++] = e->server_port;
  }
  for (int i = 0; i < servers; i++) {
    char text[32];
    if (relay_format_address(text, sizeof text, ips[i], ports[i]) > 0) relay_add_entry(core, text, uid);
  }
}

// The entries stay listed. After their wait the timer makes them initial again, and connects them
// only if the uid is still an own identity.
void relay_close_for_identity(vesk_core* core, const uint8_t uid[32]) {
  for (vesk_relay_client* e = core->relay_clients; e; e = e->next) {
    if (memcmp(e->uid, uid, 32) != 0) continue;
    // These have no live connection, and closing a waiting entry would start its wait afresh.
    if (e->state == VESK_RELAY_INITIAL || e->state == VESK_RELAY_WAIT_RECONNECT) continue;
    relay_client_close(core, e);
  }
}

int relay_remove(vesk_core* core, const uint8_t ip[4], uint16_t port) {
  int removed = 0;
  vesk_relay_client** link = &core->relay_clients;
  while (*link) {
    vesk_relay_client* e = *link;
    if (!same_server(e, ip, port)) {
      link = &e->next;
      continue;
    }
    *link = e->next;
    // The link already names the next entry, so it must not be advanced after a removal.
    free_entry(core, e);
    removed++;
  }
  return removed;
}

void relay_free_all(vesk_core* core) {
  while (vesk_relay_client* e = core->relay_clients) {
    // The head moves on before the entry is freed, because its next pointer is gone afterwards.
    core->relay_clients = e->next;
    free_entry(core, e);
  }
}

int relay_count(const vesk_core* core) {
  int n = 0;
  for (const vesk_relay_client* e = core->relay_clients; e; e = e->next) n++;
  return n;
}

void relay_client_init(vesk_core* core) {
  // The default server is used only when the list is empty. The timer below is added in either
  // case, so entries that come later are served too.
  if (!core->relay_clients && core->identities && vesk_identity_count_local(core) <= VESK_RELAY_MAX_IDENTITIES) {
    uint8_t uids[VESK_RELAY_MAX_PER_SERVER][32];
    int n = own_uids(core, uids, VESK_RELAY_MAX_PER_SERVER);
    char text[32];
    if (n > 0 && relay_format_default(text, sizeof text) > 0)
      for (int i = 0; i < n; i++) relay_add_entry(core, text, uids[i]);
  }
  vesk_timer_add(core, relay_client_timer, nullptr, 1);
}

void relay_load_configured(vesk_core* core) {
  for (uint32_t i = 0; i < core->config_relay_count && i < VESK_CONFIG_RELAYS; i++) {
    char text[65];
    // A full 64-byte slot may have no terminator, so the copy gets its own.
    memcpy(text, core->config_relays[i], 64);
    text[64] = 0;
    if (text[0]) relay_add(core, text);
  }
}

int relay_format_address(char* buffer, size_t capacity, const uint8_t ip[4], uint16_t port) {
  int n = snprintf(buffer, capacity, "vesk://%d.%d.%d.%d:%d", ip[0], ip[1], ip[2], ip[3], port);
  // snprintf returns the length it needed, so a result equal to the capacity already means the
  // text was cut.
  return n < 0 || (size_t)n >= capacity ? -1 : n;
}

int relay_format_default(char* buffer, size_t capacity) {
  uint8_t ip[4];
  uint16_t port = 0;
  if (vesk_settings_default_relay(ip, &port) != 0) return -1;
  return relay_format_address(buffer, capacity, ip, port);
}

const char* relay_state_name(int32_t state) {
  // Indexed by the state's value: a new state needs its name at the same position, and the check
  // below needs the last state.
  static const char* const names[] = {"initial",   "connecting", "open",          "read_session_id",
                                      "connected", "closing",    "wait_reconnect"};
  return state >= 0 && state <= VESK_RELAY_WAIT_RECONNECT ? names[state] : "unknown";
}
