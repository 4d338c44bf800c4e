// The core-backed signer and verifier: how the core's replies are read, and signing
// and verifying through a real vesk-core (its identities' keys never leave it).
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "document-store/sqlite/persistence.h"
#include "sdk/sync/sync.h"
#include "sdk/tests/core_runner.h"

namespace vesk::sync {
namespace {
namespace signing_test {

using namespace std::chrono_literals;

// Checks how sign and verify replies are read on hand-built CBOR first, with no process running,
// then drives the same code against a live core. The fixture starts that core, creates an identity
// and keeps its genesis bytes and signature; the tests sign through `signer`, change one input at
// a time and pass the result to `verifier`. A failed signing comes back as an error string, while
// a failed verify request comes back as `Invalid` plus a line on stderr, so some tests capture
// stderr. Signatures needed after the core is killed must be made before it. The last test takes
// the same path through a `Store`.
CborValue t(const char* s) { return CborValue::text(s); }
CborValue b(size_t n, uint8_t v = 1) { return CborValue::bytes(Bytes(n, v)); }
// Takes a list of pairs rather than a keyed container, because one reply below carries `sign`
// twice.
CborValue map(std::initializer_list<std::pair<CborValue, CborValue>> e) { return CborValue::map(CborValue::Map(e)); }

// The uid the caller asked to sign for. It differs from the 9-filled uid in the replies, so a
// result shows which of the two was used.
const Bytes kUid(32, 0x11);
const Bytes kClaim{1, 2, 3, 4, 5, 6};

TEST(SignReply, ReadsSignUidAndSignerIdAsByteStrings) {
  struct Case {
    const char* name;
    CborValue reply;
    std::expected<Signature, std::string> expected;
  };
  // The requested uid and claim fill the result unless the reply has a byte-string `uid`. The
  // length of `sign` is not checked at this step: ten bytes are accepted as readily as 64.
  const std::vector<Case> cases = {
      {"sign alone", map({{t("sign"), b(64, 7)}}), Signature{kUid, "ed25519", Bytes(64, 7), std::nullopt, kClaim}},
      {"uid and signerId from the reply", map({{t("uid"), b(5, 9)}, {t("signerId"), b(3, 8)}, {t("sign"), b(10, 7)}}),
       Signature{Bytes(5, 9), "ed25519", Bytes(10, 7), Bytes(3, 8), kClaim}},
      {"a text uid is ignored", map({{t("uid"), t("me")}, {t("sign"), b(64, 7)}}),
       Signature{kUid, "ed25519", Bytes(64, 7), std::nullopt, kClaim}},
      {"the last sign wins", map({{t("sign"), b(64, 1)}, {t("other"), CborValue::integer(1)}, {t("sign"), b(64, 2)}}),
       Signature{kUid, "ed25519", Bytes(64, 2), std::nullopt, kClaim}},
      {"a text sign", map({{t("sign"), t("abc")}}), std::unexpected(std::string("identity.sign: missing `sign`"))},
      {"no sign", map({{t("uid"), b(32)}}), std::unexpected(std::string("identity.sign: missing `sign`"))},
  };
  for (const auto& c : cases) EXPECT_EQ(signature_from_sign_reply(c.reply, kUid, kClaim), c.expected) << c.name;

  // A reply that is no map has its own error, which includes a rendering of the value. Only the
  // prefix and the `x` are compared, leaving the rendering's format free to change.
  auto array = signature_from_sign_reply(CborValue::array({t("x")}), kUid, kClaim);
  ASSERT_FALSE(array);
  EXPECT_TRUE(array.error().starts_with("identity.sign returned non-map: ")) << array.error();
  EXPECT_NE(array.error().find("x"), std::string::npos) << array.error();
}

TEST(VerifyReply, OnlyTrueIsValidAndOnlyAnOrdinaryNullIsUnknown) {
  struct Case {
    CborValue reply;
    VerifyOutcome ordinary, genesis;
  };
  // Nothing is coerced to true: the integer 1 and the text `yes` are both invalid. Null depends on
  // the flag, since a genesis carries its own signer and so cannot have an unknown one.
  const std::vector<Case> cases = {
      {CborValue::boolean(true), VerifyOutcome::Valid, VerifyOutcome::Valid},
      {CborValue::boolean(false), VerifyOutcome::Invalid, VerifyOutcome::Invalid},
      {CborValue::null(), VerifyOutcome::UnknownSigner, VerifyOutcome::Invalid},
      {t("yes"), VerifyOutcome::Invalid, VerifyOutcome::Invalid},
      {CborValue::integer(1), VerifyOutcome::Invalid, VerifyOutcome::Invalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_outcome_from_reply(c.reply, false), c.ordinary) << cbor_diagnostic(c.reply);
    EXPECT_EQ(verify_outcome_from_reply(c.reply, true), c.genesis) << cbor_diagnostic(c.reply);
  }
}

// The signature bytes, signer id and claim are left empty because the answer depends on the uid
// and hash alone. The 31-byte uid shows that a matching prefix is not enough.
TEST(VerifyReply, AGenesisSignatureIsOneWhoseUidIsTheHash) {
  Hash h;
  h.bytes.fill(3);
  EXPECT_TRUE(is_genesis_signature(Signature{Bytes(32, 3), "ed25519", {}, {}, {}}, h));
  EXPECT_FALSE(is_genesis_signature(Signature{Bytes(31, 3), "ed25519", {}, {}, {}}, h));
  EXPECT_FALSE(is_genesis_signature(Signature{Bytes(32, 4), "ed25519", {}, {}, {}}, h));
}

// A real core with one identity it holds the signer key of.
class ThroughTheCore : public ::testing::Test {
 protected:
  void SetUp() override {
    sdk::testing::AppLinkOptions options;
    options.name = "Vesk";
    auto connected = sdk::testing::start_with_app(core, apps.path, options);
    ASSERT_TRUE(connected) << connected.error();
    // `signer` and `verifier` were built on this `SharedApp` before there was a connection.
    // Filling it in place gives both of them the link.
    app->app = std::move(*connected);
    auto created = sdk::rpc_one_shot(*app->app->client, "identity.create", CborValue::array({t("Ada")}));
    ASSERT_TRUE(created) << created.error().message();
    uid = *created->map_get("uid")->as_bytes();
    genesis = *created->map_get("data")->as_bytes();
    const CborValue& entry = (*created->map_get("signed")->as_array())[0];
    // The core's entry supplies `sign`, `signerId` and `claim`; the uid and algorithm are filled
    // in here.
    genesis_signature = Signature{uid, "ed25519", *entry.map_get("sign")->as_bytes(),
                                  *entry.map_get("signerId")->as_bytes(), *entry.map_get("claim")->as_bytes()};
    // Any hash other than the uid will do. Since it differs, signatures over it count as ordinary
    // ones and the tests can pass an empty document.
    hash.bytes.fill(0x5a);
  }

