// Subkeys and sealed blobs: the derivation checked against an independent HMAC-SHA256,
// the blob's layout, and what opening refuses.
#include "keys/keys.h"
#include "keys/tests/test_support.h"

#include <gtest/gtest.h>
#include <sodium.h>

namespace {
namespace subkey_test {

using namespace vesk::keys;
using namespace keytest;

namespace {

MasterKey fixed_master(uint8_t seed) {
  MasterKey m;
  for (int i = 0; i < 32; ++i) m.bytes[i] = static_cast<uint8_t>(seed + i);
  return m;
}

// HKDF-SHA256 with no salt, one output block, from libsodium's HMAC.
std::string oracle_subkey(const MasterKey& master, const std::string& label) {
  uint8_t zeros[32] = {}, prk[32], okm[32];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, zeros, sizeof zeros);
  crypto_auth_hmacsha256_update(&st, master.data(), 32);
  crypto_auth_hmacsha256_final(&st, prk);
  std::string info = "vesk-at-rest-v1:" + label + '\x01';
  crypto_auth_hmacsha256_init(&st, prk, sizeof prk);
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const uint8_t*>(info.data()), info.size());
  crypto_auth_hmacsha256_final(&st, okm);
  return hex(okm, 32);
}

const Bytes kAad = {'V', 'e', 's', 'k'};

}  // namespace

TEST(Subkey, IsHkdfSha256OfTheLabel) {
  const MasterKey m = fixed_master(1);
  for (const char* label : {"ds", "rendered", "sync_progress", "app-credential-v1", "core-pin-v1", ""})
    EXPECT_EQ(hex(derive_subkey(m, label).bytes), oracle_subkey(m, label)) << label;
  EXPECT_EQ(derive_subkey(m, "ds"), derive_subkey(m, "ds"));
  EXPECT_NE(derive_subkey(m, "ds"), derive_subkey(m, "rendered"));
  EXPECT_NE(derive_subkey(m, "ds"), derive_subkey(fixed_master(2), "ds"));
}

TEST(SealedBlob, LayoutAndRoundTrip) {
  const MasterKey m = fixed_master(3);
  const Bytes seed(32, 0x5a);
  Bytes blob = seal(m, "app-credential-v1", kAad, seed);
  EXPECT_EQ(blob.size(), 72u);
  EXPECT_NE(blob, seal(m, "app-credential-v1", kAad, seed));  // a new nonce each time
  auto opened = open_sealed(m, "app-credential-v1", kAad, blob);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Bytes(opened->span().begin(), opened->span().end()), seed);

  Bytes empty = seal(m, "core-pin-v1", kAad, {});
  ASSERT_EQ(empty.size(), 40u);
  auto none = open_sealed(m, "core-pin-v1", kAad, empty);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->size(), 0u);
}

TEST(SealedBlob, Refusals) {
  const MasterKey m = fixed_master(4);
  const Bytes blob = seal(m, "core-pin-v1", kAad, Bytes(32, 7));
  auto too_short = open_sealed(m, "core-pin-v1", kAad, Bytes(39, 0));
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().message(), "key-slot file is not valid: sealed blob too short");

  const std::string wrong = "wrong secret (or tampered slot)";
  EXPECT_EQ(open_sealed(fixed_master(5), "core-pin-v1", kAad, blob).error().message(), wrong);
  EXPECT_EQ(open_sealed(m, "app-credential-v1", kAad, blob).error().message(), wrong);
  EXPECT_EQ(open_sealed(m, "core-pin-v1", Bytes{'X'}, blob).error().message(), wrong);
  for (std::size_t i = 0; i < blob.size(); ++i) {
    Bytes flipped = blob;
    flipped[i] ^= 0x01;
    auto r = open_sealed(m, "core-pin-v1", kAad, flipped);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_EQ(r.error().kind, KeySlotError::Kind::WrongSecret) << "byte " << i;
  }
}

}  // namespace subkey_test
}  // namespace
