// What an identity holds besides its name: signers (at most 16), contacts and hosts,
// with the merge rules for host records that discovery, requests and the DHT report.
// Every change writes the database; a host change also tells the admin apps.
#include "core/api/vesk_signals.h"
#include "core/config/log_line.h"
#include "core/crypto/vesk_crypto.h"
#include "core/identity/identity_private.h"
#include "core/main/vesk_core.h"

#include <cstring>

void vesk_signer_id(const uint8_t public_key[32], uint8_t out[32]) { vesk_sha256(public_key, 32, out); }

int vesk_identity_add_signer(vesk_core* core, const uint8_t uid[32], const vesk_signer* signer) {
  vesk_identity* id = vesk_identity_find(core, uid);
  if (!id || !signer) return -1;
  for (uint32_t i = 0; i < id->signer_count; i++)
    if (std::memcmp(id->signers[i].public_key, signer->public_key, 32) == 0) return 0;
  if (id->signer_count >= VESK_MAX_SIGNERS) return -1;
  id->signers[id->signer_count++] = *signer;
  if (signer->has_privkey) id->has_privkey = 1;
  return vesk_identity_db_write(core);
}

int vesk_identity_remove_signer(vesk_core* core, const uint8_t uid[32], const uint8_t public_key[32]) {
  vesk_identity* id = vesk_identity_find(core, uid);
  if (!id) return -1;
  uint32_t at = id->signer_count;
  for (uint32_t i = 0; i < id->signer_count; i++)
    if (std::memcmp(id->signers[i].public_key, public_key, 32) == 0) at = i;
  if (at == id->signer_count) return -1;
  for (uint32_t i = at; i + 1 < id->signer_count; i++) id->signers[i] = id->signers[i + 1];
  std::memset(&id->signers[id->signer_count - 1], 0, sizeof(vesk_signer));
  id->signer_count--;
  id->has_privkey = 0;
  for (uint32_t i = 0; i < id->signer_count; i++)
    if (id->signers[i].has_privkey) id->has_privkey = 1;
  return vesk_identity_db_write(core);
}

vesk_signer* vesk_identity_get_local_signer(vesk_core* core, const uint8_t uid[32]) {
  vesk_identity* id = vesk_identity_find(core, uid);
  if (!id) return nullptr;
  for (uint32_t i = 0; i < id->signer_count; i++)
    if (id->signers[i].has_privkey) return &id->signers[i];
  return nullptr;
}

vesk_signer* vesk_identity_find_signer_by_id(vesk_core* core, const uint8_t uid[32], const uint8_t signer_id[32]) {
  vesk_identity* id = vesk_identity_find(core, uid);
  if (!id) return nullptr;
  for (uint32_t i = 0; i < id->signer_count; i++) {
    uint8_t sid[32];
    vesk_signer_id(id->signers[i].public_key, sid);
    if (std::memcmp(sid, signer_id, 32) == 0) return &id->signers[i];
  }
  return nullptr;
}

int vesk_identity_add_contact(vesk_core* core, const uint8_t uid[32], const uint8_t contact_uid[32]) {
  vesk_identity* id = vesk_identity_find(core, uid);
  if (!id) return -1;
  if (vesk_identity_has_contact(core, uid, contact_uid)) return 0;
  if (id->contact_count == 0xffff) return -6;
  auto* grown = static_cast<uint8_t(*)[32]>(vesk_platform_realloc(id->contacts, 32u * (id->contact_count + 1u)));
  if (!grown) return -1;
  id->contacts = grown;
  std::memcpy(id->contacts[id->contact_count++], contact_uid, 32);
  return vesk_identity_db_write(core) == 0 ? 1 : -6;
}

bool vesk_identity_has_contact(vesk_core* core, const uint8_t uid[32], const uint8_t contact_uid[32]) {
  vesk_identity* id = vesk_identity_find(core, uid);
  if (!id) return false;
  for (uint16_t i = 0; i < id->contact_count; i++)
    if (std::memcmp(id->contacts[i], contact_uid, 32) == 0) return true;
  return false;
}

vesk_identity_host* vesk_identity_find_host(vesk_core* core, const uint8_t uid[32], const uint8_t host_id[32]) {
  vesk_identity* id = vesk_identity_find(core, uid);
  if (!id) return nullptr;
  for (vesk_identity_host* h = id->hosts; h; h = h->next)
    if (std::memcmp(h->host_id, host_id, 32) == 0) return h;
  return nullptr;
}

vesk_identity_host* vesk_identity_hosts(vesk_core* core, const uint8_t uid[32]) {
  vesk_identity* id = vesk_identity_find(core, uid);
  return id ? id->hosts : nullptr;
}

