// SHA-256 for the core's ids (uids, signer ids, vsids), from libcrypto.
#include "core/crypto/vesk_crypto.h"

#include <openssl/evp.h>

#include <cstdlib>

void vesk_sha256(const void* data, size_t len, uint8_t digest[32]) {
  // Fetched once: an explicit fetch spares every call the provider look-up.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // Hashing memory fails only when libcrypto itself is broken or out of memory; no
  // caller could go on with an id that is not the hash of its key.
  if (!sha256 || EVP_Digest(data, len, digest, nullptr, sha256, nullptr) != 1) abort();
}
