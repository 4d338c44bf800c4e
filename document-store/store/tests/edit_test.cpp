// Editing documents: naming the document by its filter, the refusals that write
// nothing, the edit envelope in the log and its chain, deletes and restores through
// edit, save's diff, and what the rendered tables get.
#include <thread>

#include "document-store/store/tests/store_fixture.h"

namespace vesk {
namespace {
namespace edit_test {

using namespace test;

// Adds edit helpers to StoreTest. Documents made through add_note belong to kAlice, while edits
// run as kBob by default, so a test that edits needs write rules admitting kBob, or has to pass
// kAlice.
class EditTest : public StoreTest {
 protected:
  // Appends open_rules() as "write" to whatever extra holds, so extra must not bring a "write" of
  // its own. Tests with special rules call add_note directly.
  Hash add_open(const char* title, CborValue::Map extra = {}) {
    extra.emplace_back(t("write"), open_rules());
    return add_note(title, std::move(extra));
  }
  // Parses the CBOR update as the store's reader would, runs the edit to its end and unwraps the
  // outcome. Tests that need an Update the parser would alter call store().edit themselves.
  EditOutcome edit_ok(Filter f, const CborValue& update, const Bytes& uid = kBob) {
    return run_ok(store().edit(std::move(f), parse_update(update), uid));
  }
  // Returns the error text. An edit that succeeds yields "(no error)" instead, which
  // TypeAndUidCannotBeChanged uses to prove success.
  std::string edit_error(Filter f, const CborValue& update, const Bytes& uid = kBob) {
    return run_error(store().edit(std::move(f), parse_update(update), uid));
  }
  // Decodes the envelope from the log row stored under the edit's hash. A missing row records a
  // test failure and yields an empty document, whose get() finds no key.
  Document envelope_of(const Hash& h) {
    auto entry = log_entry(h);
    EXPECT_TRUE(entry);
    return entry ? *Document::from_cbor(entry->cbor) : Document();
  }
  // Builds {"$set": {key: v}}. The same shape is expected back as the envelope's "update", so it
  // serves both as input and as expected value.
  static CborValue set(const char* key, CborValue v) { return map({{t("$set"), map({{t(key), std::move(v)}})}}); }
};

TEST_F(EditTest, FilterRefusalsWriteNothing) {
  Hash h = add_open("a");
  // Counted after the add, because an add writes a log row of its own.
  const int logs = log_count();
  struct Case {
    const char* name;
    Filter filter;
    const char* message;
  };
  // A null message means the text is checked by prefix alone, here and again below the loop. The
  // 31-byte case puts a good hash second to show that the first bad one already refuses the
  // filter.
  const Case cases[] = {
      {"no hash predicate", Filter().eq("title", t("a")), "filter: invalid filter: edit filter must contain a 'hash' predicate"},
      {"31-byte hash before a good one", Filter().eq("hash", b(Bytes(31, 1))).eq("hash", hb(h)),
       "filter: invalid filter: edit filter 'hash' must be 32 bytes, got "
       "Bytes(01010101010101010101010101010101010101010101010101010101010101)"},
      {"hash as hex text", Filter().eq("hash", t(h.hex().c_str())), nullptr},
      {"In before hash", Filter().in("title", {t("a")}).eq("hash", hb(h)),
       "filter: invalid filter: edit filters support only equality predicates, got In(\"title\", [Text(\"a\")])"},
      {"mismatch", by_hash(h).eq("title", t("b")), nullptr},
      {"unknown hash", by_hash(sha256(Bytes{9})), "document not found"},
  };
  // The update is valid in all cases, so whatever error comes back stems from the filter.
  for (const auto& c : cases) {
    std::string got = edit_error(c.filter, set("title", t("z")));
    if (c.message)
      EXPECT_EQ(got, c.message) << c.name;
    else
      EXPECT_TRUE(got.starts_with("filter: ")) << c.name << ": " << got;
  }
  // The hex text names the right document but is Text and not Bytes, so it fails the same 32-byte
  // check as a short hash.
  EXPECT_TRUE(edit_error(Filter().eq("hash", t(h.hex().c_str())), set("title", t("z")))
                  .starts_with("filter: invalid filter: edit filter 'hash' must be 32 bytes, got Text("));
  EXPECT_TRUE(edit_error(by_hash(h).eq("title", t("b")), set("title", t("z"))).starts_with("filter: filter mismatch: "));
  // One count after all the refusals is enough: a single stray log row from any of them would show
  // here.
  EXPECT_EQ(log_count(), logs);
  EXPECT_EQ(*stored(h)->doc.get("title"), t("a"));

  // An In predicate on a hash of no document: not found comes first.
  EXPECT_EQ(edit_error(Filter().in("title", {t("a")}).eq("hash", hb(sha256(Bytes{8}))), set("title", t("z"))),
            "document not found");
  // The same filter with a matching equality succeeds.
  EXPECT_EQ(edit_ok(by_hash(h).eq("title", t("a")), set("title", t("z"))).kind, EditOutcome::Kind::Edited);
}

TEST_F(EditTest, EnvelopesChainFromTheRoot) {
  Hash h = add_open("a");
  EditOutcome first = edit_ok(by_hash(h), set("title", t("b")));
  ASSERT_EQ(first.kind, EditOutcome::Kind::Edited);
  Document env = envelope_of(first.hash);
  // Before the first edit there is no earlier envelope, so "prev" falls back to the document's own
  // hash and equals "root".
  EXPECT_EQ(*env.get("root"), hb(h));
  EXPECT_EQ(*env.get("prev"), hb(h));
  EXPECT_EQ(*env.get("uid"), b(kBob));
  EXPECT_EQ(*env.get("_type"), t("note"));
  EXPECT_EQ(*env.get("update"), set("title", t("b")));
  // Neither field was touched by the update, so neither is copied into the envelope.
  EXPECT_EQ(env.get("share"), nullptr);
  EXPECT_EQ(env.get("write"), nullptr);
  EXPECT_EQ(stored(h)->prev_edit, first.hash);
  EXPECT_EQ(*stored(h)->doc.get("title"), t("b"));

  auto entry = log_entry(first.hash);
  // The log row's columns repeat what the envelope holds, so the chain can be followed without
  // decoding the CBOR.
  EXPECT_EQ(entry->prev, h);
  EXPECT_EQ(entry->root, h);
  EXPECT_EQ(entry->doc_type, "note");
  EXPECT_EQ(entry->time, *env.get("time")->as_i64());
  // The edit's hash is taken over the stored bytes, and encoding the decoded envelope again must
  // give those same bytes. An encoding that wasn't canonical would change the hash on the way
  // through.
  EXPECT_EQ(sha256(entry->cbor), first.hash);
  EXPECT_EQ(*to_canonical_cbor(env.inner()), entry->cbor);

  // Named by the first edit's hash: the same document, chained to the latest edit.
  EditOutcome second = edit_ok(by_hash(first.hash), set("title", t("c")));
  // The chain now runs from h to first.hash to second.hash: "root" stays at h while "prev" moves
  // on to the latest edit.
  Document env2 = envelope_of(second.hash);
  EXPECT_EQ(*env2.get("root"), hb(h));
  EXPECT_EQ(*env2.get("prev"), hb(first.hash));
  EXPECT_EQ(stored(h)->prev_edit, second.hash);
}

TEST_F(EditTest, EnvelopeKeysStandInCanonicalOrder) {
  Hash h = add_open("a", {{t("share"), map({{t("public"), CborValue::boolean(true)}})}});
  // Differs from the stored {"public": true}, so "share" counts as changed and appears in the
  // envelope.
  CborValue users = map({{t("users"), map({})}});
  // "write" set to the value as stored: it is not carried.
  CborValue same_write = *stored(h)->doc.get("write");
  CborValue sets = map({{t("share"), users}, {t("write"), same_write}, {t("title"), t("b")}});
  EditOutcome e = edit_ok(by_hash(h), map({{t("$set"), sets}}));
  Bytes cbor = log_entry(e.hash)->cbor;
  // The keys are read in the decoded map's own order. Canonical order puts shorter keys first and
  // equal lengths in byte order: "uid" (3), then "prev", "root", "time" (4), "_type" before
  // "share" (5), "update" (6).
  auto decoded = decode_cbor(cbor);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *decoded->as_map()) keys.push_back(*k.as_text());
  EXPECT_EQ(keys, (std::vector<std::string>{"uid", "prev", "root", "time", "_type", "share", "update"}));
}

// The steps build on one another: share starts as pub, is set to the same value, then to users,
// then removed. Reordering them changes which ones count as a change.
TEST_F(EditTest, ShareAndWriteAreCarriedOnlyWhenTheyChange) {
  CborValue pub = map({{t("public"), CborValue::boolean(true)}});
  Hash h = add_open("a", {{t("share"), pub}});
  EXPECT_EQ(envelope_of(edit_ok(by_hash(h), set("share", pub)).hash).get("share"), nullptr);
  CborValue users = map({{t("users"), map({})}});
  EXPECT_EQ(*envelope_of(edit_ok(by_hash(h), set("share", users)).hash).get("share"), users);
  // Keeps "*" at "any" because kBob still has to make the $unset edit that follows under these new
  // rules.
  CborValue tighter = map({{t("*"), t("any")}, {t("$delete"), b(kBob)}});
  EXPECT_EQ(*envelope_of(edit_ok(by_hash(h), set("write", tighter)).hash).get("write"), tighter);
  // Removing "share" carries no "share": the removal stands in the update.
  Document unset = envelope_of(edit_ok(by_hash(h), map({{t("$unset"), map({{t("share"), t("")}})}})).hash);
  EXPECT_EQ(unset.get("share"), nullptr);
  // A delete carries the document's share.
  Hash shared = add_open("s", {{t("share"), pub}});
  EXPECT_EQ(*envelope_of(edit_ok(by_hash(shared), map({{t("$delete"), CborValue::boolean(true)}})).hash).get("share"), pub);
}

TEST_F(EditTest, UpdateRefusalsWriteNothing) {
  // The type is registered before the add, so the document and its later edits are checked against
  // it: "title" is a required string and "n" a number.
  TypeDef def{.name = "note"};
  def.fields["title"] = FieldDef{.kind = FieldKind::String, .required = true};
  def.fields["n"] = FieldDef{.kind = FieldKind::Number};
  ASSERT_TRUE(store().register_type(def));
  Hash h = add_open("a", {{t("n"), i(1)}});
  const int logs = log_count();
  EXPECT_EQ(edit_error(by_hash(h), map({{t("$restore"), CborValue::boolean(true)}, {t("$delete"), CborValue::boolean(true)}})),
            "operator: invalid update shape: $restore and $delete are mutually exclusive");
  // Refused while the operator is applied, since "title" holds text. The $unset on the next line
  // applies without trouble and fails later, when the resulting document lacks a required field.
  EXPECT_EQ(edit_error(by_hash(h), map({{t("$inc"), map({{t("title"), i(1)}})}})), "operator: $inc on non-numeric field 'title'");
  EXPECT_EQ(edit_error(by_hash(h), map({{t("$unset"), map({{t("title"), t("")}})}})), "schema validation failed: 1 error(s)");
  EXPECT_EQ(log_count(), logs);
  // Shows that the same document and user can make an edit, so the refusals above came from the
  // updates themselves.
  EXPECT_EQ(edit_ok(by_hash(h), set("title", t("x"))).kind, EditOutcome::Kind::Edited);

  // The document's own rules: only alice may change "title".
  Hash guarded = add_note("g", {{t("write"), map({{t("title"), b(kAlice)}, {t("$delete"), b(kAlice)}})}});
  const int before = log_count();
  // Calls the store directly and not through edit_error, because the kind of the error is checked
  // along with its text.
  auto refused = run(store().edit(by_hash(guarded), parse_update(set("title", t("x"))), kBob));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StoreError::Kind::Validation);
  EXPECT_TRUE(refused.error().message().starts_with("write-rule validation failed: title: ")) << refused.error().message();
  auto no_delete = run(store().edit(by_hash(guarded), parse_update(map({{t("$delete"), CborValue::boolean(true)}})), kBob));
  ASSERT_FALSE(no_delete);
  EXPECT_EQ(no_delete.error().kind(), StoreError::Kind::Validation);
  EXPECT_EQ(log_count(), before);
  // The very edit refused to kBob goes through for kAlice, which pins the refusal on the rule's
  // user.
  EXPECT_EQ(edit_ok(by_hash(guarded), set("title", t("x")), kAlice).kind, EditOutcome::Kind::Edited);

