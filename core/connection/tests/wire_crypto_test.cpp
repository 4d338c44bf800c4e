// The wire protocol's cryptography without sockets: the 3072-bit Diffie-Hellman exchange
// against values computed apart from this code (private values from a fixed random
// source), the key schedule and the two hashes, AES-128-GCM frames against the published
// GCM test cases, and what a connection's cipher states do when keys change under them.
// Then the frames a connection gathers while the loop serves its sockets: they leave in
// one send when gathering ends, in the order written, before another connection's frames
// and before a close; a socket that takes only part keeps the rest for the next flush.
// The far end opens every frame with its own keys, so a frame out of order or cut shows.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/bn.h>

#include "core/connection/vesk_context.h"
#include "core/connection/vesk_wire.h"
#include "core/crypto/vesk_crypto.h"
#include "core/events/vesk_events.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"

namespace {
namespace wire_crypto_test {

using Bytes = std::vector<uint8_t>;

std::string hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }
std::string sha256_hex(const uint8_t* p, size_t n) {
  uint8_t d[32];
  vesk_sha256(p, n, d);
  return hex(d, 32);
}
Bytes from_hex(const std::string& s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back((uint8_t)std::stoi(s.substr(i, 2), nullptr, 16));
  return b;
}

std::string g_log;
int capture(const char* fmt, va_list ap) {
  char buf[2048];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  g_log += buf;
  return n;
}

// The random source hands out the bytes of seed: byte i is seed*29 + i*151 + (i*i mod 251),
// all modulo 256. The expected values below were computed from these private values
// with arbitrary-precision arithmetic outside this code base.
int g_seed = 0;
int seeded_random(void* buf, size_t len) {
  auto* out = static_cast<uint8_t*>(buf);
  for (size_t i = 0; i < len; i++) out[i] = (uint8_t)(g_seed * 29 + i * 151 + (i * i) % 251);
  return 0;
}

class WireCrypto : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk_platform_install_defaults();
    vesk_platform_set_printf(capture);
    g_log.clear();
  }
  void TearDown() override {
    for (vesk_context* c : contexts_) {
      vesk_connection_crypto_free(c);
      free(c);
    }
    vesk_platform_install_defaults();
  }
  vesk_context* context() {
    auto* c = static_cast<vesk_context*>(calloc(1, sizeof(vesk_context)));
    contexts_.push_back(c);
    return c;
  }
  // A key pair made with the random source at seed.
  vesk_dh* keypair(int seed, uint8_t public_value[VESK_DH_PUBLIC_SIZE]) {
    vesk_platform_set_random(seeded_random);
    g_seed = seed;
    vesk_dh* dh = vesk_dh_setup();
    EXPECT_NE(dh, nullptr);
    EXPECT_EQ(vesk_dh_make_public(dh, public_value), 0);
    vesk_platform_install_defaults();
    vesk_platform_set_printf(capture);
    return dh;
  }

  std::vector<vesk_context*> contexts_;
};

// Seeds 19 and 32 give a shared secret whose first byte is zero.
const char* kPublic19Sha = "0900f25aeb8807964bd0a851e8b90daedb4d8492352beb57d9ea527213e531f9";
const char* kPublic32Sha = "7d5a14510d48c159934f5e4179310f436f997301a6001559afb4c57ca64b97fa";
const char* kSecretSha = "33bc42ba8ac4b192dab7021c5ca11785f4e917bf5fd47d6e30da095e1e46de75";
const char* kSecretHead =
    "0044abb193b9a8858bdd5c44a1b4710dcc874e8c9d7d947aa2ff14c536955d1cbecb5b6994c0c00c5afc30553e4503d97fc44c935b04e848af"
    "87c925";

