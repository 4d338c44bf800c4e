// Signatures and verifications per second of the core's own Ed25519, against
// libsodium measured in the same run on the same keys and messages.
#include "bench/bench_rate.h"
#include "core/crypto/vesk_crypto.h"

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace {

constexpr int kKeys = 64;
constexpr size_t kMessageLen = 256;

struct Fixture {
  uint8_t pk[kKeys][32];
  uint8_t sk[kKeys][64];
  uint8_t msg[kKeys][kMessageLen];
  uint8_t sig[kKeys][64];
};

// Runs fn(i) in rounds until at least `seconds` have passed; operations per second.
double rate(double seconds, const std::function<void(int)>& fn) { return vesk::bench::rate(seconds, kKeys, fn); }

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  static Fixture f;
  std::mt19937_64 rng(7);
  for (int i = 0; i < kKeys; i++) {
    uint8_t seed[32];
    for (auto& b : seed) b = static_cast<uint8_t>(rng());
    for (auto& b : f.msg[i]) b = static_cast<uint8_t>(rng());
    vesk_ed25519_keypair(f.pk[i], f.sk[i], seed);
    vesk_ed25519_sign(f.sig[i], f.msg[i], kMessageLen, f.sk[i]);
  }
  volatile int sink = 0;
  uint8_t out[64];
  const double secs = 1.0;

  // Warm both up (the own fixed-base tables are built on first use).
  rate(0.2, [&](int i) { vesk_ed25519_sign(out, f.msg[i], kMessageLen, f.sk[i]); });
  rate(0.2, [&](int i) { crypto_sign_detached(out, nullptr, f.msg[i], kMessageLen, f.sk[i]); });

  double own_sign = rate(secs, [&](int i) { vesk_ed25519_sign(out, f.msg[i], kMessageLen, f.sk[i]); });
  double lib_sign = rate(secs, [&](int i) {
    crypto_sign_detached(out, nullptr, f.msg[i], kMessageLen, f.sk[i]);
  });
  double own_verify = rate(secs, [&](int i) {
    sink = sink + vesk_ed25519_verify(f.sig[i], f.msg[i], kMessageLen, f.pk[i]);
  });
  double lib_verify = rate(secs, [&](int i) {
    sink = sink + crypto_sign_verify_detached(f.sig[i], f.msg[i], kMessageLen, f.pk[i]);
  });

  std::printf("message %zu bytes, %d keys, libsodium %s\n", kMessageLen, kKeys, sodium_version_string());
  std::printf("sign:   own %9.0f/s   libsodium %9.0f/s\n", own_sign, lib_sign);
  std::printf("verify: own %9.0f/s   libsodium %9.0f/s\n", own_verify, lib_verify);
  std::printf("ed25519 own vs libsodium: sign %.2fx, verify %.2fx (target >= 0.70x)\n",
              own_sign / lib_sign, own_verify / lib_verify);
  return 0;
}