  // Without enforcement the rules are skipped; the schema still holds.
  store().set_enforce_write_rules(false);
  EXPECT_EQ(edit_ok(by_hash(guarded), set("title", t("y")), kBob).kind, EditOutcome::Kind::Edited);
  EXPECT_EQ(edit_error(by_hash(h), map({{t("$unset"), map({{t("title"), t("")}})}})), "schema validation failed: 1 error(s)");
}

TEST_F(EditTest, PositionalPathsAreResolvedInTheEnvelope) {
  Hash h = add_open("a", {{t("items"), arr({map({{t("id"), i(1)}, {t("done"), CborValue::boolean(false)}}),
                                                map({{t("id"), i(2)}, {t("done"), CborValue::boolean(false)}})})}});
  // The filter matches id 2, the element at index 1, so "items.$.done" becomes "items.1.done". The
  // envelope carries no filter, so a reader of the log could not resolve "$" by itself.
  EditOutcome e = edit_ok(by_hash(h).eq("items.id", i(2)), set("items.$.done", CborValue::boolean(true)));
  EXPECT_EQ(*envelope_of(e.hash).get("update"), set("items.1.done", CborValue::boolean(true)));
  // Index 1 in the stored row confirms that the resolved path was also the one applied.
  auto row = stored(h);
  EXPECT_EQ(*(*row->doc.get("items")->as_array())[1].map_get("done"), CborValue::boolean(true));
}

TEST_F(EditTest, SignsTheEnvelopeHashWithTheEditIntent) {
  auto signer = std::make_shared<RecordingSigner>();
  Hash h = add_open("a");
  // Set after the add, so the recorder's calls hold the edit's signature alone.
  store().set_signer(signer);
  EditOutcome e = edit_ok(by_hash(h), set("title", t("b")));
  ASSERT_EQ(signer->calls.size(), 1u);
  EXPECT_EQ(signer->calls[0].uid, kBob);
  EXPECT_EQ(signer->calls[0].hash, e.hash);
  // The intent covers the root hash and the edit's time, so the time has to be read back from the
  // envelope to rebuild the same bytes.
  const int64_t time = *envelope_of(e.hash).get("time")->as_i64();
  Bytes intent = *signing_intent(SigningIntent::edit(h, time));
  EXPECT_EQ(signer->calls[0].intent, intent);
  auto entry = log_entry(e.hash);
  ASSERT_TRUE(entry->signed_);
  // The log row keeps the signed intent as its claim, byte for byte what the signer was given.
  EXPECT_EQ((*entry->signed_)[0].claim, intent);

  // From here the signer fails. Signing has to succeed before anything is stored, so the log and
  // the title must stay as they were.
  signer->error = "locked";
  const int logs = log_count();
  EXPECT_EQ(edit_error(by_hash(h), set("title", t("c"))), "signer error: locked");
  EXPECT_EQ(log_count(), logs);
  EXPECT_EQ(*stored(h)->doc.get("title"), t("b"));
}

TEST_F(EditTest, EditRendersTheNewRowAndTemporalChanges) {
  TypeDef def{.name = "device"};
  // Elements of "signers" are tracked in the table device_signers, told apart by their "id".
  def.fields["signers"] = FieldDef{.kind = FieldKind::Array, .temporal = TemporalSpec{"device_signers", "id"}};
  ASSERT_TRUE(store().register_type(def));
  CborValue two = arr({map({{t("id"), t("s1")}, {t("v"), i(1)}}), map({{t("id"), t("s2")}})});
  Hash h = add_note("d", {{t("write"), open_rules()}, {t("signers"), two}}, "device");

  // Drops the batch produced by the add, so that index 0 below is the edit's batch.
  renderer_->batches.clear();
  // The signers are untouched, so the batch holds the row's upsert and no temporal operation.
  edit_ok(by_hash(h), set("title", t("same signers")));
  ASSERT_EQ(renderer_->batches.size(), 1u);
  ASSERT_EQ(renderer_->batches[0].size(), 1u);
  auto* up = std::get_if<RenderOp::Upsert>(&renderer_->batches[0][0].v);
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(*up->row.map_get("luid"), b(kBob));  // a local edit renders the editor as luid

  renderer_->batches.clear();
  // "s1" goes from v 1 to v 2 while "s2" is equal. The batch is therefore the row's upsert, the
  // archiving of the old "s1" and the insert of the new one; "s2" produces nothing.
  edit_ok(by_hash(h), set("signers", arr({map({{t("id"), t("s1")}, {t("v"), i(2)}}), map({{t("id"), t("s2")}})})));
  const RenderBatch& batch = renderer_->batches.at(0);
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<RenderOp::Upsert>(batch[0].v));
  auto* archived = std::get_if<RenderOp::TemporalArchive>(&batch[1].v);
  ASSERT_NE(archived, nullptr);
  EXPECT_EQ(archived->key, t("s1"));
  EXPECT_EQ(archived->removed_by, kBob);
  EXPECT_TRUE(std::holds_alternative<RenderOp::TemporalInsert>(batch[2].v));
  // Three rows: the old "s1", "s2" and the new "s1". count(removed_at) skips nulls, so it counts
  // just the archived one.
  EXPECT_EQ(rendered("SELECT count(*), count(removed_at) FROM device_signers"), Rows{"3|1"});

}