  // Declaration order matters: `core` needs `state.path`, and `signer` and `verifier` need `app`.
  // Destruction runs in reverse, so the fixture lets go of the link before the core, and the
  // directories go last.
  sdk::testing::TempDir apps, state;
  sdk::testing::CoreRunner core{state.path, state.path + "/core.sock"};
  std::shared_ptr<SharedApp> app = std::make_shared<SharedApp>();
  CoreSigner signer{app};
  CoreVerifier verifier{app};
  Bytes uid, genesis;
  Signature genesis_signature;
  Hash hash;
};

TEST_F(ThroughTheCore, SignsAndVerifiesAndAFlippedByteFails) {
  auto signed_ = signer.sign(uid, hash, kClaim).get();
  ASSERT_TRUE(signed_) << signed_.error();
  EXPECT_EQ(signed_->uid, uid);
  EXPECT_EQ(signed_->algo, "ed25519");
  EXPECT_EQ(signed_->sign.size(), 64u);
  ASSERT_TRUE(signed_->signerId);
  EXPECT_EQ(signed_->claim, kClaim);

  EXPECT_EQ(*verifier.verify(uid, hash, *signed_, kClaim, {}).get(), VerifyOutcome::Valid);

  // XOR with a single bit guarantees a changed byte whatever its value was. Signature, hash and
  // claim are each altered alone, so each is shown to be covered.
  Signature flipped = *signed_;
  flipped.sign[10] ^= 0x01;
  EXPECT_EQ(*verifier.verify(uid, hash, flipped, kClaim, {}).get(), VerifyOutcome::Invalid);
  Hash other = hash;
  other.bytes[31] ^= 0x80;
  EXPECT_EQ(*verifier.verify(uid, other, *signed_, kClaim, {}).get(), VerifyOutcome::Invalid);
  // The signature still holds the original claim, so this fails only because the claim passed as
  // an argument is the one checked.
  Bytes claim = kClaim;
  claim[0] ^= 0x01;
  EXPECT_EQ(*verifier.verify(uid, hash, *signed_, claim, {}).get(), VerifyOutcome::Invalid);
}

TEST_F(ThroughTheCore, VerifiesAGenesisDocumentByItsOwnSigner) {
  // An identity's uid doubles as the hash of its genesis document, which is what makes this
  // signature a genesis one.
  Hash uid_hash = *Hash::from_bytes(uid);
  EXPECT_EQ(*verifier.verify(uid, uid_hash, genesis_signature, *genesis_signature.claim, genesis).get(),
            VerifyOutcome::Valid);
  // Hash and signature stay as they were, so the refusal shows that the document bytes themselves
  // are checked.
  Bytes changed = genesis;
  changed.back() ^= 0x01;
  EXPECT_EQ(*verifier.verify(uid, uid_hash, genesis_signature, *genesis_signature.claim, changed).get(),
            VerifyOutcome::Invalid);
}

// A signature that names the document itself is taken to the core only for an identity's
// genesis. A document that carries a key of its own and is signed by it, as a stranger
// can make one in any shape, proves nothing.
TEST_F(ThroughTheCore, OnlyAnIdentityGenesisIsVouchedForByTheKeyItCarries) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  const Bytes key(pk, pk + sizeof pk);
  auto sha = [](const Bytes& data) {
    Bytes out(32);
    crypto_hash_sha256(out.data(), data.data(), data.size());
    return out;
  };
  const Bytes claim = encode_value(map({{t("intent"), t("create")}, {t("type"), t("request")}, {t("time"), CborValue::integer(5)}}));
  struct Case {
    const char* name;
    CborValue doc;
  };
  // The first case passes `is_identity_genesis` and reaches the core. The second does not, and
  // must stay last because its branch kills the core.
  const std::vector<Case> cases = {
      {"an identity that is not the core's genesis",
       map({{t("_type"), t("identity")}, {t("signers"), CborValue::array({map({{t("pubkey"), CborValue::bytes(key)}})})}})},
      {"a request naming the identity as text",
       map({{t("_type"), t("request")}, {t("uid"), CborValue::text(to_hex(uid))}, {t("signers"), CborValue::array({map({{t("pubkey"), CborValue::bytes(key)}})})}})},
  };
  for (const Case& c : cases) {
    const Bytes data = encode_value(c.doc);
    const Hash doc_hash = *Hash::from_bytes(sha(data));
    // The signed message is the SHA-256 of the document hash, XORed with the SHA-256 of the claim.
    // Hashing the data twice gives the first half, as the document hash is itself one SHA-256.
    // Both halves are 32 bytes, which the loop relies on.
    Bytes message = sha(sha(data));
    const Bytes claim_hash = sha(claim);
    for (size_t i = 0; i < 32; i++) message[i] ^= claim_hash[i];
    Bytes sign(crypto_sign_BYTES);
    crypto_sign_detached(sign.data(), nullptr, message.data(), message.size(), sk);
    // Setting the uid to the document's hash makes this a genesis signature, and the signer id is
    // the hash of the key the document carries.
    const Signature self{Bytes(doc_hash.bytes.begin(), doc_hash.bytes.end()), "ed25519", sign, sha(key), claim};
    EXPECT_EQ(*verifier.verify(self.uid, doc_hash, self, claim, data).get(), VerifyOutcome::Invalid) << c.name;
    // Only an identity's genesis is the core's to judge: anything else is refused without
    // asking it, so a lost core goes unnoticed (a request to it would be reported).
    if (*c.doc.map_get("_type") == t("identity")) continue;
    core.kill_now();
    ::testing::internal::CaptureStderr();
    // The outcome is `Invalid` with or without a core, so it is the empty stderr that proves no
    // request was made.
    EXPECT_EQ(*verifier.verify(self.uid, doc_hash, self, claim, data).get(), VerifyOutcome::Invalid) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
    break;
  }
}

TEST(VerifyReply, AnIdentityGenesisIsAnIdentityDocumentWithoutPrevOrUid) {
  struct Case {
    const char* name;
    Bytes data;
    bool genesis;
  };
  // The position of `_type` does not matter, but it must be text: eight bytes, as long as
  // `identity`, do not count. The last case is malformed because 0xff is a CBOR break code with
  // nothing open to end.
  const std::vector<Case> cases = {
      {"identity", encode_value(map({{t("name"), t("A")}, {t("_type"), t("identity")}})), true},
      {"another type", encode_value(map({{t("_type"), t("request")}})), false},
      {"no type", encode_value(map({{t("name"), t("A")}})), false},
      {"an edit", encode_value(map({{t("_type"), t("identity")}, {t("prev"), b(32)}})), false},
      {"a uid", encode_value(map({{t("_type"), t("identity")}, {t("uid"), b(32)}})), false},
      {"the type as bytes", encode_value(map({{t("_type"), b(8)}})), false},
      {"not a map", encode_value(CborValue::array({t("identity")})), false},
      {"not CBOR", Bytes{0xff, 0x00}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_identity_genesis(c.data), c.genesis) << c.name;
}

TEST_F(ThroughTheCore, AnIdentityWithoutALocalSignerIsRefused) {
  const Bytes stranger(32, 0x77);
  auto refused = signer.sign(stranger, hash, kClaim).get();
  ASSERT_FALSE(refused);
  // The text after the error code comes from the core, so rewording it there breaks this
  // comparison.
  EXPECT_EQ(refused.error(), "identity.sign: rpc error 345: No local signer for identity.");
}

TEST_F(ThroughTheCore, AFailedVerifyRequestIsReportedOnceAndCountsAsInvalid) {
  auto signed_ = signer.sign(uid, hash, kClaim).get();
  ASSERT_TRUE(signed_) << signed_.error();
  Signature no_signer = *signed_;
  no_signer.signerId.reset();  // sent as null, which the core refuses
  ::testing::internal::CaptureStderr();
  const auto outcome = verifier.verify(uid, hash, no_signer, kClaim, {}).get();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(*outcome, VerifyOutcome::Invalid);
  // Comparing the whole captured text, newline included, is what shows the failure was reported
  // just once.
  EXPECT_EQ(err, "[vesk-verifier] verify failed: identity.verify: rpc error 345: Invalid signerId: expected Buffer(32).\n");
}

TEST_F(ThroughTheCore, ALostCoreFailsSigningAndVerifying) {
  auto signed_ = signer.sign(uid, hash, kClaim).get();
  ASSERT_TRUE(signed_) << signed_.error();
  core.kill_now();
  auto lost = signer.sign(uid, hash, kClaim).get();
  ASSERT_FALSE(lost);
  // Only the prefix is compared, as the rest depends on how the lost connection shows itself.
  EXPECT_TRUE(lost.error().starts_with("identity.sign: ")) << lost.error();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(*verifier.verify(uid, hash, *signed_, kClaim, {}).get(), VerifyOutcome::Invalid);
  EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with("[vesk-verifier] verify failed: identity.verify: "));
}

// Runs one store operation on a fresh io_context until it ends.
template <class T>
StoreResult<T> run(boost::asio::awaitable<StoreResult<T>> task) {
  boost::asio::io_context io;
  // Optional because there is no result to hold until the task finishes. The coroutine refers to
  // this local and to `task`, which is sound because `io.run()` blocks in this same frame.
  std::optional<StoreResult<T>> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); }, boost::asio::detached);
  io.run();
  return std::move(*out);
}

