// The lookup side of the asset table's perfect hash: a key's hash parts and the one
// entry index it may occupy, given the table's 64-bit hash key and displacement pairs.
// Whether that entry holds the key is the table's exact comparison (asset_table.h); how
// the pairs are chosen is the generator's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vesk::assets {

struct Displacement {
  uint32_t d1 = 0;
  uint32_t d2 = 0;
};

// SipHash-1-3-128 of the key's bytes under (0, hash_key): g is the upper half of the
// first output word, f1 its lower half, f2 the lower half of the second word.
struct HashParts {
  uint32_t g = 0;
  uint32_t f1 = 0;
  uint32_t f2 = 0;
};
HashParts hash_parts(std::string_view key, uint64_t hash_key);

// d2 + f1 * d1 + f2, modulo 2^32.
inline uint32_t displace(const HashParts& h, const Displacement& d) {
  return d.d2 + h.f1 * d.d1 + h.f2;
}

// The pair for h is pairs[h.g % pairs.size()].
inline size_t bucket_of(const HashParts& h, size_t pairs) { return h.g % pairs; }

// The entry index for key, or nothing when there are no pairs or no entries.
std::optional<size_t> slot_of(std::string_view key, uint64_t hash_key, std::span<const Displacement> pairs,
                              size_t entries);

}  // namespace vesk::assets
