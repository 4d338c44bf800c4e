// A peer's envelope on its way into a real store: what is refused, with which line and
// whether for good, before anything is written; what a stored genesis looks like; the
// per-root queue that lets the same genesis in once when it arrives twice at the same
// time; and pulls from a serving peer whose cursor passes what is refused for good.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <condition_variable>

#include "sdk/sync/runner.h"
#include "sdk/sync/tests/sync_fixture.h"

namespace vesk::sync {
namespace {
namespace inject_test {

using namespace test;

const Bytes kLocal = uid_of(0x10);

// A row's "signed" field as canonical bytes (the row keeps it as JSON, whose map order
// is its own), and the one an envelope's signatures make.
Bytes signed_field(const StoredDocument& row) {
  const CborValue* v = row.doc.get("signed");
  return v ? *to_canonical_cbor(*v) : Bytes{};
}
Bytes signed_list(const std::vector<Signature>& signatures) {
  CborValue::Array list;
  for (const Signature& s : signatures) list.push_back(s.to_value());
  return *to_canonical_cbor(CborValue::array(std::move(list)));
}

class InjectTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store().set_verifier(verifier);
  }

  // The outcome and what injection wrote on standard error.
  std::pair<EnvelopeOutcome, std::string> inject_logged(SignedEnvelope e) {
    ::testing::internal::CaptureStderr();
    auto outcome = inject(store(), std::move(e), kLocal);
    return {outcome, ::testing::internal::GetCapturedStderr()};
  }

  // A note genesis by alice, signed by alice unless told.
  static CborValue note(const char* title, CborValue::Map extra = {}) {
    CborValue::Map m{{t("_type"), t("note")}, {t("uid"), b(kAlice)}, {t("time"), i(100)}, {t("title"), t(title)}};
    for (auto& e : extra) m.push_back(std::move(e));
    return map(std::move(m));
  }
  static CborValue edit_of(const Hash& root, const Bytes& editor, CborValue update) {
    return map({{t("root"), hb(root)}, {t("prev"), hb(root)}, {t("uid"), b(editor)}, {t("time"), i(200)},
                {t("update"), std::move(update)}});
  }

