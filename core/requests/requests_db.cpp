// The requests database: the open contact and join requests in both directions, one
// list in insertion order owned by the core, mirrored whole in vesk_requests.db after
// every change, and the 5-second timer that retries outgoing requests and lets old
// ones go. The exchange with the other core is contact_requests.cpp's.
#include "core/requests/vesk_requests.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "core/api/vesk_signals.h"
#include "core/cbor/vesk_cbor.h"
#include "core/config/log_line.h"
#include "core/config/vesk_config.h"
#include "core/connection/vesk_context.h"
#include "core/crypto/vesk_crypto.h"
#include "core/events/vesk_events.h"
#include "core/identity/vesk_identity.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"
#include "core/rpc/vesk_rpc.h"
#include "document-store/cbor/cbor.h"

#define REQUESTS_DB_TMP_FILE VESK_REQUESTS_DB_FILE ".tmp"

using vesk::CborValue;

uint32_t vesk_request_now(void) {
  timeval tv{};
  vesk_gettimeofday(&tv, nullptr);
  return static_cast<uint32_t>(tv.tv_sec);
}

static const char* kind_text(const vesk_request* r) { return r->kind == VESK_REQUEST_JOIN ? "join" : "contact"; }

static void free_record(vesk_request* r) {
  if (r->cert) vesk_platform_free(r->cert);
  if (r->meta) vesk_platform_free(r->meta);
  vesk_platform_free(r);
}

static void append(vesk_core* core, vesk_request* r) {
  r->next = nullptr;
  vesk_request** tail = &core->requests;
  while (*tail) tail = &(*tail)->next;
  *tail = r;
}

// Unlinks without freeing; false when the record is not in the list.
static bool unlink_record(vesk_core* core, vesk_request* record) {
  for (vesk_request** link = &core->requests; *link; link = &(*link)->next) {
    if (*link == record) {
      *link = record->next;
      record->next = nullptr;
      return true;
    }
  }
  return false;
}

static uint8_t* copy_of(const uint8_t* bytes, size_t len) {
  if (!bytes || len == 0) return nullptr;
  auto* out = static_cast<uint8_t*>(vesk_platform_malloc(len));
  if (out) std::memcpy(out, bytes, len);
  return out;
}

void vesk_request_db_clear(vesk_core* core) {
  while (vesk_request* r = core->requests) {
    core->requests = r->next;
    free_record(r);
  }
  if (core->request_drops) vesk_platform_free(core->request_drops);
  core->request_drops = nullptr;
}

static bool meta_type_is(const uint8_t* meta, size_t meta_len, const char* wanted) {
  if (!meta || meta_len == 0) return false;
  vesk::CborDecodeOptions options;
  options.max_depth = 16;
  auto v = vesk::decode_cbor(std::span<const uint8_t>(meta, meta_len), options);
  if (!v || !v->is_map()) return false;
  const CborValue* type = v->map_get("type");
  const std::string* text = type ? type->as_text() : nullptr;
  return text && text->size() <= 32 && *text == wanted;
}

bool vesk_request_is_join_meta(const uint8_t* meta, size_t meta_len) {
  return meta_type_is(meta, meta_len, "join-identity");
}

bool vesk_request_is_update_meta(const uint8_t* meta, size_t meta_len) {
  return meta_type_is(meta, meta_len, "identity-update");
}

vesk_request* vesk_request_db_find(vesk_core* core, uint8_t direction, const uint8_t luid[32],
                                   const uint8_t ruid[32]) {
  for (vesk_request* r = core->requests; r; r = r->next)
    if (r->direction == direction && std::memcmp(r->luid, luid, 32) == 0 && std::memcmp(r->ruid, ruid, 32) == 0)
      return r;
  return nullptr;
}

// ---- storing -------------------------------------------------------------------------

// An upper bound of one record's encoding besides its cert and meta (keys, ids, times).
#define RECORD_OVERHEAD 256

static size_t record_bound(const vesk_request* r) { return RECORD_OVERHEAD + r->cert_len + r->meta_len; }

// An upper bound of the file's encoding.
static size_t encoded_bound(const vesk_core* core) {
  size_t total = 64;
  for (const vesk_request* r = core->requests; r; r = r->next) total += record_bound(r);
  return total;
}

static bool pending_incoming(const vesk_request* r) {
  return r->direction == VESK_REQUEST_INCOMING && r->status == VESK_REQUEST_PENDING;
}

// What the records that pass the filter take, leaving one record out (the one a new
// version replaces).
template <typename Filter>
static size_t bound_of(const vesk_core* core, const vesk_request* except, Filter keep) {
  size_t total = 0;
  for (const vesk_request* r = core->requests; r; r = r->next)
    if (r != except && keep(r)) total += record_bound(r);
  return total;
}

// The oldest record that passes the filter, other than except; null when none does.
template <typename Filter>
static vesk_request* oldest(vesk_core* core, const vesk_request* except, Filter keep) {
  vesk_request* found = nullptr;
  for (vesk_request* r = core->requests; r; r = r->next)
    if (r != except && keep(r) && (!found || r->created < found->created)) found = r;
  return found;
}

// The identity document a cert carries: its "data" byte string (at most 2048 bytes)
// when it is a map with one, else the cert itself.
static std::optional<CborValue> document_of(const uint8_t* cert, size_t cert_len) {
  vesk::CborDecodeOptions options;
  options.max_depth = 16;
  auto outer = vesk::decode_cbor(std::span<const uint8_t>(cert, cert_len), options);
  if (!outer) return std::nullopt;
  if (outer->is_map()) {
    if (const CborValue* data = outer->map_get("data"); data && data->as_bytes()) {
      if (data->as_bytes()->size() > VESK_REQUEST_DOC_MAX) return std::nullopt;
      auto inner = vesk::decode_cbor(*data->as_bytes(), options);
      if (!inner) return std::nullopt;
      return *inner;
    }
  }
  return *outer;
}