namespace {

// Merges what the input knows into a known host; true when anything changed.
bool merge_host(vesk_identity_host& host, const vesk_identity_host& in) {
  bool changed = false;
  if (in.transport_count > 0 &&
      (in.transport_count != host.transport_count ||
       std::memcmp(in.transports, host.transports, sizeof host.transports) != 0)) {
    std::memcpy(host.transports, in.transports, sizeof host.transports);
    host.transport_count = in.transport_count <= VESK_HOST_TRANSPORTS ? in.transport_count : VESK_HOST_TRANSPORTS;
    changed = true;
  }
  if (!host.name[0] && in.name[0]) {
    std::memcpy(host.name, in.name, sizeof host.name);
    host.name[sizeof host.name - 1] = '\0';
    changed = true;
  }
  if (!host.role[0] && in.role[0]) {
    std::memcpy(host.role, in.role, sizeof host.role);
    host.role[sizeof host.role - 1] = '\0';
    changed = true;
  }
  if (in.last_seen != 0 && in.last_seen > host.last_seen) {
    host.last_seen = in.last_seen;
    changed = true;
  }
  if (in.is_public && !host.is_public) {
    host.is_public = 1;
    changed = true;
  }
  return changed;
}

}  // namespace

int vesk_identity_update_host(vesk_core* core, const uint8_t uid[32], const vesk_identity_host* in) {
  vesk_identity* id = vesk_identity_find(core, uid);
  if (!id || !in) return -1;
  vesk_identity_host* host = vesk_identity_find_host(core, uid, in->host_id);
  if (host) {
    if (!merge_host(*host, *in)) return 0;
  } else {
    if (id->host_count == 0xff) return -1;
    host = static_cast<vesk_identity_host*>(vesk_platform_malloc(sizeof(vesk_identity_host)));
    if (!host) {
      vesk_log_line("Failed to allocate host");
      return -1;
    }
    std::memcpy(host, in, sizeof *host);
    if (host->transport_count > VESK_HOST_TRANSPORTS) host->transport_count = VESK_HOST_TRANSPORTS;
    host->next = id->hosts;
    id->hosts = host;
    id->host_count++;
  }
  if (vesk_identity_db_write(core) != 0) return -1;
  vesk_signals_emit_admin(core, "identity");
  return 0;
}

int vesk_identity_set_host_transports(vesk_core* core, const uint8_t uid[32], const uint8_t host_id[32],
                                      const char* transport) {
  vesk_identity_host* host = vesk_identity_find_host(core, uid, host_id);
  if (!host || !transport) return -1;
  for (int i = 0; i < host->transport_count && i < VESK_HOST_TRANSPORTS; i++)
    if (std::strncmp(host->transports[i], transport, 64) == 0) return 0;
  if (host->transport_count >= VESK_HOST_TRANSPORTS) return -1;
  char* slot = host->transports[host->transport_count++];
  std::memset(slot, 0, 64);
  std::memcpy(slot, transport, strnlen(transport, 63));
  return vesk_identity_db_write(core);
}

int vesk_identity_host_reached_at(vesk_core* core, const uint8_t uid[32], const uint8_t host_id[32],
                                  const char* transport) {
  if (!transport) return -1;
  vesk_identity_host* host = vesk_identity_find_host(core, uid, host_id);
  if (!host) {
    vesk_identity_host in{};
    std::memcpy(in.host_id, host_id, 32);
    std::memcpy(in.transports[0], transport, strnlen(transport, 63));
    in.transport_count = 1;
    return vesk_identity_update_host(core, uid, &in);
  }
  for (int i = 0; i < host->transport_count && i < VESK_HOST_TRANSPORTS; i++)
    if (std::strncmp(host->transports[i], transport, 64) == 0) return 0;
  if (vesk_identity_set_host_transports(core, uid, host_id, transport) != 0) return -1;
  vesk_signals_emit_admin(core, "identity");
  return 0;
}

void vesk_identity_refresh_local_hosts(vesk_core* core) {
  uint8_t uids[16][32];
  int n = vesk_identity_get_local_uids(core, uids, 16);
  uint8_t host_id[32];
  if (n > 0) vesk_core_get_host_id(core, host_id);
  for (int i = 0; i < n; i++) {
    vesk_identity_host h;
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.host_id, host_id, 32);
    std::memcpy(h.name, core->host_name, strnlen(core->host_name, 47));
    h.is_public = vesk_identity_find_host(core, uids[i], host_id) ? 0 : 1;
    vesk_identity_update_host(core, uids[i], &h);
  }
}

void vesk_fingerprint(const uint8_t key[32], char out[10]) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  uint8_t digest[32];
  vesk_sha256(key, 32, digest);
  uint64_t bits = 0;
  for (int i = 0; i < 5; i++) bits = (bits << 8) | digest[i];
  int o = 0;
  for (int i = 0; i < 8; i++) {
    if (i == 4) out[o++] = '-';
    out[o++] = alphabet[(bits >> (35 - 5 * i)) & 31];
  }
  out[o] = '\0';
}
