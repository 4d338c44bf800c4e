// Filling and reading the identity cache, and peer names from it.
#include "sdk/identity_cache.h"

#include "sdk/app.h"

namespace vesk::sdk {

namespace {

std::string as_key(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string short_hex(std::span<const uint8_t> bytes) { return hex_lower(bytes).substr(0, 8); }

}  // namespace

std::expected<void, SdkError> load_identity_cache(App& app) {
  auto records = query_identities(app);
  if (!records) return std::unexpected(std::move(records.error()));
  IdentityCache fresh;
  fresh.reserve(records->size());
  for (IdentityRecord& r : *records) {
    std::string key = as_key(r.uid);
    fresh.insert_or_assign(std::move(key), std::move(r));  // a later record of a uid wins
  }
  app.identity_cache = std::move(fresh);
  return {};
}

std::expected<std::optional<IdentityRecord>, SdkError> identity_cache_get(App& app, std::span<const uint8_t> uid) {
  if (!app.identity_cache) {
    if (auto filled = load_identity_cache(app); !filled) return std::unexpected(std::move(filled.error()));
  }
  auto it = app.identity_cache->find(as_key(uid));
  if (it == app.identity_cache->end()) return std::optional<IdentityRecord>();
  return std::optional<IdentityRecord>(it->second);
}

std::string peer_identity(App& app, const Peer& peer) {
  std::string name = short_hex(peer.ruid), host = short_hex(peer.rhid);
  auto found = identity_cache_get(app, peer.ruid);
  if (found && *found) {
    const IdentityRecord& identity = **found;
    if (identity.name) name = *identity.name;
    for (const IdentityHost& h : identity.hosts) {
      if (h.host_id != peer.rhid) continue;
      if (h.name) host = *h.name;
      break;
    }
  }
  return name + ":" + host;
}

std::string memory_progress_key(std::span<const uint8_t> bytes, const std::array<uint8_t, 32>& root,
                                std::string_view text) {
  return hex_lower(bytes) + ":" + hex_lower(root) + ":" + std::string(text);
}

}  // namespace vesk::sdk