// The first address among a document's hosts (in their order, each host's transports in
// theirs) that names an IPv4 address and a port, at most 63 bytes, and that host's id
// (zeros when it names none). A host listed without an address, as a device that knows
// none of its own lists itself, is passed over for one that has one.
static bool address_in(const CborValue& doc, char out[64], uint8_t host_id[32]) {
  const CborValue* hosts = doc.is_map() ? doc.map_get("hosts") : nullptr;
  for (size_t h = 0; hosts && hosts->as_array() && h < hosts->as_array()->size(); h++) {
    const CborValue& host = (*hosts->as_array())[h];
    const CborValue* transports = host.is_map() ? host.map_get("transports") : nullptr;
    for (size_t i = 0; transports && transports->as_array() && i < transports->as_array()->size(); i++) {
      const std::string* t = (*transports->as_array())[i].as_text();
      uint8_t ip[4];
      uint16_t port = 0;
      if (!t || t->size() > 63 || t->find('\0') != std::string::npos ||
          vesk_parse_ip_port(t->c_str(), static_cast<int>(t->size()), ip, &port) != 0 || port == 0)
        continue;
      std::memcpy(out, t->data(), t->size());
      out[t->size()] = '\0';
      std::memset(host_id, 0, 32);
      const CborValue* id = host.map_get("host_id");
      if (id && id->as_bytes() && id->as_bytes()->size() == 32) std::memcpy(host_id, id->as_bytes()->data(), 32);
      return true;
    }
  }
  return false;
}

bool vesk_request_address(const vesk_request* r, char transport[64], uint8_t host_id[32]) {
  if (!r || !r->cert || !r->cert_len) return false;
  std::optional<CborValue> doc = document_of(r->cert, r->cert_len);
  return doc && address_in(*doc, transport, host_id);
}

// Where an incoming request came from: an address, a relay server's address for its
// callers, or nowhere known (a record read from the file, a request from the API).
struct origin {
  const uint8_t* source;
  bool relayed;
};

static bool comes_from(const vesk_request* r, origin o) {
  return o.source && r->has_source && r->relayed == o.relayed && std::memcmp(r->source, o.source, 4) == 0;
}

static origin origin_of(const vesk_request* r) { return {r->has_source ? r->source : nullptr, r->relayed != 0}; }

static bool unsolicited(const vesk_request* r) { return pending_incoming(r) && r->kind == VESK_REQUEST_CONTACT; }

// The pending contact requests of that origin, other than except; a record of no known
// origin is an origin of its own.
static int held_by(const vesk_core* core, const vesk_request* except, origin o) {
  int n = 0;
  for (const vesk_request* r = core->requests; r; r = r->next)
    if (r != except && unsolicited(r) && comes_from(r, o)) n++;
  return n;
}

// The pending contact request to let go: the oldest of the origin that holds the most
// of them, between origins that hold as many the one whose oldest waits longest. Null
// when there is none; *held is that origin's count.
static vesk_request* fair_victim(vesk_core* core, const vesk_request* except, int* held) {
  vesk_request* victim = nullptr;
  *held = 0;
  for (vesk_request* r = core->requests; r; r = r->next) {
    if (r == except || !unsolicited(r)) continue;
    // Each origin is looked at through its oldest request.
    bool oldest_of_origin = true;
    for (const vesk_request* o = core->requests; o && oldest_of_origin; o = o->next)
      if (o != except && o != r && unsolicited(o) && comes_from(o, origin_of(r)) && o->created < r->created)
        oldest_of_origin = false;
    if (!oldest_of_origin) continue;
    const int n = r->has_source ? held_by(core, except, origin_of(r)) : 1;
    if (n > *held || (n == *held && r->created < victim->created)) {
      victim = r;
      *held = n;
    }
  }
  return victim;
}

static void describe(char out[48], origin o) {
  if (!o.source)
    snprintf(out, 48, "an unknown source");
  else
    snprintf(out, 48, "%s%u.%u.%u.%u", o.relayed ? "the relay at " : "", o.source[0], o.source[1], o.source[2],
             o.source[3]);
}

// Remembers a pending request that is let go, so that its sender is told when it asks
// again; the oldest memory makes way for a new one.
static void note_dropped(vesk_core* core, const vesk_request* r) {
  if (!core->request_drops) {
    core->request_drops =
        static_cast<vesk_request_drop*>(vesk_platform_malloc(sizeof(vesk_request_drop) * VESK_REQUEST_DROPS_KEPT));
    if (!core->request_drops) return;
    std::memset(core->request_drops, 0, sizeof(vesk_request_drop) * VESK_REQUEST_DROPS_KEPT);
  }
  vesk_request_drop* slot = &core->request_drops[0];
  uint32_t latest = 0;
  bool free_slot = false;
  for (int i = 0; i < VESK_REQUEST_DROPS_KEPT; i++) {
    vesk_request_drop* d = &core->request_drops[i];
    if (d->in_use && d->serial > latest) latest = d->serial;
    if (free_slot) continue;
    if (!d->in_use) {
      slot = d;
      free_slot = true;
    } else if (d->serial < slot->serial) {
      slot = d;
    }
  }
  slot->in_use = 1;
  slot->serial = latest + 1;
  std::memcpy(slot->luid, r->luid, 32);
  std::memcpy(slot->ruid, r->ruid, 32);
}

static vesk_request_drop* find_dropped(vesk_core* core, const uint8_t luid[32], const uint8_t ruid[32]) {
  for (int i = 0; core->request_drops && i < VESK_REQUEST_DROPS_KEPT; i++) {
    vesk_request_drop* d = &core->request_drops[i];
    if (d->in_use && std::memcmp(d->luid, luid, 32) == 0 && std::memcmp(d->ruid, ruid, 32) == 0) return d;
  }
  return nullptr;
}

bool vesk_request_db_take_dropped(vesk_core* core, const uint8_t luid[32], const uint8_t ruid[32]) {
  vesk_request_drop* d = find_dropped(core, luid, ruid);
  if (!d) return false;
  d->in_use = 0;
  return true;
}