TEST_F(WireCrypto, KeyPairsAndTheSecretMatchIndependentArithmeticWithZerosInFront) {
  uint8_t a_pub[VESK_DH_PUBLIC_SIZE], b_pub[VESK_DH_PUBLIC_SIZE];
  vesk_dh* a = keypair(19, a_pub);
  vesk_dh* b = keypair(32, b_pub);
  EXPECT_EQ(hex(a_pub, 16), "8f3f368d784121d53b9827b701ee777a");
  EXPECT_EQ(sha256_hex(a_pub, sizeof a_pub), kPublic19Sha);
  EXPECT_EQ(sha256_hex(b_pub, sizeof b_pub), kPublic32Sha);

  uint8_t a_secret[VESK_DH_PUBLIC_SIZE], b_secret[VESK_DH_PUBLIC_SIZE];
  ASSERT_EQ(vesk_dh_read_public(a, b_pub, sizeof b_pub), 0);
  ASSERT_EQ(vesk_dh_read_public(b, a_pub, sizeof a_pub), 0);
  ASSERT_EQ(vesk_dh_calc_secret(a, a_secret), 0);
  ASSERT_EQ(vesk_dh_calc_secret(b, b_secret), 0);
  EXPECT_EQ(a_secret[0], 0) << "this pair's secret is one byte shorter than the modulus";
  EXPECT_EQ(sha256_hex(a_secret, sizeof a_secret), kSecretSha);
  EXPECT_EQ(hex(a_secret, 384), hex(b_secret, 384));
  vesk_dh_free(a);
  vesk_dh_free(b);
}

TEST_F(WireCrypto, KeyScheduleAndHashesComeFromTheSecretAsPadded) {
  Bytes secret = from_hex(kSecretHead);
  secret.resize(VESK_DH_PUBLIC_SIZE);
  uint8_t a_pub[VESK_DH_PUBLIC_SIZE], b_pub[VESK_DH_PUBLIC_SIZE];
  vesk_dh* a = keypair(19, a_pub);
  vesk_dh* b = keypair(32, b_pub);
  ASSERT_EQ(vesk_dh_read_public(a, b_pub, sizeof b_pub), 0);
  ASSERT_EQ(vesk_dh_calc_secret(a, secret.data()), 0);
  vesk_dh_free(a);
  vesk_dh_free(b);

  vesk_context* client = context();
  vesk_context* server = context();
  vesk_derive_keys(client, secret.data(), true);
  vesk_derive_keys(server, secret.data(), false);
  vesk_derive_hashes(client, secret.data());
  EXPECT_EQ(hex(client->out_key, 16), std::string(kSecretHead).substr(0, 32));
  EXPECT_EQ(hex(client->out_iv, 12), std::string(kSecretHead).substr(32, 24));
  EXPECT_EQ(hex(client->in_key, 16), std::string(kSecretHead).substr(64, 32));
  EXPECT_EQ(hex(client->in_iv, 12), std::string(kSecretHead).substr(96, 24));
  EXPECT_EQ(hex(server->in_key, 16), hex(client->out_key, 16));
  EXPECT_EQ(hex(server->out_iv, 12), hex(client->in_iv, 12));
  EXPECT_EQ(hex(client->client_hash, 32), "30fd103baecdd15de400d45935d025be3f608e7e3a169cbd4a4744c5164f5aa3");
  EXPECT_EQ(hex(client->server_hash, 32), "5644be4a0a389b1f99aca3a5d1fc934987a2534dd1efcc82b1b5f54dbe905a22");
}

TEST_F(WireCrypto, PeerValuesOutsideTwoToPMinusTwoAreRefused) {
  uint8_t own[VESK_DH_PUBLIC_SIZE], secret[VESK_DH_PUBLIC_SIZE];
  vesk_dh* dh = keypair(19, own);
  // p - k as 384 big-endian bytes, the prime taken from libcrypto's copy of RFC 3526.
  auto p_minus = [](int k) {
    BIGNUM* v = BN_get_rfc3526_prime_3072(nullptr);
    if (k >= 0) {
      BN_sub_word(v, (BN_ULONG)k);
    } else {
      BN_add_word(v, (BN_ULONG)-k);
    }
    Bytes out(VESK_DH_PUBLIC_SIZE);
    BN_bn2binpad(v, out.data(), (int)out.size());
    BN_free(v);
    return out;
  };
  const Bytes two = {2}, ones(VESK_DH_PUBLIC_SIZE, 0xFF);
  struct Case {
    const char* what;
    Bytes value;
    bool read, derived;
  } cases[] = {
      {"zero", {0}, true, false},
      {"one", {1}, true, false},
      {"two", two, true, true},
      {"one byte with leading zeros", Bytes{0, 0, 0, 7}, true, true},
      {"p-2", p_minus(2), true, true},
      {"p-1", p_minus(1), true, false},
      {"p", p_minus(0), true, false},
      {"p+1", p_minus(-1), true, false},
      {"all ones", ones, true, false},
      {"empty", {}, false, false},
      {"385 bytes", Bytes(385, 0x01), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vesk_dh_read_public(dh, c.value.data(), c.value.size()) == 0, c.read) << c.what;
    if (!c.read) continue;
    memset(secret, 0xA5, sizeof secret);
    EXPECT_EQ(vesk_dh_calc_secret(dh, secret) == 0, c.derived) << c.what;
    if (!c.derived) {
      EXPECT_EQ(hex(secret, 384), std::string(768, '0')) << c.what << ": nothing of it is left";
    }
  }
  vesk_dh_free(dh);

  vesk_dh* fresh = vesk_dh_setup();
  EXPECT_NE(vesk_dh_calc_secret(fresh, secret), 0) << "no key pair and no peer value yet";
  vesk_dh_free(fresh);
}

