// Identity keys, the signing rule with its optional claim, the host key's signatures
// and the signed certificate.
#include "core/config/tests/scratch_core.h"
#include "core/config/vesk_config.h"
#include "core/crypto/vesk_crypto.h"
#include "core/identity/vesk_identity.h"
#include "core/relay/vesk_relay.h"

#include "document-store/cbor/cbor.h"

#include <cstring>

namespace {
namespace identity_crypto_test {

using vesk::CborValue;

class IdentityCryptoTest : public ScratchCore {
 protected:
  vesk_signer own_signer() {
    vesk_identity_keys keys;
    vesk_identity_create_keys(core_, &keys, "me");
    vesk_signer s{};
    std::memcpy(s.public_key, keys.public_key, 32);
    std::memcpy(s.private_key, keys.private_key, 64);
    s.has_privkey = 1;
    return s;
  }
  // An own identity with one signer; its uid.
  std::vector<uint8_t> own_identity() {
    vesk_identity r{};
    std::memset(r.uid, 0x5a, 32);
    std::strcpy(r.name, "alice");
    vesk_identity_store_entry(core_, &r);
    vesk_signer s = own_signer();
    EXPECT_EQ(vesk_identity_add_signer(core_, r.uid, &s), 0);
    return std::vector<uint8_t>(r.uid, r.uid + 32);
  }
};

TEST_F(IdentityCryptoTest, NewKeys) {
  setenv("VESK_DEFAULT_RELAY", "127.0.0.1:4999", 1);
  vesk_identity_keys keys;
  vesk_identity_create_keys(core_, &keys, "a-name-of-exactly-forty-eight-characters-for-you");
  EXPECT_EQ(keys.has_privkey, 1);
  uint8_t expected_uid[32];
  vesk_sha256(keys.public_key, 32, expected_uid);
  EXPECT_EQ(std::memcmp(keys.uid, expected_uid, 32), 0);
  EXPECT_EQ(std::memcmp(keys.private_key + 32, keys.public_key, 32), 0);
  EXPECT_EQ(std::string(keys.name, 48), "a-name-of-exactly-forty-eight-characters-for-you");
  EXPECT_STREQ(keys.transports[0], "vesk://127.0.0.1:4999");
  EXPECT_STREQ(keys.transports[1], "");

  vesk_relay_client a{}, b{};
  const uint8_t ip_a[4] = {10, 1, 1, 1}, ip_b[4] = {10, 2, 2, 2};
  std::memcpy(a.server_ip, ip_a, 4);
  a.server_port = 40000;
  std::memcpy(b.server_ip, ip_b, 4);
  b.server_port = 40001;
  a.next = &b;
  core_->relay_clients = &a;
  vesk_identity_keys other;
  vesk_identity_create_keys(core_, &other, "b");
  core_->relay_clients = nullptr;
  EXPECT_STREQ(other.transports[0], "vesk://10.1.1.1:40000");
  EXPECT_STREQ(other.transports[1], "vesk://10.2.2.2:40001");
  EXPECT_NE(std::memcmp(other.public_key, keys.public_key, 32), 0);
  unsetenv("VESK_DEFAULT_RELAY");
}

TEST_F(IdentityCryptoTest, SigningRuleWithClaims) {
  vesk_signer s = own_signer();
  const uint8_t data[] = "document bytes";
  const uint8_t claim[] = "claim";
  uint8_t plain[64], with_null[64], with_empty[64], claimed[64];
  ASSERT_EQ(vesk_identity_sign(core_, &s, data, sizeof data, nullptr, 0, plain), VESK_STATUS_OK);
  ASSERT_EQ(vesk_identity_sign(core_, &s, data, sizeof data, nullptr, 5, with_null), VESK_STATUS_OK);
  ASSERT_EQ(vesk_identity_sign(core_, &s, data, sizeof data, claim, 0, with_empty), VESK_STATUS_OK);
  ASSERT_EQ(vesk_identity_sign(core_, &s, data, sizeof data, claim, 5, claimed), VESK_STATUS_OK);
  EXPECT_EQ(std::memcmp(plain, with_null, 64), 0);
  EXPECT_EQ(std::memcmp(plain, with_empty, 64), 0);
  EXPECT_NE(std::memcmp(plain, claimed, 64), 0);

  EXPECT_EQ(vesk_identity_verify(core_, &s, data, sizeof data, claim, 5, claimed), VESK_STATUS_OK);
  EXPECT_EQ(vesk_identity_verify(core_, &s, data, sizeof data, nullptr, 0, claimed), VESK_STATUS_FAILURE);
  EXPECT_EQ(vesk_identity_verify(core_, &s, data, sizeof data, claim, 4, claimed), VESK_STATUS_FAILURE);
  EXPECT_EQ(vesk_identity_verify(core_, &s, data, sizeof data, nullptr, 0, plain), VESK_STATUS_OK);

  // The signature is over h = SHA-256(data) XOR SHA-256(claim).
  uint8_t h[32], c[32];
  vesk_sha256(data, sizeof data, h);
  vesk_sha256(claim, 5, c);
  for (int i = 0; i < 32; i++) h[i] ^= c[i];
  EXPECT_EQ(vesk_ed25519_verify(claimed, h, 32, s.public_key), 1);

  vesk_signer public_only = s;
  public_only.has_privkey = 0;
  EXPECT_EQ(vesk_identity_sign(core_, &public_only, data, sizeof data, nullptr, 0, plain), VESK_STATUS_NO_PRIVATE_KEY);
  EXPECT_EQ(vesk_identity_sign(core_, &s, data, 0, nullptr, 0, plain), VESK_STATUS_NO_DATA);
  EXPECT_EQ(vesk_identity_sign(core_, &s, nullptr, 4, nullptr, 0, plain), VESK_STATUS_NO_DATA);
  EXPECT_EQ(vesk_identity_verify(core_, &s, data, 0, nullptr, 0, plain), VESK_STATUS_NO_DATA);
}

TEST_F(IdentityCryptoTest, HostSignatures) {
  ASSERT_EQ(vesk_config_load(core_), -2);
  const uint8_t data[] = "app handshake";
  uint8_t sig[64], id[32];
  vesk_host_sign(core_, data, sizeof data, sig);
  vesk_core_get_host_id(core_, id);
  EXPECT_EQ(vesk_ed25519_verify(sig, data, sizeof data, id), 1);
  EXPECT_EQ(std::memcmp(core_->host_private_key + 32, id, 32), 0);
}

TEST_F(IdentityCryptoTest, CertificateWithoutMeta) {
  auto uid = own_identity();
  uint8_t out[4096];
  uint32_t len = 0;
  ASSERT_EQ(vesk_build_signed_cert(core_, uid.data(), nullptr, 0, out, sizeof out, &len), VESK_STATUS_OK);
  EXPECT_EQ(out[0], 0xbf) << "indefinite-length map";
  auto cert = vesk::decode_cbor(std::span<const uint8_t>(out, len));
  ASSERT_TRUE(cert && cert->is_map());
  std::vector<std::string> keys;
  for (const auto& [k, v] : *cert->as_map()) keys.push_back(*k.as_text());
  EXPECT_EQ(keys, (std::vector<std::string>{"data", "meta", "signatures"}));
  EXPECT_EQ(*cert->map_get("meta")->as_bytes(), std::vector<uint8_t>{0xA0});

  const auto& data = *cert->map_get("data")->as_bytes();
  vesk_identity doc;
  ASSERT_EQ(vesk_identity_parse_document(data.data(), static_cast<uint32_t>(data.size()), &doc), 0);
  EXPECT_STREQ(doc.name, "alice");
  vesk_identity_release(&doc);

  const auto& sigs = *cert->map_get("signatures")->as_array();
  ASSERT_EQ(sigs.size(), 1u);
  const vesk_signer* signer = vesk_identity_get_local_signer(core_, uid.data());
  uint8_t sid[32];
  vesk_signer_id(signer->public_key, sid);
  EXPECT_EQ(*sigs[0].map_get("uid")->as_bytes(), std::vector<uint8_t>(sid, sid + 32));
  const auto& sign = *sigs[0].map_get("sign")->as_bytes();
  ASSERT_EQ(sign.size(), 64u);
  EXPECT_EQ(vesk_ed25519_verify(sign.data(), data.data(), data.size(), signer->public_key), 1);
}

TEST_F(IdentityCryptoTest, CertificateMetaAndFailures) {
  auto uid = own_identity();
  uint8_t out[8192];
  uint32_t len = 0;
  std::vector<uint8_t> meta(1024, 0x41);
  ASSERT_EQ(vesk_build_signed_cert(core_, uid.data(), meta.data(), meta.size(), out, sizeof out, &len), VESK_STATUS_OK);
  auto cert = vesk::decode_cbor(std::span<const uint8_t>(out, len));
  ASSERT_TRUE(cert);
  EXPECT_EQ(*cert->map_get("meta")->as_bytes(), meta);

  meta.push_back(0x41);
  EXPECT_EQ(vesk_build_signed_cert(core_, uid.data(), meta.data(), meta.size(), out, sizeof out, &len),
            VESK_STATUS_FAILURE);
  EXPECT_TRUE(logged("Meta data too large: 1025")) << log();

  EXPECT_EQ(vesk_build_signed_cert(core_, uid.data(), nullptr, 0, out, 16, &len), VESK_STATUS_FAILURE);
  EXPECT_TRUE(logged("Could not properly write the signed cert CBOR"));

  // An identity whose document outgrows the certificate's 2048 bytes is refused.
  for (int i = 0; i < 15; i++) {
    vesk_signer extra{};
    std::memset(extra.public_key, 0x10 + i, 32);
    std::memset(extra.name, 'n', 47);
    ASSERT_EQ(vesk_identity_add_signer(core_, uid.data(), &extra), 0);
  }
  EXPECT_EQ(vesk_build_signed_cert(core_, uid.data(), nullptr, 0, out, sizeof out, &len), VESK_STATUS_FAILURE);
  EXPECT_TRUE(logged("Could not export identity")) << log();

  uint8_t stranger[32] = {9};
  EXPECT_EQ(vesk_build_signed_cert(core_, stranger, nullptr, 0, out, sizeof out, &len), VESK_STATUS_FAILURE);
  EXPECT_TRUE(logged("Could not find local signer with privkey"));
}

}  // namespace identity_crypto_test
}  // namespace
