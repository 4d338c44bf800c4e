// The core's side of the DHT: its UDP socket, starting and bootstrapping the engine,
// the readiness state driven from the loop's once-a-second step, and the signed
// presence records each local identity publishes and contacts look up. The engine
// itself (table, messages, searches) is dht_table.cpp, dht_messages.cpp, dht_search.cpp.
#include "core/dht/vesk_dht.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>
#include <utility>

#include "core/cbor/vesk_cbor.h"
#include "core/config/vesk_config.h"
#include "core/connection/connection_manager.h"
#include "core/crypto/vesk_crypto.h"
#include "core/dht/dht_engine.h"
#include "core/identity/vesk_identity.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"

// Room for the encoded map alone. The 64-byte signature follows the map, so a buffer for a whole
// record needs 64 bytes more.
#define PRESENCE_MAP_AREA 800

// Allocated with calloc and released with free, so it must stay plain data whose all-zero form is
// a valid start: no waiting callbacks, and times of 0 that make the first search, bootstrap retry
// and announcement due at once.
struct vesk_dht {
  uint8_t initialised;
  int32_t state;
  uint8_t own_id[32];
  int socket;
  uint16_t port;
  int32_t good, dubious, cached;
  int64_t last_search;
  int64_t last_announce;
  int32_t announce_interval;
  char bootstrap_host[64];
  uint16_t bootstrap_port;
  int64_t last_bootstrap;
  // Remembers the last 16 throttled lookups by contact. A time of 0 marks an unused slot; when the
  // ring is full the next new contact overwrites the slot at ring_index, and any callback waiting
  // there is dropped.
  struct {
    uint8_t uid[32];
    int64_t time;
    // A lookup whose search has not brought a record yet: told when one comes.
    vesk_presence_callback* waiting;
    void* waiting_user;
  } lookup_ring[16];
  int32_t ring_index;
};

namespace {

// The engine's clock: wall-clock seconds when the DHT started, advanced by the core's
// monotonic clock, so that a test moving the monotonic clock moves the DHT with it.
int64_t g_wall_base = 0;
int64_t g_mono_base = 0;

int64_t wall_seconds() {
  timeval tv{};
  vesk_gettimeofday(&tv, nullptr);
  return tv.tv_sec;
}

// With a wall base of 1000000 and a monotonic base of 5000 ms, a reading of 7999 ms gives 1000000
// + 2999 / 1000 = 1000002. A change of the system's wall clock after the start does not reach the
// DHT.
int64_t dht_now() { return g_wall_base + (vesk_platform_monotonic_ms() - g_mono_base) / 1000; }

int dht_sendto(int fd, const void* buf, int len, const sockaddr* to, socklen_t tolen) {
  ssize_t n = sendto(fd, buf, (size_t)len, 0, to, tolen);
  if (n < 0) {
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (to->sa_family == AF_INET) {
      inet_ntop(AF_INET, &((const sockaddr_in*)to)->sin_addr, host, sizeof host);
      port = ntohs(((const sockaddr_in*)to)->sin_port);
    } else if (to->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &((const sockaddr_in6*)to)->sin6_addr, host, sizeof host);
      port = ntohs(((const sockaddr_in6*)to)->sin6_port);
    }
    vesk_platform_printf("DHT: sendto to %s:%d failed: %s\n", host, port, strerror(errno));
    return -1;
  }
  return (int)n;
}

// Hashes the three parts joined end to end without separators, passing over null and empty ones,
// and hands out the first hash_len bytes of the SHA-256 digest, at most 32.
void dht_hash(void* out, int hash_len, const void* v1, int len1, const void* v2, int len2, const void* v3, int len3) {
  uint8_t buf[512];
  size_t n = 0;
  for (auto [p, l] : {std::pair{v1, len1}, std::pair{v2, len2}, std::pair{v3, len3}}) {
    if (!p || l <= 0 || n + (size_t)l > sizeof buf) continue;
    memcpy(buf + n, p, (size_t)l);
    n += (size_t)l;
  }
  uint8_t digest[32];
  vesk_sha256(buf, n, digest);
  memcpy(out, digest, (size_t)(hash_len < 32 ? hash_len : 32));
}

