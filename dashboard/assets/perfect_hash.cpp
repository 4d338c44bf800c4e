// One hash, one pair, one index: the whole cost of finding an asset.
#include "dashboard/assets/perfect_hash.h"

#include "dashboard/assets/siphash.h"

namespace vesk::assets {

HashParts hash_parts(std::string_view key, uint64_t hash_key) {
  const Sip128 h = siphash13_128(0, hash_key, {reinterpret_cast<const uint8_t*>(key.data()), key.size()});
  return {uint32_t(h.low >> 32), uint32_t(h.low), uint32_t(h.high)};
}

std::optional<size_t> slot_of(std::string_view key, uint64_t hash_key, std::span<const Displacement> pairs,
                              size_t entries) {
  if (pairs.empty() || entries == 0) return std::nullopt;
  const HashParts h = hash_parts(key, hash_key);
  return displace(h, pairs[bucket_of(h, pairs.size())]) % entries;
}

}  // namespace vesk::assets