// Makes room for a record of `size` bytes in its budget and in the file, letting older
// requests go where that is allowed: false (after saying why) when there is none.
// `replaced` is the record the new one replaces, which neither counts nor goes.
static bool make_room(vesk_core* core, uint8_t direction, const vesk_request* replaced, size_t size, origin from,
                      bool join, bool* evicted) {
  if (direction == VESK_REQUEST_OUTGOING) {
    auto outgoing = [](const vesk_request* r) { return r->direction == VESK_REQUEST_OUTGOING; };
    if (bound_of(core, replaced, outgoing) + size > VESK_REQUEST_OUTGOING_BUDGET) {
      vesk_log_line("request db: no room for more outgoing requests, not storing");
      return false;
    }
  } else {
    // An address stands for one caller; a relay's address for all of its callers.
    if (from.source && !from.relayed) {
      int from_source = 0;
      for (const vesk_request* r = core->requests; r; r = r->next)
        if (r != replaced && pending_incoming(r) && comes_from(r, from)) from_source++;
      if (from_source >= VESK_REQUEST_PER_SOURCE) {
        vesk_log_line("request db: %d requests from %u.%u.%u.%u are already waiting, not storing", from_source,
                      from.source[0], from.source[1], from.source[2], from.source[3]);
        return false;
      }
    }
    // A join request passed the join window's code: only contact requests, which
    // anyone may send, make way for newer ones, and those of the origin that holds the
    // most go first. A contact request never pushes out one of an origin that holds
    // no more than its own.
    while (bound_of(core, replaced, pending_incoming) + size > VESK_REQUEST_PENDING_BUDGET) {
      int held = 0;
      vesk_request* victim = fair_victim(core, replaced, &held);
      if (!victim) {
        vesk_log_line("request db: no room for more pending requests, not storing");
        return false;
      }
      char from_text[48];
      describe(from_text, from);
      if (!join && from.source && held_by(core, replaced, from) >= held) {
        vesk_log_line("request db: %d of the requests waiting came from %s, no room for more, not storing",
                      held_by(core, replaced, from), from_text);
        return false;
      }
      char victim_text[48];
      describe(victim_text, origin_of(victim));
      vesk_log_line("request db: dropping the oldest pending contact request from %s (%d waiting) to make room",
                    victim_text, held);
      note_dropped(core, victim);
      unlink_record(core, victim);
      free_record(victim);
      *evicted = true;
    }
  }
  auto declined = [](const vesk_request* r) {
    return r->direction == VESK_REQUEST_INCOMING && r->status == VESK_REQUEST_DECLINED;
  };
  while (encoded_bound(core) - (replaced ? record_bound(replaced) : 0) + size > VESK_REQUESTS_DB_MAX_SIZE) {
    vesk_request* victim = oldest(core, replaced, declined);
    if (!victim) {
      // A list the file cannot hold would leave every later change unsaved.
      vesk_log_line("request db: full, not storing");
      return false;
    }
    unlink_record(core, victim);
    free_record(victim);
    *evicted = true;
  }
  return true;
}

static vesk_request* add_record(vesk_core* core, uint8_t direction, const uint8_t luid[32], const uint8_t* cert,
                                size_t cert_len, const uint8_t* meta, size_t meta_len, origin from) {
  std::optional<CborValue> doc = cert && cert_len ? document_of(cert, cert_len) : std::nullopt;
  const CborValue* uid = doc && doc->is_map() ? doc->map_get("uid") : nullptr;
  if (!uid || !uid->as_bytes() || uid->as_bytes()->size() != 32) {
    vesk_log_line("request db: cannot parse cert, not storing");
    return nullptr;
  }
  uint8_t rpubkey[32] = {};
  if (const CborValue* signers = doc->map_get("signers"); signers && signers->as_array() && !signers->as_array()->empty()) {
    const CborValue& first = (*signers->as_array())[0];
    const CborValue* key = first.is_map() ? first.map_get("pubkey") : nullptr;
    if (key && key->as_bytes() && key->as_bytes()->size() == 32) std::memcpy(rpubkey, key->as_bytes()->data(), 32);
  }
  if (!meta) meta_len = 0;
  vesk_request* r = vesk_request_db_find(core, direction, luid, uid->as_bytes()->data());
  bool evicted = false;
  if (direction != VESK_REQUEST_INCOMING) from = origin{nullptr, false};
  if (!make_room(core, direction, r, RECORD_OVERHEAD + cert_len + meta_len, from,
                 vesk_request_is_join_meta(meta, meta_len), &evicted)) {
    if (evicted) vesk_request_db_write(core);
    return nullptr;
  }
  uint8_t* cert_copy = copy_of(cert, cert_len);
  uint8_t* meta_copy = copy_of(meta, meta_len);
  vesk_request* fresh = r ? nullptr : static_cast<vesk_request*>(vesk_platform_malloc(sizeof(vesk_request)));
  if (!cert_copy || (meta_len && !meta_copy) || (!r && !fresh)) {
    if (cert_copy) vesk_platform_free(cert_copy);
    if (meta_copy) vesk_platform_free(meta_copy);
    if (fresh) vesk_platform_free(fresh);
    vesk_log_line("request db: out of memory, not storing");
    if (evicted) vesk_request_db_write(core);
    return nullptr;
  }
  const uint32_t now = vesk_request_now();
  vesk_request before{};
  if (r) {
    before = *r;
  } else {
    r = fresh;
    std::memset(r, 0, sizeof *r);
    r->created = now;
    append(core, r);
  }
  r->direction = direction;
  r->status = VESK_REQUEST_PENDING;
  r->kind = vesk_request_is_join_meta(meta, meta_len) ? VESK_REQUEST_JOIN : VESK_REQUEST_CONTACT;
  std::memcpy(r->luid, luid, 32);
  std::memcpy(r->ruid, uid->as_bytes()->data(), 32);
  std::memcpy(r->rpubkey, rpubkey, 32);
  r->cert = cert_copy;
  r->cert_len = static_cast<uint32_t>(cert_len);
  r->meta = meta_copy;
  r->meta_len = meta_copy ? static_cast<uint32_t>(meta_len) : 0;
  r->updated = now;
  r->has_source = from.source != nullptr;
  r->relayed = from.source && from.relayed;
  if (from.source) std::memcpy(r->source, from.source, 4);
  else std::memset(r->source, 0, 4);
  if (vesk_request_db_write(core) == 0) {
    if (direction == VESK_REQUEST_INCOMING) vesk_request_db_take_dropped(core, luid, r->ruid);
    if (fresh == nullptr) {
      if (before.cert) vesk_platform_free(before.cert);
      if (before.meta) vesk_platform_free(before.meta);
    }
    return r;
  }
  // A request the file does not hold would be lost at the next start while the other
  // side was told it waits: it is not stored at all.
  vesk_log_line("request db: not storing a request the file could not take");
  vesk_platform_free(r->cert);
  if (r->meta) vesk_platform_free(r->meta);
  if (fresh) {
    unlink_record(core, r);
    vesk_platform_free(r);
  } else {
    vesk_request* next = r->next;
    *r = before;
    r->next = next;
  }
  return nullptr;
}