TEST_F(WireCrypto, FreshKeyPairsDiffer) {
  vesk_dh* a = vesk_dh_setup();
  vesk_dh* b = vesk_dh_setup();
  uint8_t pa[VESK_DH_PUBLIC_SIZE], pb[VESK_DH_PUBLIC_SIZE];
  ASSERT_EQ(vesk_dh_make_public(a, pa), 0);
  ASSERT_EQ(vesk_dh_make_public(b, pb), 0);
  EXPECT_NE(hex(pa, sizeof pa), hex(pb, sizeof pb));
  vesk_dh_free(a);
  vesk_dh_free(b);
}

// The GCM specification's test cases 1 and 3 (AES-128, 96-bit IV, no additional data).
struct GcmCase {
  const char* key;
  const char* iv;
  const char* plain;
  const char* cipher;
  const char* tag;
};
const GcmCase kGcmCases[] = {
    {"00000000000000000000000000000000", "000000000000000000000000", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
    {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
     "ba637b391aafd255",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac97"
     "3d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
};

// A context keyed the way vesk_derive_keys keys it (own cipher states) or with its keys
// written straight into the fields (the thread's spare states).
vesk_context* keyed(vesk_context* c, const Bytes& key, const Bytes& iv, bool derived) {
  if (derived) {
    uint8_t secret[VESK_DH_PUBLIC_SIZE] = {};
    vesk_derive_keys(c, secret, true);
  }
  memcpy(c->out_key, key.data(), 16);
  memcpy(c->in_key, key.data(), 16);
  memcpy(c->out_iv, iv.data(), 12);
  memcpy(c->in_iv, iv.data(), 12);
  return c;
}

TEST_F(WireCrypto, FramesMatchThePublishedGcmCasesAndDecryptInPlace) {
  for (bool derived : {true, false}) {
    for (const auto& v : kGcmCases) {
      SCOPED_TRACE(std::string(v.key) + (derived ? " own states" : " spare states"));
      Bytes key = from_hex(v.key), iv = from_hex(v.iv), plain = from_hex(v.plain);
      vesk_context* c = keyed(context(), key, iv, derived);
      Bytes buf = plain;
      uint8_t tag[16];
      ASSERT_EQ(vesk_connection_seal(c, buf.data(), (uint32_t)buf.size(), buf.data(), tag), 0);
      EXPECT_EQ(hex(buf), v.cipher);
      EXPECT_EQ(hex(tag, 16), v.tag);
      EXPECT_EQ(hex(c->out_iv, 12), v.iv) << "sealing alone does not advance the IV";

      ASSERT_EQ(vesk_connection_decrypt(c, buf.data(), (uint32_t)buf.size(), tag, 16, buf.data(), (uint32_t)buf.size()),
                0);
      EXPECT_EQ(hex(buf), v.plain);
      Bytes next = iv;
      vesk_iv_advance(next.data());
      EXPECT_EQ(hex(c->in_iv, 12), hex(next)) << "a frame whose tag matched advances the IV";
    }
  }
}

TEST_F(WireCrypto, AFrameThatFailsItsTagLeavesNothingAndKeepsTheIv) {
  const GcmCase& v = kGcmCases[1];
  const Bytes key = from_hex(v.key), iv = from_hex(v.iv), cipher = from_hex(v.cipher), tag = from_hex(v.tag);
  struct Case {
    const char* what;
    int flip_byte;  // in the ciphertext (>= 0) or the tag (< 0: byte -1-n)
    uint32_t tag_length;
  } cases[] = {
      {"ciphertext bit", 20, 16},
      {"first tag bit", -1, 16},
      {"last tag bit", -16, 16},
      {"short tag", 0 - 100, 15},
  };
  for (const auto& c : cases) {
    vesk_context* ctx = keyed(context(), key, iv, true);
    ctx->protocol_state = VESK_PROTO_RUNNING;
    Bytes buf = cipher, t = tag;
    if (c.flip_byte >= 0) buf[c.flip_byte] ^= 1;
    if (c.flip_byte < 0 && c.flip_byte > -100) t[-1 - c.flip_byte] ^= 0x80;
    g_log.clear();
    EXPECT_EQ(vesk_connection_decrypt(ctx, buf.data(), (uint32_t)buf.size(), t.data(), c.tag_length, buf.data(),
                                      (uint32_t)buf.size()),
              1)
        << c.what;
    EXPECT_EQ(hex(buf), std::string(buf.size() * 2, '0')) << c.what << ": the caller's buffer is cleared";
    EXPECT_EQ(hex(ctx->in_iv, 12), v.iv) << c.what;
    EXPECT_EQ(ctx->protocol_state, VESK_PROTO_INITIAL) << c.what;
    EXPECT_NE(g_log.find("Auth tag check fail, auth"), std::string::npos) << c.what;
    // The dump of the expected tag shows the tag of the ciphertext as received.
    if (c.flip_byte < 0) {
      EXPECT_NE(g_log.find("Auth tag check fail, check: print_array len: 16:\n4d 5c 2a f3"), std::string::npos)
          << c.what << "\n"
          << g_log;
    }
  }
  // The context goes on with the next frame once a good one arrives.
  vesk_context* ctx = keyed(context(), key, iv, true);
  Bytes bad = cipher, good = cipher;
  bad[0] ^= 1;
  ASSERT_EQ(vesk_connection_decrypt(ctx, bad.data(), (uint32_t)bad.size(), tag.data(), 16, bad.data(), 64), 1);
  ASSERT_EQ(vesk_connection_decrypt(ctx, good.data(), (uint32_t)good.size(), tag.data(), 16, good.data(), 64), 0);
  EXPECT_EQ(hex(good), v.plain);
}

TEST_F(WireCrypto, TooSmallABufferIsRefusedBeforeAnythingIsWritten) {
  const GcmCase& v = kGcmCases[1];
  vesk_context* ctx = keyed(context(), from_hex(v.key), from_hex(v.iv), true);
  Bytes cipher = from_hex(v.cipher), tag = from_hex(v.tag), out(63, 0x77);
  EXPECT_EQ(vesk_connection_decrypt(ctx, cipher.data(), 64, tag.data(), 16, out.data(), 63), 1);
  EXPECT_EQ(out, Bytes(63, 0x77));
  EXPECT_NE(g_log.find("Would overwrite buffer bounds. Stop. cipherlen 64 plainlen 63"), std::string::npos);
}

// A connection's states hold a key schedule: keys written into the context afterwards
// (as the upgrade tests and the fuzzer do) must be the keys the next frame uses.
TEST_F(WireCrypto, KeysChangedAfterDerivationAreTheOnesUsed) {
  vesk_context* a = context();
  uint8_t secret[VESK_DH_PUBLIC_SIZE];
  for (int i = 0; i < VESK_DH_PUBLIC_SIZE; i++) secret[i] = (uint8_t)i;
  vesk_derive_keys(a, secret, true);
  uint8_t tag[16];
  Bytes first(32, 0x11);
  ASSERT_EQ(vesk_connection_seal(a, first.data(), 32, first.data(), tag), 0);

  const GcmCase& v = kGcmCases[1];
  Bytes key = from_hex(v.key), iv = from_hex(v.iv), buf = from_hex(v.plain);
  memcpy(a->out_key, key.data(), 16);
  memcpy(a->out_iv, iv.data(), 12);
  ASSERT_EQ(vesk_connection_seal(a, buf.data(), (uint32_t)buf.size(), buf.data(), tag), 0);
  EXPECT_EQ(hex(buf), v.cipher);
  EXPECT_EQ(hex(tag, 16), v.tag);
}

// Two connections with their own keys, frames interleaved, each in step with its peer.
TEST_F(WireCrypto, InterleavedConnectionsKeepTheirOwnKeysAndIvs) {
  uint8_t s1[VESK_DH_PUBLIC_SIZE], s2[VESK_DH_PUBLIC_SIZE];
  for (int i = 0; i < VESK_DH_PUBLIC_SIZE; i++) {
    s1[i] = (uint8_t)(i * 3);
    s2[i] = (uint8_t)(i * 5 + 1);
  }
  vesk_context *c1 = context(), *p1 = context(), *c2 = context(), *p2 = context();
  vesk_derive_keys(c1, s1, true);
  vesk_derive_keys(p1, s1, false);
  vesk_derive_keys(c2, s2, true);
  vesk_derive_keys(p2, s2, false);
  for (int round = 0; round < 3; round++) {
    for (auto [from, to] : {std::pair{c1, p1}, std::pair{c2, p2}, std::pair{p2, c2}, std::pair{p1, c1}}) {
      Bytes msg(100 + round, (uint8_t)round), buf = msg;
      uint8_t tag[16];
      ASSERT_EQ(vesk_connection_seal(from, buf.data(), (uint32_t)buf.size(), buf.data(), tag), 0);
      vesk_iv_advance(from->out_iv);
      ASSERT_EQ(vesk_connection_decrypt(to, buf.data(), (uint32_t)buf.size(), tag, 16, buf.data(), (uint32_t)buf.size()),
                0)
          << "round " << round;
      EXPECT_EQ(buf, msg);
    }
  }
  // A frame of one connection does not open on the other.
  Bytes buf(40, 9);
  uint8_t tag[16];
  ASSERT_EQ(vesk_connection_seal(c1, buf.data(), 40, buf.data(), tag), 0);
  EXPECT_EQ(vesk_connection_decrypt(p2, buf.data(), 40, tag, 16, buf.data(), 40), 1);
}

}  // namespace wire_crypto_test
}  // namespace

