// SipHash-128 against published vectors: the full 2-4 table (key 00..0f, messages
// 00..n-1 for n = 0..63) runs the same code with other round counts, and the 1-3
// vectors pin the form the asset lookup uses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dashboard/assets/siphash.h"

namespace vesk::assets {
namespace {
namespace siphash_test {

// Runs the 128-bit hash with 2-4 and 1-3 rounds and compares its output, as hex text, with stored
// digests. The vector tests build a message of counting bytes, hash it under one fixed key and
// print it through sip128_bytes, so the output byte order is tested along with the hash. The last
// test uses another key and a text message, and also compares one output word as an integer. The
// tests share only constants, so their order does not matter.
const uint64_t kK0 = 0x0706050403020100ULL;
// Key bytes 08..0f read as a little-endian word: 08 is the lowest byte, 0f the highest.
const uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

// Gives 32 digits in output byte order, so the text is not the two words printed as numbers: each
// word's lowest byte comes first.
std::string hex128(const Sip128& h) {
  uint8_t b[16];
  sip128_bytes(h, b);
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    // High nibble first: 0xa3 gives "a", then "3". Both indexes stay within 0..15.
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// Byte i holds i modulo 256, and n = 0 gives an empty message.
std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> m(n);
  for (size_t i = 0; i < n; i++) m[i] = uint8_t(i);
  return m;
}

TEST(SipHash128, ReferenceVectors24) {
  // The index is the message length, so the order matters. Too few strings would still compile and
  // leave null pointers at the end.
  const char* expected[64] = {
      "a3817f04ba25a8e66df67214c7550293",
      "da87c1d86b99af44347659119b22fc45",
      "8177228da4a45dc7fca38bdef60affe4",
      "9c70b60c5267a94e5f33b6b02985ed51",
      "f88164c12d9c8faf7d0f6e7c7bcd5579",
      "1368875980776f8854527a07690e9627",
      "14eeca338b208613485ea0308fd7a15e",
      "a1f1ebbed8dbc153c0b84aa61ff08239",
      "3b62a9ba6258f5610f83e264f31497b4",
      "264499060ad9baabc47f8b02bb6d71ed",
      "00110dc378146956c95447d3f3d0fbba",
      "0151c568386b6677a2b4dc6f81e5dc18",
      "d626b266905ef35882634df68532c125",
      "9869e247e9c08b10d029934fc4b952f7",
      "31fcefac66d7de9c7ec7485fe4494902",
      "5493e99933b0a8117e08ec0f97cfc3d9",
      "6ee2a4ca67b054bbfd3315bf85230577",
      "473d06e8738db89854c066c47ae47740",
      "a426e5e423bf4885294da481feaef723",
      "78017731cf65fab074d5208952512eb1",
      "9e25fc833f2290733e9344a5e83839eb",
      "568e495abe525a218a2214cd3e071d12",
      "4a29b54552d16b9a469c10528eff0aae",
      "c9d184ddd5a9f5e0cf8ce29a9abf691c",
      "2db479ae78bd50d8882a8a178a6132ad",
      "8ece5f042d5e447b5051b9eacb8d8f6f",
      "9c0b53b4b3c307e87eaee08678141f66",
      "abf248af69a6eae4bfd3eb2f129eeb94",
      "0664da1668574b88b935f3027358aef4",
      "aa4b9dc4bf337de90cd4fd3c467c6ab7",
      "ea5c7f471faf6bde2b1ad7d4686d2287",
      "2939b0183223fafc1723de4f52c43d35",
      "7c3956ca5eeafc3e363e9d556546eb68",
      "77c6077146f01c32b6b69d5f4ea9ffcf",
      "37a6986cb8847edf0925f0f1309b54de",
      "a705f0e69da9a8f907241a2e923c8cc8",
      "3dc47d1f29c448461e9e76ed904f6711",
      "0d62bf01e6fc0e1a0d3c4751c5d3692b",
      "8c03468bca7c669ee4fd5e084bbee7b5",
      "528a5bb93baf2c9c4473cce5d0d22bd9",
      "df6a301e95c95dad97ae0cc8c6913bd8",
      "801189902c857f39e73591285e70b6db",
      "e617346ac9c231bb3650ae34ccca0c5b",
      "27d93437efb721aa401821dcec5adf89",
      "89237d9ded9c5e78d8b1c9b166cc7342",
      "4a6d8091bf5e7d651189fa94a250b14c",
      "0e33f96055e7ae893ffc0e3dcf492902",
      "e61c432b720b19d18ec8d84bdc63151b",
      "f7e5aef549f782cf379055a608269b16",
      "438d030fd0b7a54fa837f2ad201a6403",
      "a590d3ee4fbf04e3247e0d27f286423f",
      "5fe2c1a172fe93c4b15cd37caef9f538",
      "2c97325cbd06b36eb2133dd08b3a017c",
      "92c814227a6bca949ff0659f002ad39e",
      "dce850110bd8328cfbd50841d6911d87",
      "67f14984c7da791248e32bb5922583da",
      "1938f2cf72d54ee97e94166fa91d2a36",
      "74481e9646ed49fe0f6224301604698e",
      "57fca5de98a9d6d8006438d0583d8a1d",
      "9fecde1cefdc1cbed4763674d9575359",
      "e3040c00eb28f15366ca73cbd872e740",
      "7697009a6a831dfecca91c5993670f7a",
      "5853542321f567a005d547a4f04759bd",
      "5150d1772f50834a503e069a973fbd7c",
  };
  // The lengths pair every tail of 0 to 7 bytes with 0 to 7 whole words: 63 is seven words and a
  // 7-byte tail, while 8 is one word and a last word holding only the length. These round counts
  // link because siphash.cpp instantiates them explicitly; another pair needs its own
  // instantiation there.
  for (size_t n = 0; n < 64; n++)
    EXPECT_EQ(hex128(siphash128<2, 4>(kK0, kK1, counting(n))), expected[n]) << "length " << n;
}

// The first is published; the others come from a separate implementation that
// reproduces every published vector, and cover each tail length class and the
// boundaries of the 8-byte words.
TEST(SipHash128, Vectors13) {
  // By length modulo 8, the tails are 0 (0, 8, 16), 1 (1, 9, 17) and 7 (7, 15, 31, 63).
  const struct {
    size_t length;
    const char* hash;
  } cases[] = {
      {0, "e77ebcb22788a5befd62db6add303001"},  {1, "fc6f370460d3eda85e0573cc2b2ff063"},
      {7, "1084b923f2aae0c3a62f2ec80848ab77"},  {8, "aa12fee1d5e3dab4724f16ab35f9c799"},
      {9, "81ddb8042cf33994f4720e0094137c42"},  {15, "c17e5505b2bd526c2921cdec1e7e0109"},
      {16, "d0a8d95715518eebb513b0f83d9e1793"}, {17, "234126f93fbb668d975112e8febdf7ec"},
      {31, "42ea961c5b3c858b17c3e550dfa79010"}, {63, "4c5800e34efe426f079f6b0aa75260ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex128(siphash13_128(kK0, kK1, counting(c.length))), c.hash) << c.length;
}

// The lookup's key words: the first is 0, the second the table's hash key.
TEST(SipHash128, AssetKeyWords) {
  // Eleven bytes: the whole word "/index.h", then the tail "tml" under a length byte of 0x0b. The
  // terminating NUL is not hashed.
  const std::string key = "/index.html";
  const Sip128 h = siphash13_128(0, 0x0123456789abcdefULL, {reinterpret_cast<const uint8_t*>(key.data()), key.size()});
  EXPECT_EQ(hex128(h), "6f64ce39a2ec0b1fb664c9ddd8a7d150");
  // Ties the integer to the text above: its bytes from the lowest up, 6f 64 ce 39 a2 ec 0b 1f, are
  // the first 16 digits.
  EXPECT_EQ(h.low, 0x1f0beca239ce646fULL);
}

}  // namespace siphash_test
}  // namespace
}  // namespace vesk::assets
