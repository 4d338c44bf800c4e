// What the requesting core does with an answer, in-process: a certificate proves itself
// only by a signer its own document lists, an accepted answer from another identity than
// the one asked changes nothing, and a join whose signer is missing from the received
// identity keeps the temporary identity.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
// Entries go in exactly in the order a call writes them, and this helper neither sorts them nor
// looks for a repeated key, so name each key once per call.
CborValue map(std::initializer_list<std::pair<const char*, CborValue>> entries) {
  CborValue::Map m;
  for (const auto& [k, v] : entries) m.emplace_back(CborValue::text(k), v);
  return CborValue::map(std::move(m));
}
CborValue array(std::initializer_list<CborValue> items) { return CborValue::array(CborValue::Array(items)); }

// A deterministic key pair: the seed is one byte repeated 32 times, so the same seed byte gives
// the same keys and signer id on every run. Tests that need distinct signers must pass distinct
// bytes.
struct Key {
  uint8_t pub[32], priv[64], id[32];
  explicit Key(uint8_t seed_byte) {
    uint8_t seed[32];
    memset(seed, seed_byte, 32);
    vesk_ed25519_keypair(pub, priv, seed);
    // The signer id is derived from the public key, so this has to follow the call that fills pub.
    vesk_signer_id(pub, id);
  }
  Bytes pub_bytes() const { return Bytes(pub, pub + 32); }
  Bytes id_bytes() const { return Bytes(id, id + 32); }
};

// Builds an identity document without a hosts entry. Signers are listed in argument order, each
// with its id and public key; private keys never go in. The encoded bytes returned are what cert()
// signs, so a test has to hand on this same buffer.
Bytes document(const Bytes& uid, const std::string& name, std::initializer_list<const Key*> signers) {
  CborValue::Array list;
  for (const Key* k : signers) list.push_back(map({{"signerId", bytes(k->id_bytes())}, {"pubkey", bytes(k->pub_bytes())}}));
  return vesk::encode_value(map({{"uid", bytes(uid)}, {"name", text(name)}, {"signers", CborValue::array(list)}}));
}

// Wraps a document with one signature over its raw bytes. The signing key and the id written
// beside the signature are separate arguments, so a test can sign with one key and claim another's
// id.
Bytes cert(const Bytes& doc, const Key& by, const Bytes& claimed_id, bool flip = false) {
  uint8_t sign[64];
  vesk_ed25519_sign(sign, doc.data(), doc.size(), by.priv);
  // XOR with 1 always changes the byte, so the result differs from the real signature in exactly
  // one bit while keeping its length.
  if (flip) sign[5] ^= 1;
  return vesk::encode_value(map({{"data", bytes(doc)},
                                 {"meta", bytes(Bytes{0xA0})},
                                 {"signatures", array({map({{"uid", bytes(claimed_id)}, {"sign", bytes(Bytes(sign, sign + 64))}})})}}));
}

TEST(CertificateSignature, OnlyASignerTheDocumentListsProvesIt) {
  // outsider gets a working key pair but stays out of the document, so its signatures are sound in
  // themselves and can only fail on who made them.
  Key listed(0x11), second(0x12), outsider(0x13);
  const Bytes doc = document(Bytes(32, 0xA1), "alice", {&listed, &second});
  // Each row is checked against the same doc; only the certificate varies. The two outsider rows
  // split the rule in half: in one the signature matches its claimed id but the document lacks
  // that id, in the other the id is listed but its key did not make the signature. Both halves
  // have to hold.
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
  // EXPECT lets the remaining rows run after a failure, and the row's text tells which one it was.
  for (const Case& c : cases)
    EXPECT_EQ(vesk_cert_signature_valid(doc.data(), doc.size(), c.cert.data(), c.cert.size()), c.valid) << c.what;
  // The signature covers the document's bytes exactly.
  const Bytes other = document(Bytes(32, 0xA2), "alice", {&listed});
  // The certificate is sound for its own document and made by a signer that doc lists too, so the
  // only thing left to refuse it is that the signed bytes differ (uid 0xA2 against 0xA1).
  const Bytes signed_other = cert(other, listed, listed.id_bytes());
  EXPECT_FALSE(vesk_cert_signature_valid(doc.data(), doc.size(), signed_other.data(), signed_other.size()));
}