namespace {
namespace wire_crypto_test {

int quiet(const char*, va_list) { return 0; }

// What every send call of the test's connections was given, in call order.
struct Send {
  int32_t id;
  Bytes bytes;
};
std::vector<Send> g_sends;
size_t g_take = SIZE_MAX;  // bytes one send call takes at most

int record_send(vesk_context* ctx, const uint8_t* bytes, int length) {
  size_t n = (size_t)length < g_take ? (size_t)length : g_take;
  g_sends.push_back({ctx->id, Bytes(bytes, bytes + n)});
  return (int)n;
}

class GatheredWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk_platform_install_defaults();
    vesk_platform_set_printf(quiet);
    vesk_event_queue_reset();
    g_sends.clear();
    g_take = SIZE_MAX;
    core = static_cast<vesk_core*>(calloc(1, sizeof(vesk_core)));
    core->pool = static_cast<vesk_context*>(calloc(VESK_POOL_SIZE, sizeof(vesk_context)));
    core->next_connection_id = 1;
  }
  void TearDown() override {
    vesk_connection_gather_writes(false);
    for (int i = 0; i < VESK_POOL_SIZE; i++)
      if (core->pool[i].state != VESK_CONTEXT_IDLE) vesk_close_connection(core, &core->pool[i]);
    free(core->pool);
    free(core);
  }
  // A running connection and the far end's keys for it (secret byte `seed`).
  vesk_context* running(uint8_t seed, vesk_context** far) {
    uint8_t luid[32], ruid[32], secret[VESK_DH_PUBLIC_SIZE];
    memset(luid, seed, 32);
    memset(ruid, seed + 1, 32);
    memset(secret, seed, sizeof secret);
    vesk_context* near = vesk_context_get_vacant(core, luid, ruid);
    *far = vesk_context_get_vacant(core, ruid, luid);
    vesk_derive_keys(near, secret, true);
    vesk_derive_keys(*far, secret, false);
    near->state = VESK_CONTEXT_CONNECTED;
    near->protocol_state = VESK_PROTO_RUNNING;
    vesk_connection_set_send(core, near, record_send, nullptr);
    return near;
  }
  vesk_core* core = nullptr;
};