  std::shared_ptr<ScriptedVerifier> verifier = std::make_shared<ScriptedVerifier>();
};

// Each refusal writes nothing and says why, alone or in a batch. It is for good when the
// envelope's own bytes decide it (or its root is banned here): it would be refused
// however often it came. Otherwise it is for now: the signer's key, the root, the rules
// or the clock it waits for may yet come.
TEST_F(InjectTest, RefusalsWriteNothingAndSayWhyAndWhetherForGood) {
  // A stored note whose edits the table tries.
  SignedEnvelope stored_note = envelope_of(note("kept"), {signature_by(kAlice)});
  ASSERT_EQ(inject(store(), stored_note, kLocal).kind, EnvelopeOutcome::Kind::Applied);
  const Hash root = stored_note.hash;
  const CborValue set_title = map({{t("$set"), map({{t("title"), t("changed")}})}});
  const CborValue restore = map({{t("$restore"), CborValue::boolean(true)}});
  Hash elsewhere = root;
  elsewhere.bytes[0] ^= 0xff;

  SignedEnvelope tampered = envelope_of(note("tampered"), {signature_by(kAlice)});
  tampered.data.back() ^= 0x01;
  SignedEnvelope banned_genesis = envelope_of(note("banned"), {signature_by(kAlice)});
  ASSERT_TRUE(sqlite_->ban_root(banned_genesis.hash).get());
  SignedEnvelope self_keyed = envelope_of(map({{t("root"), hb(root)}, {t("prev"), hb(root)}, {t("time"), i(200)},
                                               {t("update"), set_title}}));
  self_keyed.signed_ = std::vector<Signature>{signature_by(Bytes(self_keyed.hash.bytes.begin(), self_keyed.hash.bytes.end()))};
  const Bytes undecided = uid_of(0x0d);
  verifier->undecided = {undecided};
  const auto edit_at = [&](const Hash& of, const Bytes& editor, CborValue update, int64_t time) {
    CborValue value = edit_of(of, editor, std::move(update));
    for (auto& [k, v] : *value.as_map())
      if (k == t("time")) v = i(time);
    return envelope_of(value, {signature_by(editor)});
  };
  const int64_t far_ahead = now_ms() + 2LL * 24 * 60 * 60 * 1000;

  struct Case {
    const char* name;
    SignedEnvelope envelope;
    std::map<Bytes, VerifyOutcome> verdicts;
    std::string line;
    size_t verified;  // signatures the verifier was asked about
    bool for_good;
  };
  const std::string invalid = "[sync] inject rejected: invalid signature\n";
  const std::vector<Case> cases = {
      {"data changed in transit", tampered, {},
       "[sync] envelope hash mismatch for " + tampered.hash.hex().substr(0, 12) + " \u2014 dropped\n", 0, true},
      {"a banned root, before any signature is checked", banned_genesis, {},
       "[sync] inject rejected: root " + banned_genesis.hash.hex() + " is banned on this node\n", 0, true},
      {"a genesis without signatures", envelope_of(note("unsigned")), {}, invalid, 0, true},
      {"an empty signature list", [] {
         auto e = envelope_of(note("empty list"));
         e.signed_ = std::vector<Signature>{};
         return e;
       }(), {}, invalid, 0, true},
      {"the first of two signatures invalid", envelope_of(note("two"), {signature_by(kAlice), signature_by(kBob)}),
       {{kAlice, VerifyOutcome::Invalid}}, invalid, 1, true},
      {"a genesis its author did not sign", envelope_of(note("by bob"), {signature_by(kBob)}), {}, invalid, 1, true},
      {"an edit its author did not sign", envelope_of(edit_of(root, kAlice, set_title), {signature_by(kBob)}), {},
       invalid, 1, true},
      {"an edit that names no author", self_keyed, {}, invalid, 0, true},
      {"an edit signed as if it were a genesis", [&] {
         auto e = envelope_of(edit_of(root, kAlice, set_title));
         e.signed_ = std::vector<Signature>{signature_by(kAlice), signature_by(Bytes(e.hash.bytes.begin(), e.hash.bytes.end()))};
         return e;
       }(), {}, invalid, 0, true},
      {"a signed genesis without _type",
       envelope_of(map({{t("uid"), b(kAlice)}, {t("title"), t("typeless")}}), {signature_by(kAlice)}), {},
       "[sync] inject rejected: missing required field: _type\n", 0, true},
      {"data that is not a map", envelope_of(arr({t("x")}), {signature_by(kAlice)}), {},
       "[sync] inject rejected: " + StoreError(DocumentError::not_a_map()).message() + "\n", 0, true},
      {"an edit without an update", envelope_of(map({{t("root"), hb(root)}, {t("prev"), hb(root)}, {t("uid"), b(kAlice)},
                                                     {t("time"), i(200)}}),
                                                 {signature_by(kAlice)}),
       {}, "[sync] inject rejected: " + StoreError(OperatorError::invalid("edit envelope missing `update`")).message() + "\n",
       1, true},
      {"a restore that names no delete", envelope_of(edit_of(root, kAlice, restore), {signature_by(kAlice)}), {},
       "[sync] inject rejected: restore prev is not a delete of root " + root.hex() + "\n", 1, true},
      {"a restore that carries more", envelope_of(edit_of(root, kAlice, map({{t("$restore"), CborValue::boolean(true)},
                                                                             {t("$set"), map({{t("title"), t("x")}})}})),
                                                  {signature_by(kAlice)}),
       {}, "[sync] inject rejected: restore envelope carries other operators\n", 1, true},
      {"a signature the verifier could not decide on", envelope_of(note("undecided", {{t("uid"), b(undecided)}}),
                                                                    {signature_by(undecided)}),
       {}, invalid, 1, false},
      {"an edit of a root not here", envelope_of(edit_of(elsewhere, kAlice, set_title), {signature_by(kAlice)}), {},
       "[sync] inject rejected: edit references unknown root " + elsewhere.hex() + "\n", 1, false},
      {"an edit a day and more ahead of the clock", edit_at(root, kAlice, set_title, far_ahead), {},
       "[sync] inject rejected: edit time " + std::to_string(far_ahead) + " is too far ahead of this node's clock\n", 1,
       false},
      {"an edit the rules refuse its editor", envelope_of(edit_of(root, kBob, set_title), {signature_by(kBob)}), {},
       "[sync] inject rejected: edit validation failed: 1 error(s)\n", 1, false},
  };
  const int logs = log_count();
  for (bool batched : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (batched ? ", batched" : ", alone"));
      verifier->verdicts = c.verdicts;
      verifier->asked.clear();
      ::testing::internal::CaptureStderr();
      const EnvelopeOutcome outcome =
          batched ? await_plain(inject_envelopes(store(), {c.envelope}, kLocal))[0] : inject(store(), c.envelope, kLocal);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
      EXPECT_EQ(outcome.kind, EnvelopeOutcome::Kind::Dropped);
      EXPECT_EQ(outcome.for_good, c.for_good);
      EXPECT_EQ(verifier->calls(), c.verified);
    }
  }
  EXPECT_EQ(log_count(), logs);
  EXPECT_EQ(ds("SELECT count(*) FROM _ds_documents"), Rows{"1"});
  EXPECT_EQ(*stored(root)->doc.get("title"), t("kept"));
}