// Runs the outcome handling on a hand-built connection context, with no network. The context
// starts as an outgoing plain contact request from the local identity (uid bytes 0x11) to the
// identity asked (uid bytes 0xB0); as_join() turns it into a join. Tests play the answering side
// by building documents with uid 0xB0, or another uid to answer as someone else.
class Outcome : public ScratchCore {
 protected:
  void SetUp() override {
    ScratchCore::SetUp();
    // calloc zeroes what the lines below leave unset, so contact_request_data is null unless
    // as_join() ran; TearDown relies on that.
    ctx_ = static_cast<vesk_context*>(calloc(1, sizeof(vesk_context)));
    ctx_->core = core_;
    ctx_->id = 7;
    ctx_->contact_request = 1;
    ctx_->outgoing = 1;
    // The local identity that asked, with this device's signer.
    vesk_identity local{};
    // The private key is stored along with the public one, and both has_privkey flags are set,
    // which makes this an identity of this device and not a contact. A failed save is fatal here,
    // so the test body does not run.
    memset(local.uid, 0x11, 32);
    strcpy(local.name, "temp");
    memcpy(local.signers[0].public_key, device_.pub, 32);
    memcpy(local.signers[0].private_key, device_.priv, 64);
    local.signers[0].has_privkey = 1;
    local.signer_count = 1;
    local.has_privkey = 1;
    ASSERT_EQ(vesk_identity_save(core_, &local), 0);
    memcpy(ctx_->luid, local.uid, 32);
    // The identity asked is only named in the context, not saved, so a test that finds it in the
    // core afterwards knows the outcome stored it.
    memset(ctx_->ruid, 0xB0, 32);
  }
  // The event queue is reset without naming a core, so events left behind would add to the counts
  // a later test checks. The base TearDown comes last because clearing the requests still needs
  // core_.
  void TearDown() override {
    vesk_event_queue_reset();
    if (ctx_->contact_request_data) free(ctx_->contact_request_data);
    free(ctx_);
    vesk_request_db_clear(core_);
    ScratchCore::TearDown();
  }
  // Call it at most once per test and before storing the request, since join tests pass this same
  // buffer to the request store. It is allocated with malloc because TearDown releases it with
  // free; a second call would lose the first buffer.
  void as_join() {
    const Bytes meta = vesk::encode_value(map({{"type", text("join-identity")}, {"code", text("123456")}}));
    ctx_->contact_request_data = static_cast<uint8_t*>(malloc(meta.size()));
    memcpy(ctx_->contact_request_data, meta.data(), meta.size());
    ctx_->contact_request_length = static_cast<uint32_t>(meta.size());
  }
  // device_ is this device's signer, whose private key the local identity holds; theirs_ signs for
  // the answering side. Their seed bytes differ, so a document listing only theirs_ does not list
  // this device.
  Key device_{0x21}, theirs_{0x31};
  vesk_context* ctx_ = nullptr;
};

TEST_F(Outcome, AnAnswerFromAnotherIdentityThanTheOneAskedChangesNothing) {
  const Bytes doc = document(Bytes(32, 0xC0), "mallory", {&theirs_});
  // The signer id passed in is one the document lists, so the uid (0xC0 where the context asked
  // 0xB0) is the only thing wrong with this answer.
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
  // The null metadata of length 0 stores this as a plain contact request. It has to be stored
  // first, or the later check that the list is empty would prove nothing.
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
  // The stored request and the context carry the same join metadata, as they describe one request.
  ASSERT_TRUE(vesk_request_db_add_outgoing(core_, ctx_->luid, asked.data(), asked.size(), ctx_->contact_request_data,
                                           ctx_->contact_request_length));
  contact_request_outcome(core_, ctx_, doc.data(), doc.size(), theirs_.id);
  EXPECT_TRUE(logged("join-identity: FAILED — our signer not found in received identity (1 signers, max 16)")) << log();
  // Checked together: the temporary identity stays and nothing of the received one is stored, so
  // the device is never left without an identity it can sign for.
  EXPECT_TRUE(vesk_identity_exists(core_, ctx_->luid));
  EXPECT_FALSE(vesk_identity_exists(core_, ctx_->ruid));
}