vesk_request* vesk_request_db_add(vesk_core* core, uint8_t direction, const uint8_t luid[32], const uint8_t* cert,
                                  size_t cert_len, const uint8_t* meta, size_t meta_len) {
  return add_record(core, direction, luid, cert, cert_len, meta, meta_len, origin{nullptr, false});
}

vesk_request* vesk_request_db_add_incoming(vesk_core* core, const uint8_t luid[32], const uint8_t* cert,
                                           size_t cert_len, const uint8_t* meta, size_t meta_len) {
  return add_record(core, VESK_REQUEST_INCOMING, luid, cert, cert_len, meta, meta_len, origin{nullptr, false});
}

vesk_request* vesk_request_db_add_incoming_from(vesk_core* core, const uint8_t luid[32], const uint8_t* cert,
                                                size_t cert_len, const uint8_t* meta, size_t meta_len,
                                                const uint8_t source[4], bool relayed) {
  return add_record(core, VESK_REQUEST_INCOMING, luid, cert, cert_len, meta, meta_len, origin{source, relayed});
}

vesk_request* vesk_request_db_add_outgoing(vesk_core* core, const uint8_t luid[32], const uint8_t* cert,
                                           size_t cert_len, const uint8_t* meta, size_t meta_len) {
  return add_record(core, VESK_REQUEST_OUTGOING, luid, cert, cert_len, meta, meta_len, origin{nullptr, false});
}

void vesk_request_db_remove(vesk_core* core, vesk_request* record) {
  if (!record || !unlink_record(core, record)) return;
  free_record(record);
  vesk_request_db_write(core);
}

// Closes the connection once the message being handled is done with it.
static void close_soon(vesk_context* ctx) {
  vesk_event e{};
  e.type = VESK_EVENT_CLOSE_CONNECTION;
  e.context = ctx;
  e.context_id = ctx->id;
  vesk_event_push(&e);
}

int vesk_request_db_remove_uid(vesk_core* core, const uint8_t uid[32]) {
  for (int i = 0; core->request_drops && i < VESK_REQUEST_DROPS_KEPT; i++) {
    vesk_request_drop* d = &core->request_drops[i];
    if (std::memcmp(d->luid, uid, 32) == 0 || std::memcmp(d->ruid, uid, 32) == 0) d->in_use = 0;
  }
  int removed = 0;
  for (vesk_request** link = &core->requests; *link;) {
    vesk_request* r = *link;
    if (std::memcmp(r->luid, uid, 32) == 0 || std::memcmp(r->ruid, uid, 32) == 0) {
      *link = r->next;
      free_record(r);
      removed++;
    } else {
      link = &r->next;
    }
  }
  if (removed) vesk_request_db_write(core);
  return removed;
}

// ---- the file ------------------------------------------------------------------------