int dht_random(void* buf, size_t size) { return vesk_os_random(buf, size) == 0 ? 0 : -1; }
int never_blacklisted(const sockaddr*, socklen_t) { return 0; }

const uint8_t kVersion[4] = {'V', 'E', 0, 0};

// For searches and puts whose outcome nobody waits for; what they find still feeds the engine's
// own state.
void ignore_events(void*, int, const uint8_t*, const void*, size_t) {}

// The core whose identities judge the items the engine receives (one DHT per process).
vesk_core* g_dht_core = nullptr;

// Declared early because install_hooks() needs its address, while its body depends on
// read_presence() further down.
int accept_item(const uint8_t target[32], uint64_t seq, const uint8_t* value, size_t len);

void install_hooks() {
  // The initialiser is positional, so the order must follow the fields of vesk_dht_hooks.
  vesk_dht_hooks h{dht_sendto, dht_hash, dht_random, never_blacklisted, dht_now, accept_item};
  vesk_dht_engine_set_hooks(&h);
}

// The key is SHA-256 over the 32 bytes of uid and the 8 letters of the word, without a terminating
// zero. Publisher, lookup and item check all go through here and must agree on it.
void presence_target(const uint8_t uid[32], uint8_t target[32]) {
  uint8_t in[40];
  memcpy(in, uid, 32);
  memcpy(in + 32, "presence", 8);
  vesk_sha256(in, sizeof in, target);
}

// The known identity whose presence records live under target.
bool identity_of_target(vesk_core* core, const uint8_t target[32], uint8_t uid[32]) {
  struct Find {
    const uint8_t* target;
    uint8_t* uid;
    bool found;
  } f{target, uid, false};
  // The hash cannot be turned back into a uid, so each known identity's target is computed and
  // compared until one matches. The lambda returns true to go on and false to stop.
  vesk_identity_foreach(
      core,
      [](vesk_identity* id, void* arg) {
        auto* f = (Find*)arg;
        uint8_t t[32];
        presence_target(id->uid, t);
        if (memcmp(t, f->target, 32) != 0) return true;
        memcpy(f->uid, id->uid, 32);
        f->found = true;
        return false;
      },
      &f);
  return f.found;
}

// "host:port" (the rest of a relay address) split at the last ':'.
bool split_relay(const char* text, char host[64], uint16_t* port) {
  const char* colon = strrchr(text, ':');
  if (!colon) return false;
  size_t n = (size_t)(colon - text);
  // Keeps one byte of the 64 for the terminator; a longer host is cut to 63 bytes.
  if (n > 63) n = 63;
  memcpy(host, text, n);
  host[n] = 0;
  char* end = nullptr;
  // A port above 65535 ends up as 0, and so does text without digits, yet the split still counts
  // as done. Publishing leaves out a relay whose port is 0.
  unsigned long p = strtoul(colon + 1, &end, 10);
  *port = p <= 65535 ? (uint16_t)p : 0;
  return true;
}

// Declared ahead of step_events(), which uses it. The default for signed_ts belongs here and must
// not be repeated at the definition.
bool read_presence(vesk_core* core, const uint8_t uid[32], const uint8_t* value, size_t len,
                   vesk_presence_result* out, int64_t* signed_ts = nullptr);

// What the searches of the engine's steps report: a record that a waiting lookup's
// search brought goes to that lookup; a search that ended without one ends its wait.
void step_events(void* closure, int event, const uint8_t* target, const void* data, size_t len) {
  auto* core = (vesk_core*)closure;
  const bool found = event == VESK_DHT_EVENT_MUTABLE || event == VESK_DHT_EVENT_MUTABLE6;
  const bool ended = event == VESK_DHT_EVENT_SEARCH_DONE || event == VESK_DHT_EVENT_SEARCH_DONE6;
  if (!core || !core->dht || !target || (!found && !ended)) return;
  for (auto& slot : core->dht->lookup_ring) {
    if (!slot.waiting) continue;
    uint8_t t[32];
    presence_target(slot.uid, t);
    if (memcmp(t, target, 32) != 0) continue;
    vesk_presence_callback* callback = slot.waiting;
    void* user = slot.waiting_user;
    vesk_presence_result result;
    // A record that does not verify leaves the lookup waiting, since another node may still bring
    // a genuine one before the search ends.
    if (found && !read_presence(core, slot.uid, (const uint8_t*)data, len, &result)) return;
    // Cleared before the callback runs, because the callback may start a new lookup that registers
    // itself in this very slot.
    slot.waiting = nullptr;
    slot.waiting_user = nullptr;
    if (found) {
      // A copy, so that the callback's uid stays the same even if the slot is taken for another
      // contact while it runs.
      uint8_t uid[32];
      memcpy(uid, slot.uid, 32);
      callback(core, uid, &result, user);
    }
    return;
  }
}

