// The database cipher provider against published vectors (NIST AES-256-CBC, RFC 2202
// and RFC 4231 HMAC, RFC 6070 and RFC 7914 PBKDF2) and its argument checks: a refused
// call answers 1 and leaves its output as it was.
#include "keys/cipher_provider/cipher_provider.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "document-store/sqlite/tests/sqlite_test_support.h"

namespace {
namespace cipher_provider_test {

using vesk::test::from_hex;
using vesk::test::to_hex;
using Bytes = std::vector<uint8_t>;

// Copies the characters without a terminating zero, so size() can be passed straight on as a key
// or message length: "Jefe" gives 4 bytes.
Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Output buffers that must stay unwritten, wholly or past a certain point, are filled with this
// value first. It is not zero, so a call that merely clears its output is noticed too.
constexpr uint8_t kSentinel = 0xa5;
// An empty buffer counts as untouched, so the check means something only for a range of at least
// one byte.
bool untouched(const Bytes& b) {
  for (uint8_t c : b)
    if (c != kSentinel) return false;
  return true;
}

TEST(CipherProviderSetup, FillsTheTable) {
  // A null table is answered with 1 instead of being written through.
  EXPECT_EQ(cipher_provider_provider_setup(nullptr), 1);

  cipher_provider_table table;
  // Starting from 0xff bytes makes the null checks below mean something: init, shutdown and next
  // read as null only if setup wrote them. In a zeroed table they would pass even if setup had
  // skipped them.
  std::memset(&table, 0xff, sizeof table);
  ASSERT_EQ(cipher_provider_provider_setup(&table), 0);
  EXPECT_EQ(table.init, nullptr);
  EXPECT_EQ(table.shutdown, nullptr);
  EXPECT_EQ(table.next, nullptr);
  EXPECT_EQ(table.get_provider_name, &cipher_provider_get_provider_name);
  EXPECT_EQ(table.random, &cipher_provider_random);
  EXPECT_EQ(table.hmac, &cipher_provider_hmac);
  EXPECT_EQ(table.kdf, &cipher_provider_kdf);
  EXPECT_EQ(table.cipher, &cipher_provider_cipher);
  EXPECT_EQ(table.get_cipher, &cipher_provider_get_cipher);
  EXPECT_EQ(table.get_key_size, &cipher_provider_get_key_size);
  EXPECT_EQ(table.get_iv_size, &cipher_provider_get_iv_size);
  // The block size entry shares the function of the IV size, since for AES in CBC mode both are 16
  // bytes.
  EXPECT_EQ(table.get_block_size, &cipher_provider_get_iv_size);
  EXPECT_EQ(table.get_hmac_size, &cipher_provider_get_hmac_size);
  EXPECT_EQ(table.ctx_init, &cipher_provider_ctx_init);
  EXPECT_EQ(table.ctx_free, &cipher_provider_ctx_free);
  EXPECT_EQ(table.get_provider_version, &cipher_provider_get_provider_version);
  uint8_t entropy[4] = {};
  // This entry and the next are checked by calling them through the table, not by address. Both
  // must have been filled in and must accept a null context.
  EXPECT_EQ(table.add_random(nullptr, entropy, sizeof entropy), 0);
  EXPECT_EQ(table.fips_status(nullptr), 0);
}

TEST(CipherProviderSetup, ConstantsAndContext) {
  // The getters are called with a null context throughout, so their answers cannot depend on
  // ctx_init having run.
  EXPECT_STREQ(cipher_provider_get_cipher(nullptr), "aes-256-cbc");
  EXPECT_EQ(cipher_provider_get_key_size(nullptr), 32);
  EXPECT_EQ(cipher_provider_get_iv_size(nullptr), 16);
  std::string name = cipher_provider_get_provider_name(nullptr);
  std::string version = cipher_provider_get_provider_version(nullptr);
  EXPECT_FALSE(name.empty());
  // The version text must end in a space and this number, so a change of the provider's version
  // number has to be made here as well.
  EXPECT_TRUE(version.ends_with(" 0.1.0")) << version;

  // Algorithm numbers 0, 1 and 2 stand for HMAC with SHA-1, SHA-256 and SHA-512, with MACs of 20,
  // 32 and 64 bytes. Any other number listed gives 0; the negative and the very large one would
  // also expose a lookup that used the number as an index unchecked.
  struct { int algorithm, size; } sizes[] = {{0, 20}, {1, 32}, {2, 64}, {3, 0}, {-1, 0}, {1 << 20, 0}};
  for (auto c : sizes) EXPECT_EQ(cipher_provider_get_hmac_size(nullptr, c.algorithm), c.size) << c.algorithm;

  void* slot = nullptr;
  EXPECT_EQ(cipher_provider_ctx_init(&slot), 0);
  EXPECT_NE(slot, nullptr);
  // Freeing takes the address of the slot, not the context itself, so that it can set the slot to
  // null. That is what lets the second call below find nothing left to free.
  EXPECT_EQ(cipher_provider_ctx_free(&slot), 0);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(cipher_provider_ctx_free(&slot), 0) << "freeing an empty slot does nothing";
  // Here the address of the slot itself is null, unlike the empty slot above; both calls accept
  // that with 0.
  EXPECT_EQ(cipher_provider_ctx_init(nullptr), 0);
  EXPECT_EQ(cipher_provider_ctx_free(nullptr), 0);
}

// NIST SP 800-38A F.2.5/F.2.6 and AESAVS GFSbox/KeySbox for 256-bit keys.
struct AesVector {
  // The fields are hex text. No padding is used, so plain and cipher have the same length, a
  // multiple of 16 bytes. The first vector has four blocks and so exercises the chaining from
  // block to block; the other two have one block each. Tests below pick vectors by index, so their
  // order matters.
  const char* key;
  const char* iv;
  const char* plain;
  const char* cipher;
};
const AesVector kAesVectors[] = {
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
     "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    {"0000000000000000000000000000000000000000000000000000000000000000",
     "00000000000000000000000000000000", "014730f80ac625fe84f026c60bfd547d",
     "5c9d844ed46f9885085e5d6a4f94c7d7"},
    {"c47b0294dbbbee0fec4757f22ffeee3587ca4730c3d33b691df38bab076bc558",
     "00000000000000000000000000000000", "00000000000000000000000000000000",
     "46f2fb342d6f0ab477476fc501242c5f"},
};

TEST(CipherProviderCipher, PublishedVectorsBothWays) {
  // Mode 1 encrypts and mode 0 decrypts. The decryption is fed the provider's own output, which
  // has just been compared with the published text.
  for (const auto& v : kAesVectors) {
    Bytes key = from_hex(v.key), iv = from_hex(v.iv), plain = from_hex(v.plain);
    Bytes out(plain.size());
    int n = static_cast<int>(plain.size());
    ASSERT_EQ(cipher_provider_cipher(nullptr, 1, key.data(), 32, iv.data(), plain.data(), n, out.data()), 0);
    EXPECT_EQ(to_hex(out.data(), out.size()), v.cipher);
    Bytes back(out.size());
    ASSERT_EQ(cipher_provider_cipher(nullptr, 0, key.data(), 32, iv.data(), out.data(), n, back.data()), 0);
    EXPECT_EQ(back, plain);
    // The caller's IV is not advanced: a second call gives the same result.
    Bytes again(plain.size());
    cipher_provider_cipher(nullptr, 1, key.data(), 32, iv.data(), plain.data(), n, again.data());
    EXPECT_EQ(again, out);
  }
}

// Input and output are the same buffer. This is hardest for decryption: CBC needs the previous
// ciphertext block after that block has already been overwritten with plaintext, so the provider
// has to keep it aside.
TEST(CipherProviderCipher, InPlaceRoundTripOfAPage) {
  Bytes key = from_hex(kAesVectors[0].key), iv = from_hex(kAesVectors[0].iv);
  Bytes page(4096);
  // Keeps the low byte of i * 31, so neighbouring blocks differ: i = 9 gives 279, stored as 23.
  // The pattern starts again after 256 bytes.
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 31);
  Bytes buf = page;
  ASSERT_EQ(cipher_provider_cipher(nullptr, 1, key.data(), 32, iv.data(), buf.data(), 4096, buf.data()), 0);
  EXPECT_NE(buf, page);
  ASSERT_EQ(cipher_provider_cipher(nullptr, 0, key.data(), 32, iv.data(), buf.data(), 4096, buf.data()), 0);
  EXPECT_EQ(buf, page);
}

