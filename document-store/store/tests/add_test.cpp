// Adding documents: the fields completed, the refusals before anything is written, the
// rows written to ds.db and rendered.db, signing, and what a failure leaves behind.
#include <thread>

#include "document-store/store/tests/store_fixture.h"

namespace vesk {
namespace {
namespace add_test {

using namespace test;

// The tests add through the fixture's store and read the result back on several sides: SQL over
// ds.db, SQL over rendered.db, and the batches kept by renderer_. Failures are switched on through
// shared fixture members, fail_op on faulty_ and error on renderer_, and stay on until a test
// clears them, so the order of steps inside a test matters.
class AddTest : public StoreTest {};

// One input that add must turn down: the document's fields and the exact error text, with name
// printed when the comparison fails.
struct Refusal {
  const char* name;
  CborValue::Map fields;
  const char* message;
};

TEST_F(AddTest, RefusalsWriteNothing) {
  // The parent cases carry a valid uid, so the message they expect can come from the parent's
  // shape alone. A null parent counts as present and is refused, while a document without the
  // field passes.
  const Refusal cases[] = {
      {"no uid", {{t("title"), t("x")}}, "missing required field: uid"},
      {"uid as text", {{t("uid"), t("alice")}}, "missing required field: uid"},
      {"parent as text",
       {{t("uid"), b(kAlice)}, {t("parent"), t("abc")}},
       "invalid field shape: 'parent' must be a 32-byte hash or not set; got text"},
      {"parent of 16 bytes",
       {{t("uid"), b(kAlice)}, {t("parent"), b(Bytes(16, 1))}},
       "invalid field shape: 'parent' must be a 32-byte hash or not set; got bytes"},
      {"parent as null",
       {{t("uid"), b(kAlice)}, {t("parent"), CborValue::null()}},
       "invalid field shape: 'parent' must be a 32-byte hash or not set; got null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_error(store().add("note", doc(c.fields), kAlice)), c.message) << c.name;
  }
  // Counts cannot be negative, so a sum of 0 proves both tables empty.
  EXPECT_EQ(ds("SELECT (SELECT count(*) FROM _ds_documents) + (SELECT count(*) FROM _ds_log)"), Rows{"0"});
  EXPECT_TRUE(renderer_->batches.empty());
}

TEST_F(AddTest, StoresLogsAndRendersTheCompletedDocument) {
  // The given "_type" of "x" disagrees with the type argument, and the author (alice) differs from
  // the luid (bob), so that a mix-up of either pair shows in the checks below.
  Hash h = run_ok(store().add("note", doc({{t("_type"), t("x")}, {t("uid"), b(kAlice)}, {t("title"), t("hi")}, {t("time"), i(5)}}),
                              kBob));
  auto row = stored(h);
  ASSERT_TRUE(row);
  EXPECT_EQ(*row->doc.get("_type"), t("note"));
  EXPECT_EQ(*row->doc.get("time"), i(5));
  EXPECT_EQ(row->luid, kBob);
  // A document without edits has its own hash as prev_edit, the value a first edit would continue
  // from.
  EXPECT_EQ(row->prev_edit, h);
  EXPECT_EQ(row->doc.get("signed"), nullptr);
  // Hashing the row as read back gives the hash add returned, so the completed fields, "_type" as
  // "note" among them, are what was hashed.
  EXPECT_EQ(*row->doc.content_hash(), h);

  auto entry = log_entry(h);
  ASSERT_TRUE(entry);
  // No prev marks the entry as the genesis, whose root is its own hash.
  EXPECT_FALSE(entry->prev);
  EXPECT_EQ(entry->root, h);
  EXPECT_EQ(entry->doc_type, "note");
  EXPECT_EQ(entry->time, 5);
  // The log keeps the very bytes the hash is taken over, so an entry can be checked against its
  // hash later.
  EXPECT_EQ(entry->cbor, *row->doc.hash_input());
  EXPECT_FALSE(entry->signed_);
  EXPECT_GT(entry->received_at, 0);

  ASSERT_EQ(renderer_->batches.size(), 1u);
  ASSERT_EQ(renderer_->batches[0].size(), 1u);
  auto* upsert = std::get_if<RenderOp::Upsert>(&renderer_->batches[0][0].v);
  ASSERT_NE(upsert, nullptr);
  EXPECT_EQ(upsert->table, "note");
  EXPECT_EQ(upsert->hash, h);
  // SQLite's hex() gives upper case, hence lower() before comparing with to_hex. Each comparison
  // yields 1 when it holds, and createdAt is the document's own time, 5.
  EXPECT_EQ(rendered("SELECT lower(hex(uid)) = '" + to_hex(kAlice) + "', lower(hex(luid)) = '" + to_hex(kBob) + "', createdAt FROM note"),
            Rows{"1|1|5"});
}

TEST_F(AddTest, TimeIsKeptOnlyWhenItIsAnUnsignedInteger) {
  const int64_t before = now_ms();
  struct Case {
    // A time that is kept must come back unchanged; one that is not is replaced by the clock. The
    // largest kept value is 2^64 - 1, computed in 128 bits because the shift by 64 would overflow
    // a 64-bit integer.
    const char* name;
    CborValue time;
    bool kept;
  } cases[] = {{"5", i(5), true}, {"max", i((static_cast<__int128>(1) << 64) - 1), true}, {"-1", i(-1), false},
               {"text", t("5"), false}, {"float", CborValue::floating(5.0), false}};
  for (auto& c : cases) {
    // The case name goes into "n" to keep the documents apart: two replaced times may fall in the
    // same millisecond, and equal content would then be one document.
    Hash h = run_ok(store().add("note", doc({{t("uid"), b(kAlice)}, {t("n"), t(c.name)}, {t("time"), c.time}}), kAlice));
    auto row = stored(h);
    const CborValue* time = row->doc.get("time");
    if (c.kept) {
      // Compared as CBOR values, since 2^64 - 1 does not fit the int64_t that as_i64 yields.
      EXPECT_EQ(*time, c.time) << c.name;
    } else {
      ASSERT_TRUE(time->as_i64()) << c.name;
      EXPECT_GE(*time->as_i64(), before) << c.name;
    }
  }
}

TEST_F(AddTest, SignsTheHashWithTheCreationIntent) {
  auto signer = std::make_shared<RecordingSigner>();
  store().set_signer(signer);
  // The time is fixed so that the expected intent can be computed below and the same document can
  // be built again for the unsigned store.
  Hash h = run_ok(store().add("note", doc({{t("uid"), b(kAlice)}, {t("time"), i(7)}}), kAlice));

  ASSERT_EQ(signer->calls.size(), 1u);
  EXPECT_EQ(signer->calls[0].uid, kAlice);
  EXPECT_EQ(signer->calls[0].hash, h);
  Bytes intent = *signing_intent(SigningIntent::create("note", 7));
  EXPECT_EQ(signer->calls[0].intent, intent);

  auto row = stored(h);
  const CborValue* signed_ = row->doc.get("signed");
  ASSERT_TRUE(signed_ && signed_->is_array());
  ASSERT_EQ(signed_->as_array()->size(), 1u);
  // This signer gives no claim of its own, so the intent bytes stand in as the claim, both in the
  // row's "signed" field and in the log entry.
  EXPECT_EQ(*(*signed_->as_array())[0].map_get("claim"), b(intent));
  auto entry = log_entry(h);
  ASSERT_TRUE(entry->signed_);
  EXPECT_EQ((*entry->signed_)[0].claim, intent);

  // The signature is no part of the hash: an unsigned store names the same document alike.
  Store unsigned_store(faulty_);
  // This store shares the persistence, so the document is already known there. Had the signature
  // entered the hash, the two results would differ.
  EXPECT_EQ(run_ok(unsigned_store.add("note", doc({{t("uid"), b(kAlice)}, {t("time"), i(7)}}), kAlice)), h);
}

TEST_F(AddTest, SignerClaimIsKeptAndSignerErrorWritesNothing) {
  auto signer = std::make_shared<RecordingSigner>();
  signer->with_claim = true;
  store().set_signer(signer);
  Hash h = add_note("claimed");
  EXPECT_EQ((*log_entry(h)->signed_)[0].claim, Bytes{0xc1});

  // The signer fails before anything is written, so the count below still shows just the first
  // document.
  signer->error = "core unreachable";
  EXPECT_EQ(run_error(store().add("note", doc({{t("uid"), b(kAlice)}, {t("title"), t("other")}}), kAlice)),
            "signer error: core unreachable");
  EXPECT_EQ(ds("SELECT count(*) FROM _ds_documents"), Rows{"1"});
}

TEST_F(AddTest, SchemaIsCheckedAndTheParentsChildRuleApplies) {
  TypeDef def{.name = "task"};
  def.fields["title"] = FieldDef{.kind = FieldKind::String, .required = true};
  ASSERT_TRUE(store().register_type(def));
  auto refused = run(store().add("task", doc({{t("uid"), b(kAlice)}}), kAlice));
  ASSERT_FALSE(refused);
  // A schema refusal has a kind of its own, distinct from the Validation kind that the write rules
  // give further down.
  EXPECT_EQ(refused.error().kind(), StoreError::Kind::SchemaValidation);
  EXPECT_EQ(ds("SELECT count(*) FROM _ds_documents"), Rows{"0"});

  // Only bob may create children of type "task" under this parent.
  CborValue rules = map({{t("$child"), map({{t("task"), map({{t("$create"), b(kBob)}, {t("*"), t("any")}})}})}});
  // The rule sits on the parent, keyed by the child's type: "$child", then "task", then "$create"
  // naming bob.
  Hash parent = add_note("board", {{t("write"), rules}});
  auto child = [&](const Bytes& who) {
    return doc({{t("uid"), b(who)}, {t("title"), t("t")}, {t("parent"), hb(parent)}});
  };
  auto no = run(store().add("task", child(kAlice), kAlice));
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().kind(), StoreError::Kind::Validation);
  EXPECT_TRUE(run(store().add("task", child(kBob), kBob)));

  // A parent that is not stored refuses the child; without enforcement nothing is asked.
  Hash missing = sha256(Bytes{1, 2, 3});
  auto orphan = run(store().add("task", doc({{t("uid"), b(kAlice)}, {t("title"), t("o")}, {t("parent"), hb(missing)}}), kAlice));
  ASSERT_FALSE(orphan);
  EXPECT_NE(orphan.error().message().find("Parent document not found"), std::string::npos) << orphan.error().message();
  store().set_enforce_write_rules(false);
  // The same child by alice that was refused above now goes through, its parent's rule being
  // unchanged.
  EXPECT_TRUE(run(store().add("task", child(kAlice), kAlice)));
}

// A document the store already knows is not written again: a logged one is answered by
// its hash and keeps its edits; a trashed one (no live row beside its trash row) and a
// purged one (it stays gone) are refused, so that the caller does not take them for
// stored.
TEST_F(AddTest, KnownDocumentIsNotWrittenAgain) {
  auto signer = std::make_shared<RecordingSigner>();
  store().set_signer(signer);
  // The fixed time makes each call build the same document and so the same hash. The open write
  // rules let the edit and the delete below through.
  auto same = [] { return doc({{t("uid"), b(kAlice)}, {t("time"), i(9)}, {t("write"), open_rules()}}); };
  Hash first = run_ok(store().add("note", same(), kAlice));
  run_ok(store().edit(by_hash(first), parse_update(map({{t("$set"), map({{t("x"), i(1)}})}})), kAlice));
  // A snapshot of the document, log, trash and ban tables. A rewritten document would lose the
  // edit's x or change its luid, and a rewritten log entry could show another received_at.
  auto dump = [&] {
    Rows all = ds("SELECT hex(hash), doc, hex(luid), hex(prev_edit) FROM _ds_documents");
    for (auto& r : ds("SELECT hex(hash), received_at FROM _ds_log")) all.push_back(r);
    for (auto& r : ds("SELECT hex(root), hex(grp) FROM _ds_trash")) all.push_back(r);
    for (auto& r : ds("SELECT hex(root) FROM _ds_bans")) all.push_back(r);
    return all;
  };
  const std::size_t signatures = signer->calls.size();

  struct Case {
    const char* name;
    std::function<void()> before;
    std::string error;  // empty: answered by the hash
  };
  // The cases run in order on one document, each starting from the state the previous one left:
  // edited, then trashed, then purged.
  const Case cases[] = {
      {"edited", [] {}, ""},
      {"trashed", [&] { run_ok(store().delete_(first, kAlice)); },
       "invalid field shape: document " + first.hex() + " is in the trash"},
      {"purged",
       [&] { run_ok(store().purge_tree(first, std::make_shared<RenderBatch>(), std::make_shared<std::vector<Hash>>())); },
       "invalid field shape: document " + first.hex() + " is banned on this node"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    // Taken after the case's own step, so that the comparison below covers the repeated add alone.
    const Rows rows = dump();
    const std::size_t calls = signer->calls.size();
    // Added under bob's luid while the first add used alice's, so an overwritten row would show in
    // the snapshot.
    auto again = run(store().add("note", same(), kBob));
    if (c.error.empty())
      EXPECT_EQ(again ? *again : Hash{}, first);
    else
      EXPECT_EQ(again ? "(no error)" : again.error().message(), c.error);
    EXPECT_EQ(dump(), rows);
    // The known document is recognised before the signer is asked.
    EXPECT_EQ(signer->calls.size(), calls);
  }
  // The repeated adds signed nothing, so the growth comes from the steps between them. It shows
  // that the recorder was still counting.
  EXPECT_GT(signer->calls.size(), signatures);
}

TEST_F(AddTest, UnregisteredTypeRendersDefaultTimeKeysAndTemporalTypeInsertsItems) {
  Hash plain = add_note("p", {{t("time"), i(3)}}, "memo");
  EXPECT_EQ(rendered("SELECT createdAt, updatedAt IS NOT NULL FROM memo"), Rows{"3|1"});
  // Without a registered temporal field, the batch holds just the flat row.
  EXPECT_EQ(renderer_->batches.back().size(), 1u);
  (void)plain;

  TypeDef def{.name = "device"};
  def.fields["signers"] = FieldDef{.kind = FieldKind::Array, .temporal = TemporalSpec{"device_signers", "signerId"}};
  ASSERT_TRUE(store().register_type(def));
  CborValue signers = arr({map({{t("signerId"), t("s1")}}), map({{t("signerId"), t("s2")}})});
  Hash h = add_note("d", {{t("signers"), signers}}, "device");
  const RenderBatch& batch = renderer_->batches.back();
  // One upsert for the flat row and one insert for each of the two signers, in the order of the
  // array.
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<RenderOp::Upsert>(batch[0].v));
  auto* first = std::get_if<RenderOp::TemporalInsert>(&batch[1].v);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first->row.map_get("signerId"), t("s1"));
  EXPECT_EQ(*first->row.map_get("addedBy"), b(kAlice));
  EXPECT_EQ(*first->row.map_get("docHash"), hb(h));
  EXPECT_EQ(rendered("SELECT json_extract(row, '$.signerId'), removed_at IS NULL FROM device_signers ORDER BY 1"),
            (Rows{"s1|1", "s2|1"}));
}

TEST_F(AddTest, TheRowAndItsLogEntryAreWrittenTogether) {
  faulty_->fail_op = "append_log";
  EXPECT_EQ(run_error(store().add("note", doc({{t("uid"), b(kAlice)}, {t("k"), i(1)}}), kAlice)),
            "persistence: backend: injected");
  // The log append fails after the add has begun its write, and no document row remains: both
  // belong to one transaction.
  EXPECT_EQ(ds("SELECT (SELECT count(*) FROM _ds_documents), (SELECT count(*) FROM _ds_log)"), Rows{"0|0"});

  faulty_->fail_op = "";
  renderer_->error = "no space";
  EXPECT_EQ(run_error(store().add("note", doc({{t("uid"), b(kAlice)}, {t("k"), i(2)}}), kAlice)),
            "render handler: no space");
  // Rendering runs after the commit, so its failure reaches the caller although the row and the
  // log entry stay. An error from add therefore does not prove that nothing was stored.
  EXPECT_EQ(ds("SELECT (SELECT count(*) FROM _ds_documents), (SELECT count(*) FROM _ds_log)"), Rows{"1|1"});
}

// The rendering follows the commit: a write that fails renders nothing, for an add as
// for an edit.
TEST_F(AddTest, AWriteThatFailsRendersNothing) {
  CborValue::Map anyone;
  // Anyone may write to this document, so the edit below passes the write rules and gets as far as
  // the failing log append.
  anyone.emplace_back(t("*"), t("any"));
  auto h = run_ok(store().add(
      "note", doc({{t("uid"), b(kAlice)}, {t("k"), i(1)}, {t("write"), CborValue::map(std::move(anyone))}}), kAlice));
  const std::size_t before = renderer_->batches.size();
  faulty_->fail_op = "append_log";
  EXPECT_EQ(run_error(store().add("note", doc({{t("uid"), b(kAlice)}, {t("k"), i(2)}}), kAlice)),
            "persistence: backend: injected");
  CborValue::Map set;
  set.emplace_back(t("k"), i(3));
  CborValue::Map update;
  update.emplace_back(t("$set"), CborValue::map(std::move(set)));
  EXPECT_EQ(run_error(store().edit(Filter().eq("hash", CborValue::bytes(h.span())),
                                   *Update::parse(CborValue::map(std::move(update))), kAlice)),
            "persistence: backend: injected");
  EXPECT_EQ(renderer_->batches.size(), before);
  // The rendered row still has k = 1: neither the second add's 2 nor the edit's 3 reached it.
  EXPECT_EQ(rendered("SELECT count(*), json_extract(content, '$.k') FROM note"), Rows{"1|1"});
}

TEST_F(AddTest, ConcurrentAddsAllLand) {
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int n = 0; n < kThreads; ++n)
    threads.emplace_back([&, n] {
      for (int k = 0; k < kEach; ++k) {
        // With k below 10, n * 100 + k differs for every pair (0 to 9, 100 to 109, up to 709), so
        // the 80 documents are distinct and none is answered as already known.
        auto r = run(store().add("note", doc({{t("uid"), b(kAlice)}, {t("n"), i(n * 100 + k)}}), kAlice));
        if (!r) ++failures;
      }
    });
  // The threads are joined before the counts are read, so all 80 adds have ended by then.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ds("SELECT count(*) FROM _ds_documents"), Rows{std::to_string(kThreads * kEach)});
  EXPECT_EQ(rendered("SELECT count(*) FROM note"), Rows{std::to_string(kThreads * kEach)});
}

}  // namespace add_test
}  // namespace
}  // namespace vesk
