// What the requesting core does with an answer, in-process: a certificate proves itself
// only by a signer its own document lists, an accepted answer from another identity than
// the one asked changes nothing, and a join whose signer is missing from the received
// identity keeps the temporary identity.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "core/config/tests/scratch_core.h"
#include "core/connection/vesk_context.h"
#include "core/crypto/vesk_crypto.h"
#include "core/events/vesk_events.h"
#include "core/requests/vesk_requests.h"
#include "document-store/cbor/cbor.h"

namespace {
namespace request_outcome_test {

using vesk::Bytes;
using vesk::CborValue;

CborValue text(const std::string& s) { return CborValue::text(s); }
CborValue bytes(const Bytes& b) { return CborValue::bytes(b); }
CborValue map(std::initializer_list<std::pair<const char*, CborValue>> entries) {
  CborValue::Map m;
  for (const auto& [k, v] : entries) m.emplace_back(CborValue::text(k), v);
  return CborValue::map(std::move(m));
}
CborValue array(std::initializer_list<CborValue> items) { return CborValue::array(CborValue::Array(items)); }

struct Key {
  uint8_t pub[32], priv[64], id[32];
  explicit Key(uint8_t seed_byte) {
    uint8_t seed[32];
    memset(seed, seed_byte, 32);
    vesk_ed25519_keypair(pub, priv, seed);
    vesk_signer_id(pub, id);
  }
  Bytes pub_bytes() const { return Bytes(pub, pub + 32); }
  Bytes id_bytes() const { return Bytes(id, id + 32); }
};

Bytes document(const Bytes& uid, const std::string& name, std::initializer_list<const Key*> signers) {
  CborValue::Array list;
  for (const Key* k : signers) list.push_back(map({{"signerId", bytes(k->id_bytes())}, {"pubkey", bytes(k->pub_bytes())}}));
  return vesk::encode_value(map({{"uid", bytes(uid)}, {"name", text(name)}, {"signers", CborValue::array(list)}}));
}

Bytes cert(const Bytes& doc, const Key& by, const Bytes& claimed_id, bool flip = false) {
  uint8_t sign[64];
  vesk_ed25519_sign(sign, doc.data(), doc.size(), by.priv);
  if (flip) sign[5] ^= 1;
  return vesk::encode_value(map({{"data", bytes(doc)},
                                 {"meta", bytes(Bytes{0xA0})},
                                 {"signatures", array({map({{"uid", bytes(claimed_id)}, {"sign", bytes(Bytes(sign, sign + 64))}})})}}));
}

TEST(CertificateSignature, OnlyASignerTheDocumentListsProvesIt) {
  Key listed(0x11), second(0x12), outsider(0x13);
  const Bytes doc = document(Bytes(32, 0xA1), "alice", {&listed, &second});
  struct Case {
    const char* what;
    Bytes cert;
    bool valid;
  } cases[] = {
      {"first signer", cert(doc, listed, listed.id_bytes()), true},
      {"second listed signer", cert(doc, second, second.id_bytes()), true},
      {"a key the document does not list", cert(doc, outsider, outsider.id_bytes()), false},
      {"a listed id over an outsider's signature", cert(doc, outsider, listed.id_bytes()), false},
      {"one bit of the signature flipped", cert(doc, listed, listed.id_bytes(), true), false},
      {"no signatures", vesk::encode_value(map({{"data", bytes(doc)}, {"signatures", array({})}})), false},
      {"not a map", vesk::encode_value(array({bytes(doc)})), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vesk_cert_signature_valid(doc.data(), doc.size(), c.cert.data(), c.cert.size()), c.valid) << c.what;
  // The signature covers the document's bytes exactly.
  const Bytes other = document(Bytes(32, 0xA2), "alice", {&listed});
  const Bytes signed_other = cert(other, listed, listed.id_bytes());
  EXPECT_FALSE(vesk_cert_signature_valid(doc.data(), doc.size(), signed_other.data(), signed_other.size()));
}

class Outcome : public ScratchCore {
 protected:
  void SetUp() override {
    ScratchCore::SetUp();
    ctx_ = static_cast<vesk_context*>(calloc(1, sizeof(vesk_context)));
    ctx_->core = core_;
    ctx_->id = 7;
    ctx_->contact_request = 1;
    ctx_->outgoing = 1;
    // The local identity that asked, with this device's signer.
    vesk_identity local{};
    memset(local.uid, 0x11, 32);
    strcpy(local.name, "temp");
    memcpy(local.signers[0].public_key, device_.pub, 32);
    memcpy(local.signers[0].private_key, device_.priv, 64);
    local.signers[0].has_privkey = 1;
    local.signer_count = 1;
    local.has_privkey = 1;
    ASSERT_EQ(vesk_identity_save(core_, &local), 0);
    memcpy(ctx_->luid, local.uid, 32);
    memset(ctx_->ruid, 0xB0, 32);
  }
  void TearDown() override {
    vesk_event_queue_reset();
    if (ctx_->contact_request_data) free(ctx_->contact_request_data);
    free(ctx_);
    vesk_request_db_clear(core_);
    ScratchCore::TearDown();
  }
  void as_join() {
    const Bytes meta = vesk::encode_value(map({{"type", text("join-identity")}, {"code", text("123456")}}));
    ctx_->contact_request_data = static_cast<uint8_t*>(malloc(meta.size()));
    memcpy(ctx_->contact_request_data, meta.data(), meta.size());
    ctx_->contact_request_length = static_cast<uint32_t>(meta.size());
  }
  Key device_{0x21}, theirs_{0x31};
  vesk_context* ctx_ = nullptr;
};

TEST_F(Outcome, AnAnswerFromAnotherIdentityThanTheOneAskedChangesNothing) {
  const Bytes doc = document(Bytes(32, 0xC0), "mallory", {&theirs_});
  contact_request_outcome(core_, ctx_, doc.data(), doc.size(), theirs_.id);
  EXPECT_TRUE(logged("contactRequest outcome: the answer names another identity than the one asked, ignored")) << log();
  uint8_t other[32];
  memset(other, 0xC0, 32);
  EXPECT_FALSE(vesk_identity_exists(core_, other));
  EXPECT_FALSE(vesk_identity_has_contact(core_, ctx_->luid, other));
  EXPECT_EQ(vesk_event_count(), 0u) << "the connection stays";
}

TEST_F(Outcome, AnAcceptedContactIsStoredAndAdded) {
  const Bytes doc = document(Bytes(32, 0xB0), "bob", {&theirs_});
  const Bytes asked = cert(doc, theirs_, theirs_.id_bytes());
  ASSERT_TRUE(vesk_request_db_add_outgoing(core_, ctx_->luid, asked.data(), asked.size(), nullptr, 0));
  contact_request_outcome(core_, ctx_, doc.data(), doc.size(), theirs_.id);
  const vesk_identity* bob = vesk_identity_find(core_, ctx_->ruid);
  ASSERT_TRUE(bob);
  EXPECT_STREQ(bob->name, "bob");
  EXPECT_EQ(bob->has_privkey, 0);
  EXPECT_TRUE(vesk_identity_has_contact(core_, ctx_->luid, ctx_->ruid));
  EXPECT_EQ(core_->requests, nullptr) << "the outgoing request went with its answer";
  EXPECT_EQ(vesk_event_count(), 1u) << "the connection closes once the answer is handled";
}

TEST_F(Outcome, AJoinWhoseSignerIsMissingKeepsTheTemporaryIdentity) {
  as_join();
  const Bytes doc = document(Bytes(32, 0xB0), "bob", {&theirs_});  // this device's key is not listed
  const Bytes asked = cert(doc, theirs_, theirs_.id_bytes());
  ASSERT_TRUE(vesk_request_db_add_outgoing(core_, ctx_->luid, asked.data(), asked.size(), ctx_->contact_request_data,
                                           ctx_->contact_request_length));
  contact_request_outcome(core_, ctx_, doc.data(), doc.size(), theirs_.id);
  EXPECT_TRUE(logged("join-identity: FAILED — our signer not found in received identity (1 signers, max 16)")) << log();
  EXPECT_TRUE(vesk_identity_exists(core_, ctx_->luid));
  EXPECT_FALSE(vesk_identity_exists(core_, ctx_->ruid));
}

}  // namespace request_outcome_test
}  // namespace
