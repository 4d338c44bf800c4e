// The identity table: entries keyed by uid in a chained hash table, linked in
// insertion order for iteration. A replaced identity keeps its place. Entries and
// their lists are allocated through the core's memory hooks.
#include "core/config/log_line.h"
#include "core/identity/identity_private.h"
#include "core/main/vesk_core.h"

#include <cstring>

namespace {

size_t bucket_of(const uint8_t uid[32], size_t bucket_count) {
  uint64_t h;
  std::memcpy(&h, uid, sizeof h);
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 32;
  return static_cast<size_t>(h & (bucket_count - 1));
}

vesk_identity_table* table_of(vesk_core* core, bool create) {
  if (!core->identities && create) {
    auto* t = static_cast<vesk_identity_table*>(vesk_platform_malloc(sizeof(vesk_identity_table)));
    if (!t) return nullptr;
    std::memset(t, 0, sizeof *t);
    core->identities = t;
  }
  return core->identities;
}

bool grow(vesk_identity_table* t) {
  size_t n = t->bucket_count ? t->bucket_count * 2 : 16;
  auto** b = static_cast<vesk_identity_entry**>(vesk_platform_malloc(n * sizeof(vesk_identity_entry*)));
  if (!b) return false;
  std::memset(b, 0, n * sizeof(vesk_identity_entry*));
  for (vesk_identity_entry* e = t->head; e; e = e->next) {
    size_t i = bucket_of(e->uid, n);
    e->bucket_next = b[i];
    b[i] = e;
  }
  if (t->buckets) vesk_platform_free(t->buckets);
  t->buckets = b;
  t->bucket_count = n;
  return true;
}

}  // namespace

vesk_identity_entry* identity_entry_find(vesk_core* core, const uint8_t uid[32]) {
  vesk_identity_table* t = table_of(core, false);
  if (!t || !t->buckets || !uid) return nullptr;
  for (vesk_identity_entry* e = t->buckets[bucket_of(uid, t->bucket_count)]; e; e = e->bucket_next)
    if (std::memcmp(e->uid, uid, 32) == 0) return e;
  return nullptr;
}

vesk_identity_entry* identity_table_first(vesk_core* core) {
  vesk_identity_table* t = table_of(core, false);
  return t ? t->head : nullptr;
}

void identity_free_lists(vesk_identity* r) {
  if (r->contacts) vesk_platform_free(r->contacts);
  vesk_identity_free_hosts(r->hosts);
  if (r->genesis) vesk_platform_free(r->genesis);
  if (r->cert) vesk_platform_free(r->cert);
  r->contacts = nullptr;
  r->contact_count = 0;
  r->hosts = nullptr;
  r->host_count = 0;
  r->genesis = nullptr;
  r->genesis_len = 0;
  r->cert = nullptr;
  r->cert_len = 0;
}

vesk_identity* vesk_identity_store_entry(vesk_core* core, vesk_identity* record) {
  if (!record) return nullptr;
  vesk_identity_entry* e = identity_entry_find(core, record->uid);
  if (e) {
    if (&e->identity != record) {
      identity_free_lists(&e->identity);
      std::memcpy(&e->identity, record, sizeof *record);
    }
    return &e->identity;
  }
  vesk_identity_table* t = table_of(core, true);
  if (t && t->count + 1 > t->bucket_count * 3 / 4 && !grow(t)) t = nullptr;
  e = t ? static_cast<vesk_identity_entry*>(vesk_platform_malloc(sizeof(vesk_identity_entry))) : nullptr;
  if (!e) {
    vesk_log_line("Failed to allocate identity entry");
    return nullptr;
  }
  std::memset(e, 0, sizeof *e);
  std::memcpy(e->uid, record->uid, 32);
  std::memcpy(&e->identity, record, sizeof *record);
  size_t i = bucket_of(e->uid, t->bucket_count);
  e->bucket_next = t->buckets[i];
  t->buckets[i] = e;
  e->prev = t->tail;
  if (t->tail) t->tail->next = e;
  else t->head = e;
  t->tail = e;
  t->count++;
  return &e->identity;
}

bool identity_table_remove(vesk_core* core, const uint8_t uid[32]) {
  vesk_identity_table* t = table_of(core, false);
  vesk_identity_entry* e = identity_entry_find(core, uid);
  if (!t || !e) return false;
  vesk_identity_entry** p = &t->buckets[bucket_of(uid, t->bucket_count)];
  while (*p != e) p = &(*p)->bucket_next;
  *p = e->bucket_next;
  if (e->prev) e->prev->next = e->next;
  else t->head = e->next;
  if (e->next) e->next->prev = e->prev;
  else t->tail = e->prev;
  t->count--;
  identity_free_lists(&e->identity);
  std::memset(e, 0, sizeof *e);
  vesk_platform_free(e);
  return true;
}