TEST_F(EditTest, DeleteWithSetTrashesTheDocumentUnchanged) {
  Hash h = add_open("a");
  // The delete wins over the $set: the document goes to the trash with its old title, while the
  // envelope still records both operators as they were sent.
  EditOutcome e = edit_ok(by_hash(h), map({{t("$delete"), CborValue::boolean(true)}, {t("$set"), map({{t("title"), t("x")}})}}));
  ASSERT_EQ(e.kind, EditOutcome::Kind::Tombstone);
  EXPECT_FALSE(stored(h));
  auto row = trash(h);
  ASSERT_TRUE(row);
  EXPECT_EQ(*row->doc.get("title"), t("a"));
  // The trash row's group is the hash of the delete's envelope, which ties the row to the edit
  // that put it there.
  EXPECT_EQ(row->grp, e.hash);
  Document env = envelope_of(e.hash);
  const CborValue* update = env.get("update");
  EXPECT_NE(update->map_get("$set"), nullptr);
  EXPECT_EQ(*update->map_get("$delete"), CborValue::boolean(true));
  EXPECT_EQ(rendered("SELECT count(*) FROM note"), Rows{"0"});

  // Deleting again, or editing it: not found.
  EXPECT_EQ(edit_error(by_hash(h), map({{t("$delete"), CborValue::boolean(true)}})), "document not found");
  EXPECT_EQ(edit_error(by_hash(h), set("title", t("y"))), "document not found");
}