// Runs the engine once, either with a received packet or, with a null buffer and length 0, for its
// timed work. Both ways report to step_events(), so waiting lookups hear of records whichever step
// brings them.
int64_t engine_step(vesk_core* core, const uint8_t* buf, size_t len, const sockaddr* from, socklen_t fromlen) {
  int64_t tosleep = 0;
  vesk_dht_engine_step(buf, len, from, fromlen, &tosleep, step_events, core);
  return tosleep;
}

// State of one lookup during the call that starts it. answered lets the callback run at most once
// and tells start_lookup() whether it ran.
struct LookupContext {
  vesk_core* core;
  uint8_t uid[32];
  vesk_presence_callback* callback;
  void* user;
  bool answered;
};

// Reads and checks one presence record against the contact's signers; true with the
// result (and the signed publication time) filled when the record is valid.
bool read_presence(vesk_core* core, const uint8_t uid[32], const uint8_t* value, size_t len,
                   vesk_presence_result* out, int64_t* signed_ts) {
  // The smallest input is one byte of map plus the 64-byte signature; this check also keeps the
  // subtraction below from wrapping round.
  if (len < 65) return false;
  size_t map_len = len - 64;
  vesk_cbor_value root, v;
  if (vesk_cbor_reader_init(&root, value, map_len) != 0 || vesk_cbor_value_type(&root) != VESK_CBOR_TYPE_MAP)
    return false;
  int64_t version = 0, ts = 0;
  if (vesk_cbor_map_find(&root, "v", &v) != 0 || vesk_cbor_get_int64(&v, &version) != 0 || version != 3) return false;
  uint8_t sid[32];
  size_t n = 0;
  if (vesk_cbor_map_find(&root, "sid", &v) != 0 || vesk_cbor_value_type(&v) != VESK_CBOR_TYPE_BYTES ||
      vesk_cbor_get_bytes_length(&v, &n) != 0 || n != 32 || vesk_cbor_get_bytes(&v, sid, 32, &n) != 0)
    return false;
  // A missing time is read as 0 and signed as such; a time of the wrong type rejects the record.
  if (vesk_cbor_map_find(&root, "ts", &v) == 0 && vesk_cbor_get_int64(&v, &ts) != 0) return false;

  // out is filled before the signature is checked, so its contents mean nothing unless the
  // function returns true.
  memset(out, 0, sizeof *out);
  memcpy(out->uid, uid, 32);
  vesk_cbor_value hosts, it;
  if (vesk_cbor_map_find(&root, "hosts", &hosts) == 0 && vesk_cbor_value_type(&hosts) == VESK_CBOR_TYPE_ARRAY &&
      vesk_cbor_enter_array(&hosts, &it) == 0) {
    // Stops at eight hosts, the same limit the publisher keeps; further ones are ignored without
    // rejecting the record.
    while (!vesk_cbor_at_end(&it) && out->count < 8) {
      if (vesk_cbor_value_type(&it) == VESK_CBOR_TYPE_MAP) {
        // The host counts even if its id or relay turns out unusable; those fields then keep their
        // zeros.
        auto& h = out->hosts[out->count++];
        vesk_cbor_value hv, tl, ti;
        size_t hn = 0;
        if (vesk_cbor_map_find(&it, "hid", &hv) == 0 && vesk_cbor_value_type(&hv) == VESK_CBOR_TYPE_BYTES &&
            vesk_cbor_get_bytes_length(&hv, &hn) == 0 && hn <= 32)
          vesk_cbor_get_bytes(&hv, h.host_id, 32, &hn);
        if (vesk_cbor_map_find(&it, "t", &tl) == 0 && vesk_cbor_value_type(&tl) == VESK_CBOR_TYPE_ARRAY &&
            vesk_cbor_enter_array(&tl, &ti) == 0) {
          // Transports other than relays are passed over. If a host lists several relays, the last
          // usable one overwrites the earlier ones.
          while (!vesk_cbor_at_end(&ti)) {
            char text[128];
            size_t tn = 0;
            if (vesk_cbor_value_type(&ti) == VESK_CBOR_TYPE_TEXT && vesk_cbor_get_text(&ti, text, sizeof text - 1, &tn) == 0 &&
                strncmp(text, "relay://", 8) == 0 && strchr(text + 8, ':'))
              split_relay(text + 8, h.relay_host, &h.relay_port);
            if (vesk_cbor_next(&ti) != 0) break;
          }
        }
      }
      if (vesk_cbor_next(&it) != 0) break;
    }
  }

  // The record names its signer only by id; the key must come from the signers already known for
  // this contact, so a record signed with a foreign key fails here.
  const vesk_signer* signer = vesk_identity_find_signer_by_id(core, uid, sid);
  if (!signer) return false;
  uint8_t* message = (uint8_t*)malloc(16 + map_len);
  if (!message) return false;
  memcpy(message, "presence", 8);
  // The signed bytes are rebuilt as the publisher made them, with the time big-endian: a ts of
  // 0x0102 gives six zero bytes, then 01 and 02. The time comes from the map itself, so altering
  // it there breaks the signature.
  for (int i = 0; i < 8; i++) message[8 + i] = (uint8_t)((uint64_t)ts >> (56 - 8 * i));
  memcpy(message + 16, value, map_len);
  bool ok = vesk_ed25519_verify(value + map_len, message, 16 + map_len, signer->public_key) == 1;
  free(message);
  // Set even when the signature is wrong, so a caller must look at the return value first.
  if (signed_ts) *signed_ts = ts;
  return ok;
}