TEST_F(ThroughTheCore, TheStoreSignsWhatItAddsWithTheCoresKey) {
  sdk::testing::TempDir dir;
  std::array<uint8_t, 32> key{};
  key.fill(0x42);
  auto opened = SqlitePersistence::open_encrypted(dir.path + "/ds.db", key).get();
  ASSERT_TRUE(opened) << opened.error().message();
  // Shared with the store so that the test can read back the log entry the store wrote.
  auto persistence = std::make_shared<SqlitePersistence>(*opened);
  Store store(persistence);
  store.set_signer(std::make_shared<CoreSigner>(app));

  const auto note = [](const Bytes& who) {
    return *Document::from_value(map({{t("uid"), CborValue::bytes(who)}, {t("time"), CborValue::integer(7)}}));
  };
  auto added = run(store.add("note", note(uid), uid));
  ASSERT_TRUE(added) << added.error().message();
  auto entry = persistence->get_log_entry(*added).get();
  // Three separate checks: the lookup succeeded, an entry was found, and it has signatures.
  ASSERT_TRUE(entry && *entry && (*entry)->signed_);
  const Signature& signature = (*(*entry)->signed_)[0];
  EXPECT_EQ(signature.uid, uid);
  ASSERT_TRUE(signature.claim);
  // The store makes its own claim, so it is taken from the entry instead of `kClaim`.
  EXPECT_EQ(*verifier.verify(uid, *added, signature, *signature.claim, (*entry)->cbor).get(), VerifyOutcome::Valid);

  const Bytes stranger(32, 0x77);
  auto refused = run(store.add("note", note(stranger), stranger));
  ASSERT_FALSE(refused);
  // The signer's error passes through the store unchanged behind a `signer error: ` prefix.
  EXPECT_EQ(refused.error().message(), "signer error: identity.sign: rpc error 345: No local signer for identity.");
}

}  // namespace signing_test
}  // namespace
}  // namespace vesk::sync