TEST_F(EditTest, RestoreRecordsOnlyTheRestoreFlag) {
  Hash h = add_open("a");
  EditOutcome del = edit_ok(by_hash(h), map({{t("$delete"), CborValue::boolean(true)}}));
  // by_hash must find the document in the trash here, since the delete took it out of the live
  // table.
  EditOutcome res = edit_ok(by_hash(h), map({{t("$restore"), CborValue::boolean(true)}}));
  ASSERT_EQ(res.kind, EditOutcome::Kind::Edited);
  Document env = envelope_of(res.hash);
  EXPECT_EQ(*env.get("update"), map({{t("$restore"), CborValue::boolean(true)}}));
  // A delete is a link in the chain like other edits, so the restore follows it and not the add.
  EXPECT_EQ(*env.get("prev"), hb(del.hash));
  EXPECT_EQ(*env.get("root"), hb(h));
  EXPECT_EQ(*env.get("_type"), t("note"));
  EXPECT_EQ(env.get("share"), nullptr);
  auto row = stored(h);
  ASSERT_TRUE(row);
  EXPECT_EQ(*row->doc.get("title"), t("a"));
  EXPECT_EQ(row->prev_edit, res.hash);
  EXPECT_FALSE(trash(h));
  EXPECT_EQ(rendered("SELECT count(*) FROM note"), Rows{"1"});
  // Restoring what is not in the trash.
  EXPECT_EQ(edit_error(by_hash(h), map({{t("$restore"), CborValue::boolean(true)}})), "document not found");
}

