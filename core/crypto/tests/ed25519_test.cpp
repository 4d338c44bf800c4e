// The core's own SHA-512 and Ed25519 against published vectors and against libsodium,
// which serves here only as an independent oracle.
#include "core/crypto/vesk_crypto.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {
namespace ed25519_test {

std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> out(h.size() / 2);
  for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<uint8_t>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
  return out;
}

std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

class Ed25519Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
  std::mt19937_64 rng{20261217};
  std::vector<uint8_t> random_bytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  }
};

struct HashVector {
  std::string message;
  std::string digest;
};

TEST_F(Ed25519Test, Sha512KnownDigests) {
  const HashVector cases[] = {
      {"", "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
           "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"abc", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    uint8_t d[64];
    vesk_sha512(c.message.data(), c.message.size(), d);
    EXPECT_EQ(hex(d, 64), c.digest) << "message \"" << c.message << "\"";
  }
}

TEST_F(Ed25519Test, Sha512MatchesLibsodiumAcrossBlockBoundaries) {
  for (size_t len = 0; len <= 400; len++) {
    auto msg = random_bytes(len);
    uint8_t ours[64], theirs[64];
    vesk_sha512(msg.data(), msg.size(), ours);
    crypto_hash_sha512(theirs, msg.data(), msg.size());
    ASSERT_EQ(hex(ours, 64), hex(theirs, 64)) << "length " << len;
  }
}

TEST_F(Ed25519Test, Sha512StreamingEqualsOneShot) {
  auto msg = random_bytes(1000);
  uint8_t one[64], parts[64];
  vesk_sha512(msg.data(), msg.size(), one);
  for (size_t step : {1u, 7u, 127u, 128u, 129u, 300u}) {
    vesk_sha512_ctx ctx;
    vesk_sha512_init(&ctx);
    for (size_t off = 0; off < msg.size(); off += step)
      vesk_sha512_update(&ctx, msg.data() + off, std::min(step, msg.size() - off));
    vesk_sha512_final(&ctx, parts);
    EXPECT_EQ(hex(parts, 64), hex(one, 64)) << "step " << step;
  }
}

struct SignVector {
  const char* name;
  std::string seed, public_key, message, signature;
};

TEST_F(Ed25519Test, PublishedVectors) {
  uint8_t abc_digest[64];
  vesk_sha512("abc", 3, abc_digest);
  const SignVector cases[] = {
      {"empty message", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"one byte", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"two bytes", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf", hex(abc_digest, 64),
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
       "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seed = unhex(c.seed);
    auto msg = unhex(c.message);
    uint8_t pk[32], sk[64], sig[64];
    vesk_ed25519_keypair(pk, sk, seed.data());
    EXPECT_EQ(hex(pk, 32), c.public_key);
    EXPECT_EQ(hex(sk, 32), c.seed);
    EXPECT_EQ(hex(sk + 32, 32), c.public_key);
    vesk_ed25519_sign(sig, msg.data(), msg.size(), sk);
    EXPECT_EQ(hex(sig, 64), c.signature);
    EXPECT_EQ(vesk_ed25519_verify(sig, msg.data(), msg.size(), pk), 1);
  }
}

TEST_F(Ed25519Test, AgreesWithLibsodiumOnRandomKeysAndMessages) {
  for (int run = 0; run < 1000; run++) {
    auto seed = random_bytes(32);
    auto msg = random_bytes(rng() % 300);
    uint8_t pk[32], sk[64], sig[64];
    uint8_t spk[32], ssk[64], ssig[64];
    vesk_ed25519_keypair(pk, sk, seed.data());
    crypto_sign_seed_keypair(spk, ssk, seed.data());
    ASSERT_EQ(hex(pk, 32), hex(spk, 32)) << "run " << run;
    ASSERT_EQ(hex(sk, 64), hex(ssk, 64)) << "run " << run;

    vesk_ed25519_sign(sig, msg.data(), msg.size(), sk);
    crypto_sign_detached(ssig, nullptr, msg.data(), msg.size(), ssk);
    ASSERT_EQ(hex(sig, 64), hex(ssig, 64)) << "run " << run;

    ASSERT_EQ(vesk_ed25519_verify(ssig, msg.data(), msg.size(), spk), 1) << "run " << run;
    ASSERT_EQ(crypto_sign_verify_detached(sig, msg.data(), msg.size(), pk), 0) << "run " << run;

    // A signature made for one message is refused for another by both.
    auto other = random_bytes(msg.size() + 1);
    ASSERT_EQ(vesk_ed25519_verify(sig, other.data(), other.size(), pk), 0);
    ASSERT_NE(crypto_sign_verify_detached(sig, other.data(), other.size(), pk), 0);
  }
}

TEST_F(Ed25519Test, AnyFlippedBitIsRefused) {
  auto seed = random_bytes(32);
  auto msg = random_bytes(48);
  uint8_t pk[32], sk[64], sig[64];
  vesk_ed25519_keypair(pk, sk, seed.data());
  vesk_ed25519_sign(sig, msg.data(), msg.size(), sk);
  ASSERT_EQ(vesk_ed25519_verify(sig, msg.data(), msg.size(), pk), 1);

  for (int bit = 0; bit < 64 * 8; bit++) {
    uint8_t bad[64];
    std::memcpy(bad, sig, 64);
    bad[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_EQ(vesk_ed25519_verify(bad, msg.data(), msg.size(), pk), 0) << "signature bit " << bit;
  }
  for (int bit = 0; bit < 32 * 8; bit++) {
    uint8_t bad[32];
    std::memcpy(bad, pk, 32);
    bad[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_EQ(vesk_ed25519_verify(sig, msg.data(), msg.size(), bad), 0) << "key bit " << bit;
  }
  for (size_t bit = 0; bit < msg.size() * 8; bit++) {
    auto bad = msg;
    bad[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_EQ(vesk_ed25519_verify(sig, bad.data(), bad.size(), pk), 0) << "message bit " << bit;
  }
}

TEST_F(Ed25519Test, SignaturesAreDeterministic) {
  auto seed = random_bytes(32);
  auto msg = random_bytes(100);
  uint8_t pk[32], sk[64], a[64], b[64];
  vesk_ed25519_keypair(pk, sk, seed.data());
  vesk_ed25519_sign(a, msg.data(), msg.size(), sk);
  vesk_ed25519_sign(b, msg.data(), msg.size(), sk);
  EXPECT_EQ(hex(a, 64), hex(b, 64));
}

// S + L still fits in 253 bits and passes the top-bits test, but is not the
// canonical scalar: it must be refused (libsodium refuses it too).
TEST_F(Ed25519Test, ScalarAtOrAboveGroupOrderIsRefused) {
  static const uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  for (int attempt = 0; attempt < 64; attempt++) {
    auto seed = random_bytes(32);
    auto msg = random_bytes(20);
    uint8_t pk[32], sk[64], sig[64];
    vesk_ed25519_keypair(pk, sk, seed.data());
    vesk_ed25519_sign(sig, msg.data(), msg.size(), sk);
    uint8_t bumped[64];
    std::memcpy(bumped, sig, 64);
    unsigned carry = 0;
    for (int i = 0; i < 32; i++) {
      unsigned v = bumped[32 + i] + L[i] + carry;
      bumped[32 + i] = static_cast<uint8_t>(v);
      carry = v >> 8;
    }
    if (bumped[63] & 0xE0) continue;  // that one the top-bits test already catches
    EXPECT_EQ(vesk_ed25519_verify(bumped, msg.data(), msg.size(), pk), 0);
    EXPECT_NE(crypto_sign_verify_detached(bumped, msg.data(), msg.size(), pk), 0);
    return;
  }
  FAIL() << "no signature with room for S + L";
}

TEST_F(Ed25519Test, TopBitsOfTheLastByteAreRefused) {
  auto seed = random_bytes(32);
  uint8_t pk[32], sk[64], sig[64];
  vesk_ed25519_keypair(pk, sk, seed.data());
  vesk_ed25519_sign(sig, reinterpret_cast<const uint8_t*>("x"), 1, sk);
  for (uint8_t top : {0x20, 0x40, 0x80, 0xE0}) {
    uint8_t bad[64];
    std::memcpy(bad, sig, 64);
    bad[63] |= top;
    EXPECT_EQ(vesk_ed25519_verify(bad, reinterpret_cast<const uint8_t*>("x"), 1, pk), 0);
  }
}

TEST_F(Ed25519Test, KeysThatAreNoPointAreRefused) {
  auto seed = random_bytes(32);
  uint8_t pk[32], sk[64], sig[64];
  vesk_ed25519_keypair(pk, sk, seed.data());
  vesk_ed25519_sign(sig, reinterpret_cast<const uint8_t*>("m"), 1, sk);
  // y = p (not reduced) and y = 2 (x^2 has no square root) do not decode.
  uint8_t y_is_p[32];
  std::memset(y_is_p, 0xff, 32);
  y_is_p[0] = 0xed;
  y_is_p[31] = 0x7f;
  uint8_t y_is_2[32] = {2};
  for (const uint8_t* key : {static_cast<const uint8_t*>(y_is_p), static_cast<const uint8_t*>(y_is_2)})
    EXPECT_EQ(vesk_ed25519_verify(sig, reinterpret_cast<const uint8_t*>("m"), 1, key), 0);
}

// The eight points of small order, as canonical encodings: the neutral point, the
// point of order 2, the two of order 4 and the four of order 8.
const char* const kSmallOrder[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
};

// A key of small order with R the neutral point and S = 0 "signs" every message for a
// verifier that does not look at the key's order; here, as for libsodium, none verifies.
TEST_F(Ed25519Test, KeysOfSmallOrderVerifyNothing) {
  for (const char* point : kSmallOrder) {
    const auto key = unhex(point);
    for (const char* r : {kSmallOrder[0], point}) {
      uint8_t sig[64] = {};
      std::memcpy(sig, unhex(r).data(), 32);
      for (int m = 0; m < 16; m++) {
        auto msg = random_bytes(32);
        EXPECT_EQ(vesk_ed25519_verify(sig, msg.data(), msg.size(), key.data()), 0) << "key " << point << " R " << r;
        EXPECT_NE(crypto_sign_verify_detached(sig, msg.data(), msg.size(), key.data()), 0) << "key " << point;
      }
    }
  }
  // With the neutral point as key, any S and R = S*B satisfy the group equation for every
  // message, R being of the large order: only the key's order gives it away.
  const auto neutral = unhex(kSmallOrder[0]);
  for (int m = 0; m < 16; m++) {
    auto wide = random_bytes(64);
    uint8_t sig[64];
    crypto_core_ed25519_scalar_reduce(sig + 32, wide.data());
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sig, sig + 32), 0);
    auto msg = random_bytes(32);
    EXPECT_EQ(vesk_ed25519_verify(sig, msg.data(), msg.size(), neutral.data()), 0);
    EXPECT_NE(crypto_sign_verify_detached(sig, msg.data(), msg.size(), neutral.data()), 0);
  }
}

// A key with a small-order part (A = aB + T, T of order 8) lets its holder make R the
// neutral point: with S = k*a, S*B - k*A = -k*T, the neutral point whenever 8 divides k.
// Such a signature passes the group equation; it is refused for its R.
TEST_F(Ed25519Test, ACommitmentOfSmallOrderIsRefused) {
  auto a_bytes = random_bytes(64);
  uint8_t a[32], aB[32], A[32];
  crypto_core_ed25519_scalar_reduce(a, a_bytes.data());
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(aB, a), 0);
  ASSERT_EQ(crypto_core_ed25519_add(A, aB, unhex(kSmallOrder[4]).data()), 0);
  const auto neutral = unhex(kSmallOrder[0]);
  int tried = 0;
  for (; tried < 200; tried++) {
    auto msg = random_bytes(24);
    uint8_t h[64], k[32];
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, neutral.data(), 32);
    crypto_hash_sha512_update(&st, A, 32);
    crypto_hash_sha512_update(&st, msg.data(), msg.size());
    crypto_hash_sha512_final(&st, h);
    crypto_core_ed25519_scalar_reduce(k, h);
    if (k[0] & 7) continue;  // -k*T is the neutral point only for k divisible by 8
    uint8_t sig[64];
    std::memcpy(sig, neutral.data(), 32);
    crypto_core_ed25519_scalar_mul(sig + 32, k, a);
    EXPECT_EQ(vesk_ed25519_verify(sig, msg.data(), msg.size(), A), 0);
    EXPECT_NE(crypto_sign_verify_detached(sig, msg.data(), msg.size(), A), 0);
    break;
  }
  ASSERT_LT(tried, 200) << "no message gave k divisible by 8";
}

// Encodings that are not the canonical form of a point: the y coordinate at or above p
// (the neutral point and the point of order 2 written again beyond p), and x = 0 with
// the sign bit set. Refused as keys, by libsodium too.
TEST_F(Ed25519Test, NonCanonicalKeysAreRefused) {
  const char* const encodings[] = {
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 1
      "0100000000000000000000000000000000000000000000000000000000000080",  // x = 0, sign set
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // x = 0, sign set
  };
  auto seed = random_bytes(32);
  uint8_t pk[32], sk[64], sig[64];
  vesk_ed25519_keypair(pk, sk, seed.data());
  vesk_ed25519_sign(sig, reinterpret_cast<const uint8_t*>("m"), 1, sk);
  for (const char* e : encodings) {
    const auto key = unhex(e);
    uint8_t forged[64] = {};
    std::memcpy(forged, unhex(kSmallOrder[0]).data(), 32);
    for (const uint8_t* s : {static_cast<const uint8_t*>(sig), static_cast<const uint8_t*>(forged)}) {
      EXPECT_EQ(vesk_ed25519_verify(s, reinterpret_cast<const uint8_t*>("m"), 1, key.data()), 0) << e;
      EXPECT_NE(crypto_sign_verify_detached(s, reinterpret_cast<const uint8_t*>("m"), 1, key.data()), 0) << e;
    }
  }
}

}  // namespace ed25519_test
}  // namespace