// A signature whose uid is the document's own hash is checked against the key the
// document carries: only an identity's genesis (no "uid" of its own, "_type" "identity")
// may be signed so. A "uid" that is not a byte string names no author the store can
// check, so it is refused before any signature is asked about.
TEST_F(InjectTest, OnlyAnIdentityGenesisIsSignedByItsOwnHash) {
  const Bytes victim = uid_of(0x7e);
  const Bytes mallory = uid_of(0x3a);
  const auto self_signed = [](CborValue value, std::vector<Signature> also = {}) {
    SignedEnvelope e = envelope_of(value);
    std::vector<Signature> list{signature_by(Bytes(e.hash.bytes.begin(), e.hash.bytes.end()))};
    for (auto& s : also) list.push_back(std::move(s));
    e.signed_ = std::move(list);
    return e;
  };
  const CborValue signers = arr({map({{t("pubkey"), b(Bytes(32, 0x9c))}, {t("signerId"), b(Bytes(32, 0x5e))}})});
  const std::string refused_uid = "[sync] inject rejected: 'uid' must be a byte string; got text\n";
  const std::string invalid = "[sync] inject rejected: invalid signature\n";
  struct Case {
    const char* name;
    SignedEnvelope envelope;
    std::string line;  // empty: applied
    size_t verified;
  };
  // The documents of each pass differ by "pass", so that none is present already.
  const auto cases = [&](int pass) {
    const auto identity = [&](CborValue::Map extra) {
      CborValue::Map m{{t("_type"), t("identity")}, {t("name"), t("Ada")}, {t("time"), i(100)},
                       {t("signers"), signers}, {t("pass"), i(pass)}};
      for (auto& e : extra) m.push_back(std::move(e));
      return map(std::move(m));
    };
    const auto request = [&](CborValue::Map extra) {
      CborValue::Map m{{t("_type"), t("request")}, {t("kind"), t("joinRequest")}, {t("time"), i(100)},
                       {t("signers"), signers}, {t("pass"), i(pass)}};
      for (auto& e : extra) m.push_back(std::move(e));
      return map(std::move(m));
    };
    const CborValue victim_hex = t(to_hex(victim).c_str());
    return std::vector<Case>{
        {"an identity genesis", self_signed(identity({})), "", 1},
        {"a request with the victim's uid as text", self_signed(request({{t("uid"), victim_hex}})), refused_uid, 0},
        {"a request without uid", self_signed(request({})), invalid, 0},
        {"a request naming the victim", self_signed(request({{t("uid"), b(victim)}}), {signature_by(mallory)}),
         invalid, 0},
        {"an identity document that names a uid", self_signed(identity({{t("uid"), b(victim)}})), invalid, 0},
        {"a text uid signed by a contact's own key", envelope_of(request({{t("uid"), victim_hex}}), {signature_by(mallory)}),
         refused_uid, 0},
        {"a contact's own request", envelope_of(request({{t("uid"), b(mallory)}}), {signature_by(mallory)}), "", 1},
    };
  };
  for (bool batched : {false, true}) {
    for (const auto& c : cases(batched ? 1 : 0)) {
      SCOPED_TRACE(std::string(c.name) + (batched ? ", batched" : ", alone"));
      verifier->asked.clear();
      ::testing::internal::CaptureStderr();
      const EnvelopeOutcome outcome =
          batched ? await_plain(inject_envelopes(store(), {c.envelope}, kLocal))[0] : inject(store(), c.envelope, kLocal);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
      EXPECT_EQ(outcome.kind, c.line.empty() ? EnvelopeOutcome::Kind::Applied : EnvelopeOutcome::Kind::Dropped);
      EXPECT_EQ(outcome.for_good, !c.line.empty());
      EXPECT_EQ(verifier->calls(), c.verified);
      EXPECT_EQ(log_entry(c.envelope.hash).has_value(), c.line.empty());
    }
  }
}

