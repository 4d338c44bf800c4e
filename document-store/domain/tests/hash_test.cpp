// Hash values: SHA-256, the hex display and parsing.
#include <gtest/gtest.h>

#include "document-store/domain/hash.h"

namespace vesk {
namespace {
namespace hash_test {

constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Hash, Sha256KnownAnswers) {
  EXPECT_EQ(sha256({}).hex(), kEmptySha256);
  std::string abc = "abc";
  EXPECT_EQ(sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(abc.data()), abc.size())).hex(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hash, FromHex) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string message;
  };
  std::string two_byte_chars;
  for (int i = 0; i < 32; ++i) two_byte_chars += "\xc3\xa9";  // 32 x U+00E9, 64 bytes
  const Case cases[] = {
      {"lowercase", kEmptySha256, true, ""},
      {"mixed case", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852b855", true, ""},
      {"63 digits", std::string(kEmptySha256).substr(1), false, "hex string must be 64 chars, got 63"},
      {"65 digits", std::string(kEmptySha256) + "0", false, "hex string must be 64 chars, got 65"},
      {"empty", "", false, "hex string must be 64 chars, got 0"},
      {"a g among 64", std::string(63, '0') + "g", false, "invalid hex character"},
      {"bad length wins over bad characters", std::string(10, 'z'), false, "hex string must be 64 chars, got 10"},
      {"32 two-byte characters", two_byte_chars, false, "invalid hex character"},
  };
  for (const auto& c : cases) {
    auto h = Hash::from_hex(c.text);
    EXPECT_EQ(h.has_value(), c.ok) << c.name;
    if (h) {
      EXPECT_EQ(h->hex(), kEmptySha256) << c.name;
    } else {
      EXPECT_EQ(h.error().message(), c.message) << c.name;
    }
  }
  EXPECT_EQ(Hash::from_hex("").error(), HashParseError::bad_length(0));
  EXPECT_EQ(Hash::from_hex(std::string(63, '0')).error().diagnostic(), "BadLength(63)");
  EXPECT_EQ(Hash::from_hex(std::string(64, 'x')).error().diagnostic(), "InvalidHex");
}

TEST(Hash, FromBytesWantsExactly32) {
  EXPECT_TRUE(Hash::from_bytes(std::vector<uint8_t>(32, 1)).has_value());
  EXPECT_FALSE(Hash::from_bytes(std::vector<uint8_t>(31, 1)).has_value());
  EXPECT_FALSE(Hash::from_bytes(std::vector<uint8_t>(33, 1)).has_value());
}

}  // namespace hash_test
}  // namespace
}  // namespace vesk