// Changes that peers would not take as they were made here are refused and leave ds.db
// and rendered.db as they were: a restore that carries other operators (a peer refuses
// such an envelope), and an update that the peers' update reader, which rewrites "@" to
// "$" and ":" to "." in every key, would read as another update. (An add of a document
// in the trash or purged: AddTest.KnownDocumentIsNotWrittenAgain.)
TEST_F(EditTest, ChangesPeersWouldTakeOtherwiseAreRefused) {
  // Two targets: a live document for the key checks, and one in the trash, because the refused
  // restores need something they could otherwise restore.
  Hash h = add_open("a");
  const Hash trashed = add_open("t");
  run_ok(store().delete_(trashed, kAlice));
  // These updates are filled in by hand. Going through parse_update would rewrite the keys, "a:b"
  // becoming "a.b", before the store could see them.
  Update raw_path;
  raw_path.set.emplace("a:b", i(1));
  Update raw_operator_key;
  raw_operator_key.set.emplace("@x", i(1));
  Update nested_key;
  nested_key.set.emplace("m", map({{t("http://host"), i(1)}}));
  Update pushed_key;
  pushed_key.push.emplace("list", map({{t("by@host"), i(1)}}));
  // Adds one map as a single element. Written out, it has the same shape as an $each that adds 1
  // and 2 separately, so the two readings differ.
  Update each_shaped;
  each_shaped.add_to_set.emplace("list", AddToSetSingle{map({{t("$each"), arr({i(1), i(2)})}})});

  struct Case {
    const char* name;
    // A closure, so that the write runs inside the loop, between two snapshots, and not while the
    // table is being built.
    std::function<std::string()> write;
    std::string error;
  };
  // Takes the update by value, which leaves the hand-made originals intact when the copy is moved
  // into edit.
  auto edit_raw = [&](Update u) { return run_error(store().edit(by_hash(h), std::move(u), kBob)); };
  const Case cases[] = {
      {"restore with $set",
       [&] {
         return edit_error(by_hash(trashed), map({{t("$restore"), CborValue::boolean(true)}, {t("$set"), map({{t("title"), t("x")}})}}));
       },
       "operator: invalid update shape: restore envelope carries other operators"},
      {"restore with @inc",
       [&] {
         return edit_error(by_hash(trashed), map({{t("@restore"), CborValue::boolean(true)}, {t("@inc"), map({{t("n"), i(1)}})}}));
       },
       "operator: invalid update shape: restore envelope carries other operators"},
      {"path with ':'", [&] { return edit_raw(raw_path); },
       "operator: invalid update shape: update key 'a:b' holds ':' or '@', which peers read as '.' or '$'"},
      {"path with '@'", [&] { return edit_raw(raw_operator_key); },
       "operator: invalid update shape: update key '@x' holds ':' or '@', which peers read as '.' or '$'"},
      {"key inside a set value", [&] { return edit_raw(nested_key); },
       "operator: invalid update shape: update key 'http://host' holds ':' or '@', which peers read as '.' or '$'"},
      {"key inside a pushed value", [&] { return edit_raw(pushed_key); },
       "operator: invalid update shape: update key 'by@host' holds ':' or '@', which peers read as '.' or '$'"},
      {"one value that peers read as $each", [&] { return edit_raw(each_shaped); },
       "operator: invalid update shape: update is read differently by peers"},
  };
  // Gathers live rows, log hashes, trash rows and rendered rows into one list. The ORDER BY
  // clauses make equal states give equal lists, so one comparison covers both databases.
  auto dump = [&] {
    Rows all = ds("SELECT hex(hash), doc, hex(prev_edit) FROM _ds_documents ORDER BY hash");
    for (auto& r : ds("SELECT hex(hash) FROM _ds_log ORDER BY hash")) all.push_back(r);
    for (auto& r : ds("SELECT hex(root), hex(grp) FROM _ds_trash ORDER BY root")) all.push_back(r);
    for (auto& r : rendered("SELECT hex(hash), content FROM note ORDER BY hash")) all.push_back(r);
    return all;
  };
  const Rows before = dump();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.write(), c.error);
    // Compared after each case, so that the trace names the write that left something behind.
    EXPECT_EQ(dump(), before);
  }
  // What the update reader leaves as it is still goes through.
  Update plain;
  // Also made by hand and nested like nested_key, but with the plain key "host". It passes, so the
  // refusals depend on the characters and not on the nesting.
  plain.set.emplace("m", map({{t("host"), i(1)}}));
  EXPECT_EQ(run_ok(store().edit(by_hash(h), plain, kBob)).kind, EditOutcome::Kind::Edited);
}