// N copies of one signature cost one verification; a signer's second, different
// signature, or more signatures than an envelope may carry, refuse the envelope before
// the verifier is asked anything.
TEST_F(InjectTest, EachSignerIsVerifiedOnceAndTheSignaturesAreCapped) {
  const Bytes other_device(32, 0x6d);
  const auto copies = [](const Signature& s, size_t n) { return std::vector<Signature>(n, s); };
  struct Case {
    const char* name;
    std::vector<Signature> signatures;
    std::string line;  // empty: applied
    std::vector<Bytes> asked;
  };
  Signature second_device = signature_by(kAlice);
  second_device.signerId = other_device;
  const std::vector<Case> cases = {
      {"the cap's number of copies", copies(signature_by(kAlice), kMaxEnvelopeSignatures), "", {kAlice}},
      {"copies of two signers' signatures",
       {signature_by(kAlice), signature_by(kBob), signature_by(kAlice), signature_by(kBob), signature_by(kAlice)},
       "",
       {kAlice, kBob}},
      {"one identity's two signers", {signature_by(kAlice), second_device, signature_by(kAlice)}, "", {kAlice, kAlice}},
      {"one more than the cap", copies(signature_by(kAlice), kMaxEnvelopeSignatures + 1),
       "[sync] inject rejected: envelope carries " + std::to_string(kMaxEnvelopeSignatures + 1) +
           " signatures; at most " + std::to_string(kMaxEnvelopeSignatures) + " are taken\n",
       {}},
      {"a signer's second, different signature", {signature_by(kAlice), signature_by(kAlice, 0x52)},
       "[sync] inject rejected: two different signatures by one signer\n", {}},
  };
  int n = 0;
  for (bool batched : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (batched ? ", batched" : ", alone"));
      const SignedEnvelope e = envelope_of(note(("copies " + std::to_string(n++)).c_str()), c.signatures);
      verifier->asked.clear();
      ::testing::internal::CaptureStderr();
      const EnvelopeOutcome outcome =
          batched ? await_plain(inject_envelopes(store(), {e}, kLocal))[0] : inject(store(), e, kLocal);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
      EXPECT_EQ(outcome.kind, c.line.empty() ? EnvelopeOutcome::Kind::Applied : EnvelopeOutcome::Kind::Dropped);
      EXPECT_EQ(outcome.for_good, !c.line.empty());
      EXPECT_EQ(verifier->asked, c.asked);
      EXPECT_EQ(log_entry(e.hash).has_value(), c.line.empty());
    }
  }
}

// A "parent" is a 32-byte hash or absent, for a document made here and for one a peer
// sends alike: child rules and child queries read no other shape.
TEST_F(InjectTest, AParentIsA32ByteHashForALocalAddAndAnInboundGenesisAlike) {
  SignedEnvelope board = envelope_of(
      note("board", {{t("write"), map({{t("$child"), map({{t("note"), map({{t("$create"), t("any")}, {t("*"), t("any")}})}})}})}}),
      {signature_by(kAlice)});
  ASSERT_EQ(inject(store(), board, kLocal).kind, EnvelopeOutcome::Kind::Applied);
  const std::string hex = board.hash.hex();
  struct Case {
    const char* name;
    CborValue parent;
    const char* kind;  // nullptr: taken
  };
  const std::vector<Case> cases = {
      {"32 bytes", hb(board.hash), nullptr},
      {"31 bytes", b(Bytes(board.hash.bytes.begin(), board.hash.bytes.end() - 1)), "bytes"},
      {"hex text", t(hex.c_str()), "text"},
      {"a map of its hex", map({{t("__buf"), t(hex.c_str())}}), "map"},
      {"a map of its hex and more", map({{t("__buf"), t(hex.c_str())}, {t("v"), i(1)}}), "map"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shape = c.kind ? std::string("'parent' must be a 32-byte hash or not set; got ") + c.kind : "";
    const auto child = [&] {
      return note(("child " + std::to_string(n++)).c_str(), {{t("parent"), c.parent}});
    };
    CborValue::Map local = *child().as_map();
    auto added = run(store().add("note", doc(std::move(local)), kAlice));
    EXPECT_EQ(added ? std::string() : added.error().message(), c.kind ? "invalid field shape: " + shape : "");

    for (bool batched : {false, true}) {
      const SignedEnvelope e = envelope_of(child(), {signature_by(kAlice)});
      verifier->asked.clear();
      ::testing::internal::CaptureStderr();
      const EnvelopeOutcome outcome =
          batched ? await_plain(inject_envelopes(store(), {e}, kLocal))[0] : inject(store(), e, kLocal);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.kind ? "[sync] inject rejected: inbound genesis: " + shape + "\n" : "");
      EXPECT_EQ(outcome.kind, c.kind ? EnvelopeOutcome::Kind::Dropped : EnvelopeOutcome::Kind::Applied);
      EXPECT_EQ(outcome.for_good, c.kind != nullptr);
      EXPECT_EQ(verifier->calls(), c.kind ? 0u : 1u);
      EXPECT_EQ(stored(e.hash).has_value(), c.kind == nullptr);
    }
  }
  // Only the well-formed children are the board's.
  EXPECT_EQ(ds("SELECT count(*) FROM _ds_documents WHERE json_extract(doc, '$.parent.__buf') IS NOT NULL"), Rows{"3"});
}