Bytes message(int i) { return Bytes(1000 + i, (uint8_t)(0x30 + i)); }

// The frames of stream opened by far, each decrypted; a frame that does not open ends it.
std::vector<Bytes> open_frames(vesk_context* far, const Bytes& stream) {
  std::vector<Bytes> out;
  size_t at = 0;
  while (at + 5 <= stream.size()) {
    uint32_t n = (uint32_t)stream[at + 1] << 24 | (uint32_t)stream[at + 2] << 16 | (uint32_t)stream[at + 3] << 8 |
                 stream[at + 4];
    if (stream[at] != 0x20 || n < 16 || at + 5 + n > stream.size()) break;
    Bytes plain(stream.begin() + (long)at + 5, stream.begin() + (long)(at + 5 + n - 16));
    if (vesk_connection_decrypt(far, plain.data(), (uint32_t)plain.size(), stream.data() + at + 5 + n - 16, 16,
                                plain.data(), (uint32_t)plain.size()) != 0)
      break;
    out.push_back(plain);
    at += 5 + n;
  }
  return out;
}

Bytes sent_by(int32_t id) {
  Bytes all;
  for (const Send& s : g_sends)
    if (s.id == id) all.insert(all.end(), s.bytes.begin(), s.bytes.end());
  return all;
}