// An identity document whose one host (host id bytes all `host`) lists these addresses;
// a host byte of 0 lists no host at all.
Bytes document_with_host(const Bytes& uid, const Key& signer, uint8_t host, std::vector<std::string> transports,
                         const Key* also = nullptr) {
  // `also` adds a second signer after the first; the join test uses it to list the joining
  // device's key.
  CborValue::Array signers = {map({{"signerId", bytes(signer.id_bytes())}, {"pubkey", bytes(signer.pub_bytes())}})};
  if (also) signers.push_back(map({{"signerId", bytes(also->id_bytes())}, {"pubkey", bytes(also->pub_bytes())}}));
  CborValue::Array list;
  for (const std::string& t : transports) list.push_back(text(t));
  CborValue::Array hosts;
  // A host with no transports and no host at all are different answers: 0xAA with an empty list
  // gives a host record whose address list is empty, while 0 gives an empty hosts array and
  // ignores the transports.
  if (host) hosts.push_back(map({{"host_id", bytes(Bytes(32, host))}, {"transports", CborValue::array(list)}}));
  return vesk::encode_value(map({{"uid", bytes(uid)},
                                 {"name", text("bob")},
                                 {"signers", CborValue::array(signers)},
                                 {"hosts", CborValue::array(hosts)}}));
}

// Returns the addresses in stored order, so comparisons with it depend on order too. An unknown
// host and a host without addresses both give an empty list.
std::vector<std::string> transports_of(vesk_core* core, const uint8_t uid[32], uint8_t host) {
  uint8_t id[32];
  memset(id, host, 32);
  const vesk_identity_host* h = vesk_identity_find_host(core, uid, id);
  std::vector<std::string> out;
  for (int i = 0; h && i < h->transport_count; i++) out.emplace_back(h->transports[i]);
  return out;
}