void vesk_identity_clear_all(vesk_core* core) {
  vesk_identity_table* t = table_of(core, false);
  if (!t) return;
  vesk_identity_entry* e = t->head;
  while (e) {
    vesk_identity_entry* next = e->next;
    identity_free_lists(&e->identity);
    std::memset(e, 0, sizeof *e);
    vesk_platform_free(e);
    e = next;
  }
  if (t->buckets) vesk_platform_free(t->buckets);
  std::memset(t, 0, sizeof *t);
}

vesk_identity* vesk_identity_find(vesk_core* core, const uint8_t uid[32]) {
  vesk_identity_entry* e = identity_entry_find(core, uid);
  return e ? &e->identity : nullptr;
}

bool vesk_identity_exists(vesk_core* core, const uint8_t uid[32]) {
  return identity_entry_find(core, uid) != nullptr;
}

int vesk_identity_count_local(vesk_core* core) {
  int n = 0;
  for (vesk_identity_entry* e = identity_table_first(core); e; e = e->next) n += e->identity.has_privkey ? 1 : 0;
  return n;
}

int vesk_identity_get_local_uids(vesk_core* core, uint8_t (*uids)[32], int capacity) {
  if (capacity < 1 || !uids) return 0;
  int n = 0;
  for (vesk_identity_entry* e = identity_table_first(core); e && n < capacity; e = e->next)
    if (e->identity.has_privkey) std::memcpy(uids[n++], e->uid, 32);
  return n;
}

void vesk_identity_foreach(vesk_core* core, bool (*fn)(vesk_identity*, void*), void* arg) {
  for (vesk_identity_entry* e = identity_table_first(core); e;) {
    vesk_identity_entry* next = e->next;
    if (!fn(&e->identity, arg)) return;
    e = next;
  }
}

void vesk_identity_free_hosts(vesk_identity_host* hosts) {
  while (hosts) {
    vesk_identity_host* next = hosts->next;
    vesk_platform_free(hosts);
    hosts = next;
  }
}

void vesk_identity_release(vesk_identity* record) {
  if (!record) return;
  identity_free_lists(record);
  record->signer_count = 0;
}

uint32_t vesk_identity_get(vesk_core* core, const uint8_t uid[32], vesk_identity* out) {
  vesk_identity* src = vesk_identity_find(core, uid);
  std::memset(out, 0, sizeof *out);
  if (!src) return VESK_STATUS_FAILURE;
  std::memcpy(out, src, sizeof *out);
  out->contacts = nullptr;
  out->hosts = nullptr;
  out->genesis = nullptr;
  out->cert = nullptr;
  out->contact_count = 0;
  out->host_count = 0;
  out->genesis_len = 0;
  out->cert_len = 0;
  bool ok = true;
  if (src->contact_count) {
    out->contacts = static_cast<uint8_t(*)[32]>(vesk_platform_malloc(32u * src->contact_count));
    if (out->contacts) {
      std::memcpy(out->contacts, src->contacts, 32u * src->contact_count);
      out->contact_count = src->contact_count;
    } else {
      ok = false;
    }
  }
  vesk_identity_host** tail = &out->hosts;
  for (vesk_identity_host* h = src->hosts; h && ok; h = h->next) {
    auto* copy = static_cast<vesk_identity_host*>(vesk_platform_malloc(sizeof(vesk_identity_host)));
    if (!copy) {
      ok = false;
      break;
    }
    std::memcpy(copy, h, sizeof *copy);
    copy->next = nullptr;
    *tail = copy;
    tail = &copy->next;
    out->host_count++;
  }
  if (ok && src->genesis && src->genesis_len) {
    out->genesis = static_cast<uint8_t*>(vesk_platform_malloc(src->genesis_len));
    if (out->genesis) {
      std::memcpy(out->genesis, src->genesis, src->genesis_len);
      out->genesis_len = src->genesis_len;
    } else {
      ok = false;
    }
  }
  if (ok && src->cert && src->cert_len) {
    out->cert = static_cast<uint8_t*>(vesk_platform_malloc(src->cert_len));
    if (out->cert) {
      std::memcpy(out->cert, src->cert, src->cert_len);
      out->cert_len = src->cert_len;
    } else {
      ok = false;
    }
  }
  if (!ok) {
    vesk_identity_release(out);
    std::memset(out, 0, sizeof *out);
    return VESK_STATUS_FAILURE;
  }
  return VESK_STATUS_OK;
}

int vesk_identity_save(vesk_core* core, vesk_identity* record) {
  if (record && !vesk_identity_store_entry(core, record)) return -1;
  return vesk_identity_db_write(core);
}

int vesk_identity_remove(vesk_core* core, const uint8_t uid[32]) {
  if (!identity_table_remove(core, uid)) return -1;
  return vesk_identity_db_write(core);
}

void vesk_identity_join_reset(vesk_identity* record) {
  record->join_enabled = 0;
  record->join_code[0] = '\0';
  record->join_expiry = 0;
  record->join_wrong_codes = 0;
}
