// The App's table of the core's identities, filled from "identity.list" on first use
// and replaced as a whole on every refill, and the readable names of a peer it gives:
// the remote identity's name and the remote host's name when the core knows them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "sdk/core_calls.h"
#include "sdk/peer.h"

namespace vesk::sdk {

struct App;

// Refills the cache from the core; on failure the old cache, if any, stays.
std::expected<void, SdkError> load_identity_cache(App& app);
// The cached record of uid (filling the cache first when it is absent); nothing when
// the core reported no such identity.
std::expected<std::optional<IdentityRecord>, SdkError> identity_cache_get(App& app, std::span<const uint8_t> uid);
// "name:host" of a peer: the identity's name (else 8 hex digits of ruid) and the name of
// its host whose id is rhid (else 8 hex digits of rhid). Never fails.
std::string peer_identity(App& app, const Peer& peer);

// The key of an in-memory sync-progress entry: hex(bytes) ":" hex(root) ":" text.
std::string memory_progress_key(std::span<const uint8_t> bytes, const std::array<uint8_t, 32>& root,
                                std::string_view text);

}  // namespace vesk::sdk