static bool write_all(int fd, const uint8_t* bytes, size_t len) {
  size_t done = 0;
  while (done < len) {
    long n = vesk_fs_write(fd, bytes + done, len - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes the new file beside the old one and swaps it in only once it is on the disk,
// so a crash or a full disk never leaves a cut-short list behind.
static int replace_file(const uint8_t* bytes, size_t len) {
  vesk_fs_remove(REQUESTS_DB_TMP_FILE);
  int fd = vesk_fs_open(REQUESTS_DB_TMP_FILE);
  if (fd < 0) {
    vesk_log_line("request db: cannot create %s: %s", REQUESTS_DB_TMP_FILE, strerror(errno));
    return -1;
  }
  bool ok = write_all(fd, bytes, len);
  int saved = errno;
  if (ok && fsync(fd) != 0) {
    ok = false;
    saved = errno;
  }
  if (vesk_fs_close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    vesk_log_line("request db: write failed: %s", strerror(saved));
    vesk_fs_remove(REQUESTS_DB_TMP_FILE);
    return -1;
  }
  if (vesk_fs_rename(REQUESTS_DB_TMP_FILE, VESK_REQUESTS_DB_FILE) != 0) {
    vesk_log_line("request db: cannot replace %s: %s", VESK_REQUESTS_DB_FILE, strerror(errno));
    vesk_fs_remove(REQUESTS_DB_TMP_FILE);
    return -1;
  }
  return 0;
}

int vesk_request_db_write(vesk_core* core) {
  size_t capacity = encoded_bound(core);
  if (capacity > VESK_REQUESTS_DB_MAX_SIZE) capacity = VESK_REQUESTS_DB_MAX_SIZE;
  auto* buf = static_cast<uint8_t*>(vesk_platform_malloc(capacity));
  if (!buf) {
    vesk_log_line("request db: encode failed");
    return -1;
  }
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf, capacity);
  vesk_cbor_put_int(&w, "version", 1);
  vesk_cbor_put_array(&w, "requests");
  for (const vesk_request* r = core->requests; r; r = r->next) {
    vesk_cbor_writer_open_map_element(&w);
    vesk_cbor_put_int(&w, "dir", r->direction);
    vesk_cbor_put_int(&w, "kind", r->kind);
    vesk_cbor_put_int(&w, "status", r->status);
    vesk_cbor_put_bytes(&w, "luid", r->luid, 32);
    vesk_cbor_put_bytes(&w, "ruid", r->ruid, 32);
    vesk_cbor_put_bytes(&w, "rpubkey", r->rpubkey, 32);
    if (r->cert && r->cert_len) vesk_cbor_put_bytes(&w, "cert", r->cert, r->cert_len);
    if (r->meta && r->meta_len) vesk_cbor_put_bytes(&w, "meta", r->meta, r->meta_len);
    vesk_cbor_put_int64(&w, "created", r->created);
    vesk_cbor_put_int64(&w, "updated", r->updated);
    vesk_cbor_writer_close(&w);
  }
  vesk_cbor_writer_close(&w);
  size_t len = vesk_cbor_writer_finish(&w);
  int rc = -1;
  if (!len)
    vesk_log_line("request db: encode failed");
  else
    rc = replace_file(buf, len);
  vesk_platform_free(buf);
  return rc;
}

namespace {

// An unsigned integer member that fits in max, or none.
std::optional<uint64_t> small_uint(const CborValue& record, const char* key, uint64_t max) {
  const CborValue* v = record.map_get(key);
  auto n = v ? v->as_u64() : std::nullopt;
  if (!n || *n > max) return std::nullopt;
  return n;
}

bool copy_id(const CborValue& record, const char* key, uint8_t out[32], bool required) {
  const CborValue* v = record.map_get(key);
  if (!v) return !required;
  if (!v->as_bytes() || v->as_bytes()->size() != 32) return false;
  std::memcpy(out, v->as_bytes()->data(), 32);
  return true;
}

bool copy_blob(const CborValue& record, const char* key, uint8_t** out, uint32_t* len) {
  const CborValue* v = record.map_get(key);
  if (!v) return true;
  if (!v->as_bytes()) return false;
  if (v->as_bytes()->empty()) return true;
  *out = copy_of(v->as_bytes()->data(), v->as_bytes()->size());
  *len = static_cast<uint32_t>(v->as_bytes()->size());
  return *out != nullptr;
}

// One record of the file; null when it is not one the core could act on (then it is
// left out rather than half-read).
vesk_request* read_record(const CborValue& m) {
  auto* r = static_cast<vesk_request*>(vesk_platform_malloc(sizeof(vesk_request)));
  if (!r) return nullptr;
  std::memset(r, 0, sizeof *r);
  auto dir = small_uint(m, "dir", 1);
  auto kind = small_uint(m, "kind", 1);
  auto status = small_uint(m, "status", 1);
  auto created = small_uint(m, "created", UINT32_MAX);
  auto updated = small_uint(m, "updated", UINT32_MAX);
  bool ok = dir && kind && status && created && updated && copy_id(m, "luid", r->luid, true) &&
            copy_id(m, "ruid", r->ruid, true) && copy_id(m, "rpubkey", r->rpubkey, false) &&
            copy_blob(m, "cert", &r->cert, &r->cert_len) && copy_blob(m, "meta", &r->meta, &r->meta_len);
  if (!ok) {
    free_record(r);
    return nullptr;
  }
  r->direction = static_cast<uint8_t>(*dir);
  r->kind = static_cast<uint8_t>(*kind);
  r->status = static_cast<uint8_t>(*status);
  r->created = static_cast<uint32_t>(*created);
  r->updated = static_cast<uint32_t>(*updated);
  return r;
}

// Keeps a file the core cannot read from being overwritten by the next change.
int damaged(const char* why) {
  vesk_log_line("request db: %s is damaged (%s), starting without requests", VESK_REQUESTS_DB_FILE, why);
  vesk_file_move_aside(VESK_REQUESTS_DB_FILE);
  return -1;
}

int load_file(vesk_core* core) {
  int fd = vesk_fs_open(VESK_REQUESTS_DB_FILE);
  if (fd < 0) return 0;
  long size = vesk_fs_lseek(fd, 0, SEEK_END);
  vesk_fs_lseek(fd, 0, SEEK_SET);
  if (size == 0) {
    vesk_fs_close(fd);
    return 0;
  }
  if (size < 0 || size > VESK_REQUESTS_DB_MAX_SIZE) {
    vesk_fs_close(fd);
    return damaged(size < 0 ? "its size cannot be read" : "larger than 131072 bytes");
  }
  vesk::Bytes buf(static_cast<size_t>(size));
  long got = 0;
  while (got < size) {
    long n = vesk_fs_read(fd, buf.data() + got, static_cast<size_t>(size - got));
    if (n <= 0) break;
    got += n;
  }
  vesk_fs_close(fd);
  if (got != size) {
    vesk_log_line("request db: cannot read %s whole, starting without requests", VESK_REQUESTS_DB_FILE);
    return -1;
  }
  const char* why = nullptr;
  int loaded = vesk_request_db_parse(core, buf.data(), buf.size(), &why);
  return loaded < 0 ? damaged(why) : loaded;
}

}  // namespace

int vesk_request_db_parse(vesk_core* core, const uint8_t* bytes, size_t len, const char** why) {
  vesk::CborDecodeOptions options;
  options.max_depth = 8;
  options.allow_trailing = false;
  auto root = vesk::decode_cbor(std::span<const uint8_t>(bytes, len), options);
  const CborValue* list = root && root->is_map() ? root->map_get("requests") : nullptr;
  if (!list || !list->is_array()) {
    if (why) *why = root ? "no requests list" : "not CBOR";
    return -1;
  }
  int loaded = 0, skipped = 0;
  for (const CborValue& item : *list->as_array()) {
    vesk_request* r = item.is_map() ? read_record(item) : nullptr;
    if (!r) {
      skipped++;
      continue;
    }
    append(core, r);
    loaded++;
  }
  if (skipped) vesk_log_line("request db: skipped %d unreadable record(s)", skipped);
  return loaded;
}

int vesk_request_db_load(vesk_core* core) {
  vesk_request_db_clear(core);
  int loaded = load_file(core);
  if (loaded > 0) vesk_log_line("request db: loaded %d pending/outgoing request(s)", loaded);
  vesk_timer_add(core, request_db_timer, nullptr, VESK_REQUEST_TIMER_PERIOD);
  return loaded;
}

// ---- answering, declining, pushing ------------------------------------------------------

static bool satisfied(vesk_core* core, const vesk_request* r) {
  if (r->kind == VESK_REQUEST_JOIN) {
    static const uint8_t zeros[32] = {};
    const vesk_identity* id = vesk_identity_find(core, r->luid);
    if (!id || std::memcmp(r->rpubkey, zeros, 32) == 0) return false;
    for (uint32_t i = 0; i < id->signer_count && i < VESK_MAX_SIGNERS; i++)
      if (std::memcmp(id->signers[i].public_key, r->rpubkey, 32) == 0) return true;
    return false;
  }
  return vesk_identity_has_contact(core, r->luid, r->ruid);
}

int vesk_request_db_answer(vesk_core* core, const uint8_t luid[32]) {
  int answered = 0;
  for (vesk_request** link = &core->requests; *link;) {
    vesk_request* r = *link;
    if (r->direction != VESK_REQUEST_INCOMING || r->status != VESK_REQUEST_PENDING ||
        std::memcmp(r->luid, luid, 32) != 0 || !satisfied(core, r)) {
      link = &r->next;
      continue;
    }
    vesk_log_line("request db: pending %s request satisfied — answering", kind_text(r));
    vesk_request_db_push_result(core, r, true);
    *link = r->next;
    free_record(r);
    answered++;
  }
  if (answered) {
    vesk_request_db_write(core);
    vesk_signals_emit_admin(core, "contactRequest");
  }
  return answered;
}

bool vesk_request_db_decline(vesk_core* core, const uint8_t luid[32], const uint8_t ruid[32]) {
  vesk_request* r = vesk_request_db_find(core, VESK_REQUEST_INCOMING, luid, ruid);
  if (!r || r->status != VESK_REQUEST_PENDING) return false;
  r->status = VESK_REQUEST_DECLINED;
  r->updated = vesk_request_now();
  vesk_request_db_push_result(core, r, false);
  vesk_request_db_write(core);
  vesk_signals_emit_admin(core, "contactRequest");
  return true;
}

// The requester's connection that answered last: a requester that asked again while
// an older connection of it still lingers is reached on its new one.
static vesk_context* live_requester(vesk_core* core, const vesk_request* r) {
  vesk_context* found = nullptr;
  for (int i = 0; core->pool && i < VESK_POOL_SIZE; i++) {
    vesk_context* c = &core->pool[i];
    if (c->contact_request && !c->outgoing && c->state == VESK_CONTEXT_CONNECTED && c->protocol_state == 5 &&
        std::memcmp(c->luid, r->luid, 32) == 0 && std::memcmp(c->ruid, r->ruid, 32) == 0 &&
        (!found || c->id > found->id))
      found = c;
  }
  return found;
}

static void ignore_reply(vesk_rpc_client_request*, void*, const uint8_t*, size_t) {}

static bool push_join(vesk_core* core, vesk_request* record, vesk_context* ctx);

void vesk_request_db_push_result(vesk_core* core, vesk_request* record, bool accepted) {
  vesk_context* ctx = live_requester(core, record);
  if (!ctx) {
    vesk_log_line("request db: no live requester connection — outcome delivered on next poll");
    return;
  }
  if (accepted && record->accepted) {
    push_join(core, record, ctx);
    return;
  }
  vesk_log_line("request db: pushing %s result on live connection", accepted ? "accepted" : "declined");
  uint8_t args[VESK_REQUEST_CERT_BUFFER + 16];
  size_t len = 0;
  if (accepted) {
    uint8_t cert[VESK_REQUEST_CERT_BUFFER];
    uint32_t cert_len = 0;
    if (vesk_build_signed_cert(core, record->luid, nullptr, 0, cert, sizeof cert, &cert_len) != VESK_STATUS_OK) {
      vesk_log_line("request db: could not build cert for result push");
      return;
    }
    vesk_cbor_writer w;
    vesk_cbor_writer_init(&w, args, sizeof args);
    vesk_cbor_writer_array(&w);
    vesk_cbor_add_raw(&w, cert, cert_len);
    len = vesk_cbor_writer_finish(&w);
  } else {
    vesk_cbor_writer w;
    vesk_cbor_writer_init(&w, args, sizeof args);
    vesk_cbor_writer_array(&w);
    vesk_cbor_writer_open_map_element(&w);
    vesk_cbor_put_text(&w, "status", "declined");
    len = vesk_cbor_writer_finish(&w);
  }
  if (len) rpc_client_request(&ctx->rpc_client, "contactRequestResult", args, len, ignore_reply, nullptr);
  vesk_close_connection(core, ctx);
}

// ---- accepted joins -----------------------------------------------------------------------

// The joining key of a join request and the name its document gives it.
static bool joining_signer(const vesk_request* r, vesk_signer* out) {
  static const uint8_t zeros[32] = {};
  if (r->kind != VESK_REQUEST_JOIN || std::memcmp(r->rpubkey, zeros, 32) == 0) return false;
  std::memset(out, 0, sizeof *out);
  std::memcpy(out->public_key, r->rpubkey, 32);
  std::optional<CborValue> doc = r->cert && r->cert_len ? document_of(r->cert, r->cert_len) : std::nullopt;
  const CborValue* signers = doc && doc->is_map() ? doc->map_get("signers") : nullptr;
  const CborValue* first = signers && signers->as_array() && !signers->as_array()->empty() ? &(*signers->as_array())[0] : nullptr;
  const CborValue* name = first && first->is_map() ? first->map_get("name") : nullptr;
  const std::string* text = name ? name->as_text() : nullptr;
  if (text && text->size() < sizeof out->name && text->find('\0') == std::string::npos)
    std::memcpy(out->name, text->data(), text->size());
  return true;
}

// luid's certificate as it reads once the joining key is one of its signers: the
// joining device takes the identity from it and claims its own signer there. The key
// is added for the signing only; luid keeps its signers as they are.
static bool build_join_cert(vesk_core* core, const vesk_request* r, uint8_t* out, uint32_t capacity, uint32_t* len) {
  vesk_identity* id = vesk_identity_find(core, r->luid);
  vesk_signer joining;
  if (!id || !joining_signer(r, &joining)) return false;
  const uint32_t count = id->signer_count;
  bool listed = false;
  for (uint32_t i = 0; i < count && i < VESK_MAX_SIGNERS; i++)
    listed = listed || std::memcmp(id->signers[i].public_key, joining.public_key, 32) == 0;
  if (!listed) {
    if (count >= VESK_MAX_SIGNERS) return false;
    id->signers[count] = joining;
    id->signer_count = count + 1;
  }
  const bool built = vesk_build_signed_cert(core, r->luid, nullptr, 0, out, capacity, len) == VESK_STATUS_OK;
  if (!listed) {
    std::memset(&id->signers[count], 0, sizeof id->signers[count]);
    id->signer_count = count;
  }
  return built;
}

// luid's contacts hear of its new signer: each is sent luid's certificate again (an
// "identity-update" request, which a contact answers at once), signed by this device's
// key, which the contact knows, so that it takes the new key and lets the new device in.
// It goes to the first of the contact's hosts with an address; a contact none of whose
// hosts has one is named in the log.
static void tell_contacts(vesk_core* core, const uint8_t luid[32]) {
  const vesk_identity* id = vesk_identity_find(core, luid);
  const int count = id ? id->contact_count : 0;
  for (int i = 0; i < count; i++) {
    id = vesk_identity_find(core, luid);
    if (!id || i >= id->contact_count) return;
    uint8_t contact[32];
    std::memcpy(contact, id->contacts[i], 32);
    uint8_t doc[VESK_REQUEST_DOC_MAX];
    uint32_t doc_len = 0;
    if (vesk_identity_export(core, contact, doc, sizeof doc, &doc_len) != 0) continue;
    std::optional<CborValue> exported = document_of(doc, doc_len);
    char transport[64];
    uint8_t host_id[32];
    if (!exported || !address_in(*exported, transport, host_id)) {
      const vesk_identity* named = vesk_identity_find(core, contact);
      vesk_log_line("request db: no host of contact '%s' can be reached (none has an address): '%s''s identity "
                    "update is not sent to it",
                    named ? named->name : "?", id->name);
      continue;
    }
    uint8_t cert[VESK_REQUEST_DOC_MAX + 16];
    vesk_cbor_writer w;
    vesk_cbor_writer_init_map(&w, cert, sizeof cert);
    vesk_cbor_put_bytes(&w, "data", doc, doc_len);
    const size_t cert_len = vesk_cbor_writer_finish(&w);
    static const uint8_t update_meta[] = {0xA1, 0x64, 't',  'y', 'p', 'e', 0x6F, 'i', 'd', 'e', 'n', 't',
                                          'i',  't',  'y',  '-', 'u', 'p', 'd',  'a', 't', 'e'};
    vesk_request* r =
        cert_len ? vesk_request_db_add_outgoing(core, luid, cert, cert_len, update_meta, sizeof update_meta) : nullptr;
    if (r) vesk_request_db_retry(core, r);
  }
}

// The joining device took the identity: its key becomes a signer of luid now.
static void commit_join(vesk_core* core, vesk_request* r) {
  vesk_signer joining;
  if (!joining_signer(r, &joining)) return;
  const vesk_identity* before = vesk_identity_find(core, r->luid);
  const uint32_t count = before ? before->signer_count : 0;
  const bool added = vesk_identity_add_signer(core, r->luid, &joining) == 0;
  const vesk_identity* after = vesk_identity_find(core, r->luid);
  vesk_log_line("join-identity: Added %d signer(s) from joining device",
                added && after && after->signer_count > count ? 1 : 0);
  if (!added) {
    vesk_log_line("join-identity: the joined device's signer could not be stored");
    return;
  }
  if (vesk_identity* id = vesk_identity_find(core, r->luid)) vesk_identity_join_reset(id);
  vesk_signals_emit(core, "identity");
  uint8_t luid[32];
  std::memcpy(luid, r->luid, 32);
  vesk_request_db_remove(core, r);
  vesk_signals_emit_admin(core, "contactRequest");
  vesk_signals_emit_admin(core, "contactRequestAccepted");
  tell_contacts(core, luid);
}

static void join_result_answered(vesk_rpc_client_request* req, void* arg, const uint8_t*, size_t) {
  auto* ctx = static_cast<vesk_context*>(arg);
  if (!ctx || !ctx->core || req->sig || req->fin) return;
  vesk_core* core = ctx->core;
  vesk_request* r = vesk_request_db_find(core, VESK_REQUEST_INCOMING, ctx->luid, ctx->ruid);
  if (req->err) {
    vesk_log_line("join-identity: the joining device did not take the identity; no signer added");
  } else if (r && r->accepted && r->kind == VESK_REQUEST_JOIN) {
    commit_join(core, r);
  }
  close_soon(ctx);
}

// Pushes the accepted join's result; false when it could not go out.
static bool push_join(vesk_core* core, vesk_request* record, vesk_context* ctx) {
  if (record->pushed_to == ctx->id) return true;  // already on its way there
  uint8_t cert[VESK_REQUEST_CERT_BUFFER];
  uint32_t cert_len = 0;
  if (!build_join_cert(core, record, cert, sizeof cert, &cert_len)) {
    vesk_log_line("request db: could not build cert for result push");
    return false;
  }
  uint8_t args[VESK_REQUEST_CERT_BUFFER + 16];
  vesk_cbor_writer w;
  vesk_cbor_writer_init(&w, args, sizeof args);
  vesk_cbor_writer_array(&w);
  vesk_cbor_add_raw(&w, cert, cert_len);
  const size_t len = vesk_cbor_writer_finish(&w);
  vesk_log_line("request db: pushing accepted result on live connection");
  if (!len || !rpc_client_request(&ctx->rpc_client, "contactRequestResult", args, len, join_result_answered, ctx))
    return false;
  record->pushed_to = ctx->id;
  return true;
}

void vesk_request_db_accept_join(vesk_core* core, vesk_request* record) {
  if (!record->accepted) {
    record->accepted = 1;
    record->pushed_to = 0;
    if (vesk_identity* id = vesk_identity_find(core, record->luid)) vesk_identity_join_reset(id);
  }
  vesk_context* ctx = live_requester(core, record);
  if (!ctx) {
    vesk_log_line("request db: no live requester connection — outcome delivered on next poll");
    return;
  }
  push_join(core, record, ctx);
}

bool vesk_request_db_holds_connection(vesk_core* core, const vesk_context* ctx) {
  if (!ctx->contact_request || ctx->outgoing || ctx->state != VESK_CONTEXT_CONNECTED) return false;
  const vesk_request* r = vesk_request_db_find(core, VESK_REQUEST_INCOMING, ctx->luid, ctx->ruid);
  return r && r->kind == VESK_REQUEST_JOIN && r->status == VESK_REQUEST_PENDING &&
         vesk_request_now() - r->created <= VESK_REQUEST_JOIN_LIFETIME;
}

// ---- retrying --------------------------------------------------------------------------

static bool request_connection_open(vesk_core* core, const vesk_request* r) {
  for (int i = 0; core->pool && i < VESK_POOL_SIZE; i++) {
    const vesk_context* c = &core->pool[i];
    if (c->contact_request && c->state != VESK_CONTEXT_IDLE && std::memcmp(c->luid, r->luid, 32) == 0 &&
        std::memcmp(c->ruid, r->ruid, 32) == 0)
      return true;
  }
  return false;
}

bool vesk_request_cert_conflicts(vesk_core* core, const uint8_t* cert, size_t cert_len) {
  std::optional<CborValue> doc = cert && cert_len ? document_of(cert, cert_len) : std::nullopt;
  const CborValue* uid = doc && doc->is_map() ? doc->map_get("uid") : nullptr;
  if (!uid || !uid->as_bytes() || uid->as_bytes()->size() != 32) return false;
  const uint8_t* id = uid->as_bytes()->data();
  if (!vesk_identity_exists(core, id)) return false;
  const CborValue* signers = doc->map_get("signers");
  size_t keys = 0;
  for (size_t i = 0; signers && signers->as_array() && i < signers->as_array()->size(); i++) {
    const CborValue& s = (*signers->as_array())[i];
    const CborValue* key = s.is_map() ? s.map_get("pubkey") : nullptr;
    if (!key || !key->as_bytes() || key->as_bytes()->size() != 32) continue;
    uint8_t signer_id[32];
    vesk_signer_id(key->as_bytes()->data(), signer_id);
    if (!vesk_identity_find_signer_by_id(core, id, signer_id)) return true;
    keys++;
  }
  return keys == 0;
}

void vesk_request_db_retry(vesk_core* core, vesk_request* record) {
  if (!record || record->direction != VESK_REQUEST_OUTGOING) return;
  // The identity may have become known here since the request was stored: its hosts are
  // only dialled while the certificate's keys are the ones held for it.
  if (vesk_request_cert_conflicts(core, record->cert, record->cert_len)) {
    vesk_log_line("request db: not sending a %s request to an identity held under other keys", kind_text(record));
    return;
  }
  if (!core->pool || request_connection_open(core, record)) return;
  char transport[64];
  uint8_t host_id[32];
  if (!vesk_request_address(record, transport, host_id)) return;
  vesk_context* ctx = vesk_context_get_vacant(core, record->luid, record->ruid);
  if (!ctx) return;
  ctx->contact_request = 1;
  // A relay that serves several devices of the identity hands the call to this one: the
  // device whose invite it was, with its join window open.
  std::memcpy(ctx->rhid, host_id, 32);
  if (record->meta && record->meta_len) {
    ctx->contact_request_data = copy_of(record->meta, record->meta_len);
    ctx->contact_request_length = ctx->contact_request_data ? record->meta_len : 0;
  }
  uint8_t ip[4];
  uint16_t port = 0;
  if (vesk_parse_ip_port(transport, static_cast<int>(std::strlen(transport)), ip, &port) != 0 || port == 0) {
    vesk_close_connection(core, ctx);
    return;
  }
  record->updated = vesk_request_now();
  vesk_log_line("request db: retrying %s request via %s", kind_text(record), transport);
  vesk_open_connection(core, ctx, ip, port);
}

// ---- the timer --------------------------------------------------------------------------

void request_db_timer(vesk_core* core, void*) {
  const uint32_t now = vesk_request_now();
  bool removed = false;
  for (vesk_request** link = &core->requests; *link;) {
    vesk_request* r = *link;
    const uint32_t age = now - r->created;
    const uint32_t quiet = now - r->updated;
    bool drop = false;
    if (r->direction == VESK_REQUEST_OUTGOING) {
      const uint32_t lifetime = r->kind == VESK_REQUEST_JOIN ? VESK_REQUEST_JOIN_LIFETIME : VESK_REQUEST_CONTACT_LIFETIME;
      const uint32_t interval = r->kind == VESK_REQUEST_JOIN ? VESK_REQUEST_JOIN_RETRY : VESK_REQUEST_CONTACT_RETRY;
      if (age > lifetime) {
        vesk_log_line("request db: outgoing %s request expired", kind_text(r));
        drop = true;
      } else if (quiet >= interval) {
        vesk_request_db_retry(core, r);
      }
    } else {
      const uint32_t keep = r->status == VESK_REQUEST_DECLINED ? VESK_REQUEST_DECLINED_KEEP : VESK_REQUEST_PENDING_KEEP;
      drop = age > keep && quiet >= VESK_REQUEST_QUIET;
    }
    if (!drop) {
      link = &r->next;
      continue;
    }
    const bool signal = r->direction == VESK_REQUEST_OUTGOING;
    *link = r->next;
    free_record(r);
    removed = true;
    if (signal) vesk_signals_emit_admin(core, "contactRequest.rejected");
  }
  if (removed) vesk_request_db_write(core);
}
