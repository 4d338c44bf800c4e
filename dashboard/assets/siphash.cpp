// SipHash-c-d with 128-bit output over a byte string: the state of four words, the
// message taken in little-endian 8-byte words, the length in the last word's top byte.
#include "dashboard/assets/siphash.h"

#include <bit>

namespace vesk::assets {
namespace {

struct State {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void rounds(int n) {
    for (int i = 0; i < n; i++) round();
  }
};

// Bytes [from, to) of m as a little-endian word (at most 8).
uint64_t load_le(std::span<const uint8_t> m, size_t from, size_t to) {
  uint64_t w = 0;
  for (size_t i = from; i < to; i++) w |= uint64_t(m[i]) << (8 * (i - from));
  return w;
}

}  // namespace

template <int C, int D>
Sip128 siphash128(uint64_t k0, uint64_t k1, std::span<const uint8_t> message) {
  State s{0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1 ^ 0xee, 0x6c7967656e657261ULL ^ k0,
          0x7465646279746573ULL ^ k1};
  const size_t whole = message.size() & ~size_t(7);
  for (size_t i = 0; i < whole; i += 8) {
    const uint64_t m = load_le(message, i, i + 8);
    s.v3 ^= m;
    s.rounds(C);
    s.v0 ^= m;
  }
  const uint64_t last = (uint64_t(message.size()) << 56) | load_le(message, whole, message.size());
  s.v3 ^= last;
  s.rounds(C);
  s.v0 ^= last;

  Sip128 h;
  s.v2 ^= 0xee;
  s.rounds(D);
  h.low = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  s.v1 ^= 0xdd;
  s.rounds(D);
  h.high = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return h;
}

template Sip128 siphash128<1, 3>(uint64_t, uint64_t, std::span<const uint8_t>);
template Sip128 siphash128<2, 4>(uint64_t, uint64_t, std::span<const uint8_t>);

Sip128 siphash13_128(uint64_t k0, uint64_t k1, std::span<const uint8_t> message) {
  return siphash128<1, 3>(k0, k1, message);
}

void sip128_bytes(const Sip128& h, uint8_t out[16]) {
  for (int i = 0; i < 8; i++) {
    out[i] = uint8_t(h.low >> (8 * i));
    out[8 + i] = uint8_t(h.high >> (8 * i));
  }
}

}  // namespace vesk::assets
