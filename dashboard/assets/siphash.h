// SipHash with a 128-bit output: the keyed hash that places each embedded asset in its
// table. The lookup uses 1 compression and 3 finalization rounds; the round counts are
// parameters so the same code can be checked against the published 2-4 vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vesk::assets {

// The two output words in the order they are produced: `low` is the first (the low
// half of the 128-bit value, the first 8 output bytes little-endian), `high` the second.
struct Sip128 {
  uint64_t low = 0;
  uint64_t high = 0;
};

template <int CompressionRounds, int FinalizationRounds>
Sip128 siphash128(uint64_t k0, uint64_t k1, std::span<const uint8_t> message);

// SipHash-1-3 in its 128-bit form.
Sip128 siphash13_128(uint64_t k0, uint64_t k1, std::span<const uint8_t> message);

// The 16 output bytes: low then high, each little-endian.
void sip128_bytes(const Sip128& h, uint8_t out[16]);

}  // namespace vesk::assets