TEST_F(InjectTest, AnUnknownSignerStopsTheChecksAndStoresNothing) {
  const Bytes stranger = uid_of(0x5c);
  SignedEnvelope e = envelope_of(note("three"), {signature_by(kAlice), signature_by(stranger), signature_by(kBob)});
  verifier->verdicts = {{stranger, VerifyOutcome::UnknownSigner}};
  auto [outcome, line] = inject_logged(e);
  EXPECT_EQ(outcome.kind, EnvelopeOutcome::Kind::UnknownSigner);
  EXPECT_EQ(outcome.uid, stranger);
  EXPECT_EQ(outcome.signer_id, Bytes(32, 0x5e));
  EXPECT_EQ(line, "");
  EXPECT_EQ(verifier->asked, (std::vector<Bytes>{kAlice, stranger}));
  EXPECT_EQ(log_count(), 0);
  EXPECT_FALSE(stored(e.hash));
}

TEST_F(InjectTest, AGenesisIsStoredAsItCameAndRendered) {
  // No "time": the log and the flat row take the receive time; the type is not registered.
  SignedEnvelope e = envelope_of(map({{t("_type"), t("note")}, {t("uid"), b(kAlice)}, {t("title"), t("hello")}}),
                                 {signature_by(kAlice)});
  const int64_t before = now_ms();
  EXPECT_EQ(inject(store(), e, kLocal).kind, EnvelopeOutcome::Kind::Applied);
  auto row = stored(e.hash);
  ASSERT_TRUE(row);
  // The row is the data as it came plus "signed": the envelope's signatures, as the
  // author's own row holds them.
  EXPECT_EQ(signed_field(*row), signed_list(*e.signed_));
  EXPECT_EQ(*row->doc.hash_input(), e.data);
  EXPECT_EQ(row->luid, kLocal);
  EXPECT_EQ(row->prev_edit, e.hash);
  auto entry = log_entry(e.hash);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->root, e.hash);
  EXPECT_FALSE(entry->prev);
  EXPECT_EQ(entry->doc_type, "note");
  EXPECT_EQ(entry->cbor, e.data);
  EXPECT_EQ(entry->signed_, e.signed_);
  EXPECT_GE(entry->time, before);
  EXPECT_EQ(entry->time, entry->received_at);
  EXPECT_EQ(rendered("SELECT json_extract(content, '$.title'), luid = x'" + to_hex(kLocal) + "', updatedAt = " +
                     std::to_string(entry->time) + " FROM note"),
            Rows{"hello|1|1"});

  // The same envelope again: already present, nothing asked of the verifier.
  verifier->asked.clear();
  EXPECT_EQ(inject(store(), e, kLocal).kind, EnvelopeOutcome::Kind::AlreadyPresent);
  EXPECT_EQ(verifier->calls(), 0u);
}

TEST_F(InjectTest, AGenesisPassesItsSchemaAndItsParentsRules) {
  TypeDef def{.name = "task"};
  def.fields["title"] = FieldDef{.kind = FieldKind::String, .required = true};
  ASSERT_TRUE(store().register_type(def));
  // Only bob may create tasks under this parent.
  SignedEnvelope parent = envelope_of(
      note("parent", {{t("write"), map({{t("$child"), map({{t("task"), map({{t("$create"), b(kBob)}, {t("*"), t("any")}})}})}})}}),
      {signature_by(kAlice)});
  ASSERT_EQ(inject(store(), parent, kLocal).kind, EnvelopeOutcome::Kind::Applied);
  auto task = [&](const Bytes& who, std::optional<const char*> title) {
    CborValue::Map m{{t("_type"), t("task")}, {t("uid"), b(who)}, {t("parent"), hb(parent.hash)}, {t("time"), i(150)}};
    if (title) m.emplace_back(t("title"), t(*title));
    return envelope_of(map(std::move(m)), {signature_by(who)});
  };
  // The schema's refusal is the genesis's own; the parent's rules may read otherwise once
  // more of the parent's log is here.
  struct Case {
    SignedEnvelope envelope;
    std::string line;
    bool for_good;
  };
  const std::vector<Case> cases = {
      {task(kBob, std::nullopt), "[sync] inject rejected: inbound genesis schema validation failed: 1 error(s)\n", true},
      {task(kAlice, "by alice"), "[sync] inject rejected: child-doc validation failed: 1 error(s)\n", false},
      {task(kBob, "by bob"), "", false},
  };
  for (const auto& c : cases) {
    auto [outcome, line] = inject_logged(c.envelope);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(outcome.kind, c.line.empty() ? EnvelopeOutcome::Kind::Applied : EnvelopeOutcome::Kind::Dropped);
    EXPECT_EQ(outcome.for_good, c.for_good);
  }
  EXPECT_EQ(ds("SELECT count(*) FROM _ds_documents"), Rows{"2"});

  // Without enforcement the parent's rules are not asked.
  store().set_enforce_write_rules(false);
  EXPECT_EQ(inject(store(), task(kAlice, "unchecked"), kLocal).kind, EnvelopeOutcome::Kind::Applied);
}