// An item under the presence target of an identity this core knows must be a record
// signed by one of its signers, and its sequence number must be the signed publication
// time: otherwise anyone could put junk there, or replay a genuine record with a
// sequence number no later record can pass. Other targets are kept for others as they
// come.
int accept_item(const uint8_t target[32], uint64_t seq, const uint8_t* value, size_t len) {
  uint8_t uid[32];
  // An unknown target is accepted unread, as is everything while no core is registered.
  if (!g_dht_core || !identity_of_target(g_dht_core, target, uid)) return 1;
  vesk_presence_result result;
  int64_t ts = 0;
  // With a signed time of 1000, seq 1000 passes and 1001 is refused. The sign check comes before
  // the cast, since a negative time would turn into a huge unsigned number that a seq could match.
  return read_presence(g_dht_core, uid, value, len, &result, &ts) && ts >= 0 && (uint64_t)ts == seq;
}

// Handles events raised while the lookup is being started. A record that fails the check is
// ignored and the wait goes on; the end of the search calls back with a null result.
void presence_handler(void* closure, int event, const uint8_t*, const void* data, size_t len) {
  auto* ctx = (LookupContext*)closure;
  if (ctx->answered) return;
  if (event == VESK_DHT_EVENT_MUTABLE || event == VESK_DHT_EVENT_MUTABLE6) {
    vesk_presence_result result;
    if (!read_presence(ctx->core, ctx->uid, (const uint8_t*)data, len, &result)) return;
    ctx->answered = true;
    ctx->callback(ctx->core, ctx->uid, &result, ctx->user);
  } else if (event == VESK_DHT_EVENT_SEARCH_DONE || event == VESK_DHT_EVENT_SEARCH_DONE6) {
    ctx->answered = true;
    ctx->callback(ctx->core, ctx->uid, nullptr, ctx->user);
  }
}

// stored counts the identities for which vesk_dht_publish_presence() returned 0.
struct PublishState {
  vesk_core* core;
  int stored;
};

}  // namespace