// Each row spoils one argument of a call that would otherwise be accepted, so a 1 can be put down
// to that argument. The size -16 is a multiple of 16 and passes a remainder test, so it needs a
// check of its sign; 15 is positive but not a whole block.
TEST(CipherProviderCipher, RefusedArgumentsWriteNothing) {
  Bytes key(32, 1), iv(16, 2), in(32, 3);
  struct Case {
    const char* what;
    int mode;
    const uint8_t* key;
    int key_size;
    const uint8_t* iv;
    const uint8_t* in;
    int in_size;
  } cases[] = {
      {"null key", 1, nullptr, 32, iv.data(), in.data(), 32},
      {"null iv", 1, key.data(), 32, nullptr, in.data(), 32},
      {"null in", 1, key.data(), 32, iv.data(), nullptr, 32},
      {"128-bit key", 1, key.data(), 16, iv.data(), in.data(), 32},
      {"empty key", 0, key.data(), 0, iv.data(), in.data(), 32},
      {"key size 33", 1, key.data(), 33, iv.data(), in.data(), 32},
      {"partial block", 1, key.data(), 32, iv.data(), in.data(), 15},
      {"negative size", 0, key.data(), 32, iv.data(), in.data(), -16},
      {"mode 2", 2, key.data(), 32, iv.data(), in.data(), 32},
      {"mode -1", -1, key.data(), 32, iv.data(), in.data(), 32},
  };
  for (const auto& c : cases) {
    // A fresh buffer for each case keeps a stray write in one from being reported for the next.
    Bytes out(32, kSentinel);
    EXPECT_EQ(cipher_provider_cipher(nullptr, c.mode, c.key, c.key_size, c.iv, c.in, c.in_size, out.data()), 1) << c.what;
    EXPECT_TRUE(untouched(out)) << c.what;
  }
  // Without an output buffer there is no sentinel to look at, so this case stands outside the
  // table and checks just the answer.
  EXPECT_EQ(cipher_provider_cipher(nullptr, 1, key.data(), 32, iv.data(), in.data(), 32, nullptr), 1);

  Bytes out(32, kSentinel);
  // No input is a valid call, not a refused one. It writes nothing, whereas a cipher with padding
  // would add a whole block of 16 bytes.
  EXPECT_EQ(cipher_provider_cipher(nullptr, 1, key.data(), 32, iv.data(), in.data(), 0, out.data()), 0);
  EXPECT_TRUE(untouched(out));
}

