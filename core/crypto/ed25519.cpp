// Ed25519 key pairs, deterministic signatures and verification over the core's own
// field, group and scalar code. Secrets are wiped before returning.
#include "core/crypto/ge25519.h"
#include "core/crypto/sc25519.h"
#include "core/crypto/vesk_crypto.h"

#include <cstring>

using namespace vesk::crypto;

namespace {

void wipe(void* p, size_t n) {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n--) *v++ = 0;
}

void expand_seed(uint8_t az[64], const uint8_t seed[32]) {
  vesk_sha512(seed, 32, az);
  az[0] &= 248;
  az[31] &= 127;
  az[31] |= 64;
}

}  // namespace

void vesk_ed25519_keypair(uint8_t public_key[32], uint8_t private_key[64], const uint8_t seed[32]) {
  uint8_t az[64];
  expand_seed(az, seed);
  ge_p3 A;
  ge_scalarmult_base(A, az);
  uint8_t pk[32];
  ge_p3_tobytes(pk, A);
  std::memmove(private_key, seed, 32);
  std::memcpy(private_key + 32, pk, 32);
  std::memcpy(public_key, pk, 32);
  wipe(az, sizeof az);
  wipe(&A, sizeof A);
}

void vesk_ed25519_sign(uint8_t signature[64], const uint8_t* message, size_t len,
                       const uint8_t private_key[64]) {
  uint8_t az[64], nonce[64], hram[64], r[32], k[32];
  expand_seed(az, private_key);

  vesk_sha512_ctx ctx;
  vesk_sha512_init(&ctx);
  vesk_sha512_update(&ctx, az + 32, 32);
  vesk_sha512_update(&ctx, message, len);
  vesk_sha512_final(&ctx, nonce);
  sc_reduce64(r, nonce);

  ge_p3 R;
  ge_scalarmult_base(R, r);
  uint8_t rbytes[32];
  ge_p3_tobytes(rbytes, R);

  vesk_sha512_init(&ctx);
  vesk_sha512_update(&ctx, rbytes, 32);
  vesk_sha512_update(&ctx, private_key + 32, 32);
  vesk_sha512_update(&ctx, message, len);
  vesk_sha512_final(&ctx, hram);
  sc_reduce64(k, hram);

  // The message may overlap the signature: write it only at the end.
  uint8_t s[32];
  sc_muladd(s, k, az, r);
  std::memcpy(signature, rbytes, 32);
  std::memcpy(signature + 32, s, 32);

  wipe(az, sizeof az);
  wipe(nonce, sizeof nonce);
  wipe(r, sizeof r);
  wipe(&R, sizeof R);
}

int vesk_ed25519_verify(const uint8_t signature[64], const uint8_t* message, size_t len,
                        const uint8_t public_key[32]) {
  // Cheap refusal first: S is below 2^253, then below the group order.
  if (signature[63] & 0xE0) return 0;
  if (!sc_is_canonical(signature + 32)) return 0;
  ge_p3 A;
  if (!ge_frombytes(A, public_key)) return 0;
  // A key of small order, or a commitment R of small order, lets one signature (R the
  // neutral point, S = 0) pass for every message: both are refused, as the common
  // libraries refuse them. An R that is no point at all cannot match the check below.
  if (ge_has_small_order(A)) return 0;
  ge_p3 R;
  if (ge_frombytes(R, signature) && ge_has_small_order(R)) return 0;
  fe_neg(A.X, A.X);
  fe_neg(A.T, A.T);

  uint8_t hram[64], k[32];
  vesk_sha512_ctx ctx;
  vesk_sha512_init(&ctx);
  vesk_sha512_update(&ctx, signature, 32);
  vesk_sha512_update(&ctx, public_key, 32);
  vesk_sha512_update(&ctx, message, len);
  vesk_sha512_final(&ctx, hram);
  sc_reduce64(k, hram);

  ge_p2 check;
  ge_double_scalarmult_vartime(check, k, A, signature + 32);
  uint8_t rcheck[32];
  ge_tobytes(rcheck, check);
  uint8_t diff = 0;
  for (int i = 0; i < 32; i++) diff |= rcheck[i] ^ signature[i];
  return diff == 0 ? 1 : 0;
}