// Opens the socket, then starts the engine, and sets core->dht last. A failure on the way releases
// what was made and leaves core->dht null, so the call can be repeated.
int vesk_dht_init(vesk_core* core, uint16_t port) {
  if (core->dht) {
    vesk_platform_printf("DHT already initialized\n");
    return -1;
  }
  vesk_dht* dht = (vesk_dht*)calloc(1, sizeof(vesk_dht));
  if (!dht) {
    vesk_platform_printf("Failed to allocate DHT context\n");
    return -1;
  }
  dht->state = VESK_DHT_STATE_STARTING;
  dht->socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (dht->socket < 0) {
    vesk_platform_printf("Failed to create DHT UDP socket: %s\n", strerror(errno));
    free(dht);
    return -1;
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  sin.sin_port = htons(port);
  socklen_t len = sizeof sin;
  if (bind(dht->socket, (sockaddr*)&sin, sizeof sin) != 0) {
    vesk_platform_printf("Failed to bind DHT socket: %s\n", strerror(errno));
    close(dht->socket);
    free(dht);
    return -1;
  }
  // Port 0 lets the system choose one, so the port in use is read back from the socket.
  getsockname(dht->socket, (sockaddr*)&sin, &len);
  dht->port = ntohs(sin.sin_port);
  // A node id of this host's own, not of an identity: devices that act for one
  // identity must not share one place in the DHT.
  vesk_dht_node_id(core, dht->own_id);

  install_hooks();
  // Both clock bases must be set before the engine starts, because dht_now() is the clock it has
  // just been given.
  g_wall_base = wall_seconds();
  g_mono_base = vesk_platform_monotonic_ms();
  // The core opens an IPv4 socket only, and -1 stands in the place of a second one.
  if (vesk_dht_engine_init(dht->socket, -1, dht->own_id, kVersion) < 0) {
    vesk_platform_printf("Failed to initialize DHT\n");
    close(dht->socket);
    free(dht);
    return -1;
  }
  g_dht_core = core;
  dht->initialised = 1;
  dht->state = VESK_DHT_STATE_BOOTSTRAPPING;
  dht->announce_interval = 900;
  dht->last_announce = 0;
  core->dht = dht;
  return 0;
}

int vesk_dht_bootstrap(vesk_core* core, const char* host, uint16_t port) {
  vesk_dht* dht = core->dht;
  if (!dht) {
    vesk_platform_printf("DHT not initialized\n");
    return -1;
  }
  // The periodic retry passes the stored buffer itself. Comparing the pointers avoids copying it
  // onto itself, which snprintf does not allow.
  if (host != dht->bootstrap_host) {
    snprintf(dht->bootstrap_host, sizeof dht->bootstrap_host, "%s", host);
    dht->bootstrap_port = port;
  }
  // Noted before the name is resolved, so a failed attempt also waits its 30 seconds before the
  // next.
  dht->last_bootstrap = dht_now();
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  char service[8];
  snprintf(service, sizeof service, "%u", port);
  int rc = getaddrinfo(host, service, &hints, &res);
  if (rc != 0 || !res) {
    vesk_platform_printf("Failed to resolve bootstrap host %s: %s\n", host, gai_strerror(rc));
    return -1;
  }
  // Only a ping is sent here. The node enters the table through its reply, which arrives later by
  // vesk_dht_receive().
  int sent = vesk_dht_engine_ping(res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  if (sent < 0) {
    vesk_platform_printf("DHT: ping bootstrap failed with rc=%d\n", sent);
    return -1;
  }
  return 0;
}

int vesk_dht_socket(vesk_core* core) { return core->dht ? core->dht->socket : -1; }

uint16_t vesk_dht_port(vesk_core* core) { return core->dht ? core->dht->port : 0; }

// A DHT message is a bencoded dictionary, which starts with 'd'. This only sorts packets by their
// first byte; parsing is left to the engine.
bool is_dht_message(const uint8_t* bytes, int length) { return length > 0 && bytes[0] == 'd'; }

void vesk_dht_receive(vesk_core* core, const uint8_t* bytes, int length, const sockaddr* from, socklen_t from_len) {
  // Rejects a negative length before the cast below could make it enormous.
  if (!core->dht || length <= 0) return;
  engine_step(core, bytes, (size_t)length, from, from_len);
}

static void publish_all(vesk_core* core, PublishState* ps) {
  vesk_identity_foreach(
      core,
      [](vesk_identity* id, void* arg) {
        auto* ps = (PublishState*)arg;
        // Contacts are known identities too, but without their private key there is nothing to
        // sign with.
        if (!id->has_privkey) return true;
        for (uint32_t i = 0; i < id->signer_count; i++) {
          const vesk_signer& s = id->signers[i];
          if (!s.has_privkey) continue;
          vesk_dht_signer_record rec;
          memcpy(rec.uid, id->uid, 32);
          memcpy(rec.public_key, s.public_key, 32);
          rec.has_privkey = 1;
          memcpy(rec.private_key, s.private_key, 64);
          if (vesk_dht_publish_presence(ps->core, &rec) == 0) ps->stored++;
          memset(rec.private_key, 0, sizeof rec.private_key);
          // One record for each identity is enough, so the first signer with a private key ends
          // the loop.
          break;
        }
        return true;
      },
      ps);
}

// Runs the engine's timed work, refreshes the node counts and then moves the state. The branches
// test the state from before the step, so one call makes at most one transition.
void vesk_dht_periodic(vesk_core* core) {
  vesk_dht* dht = core->dht;
  if (!dht) return;
  int32_t before = dht->state;
  engine_step(core, nullptr, 0, nullptr, 0);
  vesk_dht_engine_nodes(AF_INET, &dht->good, &dht->dubious, &dht->cached, nullptr);
  int64_t now = dht_now();
  // Becoming ready takes four good nodes, but falling back takes the loss of all of them, so a
  // count moving between 1 and 5 does not make the state flip.
  if (before == VESK_DHT_STATE_READY && dht->good == 0) {
    dht->state = VESK_DHT_STATE_BOOTSTRAPPING;
  } else if (before == VESK_DHT_STATE_BOOTSTRAPPING && dht->good >= 4) {
    dht->state = VESK_DHT_STATE_READY;
    // Run after the state is set, because lookups are refused until it is ready.
    vesk_connection_manager_run(core);
  } else if (before == VESK_DHT_STATE_BOOTSTRAPPING && dht->good + dht->dubious > 0) {
    // Some nodes are known but too few are good: searching for the own id, at most once in 15 s,
    // makes the engine query more of them.
    if (now - dht->last_search >= 15) {
      dht->last_search = now;
      vesk_dht_engine_search(dht->own_id, 0, AF_INET, ignore_events, nullptr);
    }
  } else if (before == VESK_DHT_STATE_BOOTSTRAPPING && dht->bootstrap_port != 0 && now - dht->last_bootstrap >= 30) {
    // Reached with no good or dubious node in the table and a bootstrap address on record (port 0
    // means none): the ping is repeated every 30 s.
    vesk_dht_bootstrap(core, dht->bootstrap_host, dht->bootstrap_port);
  }
  // Tests the new state, so the call that makes the DHT ready also publishes; last_announce is
  // still 0 then, unless something was announced before.
  if (dht->state == VESK_DHT_STATE_READY && now - dht->last_announce >= dht->announce_interval) {
    PublishState ps{core, 0};
    publish_all(core, &ps);
    dht->last_announce = now;
  }
}

void vesk_dht_shutdown(vesk_core* core) {
  vesk_dht* dht = core->dht;
  if (!dht) return;
  // The engine stops before its socket is closed, so it cannot send on a descriptor that is gone.
  // Lookups still waiting are dropped without a callback.
  vesk_dht_engine_uninit();
  g_dht_core = nullptr;
  close(dht->socket);
  free(dht);
  core->dht = nullptr;
}

int vesk_dht_get_state(vesk_core* core) { return core->dht ? core->dht->state : VESK_DHT_STATE_UNINIT; }

// The counts are those taken by the last vesk_dht_periodic() call, and zeros when there is no DHT.
void vesk_dht_node_counts(vesk_core* core, int* good, int* dubious, int* cached) {
  vesk_dht* dht = core->dht;
  *good = dht ? dht->good : 0;
  *dubious = dht ? dht->dubious : 0;
  *cached = dht ? dht->cached : 0;
}

// A time of 0 makes the interval look long past, so the next periodic step publishes if the DHT is
// ready, and otherwise the step that makes it ready does.
void vesk_dht_announce_soon(vesk_core* core) {
  if (core->dht) core->dht->last_announce = 0;
}

// Publishes at once and restarts the interval. Returns how many identities went through without an
// error, or -1 while the DHT is not ready.
int vesk_dht_announce(vesk_core* core) {
  vesk_dht* dht = core->dht;
  if (!dht || dht->state != VESK_DHT_STATE_READY) return -1;
  PublishState ps{core, 0};
  publish_all(core, &ps);
  dht->last_announce = dht_now();
  return ps.stored;
}

int vesk_dht_search(vesk_core* core, const uint8_t id[32]) {
  vesk_dht* dht = core->dht;
  if (!dht || dht->state != VESK_DHT_STATE_READY) return -1;
  if (vesk_dht_engine_search(id, 0, AF_INET, ignore_events, nullptr) < 0) {
    vesk_platform_printf("Failed to start DHT search\n");
    return -1;
  }
  return 0;
}

int vesk_dht_publish_presence(vesk_core* core, const vesk_dht_signer_record* rec) {
  if (!rec->has_privkey) return -1;
  uint8_t sid[32];
  // Readers look the signer up by this hash of its public key.
  vesk_sha256(rec->public_key, 32, sid);
  int64_t now = dht_now();

  struct Host {
    uint8_t id[32];
    char relay_host[64];
    uint16_t relay_port;
  } hosts[8];
  int count = 0;
  char config_host[64] = {};
  uint16_t config_port = 0;
  // The first configured relay stands in for hosts that have no relay of their own.
  if (core->config_relay_count > 0) split_relay(core->config_relays[0], config_host, &config_port);
  for (vesk_identity_host* h = vesk_identity_hosts(core, rec->uid); h && count < 8; h = h->next) {
    if (!h->is_public) continue;
    Host& out = hosts[count++];
    memcpy(out.id, h->host_id, 32);
    out.relay_host[0] = 0;
    out.relay_port = 0;
    bool found = false;
    for (int t = 0; t < h->transport_count && !found; t++) {
      if (strncmp(h->transports[t], "relay://", 8) != 0) continue;
      found = split_relay(h->transports[t] + 8, out.relay_host, &out.relay_port);
      // Only the first relay transport is considered; if it cannot be split, the configured relay
      // is used instead.
      break;
    }
    if (!found && config_host[0]) {
      memcpy(out.relay_host, config_host, sizeof config_host);
      out.relay_port = config_port;
    }
  }
  // Without a public host there is nothing to tell others, which is no error: nothing is signed or
  // stored.
  if (count == 0) return 0;

  uint8_t value[PRESENCE_MAP_AREA + 64];
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, value, PRESENCE_MAP_AREA);
  vesk_cbor_put_int(&w, "v", 3);
  vesk_cbor_put_bytes(&w, "sid", sid, 32);
  vesk_cbor_put_int64(&w, "ts", now & 0xFFFFFFFF);
  vesk_cbor_put_int(&w, "f", 3);
  vesk_cbor_put_array(&w, "hosts");
  for (int i = 0; i < count; i++) {
    vesk_cbor_writer_open_map_element(&w);
    vesk_cbor_put_bytes(&w, "hid", hosts[i].id, 32);
    vesk_cbor_put_array(&w, "t");
    if (hosts[i].relay_host[0] && hosts[i].relay_port != 0) {
      char text[98];
      int n = snprintf(text + 2, sizeof text - 2, "relay://%s:%u", hosts[i].relay_host, hosts[i].relay_port);
      // A text element of the array: the CBOR head (one length byte) and the bytes.
      text[0] = (char)0x78;
      text[1] = (char)n;
      vesk_cbor_add_raw(&w, (const uint8_t*)text, (size_t)n + 2);
    }
    vesk_cbor_writer_close(&w);
    vesk_cbor_writer_close(&w);
  }
  size_t map_len = vesk_cbor_writer_finish(&w);
  if (map_len == 0) {
    vesk_platform_printf("Failed to encode presence CBOR\n");
    return -1;
  }
  uint8_t message[16 + PRESENCE_MAP_AREA];
  memcpy(message, "presence", 8);
  // Must be the same number as the map's "ts", because the reader rebuilds these eight bytes from
  // the map.
  uint64_t ts = (uint64_t)(now & 0xFFFFFFFF);
  for (int i = 0; i < 8; i++) message[8 + i] = (uint8_t)(ts >> (56 - 8 * i));
  memcpy(message + 16, value, map_len);
  // The signature goes directly behind the map's actual end, not at a fixed offset: the reader
  // takes the last 64 bytes as the signature and all before them as the map.
  vesk_ed25519_sign(value + map_len, message, 16 + map_len, rec->private_key);

  uint8_t target[32];
  presence_target(rec->uid, target);
  // The time doubles as sequence number, so a later record replaces an earlier one, and
  // accept_item() requires it to equal the signed time.
  if (vesk_dht_engine_put_mutable(target, (uint64_t)now, value, map_len + 64, ignore_events, nullptr) < 0) {
    vesk_platform_printf("Failed to store presence in DHT\n");
    return -1;
  }
  return 0;
}

// Starts a lookup; *answered tells whether the callback already ran.
static int start_lookup(vesk_core* core, const uint8_t uid[32], vesk_presence_callback* callback, void* user,
                        bool* answered) {
  vesk_dht* dht = core->dht;
  *answered = false;
  if (!dht || dht->state != VESK_DHT_STATE_READY) return -1;
  vesk_identity* identity = vesk_identity_find(core, uid);
  // A record can be checked only against a known signer, so a lookup for a contact without signers
  // could never succeed.
  if (!identity || identity->signer_count == 0) {
    vesk_platform_printf("DHT presence: Contact not found or has no signers\n");
    return -1;
  }
  uint8_t target[32];
  presence_target(uid, target);
  // ctx lives on this stack frame and serves only events raised before the call below returns.
  // Records found later reach the caller through step_events() and the lookup ring.
  LookupContext ctx{core, {}, callback, user, false};
  memcpy(ctx.uid, uid, 32);
  int rc = vesk_dht_engine_get_mutable(target, AF_INET, presence_handler, &ctx);
  *answered = ctx.answered;
  if (rc < 0) {
    vesk_platform_printf("Failed to start DHT presence lookup\n");
    return -1;
  }
  return 0;
}

// Reports only what is answered during this call; unlike the throttled form it leaves no callback
// waiting for the search.
int vesk_dht_lookup_presence(vesk_core* core, const uint8_t uid[32], vesk_presence_callback* callback, void* user) {
  bool answered;
  return start_lookup(core, uid, callback, user, &answered);
}

// Returns 1 when the contact was looked up less than min_interval seconds ago, 0 when a lookup was
// started and -1 on failure. The callback and user may be kept in the ring, so user must stay
// valid until the record comes, the search ends or the slot is reused.
int vesk_dht_lookup_presence_throttled(vesk_core* core, const uint8_t uid[32], vesk_presence_callback* callback,
                                       void* user, int min_interval) {
  vesk_dht* dht = core->dht;
  if (!dht || dht->state != VESK_DHT_STATE_READY) return -1;
  int64_t now = dht_now();
  auto* slot = &dht->lookup_ring[dht->ring_index];
  bool known = false;
  for (auto& s : dht->lookup_ring) {
    if (memcmp(s.uid, uid, 32) != 0 || s.time == 0) continue;
    // With a last lookup at 1000 and an interval of 120, a call at 1119 is turned away and one at
    // 1120 goes through. A callback already waiting is left in place.
    if (now - s.time < min_interval) return 1;
    slot = &s;
    known = true;
    break;
  }
  if (!known) {
    memcpy(slot->uid, uid, 32);
    // Only a contact new to the ring uses up a slot; a known one keeps its own, so no contact
    // holds two.
    dht->ring_index = (dht->ring_index + 1) % 16;
  }
  // Set before the lookup starts, so a failed attempt is throttled as well.
  slot->time = now;
  // Drops a callback left from an earlier lookup in this slot, which could otherwise be called for
  // the new contact.
  slot->waiting = nullptr;
  slot->waiting_user = nullptr;
  bool answered;
  int rc = start_lookup(core, uid, callback, user, &answered);
  // The record is not held here yet: the search that was started may bring it.
  if (rc == 0 && !answered) {
    slot->waiting = callback;
    slot->waiting_user = user;
  }
  return rc;
}
