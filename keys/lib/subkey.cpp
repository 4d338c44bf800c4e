// Subkeys: HKDF-SHA256 of the master key with "vesk-at-rest-v1:" and a label; and sealed
// blobs, small secrets encrypted under a label's subkey. The label texts and the prefix
// are part of the stored format: changing them makes every database and blob unreadable.
#include "keys/keys.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vesk::keys {

static constexpr char kInfoPrefix[] = "vesk-at-rest-v1:";
static constexpr std::size_t kNonce = 24;
static constexpr std::size_t kTag = 16;

Subkey derive_subkey(const MasterKey& master, std::string_view label) {
  std::vector<uint8_t> info(kInfoPrefix, kInfoPrefix + sizeof kInfoPrefix - 1);
  info.insert(info.end(), label.begin(), label.end());
  Subkey out;
  // No salt: HKDF then keys its extraction with a hash-length block of zeros.
  static EVP_KDF* const hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kctx = hkdf ? EVP_KDF_CTX_new(hkdf) : nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(master.data()), master.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  const bool ok = kctx && EVP_KDF_derive(kctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(kctx);  // clears the copy of the master key it held
  if (!ok) {
    std::fputs("HKDF-SHA256 failed\n", stderr);  // only on a broken library build
    std::abort();
  }
  return out;
}

SealedBlob seal(const MasterKey& master, std::string_view label,
                          std::span<const uint8_t> aad, std::span<const uint8_t> plaintext) {
  std::array<uint8_t, kNonce> nonce;
  random_or_die(nonce.data(), nonce.size());
  Subkey key = derive_subkey(master, label);
  std::vector<uint8_t> out(nonce.begin(), nonce.end());
  std::vector<uint8_t> ct = aead_encrypt(key.span(), nonce, plaintext, aad);
  out.insert(out.end(), ct.begin(), ct.end());
  return out;
}

KeyResult<SecretBytes> open_sealed(const MasterKey& master, std::string_view label,
                                   std::span<const uint8_t> aad, std::span<const uint8_t> blob) {
  if (blob.size() < kNonce + kTag) return std::unexpected(KeySlotError::invalid("sealed blob too short"));
  Subkey key = derive_subkey(master, label);
  auto plain = aead_decrypt(key.span(), blob.first<kNonce>(), blob.subspan(kNonce), aad);
  if (!plain) return std::unexpected(KeySlotError::wrong_secret());
  return std::move(*plain);
}

}  // namespace vesk::keys