TEST_F(InjectTest, AnEditGoesThroughTheInboundPath) {
  SignedEnvelope genesis = envelope_of(note("first", {{t("write"), open_rules()}}), {signature_by(kAlice)});
  ASSERT_EQ(inject(store(), genesis, kLocal).kind, EnvelopeOutcome::Kind::Applied);
  SignedEnvelope edit = envelope_of(edit_of(genesis.hash, kBob, map({{t("$set"), map({{t("title"), t("second")}})}})),
                                    {signature_by(kBob)});
  EXPECT_EQ(inject(store(), edit, kLocal).kind, EnvelopeOutcome::Kind::Applied);
  EXPECT_EQ(*stored(genesis.hash)->doc.get("title"), t("second"));
  EXPECT_EQ(signed_field(*stored(genesis.hash)), signed_list(*genesis.signed_));
  EXPECT_EQ(stored(genesis.hash)->prev_edit, edit.hash);
  EXPECT_EQ(log_entry(edit.hash)->signed_, edit.signed_);
  EXPECT_EQ(rendered("SELECT json_extract(content, '$.title') FROM note"), Rows{"second"});
  // A store without a verifier takes nothing.
  store().set_verifier(nullptr);
  auto [outcome, line] = inject_logged(envelope_of(note("no verifier"), {signature_by(kAlice)}));
  EXPECT_EQ(outcome.kind, EnvelopeOutcome::Kind::Dropped);
  EXPECT_EQ(line, "[sync] inject rejected: invalid signature\n");
}

TEST_F(InjectTest, ARowThatCameWithoutItsSignatureGetsItBackFromItsLog) {
  // A row stored by sync before it kept "signed": the next edit's replay takes the
  // signatures of the genesis entry.
  SignedEnvelope genesis = envelope_of(note("first", {{t("write"), open_rules()}}), {signature_by(kAlice)});
  ASSERT_EQ(inject(store(), genesis, kLocal).kind, EnvelopeOutcome::Kind::Applied);
  StoredDocument bare = *stored(genesis.hash);
  bare.doc = *Document::from_cbor(genesis.data);
  ASSERT_TRUE(sqlite_->put_document(genesis.hash, bare).get());
  ASSERT_EQ(stored(genesis.hash)->doc.get("signed"), nullptr);
  SignedEnvelope edit = envelope_of(edit_of(genesis.hash, kBob, map({{t("$set"), map({{t("title"), t("second")}})}})),
                                    {signature_by(kBob)});
  ASSERT_EQ(inject(store(), edit, kLocal).kind, EnvelopeOutcome::Kind::Applied);
  EXPECT_EQ(signed_field(*stored(genesis.hash)), signed_list(*genesis.signed_));
}