TEST_F(EditTest, SaveDiffsUserFieldsAndKeepsUidWriteAndShare) {
  CborValue pub = map({{t("public"), CborValue::boolean(true)}});
  Hash h = add_open("a", {{t("body"), t("x")}, {t("share"), pub}});
  const int logs = log_count();
  // "time" and "_type" differ from the stored values, and uid, write and share are absent. None of
  // that counts as a change, so the diff is empty and no log row is written.
  auto same = doc({{t("title"), t("a")}, {t("body"), t("x")}, {t("time"), i(1)}, {t("_type"), t("other")}});
  EXPECT_EQ(run_ok(store().save(h, same, kBob)).kind, EditOutcome::Kind::Unchanged);
  EXPECT_EQ(log_count(), logs);

  auto changed = doc({{t("title"), t("b")}});  // body removed; uid, write, share kept
  EditOutcome e = run_ok(store().save(h, changed, kBob));
  ASSERT_EQ(e.kind, EditOutcome::Kind::Edited);
  auto row = stored(h);
  EXPECT_EQ(*row->doc.get("title"), t("b"));
  EXPECT_EQ(row->doc.get("body"), nullptr);
  EXPECT_EQ(*row->doc.get("share"), pub);
  // The uid stays with kAlice, who added the document, although kBob saves it.
  EXPECT_EQ(*row->doc.get("uid"), b(kAlice));
  EXPECT_NE(row->doc.get("write"), nullptr);
  EXPECT_EQ(*row->doc.get("_type"), t("note"));

  EXPECT_EQ(run_error(store().save(sha256(Bytes{1}), changed, kBob)), "document not found");
}

