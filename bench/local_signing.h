// Shared by the sync benchmarks: scratch folders, fixed database keys, and an ed25519
// signer and verifier in this process over the hash and the intent.
#pragma once

#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "sdk/sync/sync.h"

namespace vesk::bench {

inline std::array<uint8_t, 32> key_of(uint8_t n) {
  std::array<uint8_t, 32> k{};
  k.fill(n);
  return k;
}

// A new folder under the temporary directory, named after prefix.
inline std::string scratch(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// What each signature is over: the hash and the intent.
inline Bytes signed_message(const Hash& hash, const Bytes& intent) {
  Bytes m(hash.bytes.begin(), hash.bytes.end());
  m.insert(m.end(), intent.begin(), intent.end());
  return m;
}

struct LocalKeys {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
};

class LocalSigner final : public Signer {
 public:
  explicit LocalSigner(const LocalKeys& k) : k_(k) {}
  Future<Signature, std::string> sign(Bytes uid, Hash hash, Bytes intent) override {
    Bytes m = signed_message(hash, intent);
    Bytes sig(crypto_sign_BYTES);
    crypto_sign_detached(sig.data(), nullptr, m.data(), m.size(), k_.sk);
    return Future<Signature, std::string>::ready(Signature{uid, "ed25519", sig, std::nullopt, intent});
  }

 private:
  LocalKeys k_;
};

class LocalVerifier final : public Verifier {
 public:
  explicit LocalVerifier(const LocalKeys& k) : k_(k) {}
  Future<VerifyOutcome, std::string> verify(Bytes, Hash hash, Signature s, Bytes intent, Bytes) override {
    Bytes m = signed_message(hash, intent);
    bool ok = s.sign.size() == crypto_sign_BYTES &&
              crypto_sign_verify_detached(s.sign.data(), m.data(), m.size(), k_.pk) == 0;
    return Future<VerifyOutcome, std::string>::ready(ok ? VerifyOutcome::Valid : VerifyOutcome::Invalid);
  }

 private:
  LocalKeys k_;
};

}  // namespace vesk::bench