// RFC 2202 (HMAC-SHA1) and RFC 4231 (HMAC-SHA256/512) test cases 1, 2 and 6.
struct HmacVector {
  // The number is the one cipher_provider_get_hmac_size takes. The MAC is hex text, two digits a
  // byte, so 40 digits for algorithm 0.
  int algorithm;
  Bytes key;
  std::string data;
  const char* mac;
};

TEST(CipherProviderHmac, PublishedVectors) {
  // The 131-byte key is longer than the hash block of SHA-256 (64 bytes) and of SHA-512 (128
  // bytes), which makes HMAC hash the key before using it. The 20-byte and 4-byte keys take the
  // other path and are padded instead.
  const Bytes k0b(20, 0x0b), jefe = text_bytes("Jefe"), kaa(131, 0xaa);
  const std::string hi = "Hi There", what = "what do ya want for nothing?",
                    big = "Test Using Larger Than Block-Size Key - Hash Key First";
  const HmacVector vectors[] = {
      {0, k0b, hi, "b617318655057264e28bc0b6fb378c8ef146be00"},
      {0, jefe, what, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {1, k0b, hi, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {1, jefe, what, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {1, kaa, big, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {2, k0b, hi,
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
       "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {2, jefe, what,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
       "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {2, kaa, big,
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
       "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
  };
  for (const auto& v : vectors) {
    // Taking the length from the provider ties the two functions together: a wrong size would make
    // the hex text too short or too long to match.
    const int size = cipher_provider_get_hmac_size(nullptr, v.algorithm);
    // The longest MAC is 64 bytes, so at least 16 sentinel bytes remain behind it to show a write
    // past the end.
    Bytes out(80, kSentinel);
    auto* in = reinterpret_cast<const uint8_t*>(v.data.data());
    int n = static_cast<int>(v.data.size());
    ASSERT_EQ(cipher_provider_hmac(nullptr, v.algorithm, v.key.data(), static_cast<int>(v.key.size()),
                                   in, n, nullptr, 0, out.data()), 0);
    EXPECT_EQ(to_hex(out.data(), size), v.mac);
    EXPECT_TRUE(untouched(Bytes(out.begin() + size, out.end()))) << "wrote past the MAC";

    // Split into in and in2, the MAC covers both in order.
    Bytes split(80, kSentinel);
    // The cut falls after three bytes, so "Hi There" is passed as 3 and 5 bytes. Comparing the
    // whole 80-byte buffers also covers the sentinels behind the MAC.
    ASSERT_EQ(cipher_provider_hmac(nullptr, v.algorithm, v.key.data(), static_cast<int>(v.key.size()),
                                   in, 3, in + 3, n - 3, split.data()), 0);
    EXPECT_EQ(split, out);
  }
}

TEST(CipherProviderHmac, SecondInputTakesPartOnlyWhenGiven) {
  Bytes key(32, 7), in = text_bytes("page"), in2 = text_bytes("number");
  Bytes alone(64), null_in2(64), negative_in2(64), with_in2(64);
  cipher_provider_hmac(nullptr, 2, key.data(), 32, in.data(), 4, nullptr, 0, alone.data());
  // A null second input with a size of 6 counts as absent, and so does a valid pointer with size
  // -1 in the next call. Neither is an error: a refusal would leave the buffer zero and unequal to
  // the MAC in alone.
  cipher_provider_hmac(nullptr, 2, key.data(), 32, in.data(), 4, nullptr, 6, null_in2.data());
  cipher_provider_hmac(nullptr, 2, key.data(), 32, in.data(), 4, in2.data(), -1, negative_in2.data());
  cipher_provider_hmac(nullptr, 2, key.data(), 32, in.data(), 4, in2.data(), 6, with_in2.data());
  EXPECT_EQ(null_in2, alone);
  EXPECT_EQ(negative_in2, alone);
  EXPECT_NE(with_in2, alone);
}

// A negative size of the key or the first input is refused, unlike that of the second input, which
// merely makes it absent. Number 3 is the first one past the known algorithms.
TEST(CipherProviderHmac, RefusedArgumentsWriteNothing) {
  Bytes key(32, 1), in(8, 2);
  struct Case {
    const char* what;
    int algorithm;
    const uint8_t* key;
    int key_size;
    const uint8_t* in;
    int in_size;
  } cases[] = {
      {"null key", 1, nullptr, 32, in.data(), 8},
      {"null in", 1, key.data(), 32, nullptr, 8},
      {"negative key size", 1, key.data(), -1, in.data(), 8},
      {"negative in size", 1, key.data(), 32, in.data(), -1},
      {"algorithm 3", 3, key.data(), 32, in.data(), 8},
      {"algorithm -1", -1, key.data(), 32, in.data(), 8},
  };
  for (const auto& c : cases) {
    // Room for the longest MAC, so a call accepted by mistake shows up as a failed check and does
    // not overrun the buffer.
    Bytes out(64, kSentinel);
    EXPECT_EQ(cipher_provider_hmac(nullptr, c.algorithm, c.key, c.key_size, c.in, c.in_size, nullptr, 0, out.data()), 1) << c.what;
    EXPECT_TRUE(untouched(out)) << c.what;
  }
  EXPECT_EQ(cipher_provider_hmac(nullptr, 1, key.data(), 32, in.data(), 8, nullptr, 0, nullptr), 1);
}

// RFC 6070 (PBKDF2-HMAC-SHA1), RFC 7914 section 11 (PBKDF2-HMAC-SHA256), and
// PBKDF2-HMAC-SHA512 values cross-checked with an independent implementation.
struct KdfVector {
  // The length of the hex key also decides how many bytes are asked for. Password and salt are
  // std::string because they may have zero bytes inside, so their length must come from size().
  int algorithm;
  std::string password, salt;
  int iterations;
  const char* key;
};

TEST(CipherProviderKdf, PublishedVectors) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes behind an embedded zero: "pass\0word"s has 9 bytes, where a plain
  // literal would end after 4. Key lengths differ from the hash length on purpose of coverage: 25
  // bytes with SHA-1 take one full 20-byte block and 5 bytes of a second, and 16 bytes take part
  // of one.
  const KdfVector vectors[] = {
      {0, "password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {0, "password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
      {0, "password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {0, "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {0, "pass\0word"s, "sa\0lt"s, 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
      {1, "passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {1, "Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
       "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
      {2, "password", "salt", 1,
       "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252"
       "c02d470a285a0501bad999bfe943c08f050235d7d68b1da55e63f73b60a57fce"},
      {2, "password", "salt", 2,
       "e1d9c16aa681708a45f5c7c4e215ceb66e011a2e9f0040713f18aefdb866d53c"
       "f76cab2868a39b9f7840edce4fef5a82be67335c77a6068e04112754f27ccf4e"},
  };
  for (const auto& v : vectors) {
    Bytes expected = from_hex(v.key);
    // Eight sentinel bytes behind the key show whether the last, possibly cut, block was written
    // out in full.
    Bytes out(expected.size() + 8, kSentinel);
    ASSERT_EQ(cipher_provider_kdf(nullptr, v.algorithm,
                                  reinterpret_cast<const uint8_t*>(v.password.data()),
                                  static_cast<int>(v.password.size()),
                                  reinterpret_cast<const uint8_t*>(v.salt.data()),
                                  static_cast<int>(v.salt.size()), v.iterations,
                                  static_cast<int>(expected.size()), out.data()), 0);
    EXPECT_EQ(to_hex(out.data(), expected.size()), v.key) << v.algorithm << " " << v.iterations;
    EXPECT_TRUE(untouched(Bytes(out.begin() + expected.size(), out.end())));
  }
}

// A key size of 0 is refused here, whereas the cipher accepts an input of size 0. Iterations must
// be at least 1.
TEST(CipherProviderKdf, RefusedArgumentsWriteNothing) {
  Bytes pass = text_bytes("password"), salt = text_bytes("salt");
  struct Case {
    const char* what;
    int algorithm;
    const uint8_t* pass;
    int pass_size;
    const uint8_t* salt;
    int salt_size;
    int iterations, key_size;
  } cases[] = {
      {"null password", 1, nullptr, 8, salt.data(), 4, 2, 32},
      {"null salt", 1, pass.data(), 8, nullptr, 4, 2, 32},
      {"negative password size", 1, pass.data(), -1, salt.data(), 4, 2, 32},
      {"negative salt size", 1, pass.data(), 8, salt.data(), -1, 2, 32},
      {"no iterations", 1, pass.data(), 8, salt.data(), 4, 0, 32},
      {"negative iterations", 1, pass.data(), 8, salt.data(), 4, -5, 32},
      {"no key", 1, pass.data(), 8, salt.data(), 4, 2, 0},
      {"negative key size", 1, pass.data(), 8, salt.data(), 4, 2, -32},
      {"algorithm 3", 3, pass.data(), 8, salt.data(), 4, 2, 32},
      {"algorithm -1", -1, pass.data(), 8, salt.data(), 4, 2, 32},
  };
  for (const auto& c : cases) {
    Bytes out(32, kSentinel);
    EXPECT_EQ(cipher_provider_kdf(nullptr, c.algorithm, c.pass, c.pass_size, c.salt, c.salt_size,
                                  c.iterations, c.key_size, out.data()), 1) << c.what;
    EXPECT_TRUE(untouched(out)) << c.what;
  }
  EXPECT_EQ(cipher_provider_kdf(nullptr, 1, pass.data(), 8, salt.data(), 4, 2, 32, nullptr), 1);
}

// A provider context keeps its cipher and HMAC contexts keyed from one call to the next,
// as SQLCipher calls them page after page: every result must still be the one the key
// and input of that call give, whatever the calls before it used.
class ProviderContext : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body, but TearDown still runs; ctx_ is then freed as an
  // empty slot if init left it null, which ctx_free accepts.
  void SetUp() override { ASSERT_EQ(cipher_provider_ctx_init(&ctx_), 0); }
  void TearDown() override { cipher_provider_ctx_free(&ctx_); }
  // Owned by the fixture. GoogleTest builds a new fixture object for each test, so no keys carry
  // over from one test to another.
  void* ctx_ = nullptr;
};

TEST_F(ProviderContext, CipherResultsDependOnlyOnEachCallsKeyAndIv) {
  // Encryption and decryption with two keys in turn (a rekey reads with the old key and
  // writes with the new one), in place and apart, against the one-shot results.
  struct Step {
    // The order of the steps is the test. Step 2 decrypts with the key step 1 encrypted with, so a
    // kept key must be told apart by direction. Step 5 decrypts with vector 2 when the last
    // decryption used vector 0, so a stale decryption key would show. The last two steps repeat
    // the same key and direction.
    int mode;
    const AesVector* v;
  } steps[] = {{1, &kAesVectors[0]}, {0, &kAesVectors[0]}, {1, &kAesVectors[2]}, {1, &kAesVectors[0]},
               {0, &kAesVectors[2]}, {0, &kAesVectors[0]}, {1, &kAesVectors[1]}, {1, &kAesVectors[1]}};
  for (const auto& step : steps) {
    const AesVector& v = *step.v;
    Bytes key = from_hex(v.key), iv = from_hex(v.iv);
    // Decryption swaps the roles: it reads the published ciphertext and expects the plaintext.
    Bytes in = from_hex(step.mode == 1 ? v.plain : v.cipher), want = from_hex(step.mode == 1 ? v.cipher : v.plain);
    Bytes out(in.size());
    int n = static_cast<int>(in.size());
    ASSERT_EQ(cipher_provider_cipher(ctx_, step.mode, key.data(), 32, iv.data(), in.data(), n, out.data()), 0);
    EXPECT_EQ(out, want) << v.key << " mode " << step.mode;
    // Must come after the call above, because it overwrites its own input. With key and direction
    // unchanged the context may reuse its state, but the chain has to start again from iv and not
    // from the last block of the call before.
    ASSERT_EQ(cipher_provider_cipher(ctx_, step.mode, key.data(), 32, iv.data(), in.data(), n, in.data()), 0);
    EXPECT_EQ(in, want) << v.key << " mode " << step.mode << " in place";
  }
  // A key that differs from the one before in its last byte only is a different key.
  Bytes key = from_hex(kAesVectors[0].key), iv(16, 0), block(16, 0), a(16), b(16);
  ASSERT_EQ(cipher_provider_cipher(ctx_, 1, key.data(), 32, iv.data(), block.data(), 16, a.data()), 0);
  // Changes the last key byte from 0xf4 to 0xf5 within the same buffer. A context that compared
  // just the first bytes of the key, or its address, would go on with the old key and give the
  // same block.
  key[31] ^= 1;
  ASSERT_EQ(cipher_provider_cipher(ctx_, 1, key.data(), 32, iv.data(), block.data(), 16, b.data()), 0);
  EXPECT_NE(a, b);
}

TEST_F(ProviderContext, HmacResultsDependOnlyOnEachCallsKeyAndInput) {
  // HMAC-SHA256 with an empty key over an empty message, then keys of the published
  // cases in turn, repeated, with a key longer than what the context remembers between.
  const Bytes k0b(20, 0x0b), jefe = text_bytes("Jefe"), kaa(131, 0xaa), empty;
  const std::string hi = "Hi There", what = "what do ya want for nothing?",
                    big = "Test Using Larger Than Block-Size Key - Hash Key First";
  // The order matters. The empty key comes first on a new context, so it must not be taken for a
  // key already set. Two rows with the same key differ in algorithm, so a match of the key alone
  // is not enough to reuse the state. Row 1 is used again below.
  const HmacVector vectors[] = {
      {1, empty, "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {1, k0b, hi, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {1, k0b, hi, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {1, jefe, what, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {0, jefe, what, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {1, kaa, big, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {1, kaa, big, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {1, jefe, what, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {0, k0b, hi, "b617318655057264e28bc0b6fb378c8ef146be00"},
      {1, empty, "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& v : vectors) {
    const int size = cipher_provider_get_hmac_size(nullptr, v.algorithm);
    Bytes out(64, kSentinel);
    auto* in = reinterpret_cast<const uint8_t*>(v.data.data());
    const uint8_t none = 0;  // an empty key or message still comes with a pointer
    // data() of an empty vector may be null, and the provider refuses a null key or input. The
    // address of none is passed instead, with a size of 0, so its value does not enter the MAC.
    ASSERT_EQ(cipher_provider_hmac(ctx_, v.algorithm, v.key.empty() ? &none : v.key.data(),
                                   static_cast<int>(v.key.size()), v.data.empty() ? &none : in,
                                   static_cast<int>(v.data.size()), nullptr, 0, out.data()), 0);
    EXPECT_EQ(to_hex(out.data(), size), v.mac) << v.algorithm << " key of " << v.key.size();
  }
  // A refused call in between leaves the next one right.
  Bytes out(32);
  // The negative key size is refused on a context still keyed by the last row. The valid call
  // after it uses another key and must give the MAC of row 1.
  EXPECT_EQ(cipher_provider_hmac(ctx_, 1, k0b.data(), -1, text_bytes(hi).data(), 8, nullptr, 0, out.data()), 1);
  ASSERT_EQ(cipher_provider_hmac(ctx_, 1, k0b.data(), 20, reinterpret_cast<const uint8_t*>(hi.data()), 8, nullptr, 0,
                                 out.data()), 0);
  EXPECT_EQ(to_hex(out.data(), 32), vectors[1].mac);
}

TEST_F(ProviderContext, TwoContextsDoNotShareKeys) {
  void* other = nullptr;
  ASSERT_EQ(cipher_provider_ctx_init(&other), 0);
  Bytes k1(32, 1), k2(32, 2), iv(16, 0), in(64, 7), a(64), b(64), a2(64);
  ASSERT_EQ(cipher_provider_cipher(ctx_, 1, k1.data(), 32, iv.data(), in.data(), 64, a.data()), 0);
  ASSERT_EQ(cipher_provider_cipher(other, 1, k2.data(), 32, iv.data(), in.data(), 64, b.data()), 0);
  // Repeats the first call after the other context has been given k2. If the two shared any key
  // state, this result would follow k2 and differ from a.
  ASSERT_EQ(cipher_provider_cipher(ctx_, 1, k1.data(), 32, iv.data(), in.data(), 64, a2.data()), 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, a2);
  // TearDown frees just ctx_, so the second context is freed here.
  cipher_provider_ctx_free(&other);
}

TEST_F(ProviderContext, RandomBytesAreNeverHandedOutTwice) {
  // Page-sized requests come from the context's pool: across several refills no IV
  // repeats, and requests too large for the pool are served all the same.
  std::set<Bytes> seen;
  // 200 draws of 80 bytes make 16000 bytes in all. The set refuses a draw equal to an earlier one,
  // and the failure names its index.
  for (int i = 0; i < 200; ++i) {
    Bytes iv(80);
    ASSERT_EQ(cipher_provider_random(ctx_, iv.data(), 80), 0);
    EXPECT_TRUE(seen.insert(iv).second) << "draw " << i;
  }
  Bytes large(5000, kSentinel);
  ASSERT_EQ(cipher_provider_random(ctx_, large.data(), 5000), 0);
  // Looks at the last 64 bytes, which stay at the sentinel if the provider fills just a first part
  // of a large request.
  EXPECT_NE(Bytes(large.end() - 64, large.end()), Bytes(64, kSentinel));
}

TEST_F(ProviderContext, AForkedChildDrawsOtherBytesThanItsParent) {
  Bytes first(16);
  ASSERT_EQ(cipher_provider_random(ctx_, first.data(), 16), 0);  // the pool is filled now
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The child gets a copy of the parent's memory, including random bytes drawn into the pool but
  // not yet handed out. Unless the provider notices the fork, both processes would go on from the
  // same place and hand out the same bytes.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    unsigned char child[16] = {};
    int rc = cipher_provider_random(ctx_, child, 16);
    // The child reports through the pipe and its exit code, not through test assertions. _exit
    // ends it without running the exit handlers or flushing output buffers it inherited from the
    // parent.
    _exit(rc == 0 && write(fds[1], child, 16) == 16 ? 0 : 1);
  }
  // Closed before reading: while the parent held the write end open, read would wait for ever if
  // the child ended without writing. Now it returns 0 and the assertion fails.
  close(fds[1]);
  Bytes child(16), parent(16);
  ASSERT_EQ(read(fds[0], child.data(), 16), 16);
  close(fds[0]);
  int status = 0;
  // Reaps the child. That its draw succeeded is already known, since it writes the 16 bytes only
  // after an answer of 0.
  waitpid(pid, &status, 0);
  // Drawing after the child has finished loses nothing: the parent's pool is its own copy and
  // still stands where it was at the fork.
  ASSERT_EQ(cipher_provider_random(ctx_, parent.data(), 16), 0);
  EXPECT_NE(child, parent) << "the child handed out what the parent hands out next";
}

// Without a context the provider must still supply random bytes. A size of 0 is accepted and
// writes nothing, while a negative size or a null buffer is refused.
TEST(CipherProviderRandom, FillsOrRefuses) {
  Bytes a(64, kSentinel), b(64, kSentinel);
  EXPECT_EQ(cipher_provider_random(nullptr, nullptr, 16), 1);
  EXPECT_EQ(cipher_provider_random(nullptr, a.data(), -1), 1);
  EXPECT_TRUE(untouched(a));
  EXPECT_EQ(cipher_provider_random(nullptr, a.data(), 0), 0);
  EXPECT_TRUE(untouched(a));
  EXPECT_EQ(cipher_provider_random(nullptr, a.data(), 64), 0);
  EXPECT_EQ(cipher_provider_random(nullptr, b.data(), 64), 0);
  // Two draws of 64 random bytes are equal with a chance of 1 in 2 to the power of 512, so equal
  // buffers mean a repeated or missing fill.
  EXPECT_NE(a, b);
  EXPECT_FALSE(untouched(a));
}

}  // namespace cipher_provider_test
}  // namespace