TEST_F(EditTest, SaveLeavesCustomTimeKeysOut) {
  // With these custom keys, "made" is missing from the saved document and "changed" is new in it.
  // Were they treated as user fields, the diff would remove one and set the other.
  ASSERT_TRUE(store().register_type(TypeDef{.name = "note"}, TimeKey::custom("made"), TimeKey::custom("changed")));
  Hash h = add_open("a", {{t("made"), i(1)}});
  EXPECT_EQ(run_ok(store().save(h, doc({{t("title"), t("a")}, {t("changed"), i(5)}}), kBob)).kind,
            EditOutcome::Kind::Unchanged);
}

TEST_F(EditTest, DeleteAndRestoreReportTheGroup) {
  store().set_enforce_write_rules(false);
  Hash parent = add_open("p");
  Hash child = add_note("c", {{t("parent"), hb(parent)}, {t("write"), open_rules()}});
  auto trashed = run_ok(store().delete_(parent, kBob));
  // Both sides are sorted before comparing, so the test does not depend on the order in which the
  // group is reported.
  std::sort(trashed.begin(), trashed.end());
  std::vector<Hash> both{parent, child};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(trashed, both);
  EXPECT_EQ(run_error(store().delete_(parent, kBob)), "document not found");

  // Naming the child restores the whole group that was deleted together, so the parent comes back
  // as well.
  auto restored = run_ok(store().restore(child, kBob));
  std::sort(restored.begin(), restored.end());
  EXPECT_EQ(restored, both);
  EXPECT_TRUE(stored(parent));
  EXPECT_TRUE(stored(child));
  EXPECT_EQ(run_error(store().restore(child, kBob)), "document not found");
}

