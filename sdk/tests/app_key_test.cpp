// The handshake's signature over a digest and the app id, against values computed
// independently of this code (another Ed25519 and SHA-256 implementation).
#include "sdk/app_key.h"

#include <gtest/gtest.h>

#include "sdk/sdk_error.h"

namespace vesk::sdk {
namespace {
namespace app_key_test {

template <size_t N>
std::array<uint8_t, N> from_hex_array(const char* hex) {
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  return out;
}

// The first key pair of RFC 8032's Ed25519 test vectors.
const auto kSeed = from_hex_array<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");

TEST(AppKey, TheDigestItselfIsTheSignedMessage) {
  const SigningKey key = signing_key_from_seed(kSeed);
  EXPECT_EQ(hex_lower(key.public_key), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // SHA-256("vesk challenge"), signed as 32 bytes.
  const auto digest = from_hex_array<32>("c720c1883a23c5bd85e0b1426b498e8c3b355ac59a2f3d4ea1e03e1918f2559a");
  EXPECT_EQ(hex_lower(sign_digest(key, digest)),
            "673ed4108ac75908a3f6ab25e5c11fe1a8cc4606dcd5bdbace49e79161c7b072"
            "df1272330167ebbbde12ba30a5778863a92212e04851241e7970b36b479ebe0b");
}

TEST(AppKey, TheAppIdIsTheHashOfThePublicKey) {
  EXPECT_EQ(hex_lower(compute_app_id(signing_key_from_seed(kSeed))),
            "21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9");
}

}  // namespace app_key_test
}  // namespace
}  // namespace vesk::sdk