// One reply injected together: each envelope judged as alone, in order (an edit sees the
// genesis before it in the same batch), the good ones written in one transaction and
// rendered in one batch, the bad ones reported with their lines.
TEST_F(InjectTest, ABatchStoresTheGoodEnvelopesTogetherAndReportsTheBadOnes) {
  using K = EnvelopeOutcome::Kind;
  SignedEnvelope one = envelope_of(note("one", {{t("write"), open_rules()}}), {signature_by(kAlice)});
  SignedEnvelope tampered = envelope_of(note("tampered"), {signature_by(kAlice)});
  tampered.data.back() ^= 0x01;
  SignedEnvelope unsigned_note = envelope_of(note("unsigned"));
  SignedEnvelope two = envelope_of(note("two"), {signature_by(kAlice)});
  SignedEnvelope edit = envelope_of(edit_of(one.hash, kBob, map({{t("$set"), map({{t("title"), t("edited")}})}})),
                                    {signature_by(kBob)});
  const int writes_before = faulty_->count("write");
  ::testing::internal::CaptureStderr();
  auto outcomes = await_plain(inject_envelopes(store(), {one, tampered, unsigned_note, two, edit, one}, kLocal));
  const std::string lines = ::testing::internal::GetCapturedStderr();
  std::vector<K> kinds;
  for (const auto& o : outcomes) kinds.push_back(o.kind);
  EXPECT_EQ(kinds, (std::vector<K>{K::Applied, K::Dropped, K::Dropped, K::Applied, K::Applied, K::AlreadyPresent}));
  EXPECT_EQ(lines, "[sync] envelope hash mismatch for " + tampered.hash.hex().substr(0, 12) +
                       " \u2014 dropped\n[sync] inject rejected: invalid signature\n");
  EXPECT_EQ(faulty_->count("write") - writes_before, 1);
  EXPECT_EQ(renderer_->batches.size(), 1u);
  EXPECT_EQ(*stored(one.hash)->doc.get("title"), t("edited"));
  EXPECT_EQ(stored(one.hash)->prev_edit, edit.hash);
  EXPECT_EQ(signed_field(*stored(one.hash)), signed_list(*one.signed_));
  EXPECT_TRUE(stored(two.hash));
  EXPECT_EQ(log_count(), 3);
  EXPECT_EQ(rendered("SELECT json_extract(content, '$.title') FROM note ORDER BY 1"), (Rows{"edited", "two"}));

  // A batch whose commit fails stores and renders nothing and says so for each envelope.
  SignedEnvelope three = envelope_of(note("three"), {signature_by(kAlice)});
  SignedEnvelope four = envelope_of(note("four"), {signature_by(kAlice)});
  faulty_->fail_op = "write";
  ::testing::internal::CaptureStderr();
  auto failed = await_plain(inject_envelopes(store(), {three, four}, kLocal));
  const std::string failed_lines = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].kind, K::Dropped);
  EXPECT_EQ(failed[1].kind, K::Dropped);
  EXPECT_NE(failed_lines.find("[sync] inject failed: "), std::string::npos) << failed_lines;
  EXPECT_EQ(log_count(), 3);
  EXPECT_EQ(renderer_->batches.size(), 1u);
  faulty_->fail_op.clear();

  // Stopping at an unknown signer leaves the rest untried; what came before is stored.
  const Bytes stranger = uid_of(0x5c);
  verifier->verdicts = {{stranger, VerifyOutcome::UnknownSigner}};
  SignedEnvelope by_stranger = envelope_of(note("stranger's"), {signature_by(kAlice), signature_by(stranger)});
  auto stopped = await_plain(inject_envelopes(store(), {three, by_stranger, four}, kLocal, true));
  ASSERT_EQ(stopped.size(), 2u);
  EXPECT_EQ(stopped[0].kind, K::Applied);
  EXPECT_EQ(stopped[1].kind, K::UnknownSigner);
  EXPECT_TRUE(stored(three.hash));
  EXPECT_FALSE(stored(four.hash));
}

// A verifier that answers only after a turn of the pool: two injections of one envelope
// started together overlap in time unless the root's queue keeps them apart.
class SlowVerifier final : public Verifier {
 public:
  Future<VerifyOutcome, std::string> verify(Bytes, Hash, Signature, Bytes, Bytes) override {
    return Future<VerifyOutcome, std::string>([](auto done) {
      submit_blocking([] {}, [done](std::optional<std::string>) {
        done([] { return std::expected<VerifyOutcome, std::string>(VerifyOutcome::Valid); });
      });
    });
  }
};

TEST_F(InjectTest, TheSameGenesisTwiceAtOnceIsAppliedOnce) {
  store().set_verifier(std::make_shared<SlowVerifier>());
  for (int round = 0; round < 5; ++round) {
    SignedEnvelope e = envelope_of(note(("twice " + std::to_string(round)).c_str()), {signature_by(kAlice)});
    boost::asio::io_context io;
    std::vector<EnvelopeOutcome::Kind> kinds;
    for (int n = 0; n < 2; ++n)
      boost::asio::co_spawn(
          io,
          [&, e]() -> boost::asio::awaitable<void> {
            auto outcome = co_await inject_envelope(store(), e, kLocal);
            kinds.push_back(outcome.kind);
          },
          boost::asio::detached);
    io.run();
    EXPECT_EQ(kinds, (std::vector<EnvelopeOutcome::Kind>{EnvelopeOutcome::Kind::Applied,
                                                          EnvelopeOutcome::Kind::AlreadyPresent}));
  }
  EXPECT_EQ(log_count(), 5);
}


size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A peer that serves a fixed log as discover does: every envelope received after the
// cursor it is asked from, in the order received, in one reply.
struct ServingPeer final : PeerCall {
  std::string key = "aa>bb@cc/dd/dashboard";
  Bytes ruid = Bytes(32, 0xbb);
  std::vector<SignedEnvelope> log;
  std::mutex m;
  std::vector<int64_t> asked_from;