TEST_F(EditTest, WithoutSignerTheEnvelopeHashIsTheSame) {
  // Two stores over one ds.db edit two equal documents at a fixed instant: the envelopes
  // differ only by their log rows' signatures.
  Hash h = add_open("a");
  auto signer = std::make_shared<RecordingSigner>();
  // A copy of the store over the same database. Giving the copy a signer leaves the original
  // without one, as the unsigned first edit shows.
  Store signed_store = store();
  signed_store.set_signer(signer);
  EditOutcome plain = edit_ok(by_hash(h), set("title", t("b")));
  EXPECT_FALSE(log_entry(plain.hash)->signed_);
  EditOutcome with = run_ok(signed_store.edit(by_hash(h), parse_update(set("title", t("c"))), kBob));
  EXPECT_TRUE(log_entry(with.hash)->signed_);
  // The signature lives in the log row beside the CBOR and is not part of the hashed bytes, so
  // signing leaves the hash rule unchanged.
  EXPECT_EQ(sha256(log_entry(with.hash)->cbor), with.hash);
}

TEST_F(EditTest, TheEnvelopeAndTheRowAreWrittenTogether) {
  Hash h = add_open("a");
  // Makes the write of the document row fail. The log row belongs to the same unit of work, so it
  // must not remain either.
  faulty_->fail_op = "put_document";
  const int logs = log_count();
  EXPECT_EQ(edit_error(by_hash(h), set("title", t("b"))), "persistence: backend: injected");
  EXPECT_EQ(log_count(), logs);
  EXPECT_EQ(*stored(h)->doc.get("title"), t("a"));
}

TEST_F(EditTest, TypeAndUidCannotBeChanged) {
  Hash h = add_open("a");
  const int logs = log_count();
  // Covers both ways to lose the fields, overwriting and removing; both get the same error.
  const CborValue updates[] = {
      set("_type", t("other")),
      map({{t("$unset"), map({{t("_type"), t("")}})}}),
      set("uid", b(kBob)),
      map({{t("$unset"), map({{t("uid"), t("")}})}}),
  };
  for (const CborValue& u : updates) {
    SCOPED_TRACE(cbor_diagnostic(u));
    EXPECT_EQ(edit_error(by_hash(h), u), "invalid field shape: '_type' and 'uid' cannot be changed by an edit");
  }
  EXPECT_EQ(log_count(), logs);
  // Setting them to what they are changes nothing and is allowed.
  EXPECT_EQ(edit_error(by_hash(h), set("uid", b(kAlice))), "(no error)");
}

TEST_F(EditTest, ConcurrentEditsOfDifferentDocumentsAllLand) {
  std::vector<Hash> docs;
  for (int n = 0; n < 6; ++n) docs.push_back(add_open(("d" + std::to_string(n)).c_str()));
  std::vector<std::thread> threads;
  // Atomic because the threads share it. They count failures here, and the check is made on the
  // main thread after the joins.
  std::atomic<int> failures{0};
  // Each thread has a document of its own and waits for one edit before starting the next, so the
  // last value written is k = 4.
  for (int n = 0; n < 6; ++n)
    threads.emplace_back([&, n] {
      for (int k = 0; k < 5; ++k)
        if (!run(store().edit(by_hash(docs[n]), parse_update(set("n", i(k))), kBob))) ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (const Hash& h : docs) EXPECT_EQ(*stored(h)->doc.get("n"), i(4));
  // Six adds plus 6 × 5 edits make 36 log rows; a lost or doubled envelope would change the count.
  EXPECT_EQ(log_count(), 6 + 30);
}

}  // namespace edit_test
}  // namespace
}  // namespace vesk