// The requested identity's host that answered (0xAA) was dialled at the address the
// request names; whatever the answer lists of its hosts, that host keeps the address,
// beside any other it is known at, and a host record that carries less never takes an
// address away.
TEST_F(Outcome, TheHostThatAnsweredKeepsTheAddressItWasReachedAt) {
  // Only the loopback address is matched against the connection set up below; the other two come
  // from ranges reserved for documentation, and nothing here dials any of them.
  const std::string dialled = "vesk://127.0.0.1:38001", relay = "relay://198.51.100.7:4000",
                    other = "vesk://192.0.2.1:5000";
  // The expected order shows how the lists merge: the answer's or the held addresses come first
  // and the dialled one is appended, as in {relay, dialled}, and it is not repeated when already
  // held. In the last row the connection's port is 38002 while the request names 38001, so the
  // address is not proven and nothing is added.
  struct Case {
    const char* what;
    std::vector<std::string> held;  // the host's addresses before; none: bob is new here
    bool held_identity;
    uint8_t answer_host;  // the host the answer lists (0: none)
    std::vector<std::string> answered;
    uint16_t connected_port;  // where the connection really went
    std::vector<std::string> expected;
  } cases[] = {
      {"a new contact whose answer lists the host without an address", {}, false, 0xAA, {}, 38001, {dialled}},
      {"a new contact whose answer lists the host at its relay", {}, false, 0xAA, {relay}, 38001, {relay, dialled}},
      {"a new contact whose answer lists no host", {}, false, 0, {}, 38001, {dialled}},
      {"a held contact reached there before, answering without an address", {dialled}, true, 0xAA, {}, 38001,
       {dialled}},
      {"a held contact known at another address", {other}, true, 0xAA, {}, 38001, {other, dialled}},
      {"a connection that went elsewhere than the request names", {}, false, 0xAA, {}, 38002, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.held_identity) {
      // Bob is saved as a known identity without a private key, but is not linked to the local
      // one; the contact check after the outcome covers that link.
      vesk_identity bob{};
      memcpy(bob.uid, ctx_->ruid, 32);
      strcpy(bob.name, "bob");
      memcpy(bob.signers[0].public_key, theirs_.pub, 32);
      bob.signer_count = 1;
      ASSERT_EQ(vesk_identity_save(core_, &bob), 0);
      vesk_identity_host host{};
      memset(host.host_id, 0xAA, 32);
      // The count starts at zero and doubles as the next free slot, so address and count stay in
      // step.
      for (const std::string& t : c.held) strcpy(host.transports[host.transport_count++], t.c_str());
      // The host is attached to an identity looked up by uid, so bob has to be saved before this.
      ASSERT_EQ(vesk_identity_update_host(core_, ctx_->ruid, &host), 0);
    }
    // The request's own document is what names the dialled address; the context only knows the IP
    // and port the connection went to.
    const Bytes named = document_with_host(Bytes(32, 0xB0), theirs_, 0xAA, {dialled});
    const Bytes asked = cert(named, theirs_, theirs_.id_bytes());
    ASSERT_TRUE(vesk_request_db_add_outgoing(core_, ctx_->luid, asked.data(), asked.size(), nullptr, 0));
    const uint8_t loopback[4] = {127, 0, 0, 1};
    memcpy(ctx_->remote_ip, loopback, 4);
    ctx_->remote_port = c.connected_port;
    memset(ctx_->rhid, 0xAA, 32);  // as the answering host's handshake named itself

    // The uid and signer match the request in each row, so the rows differ only in what the answer
    // says of the host.
    const Bytes answer = document_with_host(Bytes(32, 0xB0), theirs_, c.answer_host, c.answered);
    EXPECT_EQ(contact_request_outcome(core_, ctx_, answer.data(), answer.size(), theirs_.id), nullptr);
    EXPECT_TRUE(vesk_identity_has_contact(core_, ctx_->luid, ctx_->ruid));
    EXPECT_EQ(transports_of(core_, ctx_->ruid, 0xAA), c.expected);

    // The rows share one core and context. Bob has to go so that rows with held_identity false
    // start without him, and the request and events so that nothing carries over.
    vesk_identity_remove(core_, ctx_->ruid);
    vesk_request_db_clear(core_);
    vesk_event_queue_reset();
  }
}

// A new device that joined through an invite keeps the address it reached the
// identity's other device at: that is how it reaches that device again.
TEST_F(Outcome, AJoinedDeviceKeepsTheAddressOfTheDeviceThatLetItIn) {
  as_join();
  const std::string dialled = "vesk://127.0.0.1:38001";
  const Bytes named = document_with_host(Bytes(32, 0xB0), theirs_, 0xAA, {dialled});
  const Bytes asked = cert(named, theirs_, theirs_.id_bytes());
  ASSERT_TRUE(vesk_request_db_add_outgoing(core_, ctx_->luid, asked.data(), asked.size(), ctx_->contact_request_data,
                                           ctx_->contact_request_length));
  const uint8_t loopback[4] = {127, 0, 0, 1};
  memcpy(ctx_->remote_ip, loopback, 4);
  ctx_->remote_port = 38001;
  memset(ctx_->rhid, 0xAA, 32);
  // Listing device_ as the second signer is what lets this join complete, unlike the join above
  // whose answer lacks it. The host is listed without an address, so the one expected below cannot
  // come from the answer.
  const Bytes answer = document_with_host(Bytes(32, 0xB0), theirs_, 0xAA, {}, &device_);
  EXPECT_EQ(contact_request_outcome(core_, ctx_, answer.data(), answer.size(), theirs_.id), nullptr) << log();
  const vesk_identity* joined = vesk_identity_find(core_, ctx_->ruid);
  ASSERT_TRUE(joined);
  // The answer carries public keys only, so the private key has to come from the temporary
  // identity this device asked with.
  EXPECT_EQ(joined->has_privkey, 1);
  EXPECT_EQ(transports_of(core_, ctx_->ruid, 0xAA), std::vector<std::string>{dialled});
}

}  // namespace request_outcome_test
}  // namespace