  const std::string& peer_key() const override { return key; }
  const Bytes& remote_uid() const override { return ruid; }
  Future<CborValue, std::string> call(std::string op, CborValue args) override {
    std::vector<SignedEnvelope> reply;
    if (op == "document.discover") {
      const int64_t since = *(*args.as_array())[0].as_i64();
      std::lock_guard lock(m);
      asked_from.push_back(since);
      for (const SignedEnvelope& e : log)
        if (static_cast<int64_t>(*e.receivedAt) > since) reply.push_back(e);
    }
    return Future<CborValue, std::string>::ready(encode_envelopes(reply));
  }
};

// Pulls from a serving peer into the real store: each pass's discover cursor and whom
// the verifier was asked about in it.
class PullIntoStore : public InjectTest {
 protected:
  struct PassSeen {
    int64_t last_discover;
    std::vector<Bytes> asked;
  };

  void TearDown() override {
    if (client) remove_peer_session(*client, peer->key);
    pool.join();
    client.reset();
    InjectTest::TearDown();
  }

  PassSeen pass() {
    {
      std::lock_guard lock(verifier->m);
      verifier->asked.clear();
    }
    const size_t before = passes;
    if (!client) {
      SyncOptions o;
      o.runtime = pool.get_executor();
      o.on_pull_done = [this](bool) {
        std::lock_guard lock(m);
        ++done;
        cv.notify_all();
      };
      client = sync_client_new(store(), std::move(o));
      add_peer_session(client, kLocal, peer);
    } else {
      trigger_peer_pull(client, peer->key);
    }
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done > before; }));
    passes = done;
    std::lock_guard sessions(client->sessions_mutex);
    std::lock_guard asked(verifier->m);
    return {client->sessions[peer->key].last_discover, verifier->asked};
  }

  static SignedEnvelope served(const Bytes& author, const char* title, uint64_t received_at) {
    SignedEnvelope e = envelope_of(map({{t("_type"), t("note")}, {t("uid"), b(author)}, {t("time"), i(100)},
                                        {t("title"), t(title)}}),
                                   {signature_by(author)});
    e.receivedAt = received_at;
    return e;
  }

  boost::asio::thread_pool pool{1};
  std::shared_ptr<ServingPeer> peer = std::make_shared<ServingPeer>();
  std::shared_ptr<SyncClient> client;
  std::mutex m;
  std::condition_variable cv;
  size_t done = 0, passes = 0;
};

// A forged signature among good envelopes: the good ones arrive and the cursor passes
// the forged one, which is not verified again however many passes follow. An envelope
// whose signer is not known yet holds the cursor and arrives once the signer is known.
TEST_F(PullIntoStore, TheCursorPassesAForgedSignatureAndHoldsAtAnUnknownSigner) {
  const Bytes forger = uid_of(0x0f), stranger = uid_of(0x0c);
  verifier->verdicts = {{forger, VerifyOutcome::Invalid}, {stranger, VerifyOutcome::UnknownSigner}};
  const SignedEnvelope first = served(kAlice, "first", 100), forged = served(forger, "forged", 200),
                       second = served(kAlice, "second", 300), unknown = served(stranger, "not yet", 400),
                       third = served(kAlice, "third", 500);
  peer->log = {first, forged, second, unknown, third};
  ::testing::internal::CaptureStderr();

  const PassSeen one = pass();
  EXPECT_EQ(one.last_discover, 300) << "held before the unknown signer, past the forged signature";
  EXPECT_EQ(std::count(one.asked.begin(), one.asked.end(), forger), 1);
  for (const SignedEnvelope& e : {first, second, third}) EXPECT_TRUE(stored(e.hash)) << e.hash.hex();
  EXPECT_FALSE(stored(forged.hash));
  EXPECT_FALSE(stored(unknown.hash));

  const PassSeen two = pass();
  EXPECT_EQ(two.last_discover, 300);
  EXPECT_EQ(two.asked, std::vector<Bytes>{stranger}) << "the forged signature is not verified again";

  {
    std::lock_guard lock(verifier->m);
    verifier->verdicts.erase(stranger);
  }
  const PassSeen three = pass();
  EXPECT_EQ(three.last_discover, 500);
  EXPECT_EQ(three.asked, std::vector<Bytes>{stranger});
  EXPECT_TRUE(stored(unknown.hash));
  EXPECT_FALSE(stored(forged.hash));

  const PassSeen four = pass();
  EXPECT_EQ(four.last_discover, 500);
  EXPECT_TRUE(four.asked.empty());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(err, "[sync] inject rejected: invalid signature\n"), 1u) << err;
  std::lock_guard lock(peer->m);
  EXPECT_EQ(peer->asked_from, (std::vector<int64_t>{0, 300, 300, 500}));
}

}  // namespace inject_test
}  // namespace
}  // namespace vesk::sync