TEST_F(GatheredWrites, FramesLeaveInOneSendWhenGatheringEnds) {
  vesk_context* far;
  vesk_context* ctx = running(3, &far);
  vesk_connection_gather_writes(true);
  for (int i = 0; i < 3; i++) ASSERT_EQ(vesk_connection_write(core, ctx, message(i).data(), 1000 + i), 0);
  EXPECT_TRUE(g_sends.empty());
  vesk_connection_gather_writes(false);
  ASSERT_EQ(g_sends.size(), 1u);
  EXPECT_EQ(open_frames(far, sent_by(ctx->id)), (std::vector<Bytes>{message(0), message(1), message(2)}));
  EXPECT_EQ(ctx->bytes_out, g_sends[0].bytes.size());
}

// Sends keep the order the frames were written in, across connections and around a close.
TEST_F(GatheredWrites, AnotherConnectionOrACloseSendsWhatWasGatheredFirst) {
  vesk_context *far_a, *far_b;
  vesk_context* a = running(3, &far_a);
  vesk_context* b = running(7, &far_b);
  const int32_t a_id = a->id, b_id = b->id;
  vesk_connection_gather_writes(true);
  ASSERT_EQ(vesk_connection_write(core, a, message(0).data(), 1000), 0);
  ASSERT_EQ(vesk_connection_write(core, b, message(1).data(), 1001), 0);
  ASSERT_EQ(g_sends.size(), 1u);
  EXPECT_EQ(g_sends[0].id, a_id);
  ASSERT_EQ(vesk_connection_write(core, a, message(2).data(), 1002), 0);
  ASSERT_EQ(g_sends.size(), 2u);
  EXPECT_EQ(g_sends[1].id, b_id);
  vesk_close_connection(core, a);
  ASSERT_EQ(g_sends.size(), 3u);
  EXPECT_EQ(g_sends[2].id, a_id);
  vesk_connection_gather_writes(false);
  EXPECT_EQ(g_sends.size(), 3u);
  EXPECT_EQ(open_frames(far_a, sent_by(a_id)), (std::vector<Bytes>{message(0), message(2)}));
  EXPECT_EQ(open_frames(far_b, sent_by(b_id)), std::vector<Bytes>{message(1)});
}

TEST_F(GatheredWrites, WhatASocketDoesNotTakeWaitsForTheNextFlush) {
  vesk_context* far;
  vesk_context* ctx = running(3, &far);
  g_take = 1500;
  vesk_connection_gather_writes(true);
  for (int i = 0; i < 3; i++) ASSERT_EQ(vesk_connection_write(core, ctx, message(i).data(), 1000 + i), 0);
  vesk_connection_gather_writes(false);
  EXPECT_TRUE(ctx->eagain);
  EXPECT_EQ(ctx->held_length, 0u);
  // Nothing new goes out before the rest: the frame is refused and the rest is unchanged.
  EXPECT_EQ(vesk_connection_write(core, ctx, message(3).data(), 1003), -2);
  while (ctx->out_buffer) ASSERT_GE(vesk_connection_flush(ctx), 0);
  EXPECT_FALSE(ctx->eagain);
  EXPECT_EQ(open_frames(far, sent_by(ctx->id)), (std::vector<Bytes>{message(0), message(1), message(2)}));
}

}  // namespace wire_crypto_test
}  // namespace
