// Edits from peers: reading the envelope, the direct and the replay path and the
// (time, hash) order they keep, convergence of two stores that see two edits in opposite
// orders, deletions and restores from peers, and the rejections that log nothing.
#include "document-store/store/store_internal.h"
#include "document-store/store/tests/store_fixture.h"

namespace vesk {
namespace {
namespace inbound_test {

using namespace test;

// Hash, parsed document and signed data all come from the same bytes, so a test can use `hash` as
// the `prev` of a later envelope, as the key of the log entry and as the group a delete leaves in
// the trash.
struct Inbound {
  Hash hash;
  Document envelope;
  SignedEnvelope signed_envelope;
};

// An envelope as a peer would send it; absent fields are left out.
Inbound envelope(std::optional<Hash> root, std::optional<Hash> prev, std::optional<CborValue> time, CborValue update,
                 const Bytes& uid = kBob) {
  // `root`, `prev` and `time` are left out of the map altogether when absent, not written as null,
  // since the tests on missing fields depend on that. `update` always goes in, so an envelope
  // without one has to be built by hand.
  CborValue::Map m;
  if (root) m.emplace_back(t("root"), hb(*root));
  if (prev) m.emplace_back(t("prev"), hb(*prev));
  m.emplace_back(t("uid"), b(uid));
  if (time) m.emplace_back(t("time"), *time);
  m.emplace_back(t("update"), std::move(update));
  // The hash is taken over exactly the bytes that are parsed and handed over as signed data. Equal
  // arguments give equal bytes and so the same hash, which means two edits meant to be distinct
  // must differ in some field. No signature is attached.
  Bytes bytes = *to_canonical_cbor(CborValue::map(std::move(m)));
  Inbound in{sha256(bytes), *Document::from_cbor(bytes), {}};
  in.signed_envelope.hash = in.hash;
  in.signed_envelope.data = bytes;
  return in;
}

CborValue set(const char* key, CborValue v) { return map({{t("$set"), map({{t(key), std::move(v)}})}}); }
CborValue flag(const char* name) { return map({{t(name), CborValue::boolean(true)}}); }

// An inbound edit can fail in two ways, and the helpers keep them apart. A refusal is a successful
// result of kind Rejected with its reason in `text`, read through `apply`; a failed result carries
// an error message, read through `apply_error`.
class InboundTest : public StoreTest {
 protected:
  // `received_at` stands for this node's clock. The default of 1000 lies after the usual edit
  // times of 200 to 400, and a test that sends times near the real clock must pass a matching
  // value or the edit counts as too far ahead.
  InjectOutcome apply(Store& s, const Inbound& in, uint64_t received_at = 1000) {
    return run_ok(s.apply_inbound_edit(in.hash, in.envelope, in.signed_envelope, kAlice, received_at));
  }
  InjectOutcome apply(const Inbound& in, uint64_t received_at = 1000) { return apply(store(), in, received_at); }
  std::string apply_error(const Inbound& in) {
    return run_error(store().apply_inbound_edit(in.hash, in.envelope, in.signed_envelope, kAlice, 1000));
  }
  // The content and the time of 100 are fixed, so two stores that make this document get the same
  // root hash. The open rules let Bob, the default sender, edit it, and the time puts it before
  // the edits the tests add.
  Hash genesis(Store& s) {
    return run_ok(s.add("note", doc({{t("uid"), b(kAlice)}, {t("title"), t("g")}, {t("time"), i(100)},
                                      {t("write"), open_rules()}}),
                        kAlice));
  }
  Hash genesis() { return genesis(store()); }
  static void expect_applied(const InjectOutcome& o) {
    EXPECT_EQ(o.kind, InjectOutcome::Kind::Applied) << o.text;
  }
};

TEST_F(InboundTest, RootComesFromRootThenPrev) {
  Hash g = genesis();
  // With no `root`, `prev` is taken as the root, which works here because it names the genesis
  // itself.
  expect_applied(apply(envelope(std::nullopt, g, i(200), set("a", i(1)))));
  EXPECT_EQ(*stored(g)->doc.get("a"), i(1));
  EXPECT_EQ(apply_error(envelope(std::nullopt, std::nullopt, i(300), set("a", i(2)))), "missing required field: root");
  // The genesis and the first edit; the envelope with neither field left no entry.
  EXPECT_EQ(log_count(), 2);
}

TEST_F(InboundTest, BadTimesUseTheReceptionTime) {
  Hash g = genesis();
  // A negative integer, one below the signed 64-bit range, a text and a float. The float is
  // refused as a time although 3.0 is a whole number.
  const CborValue times[] = {i(-1), i(-(static_cast<__int128>(1) << 64)), t("soon"), CborValue::floating(3.0)};
  uint64_t received = 5000;
  for (const CborValue& time : times) {
    // The reception time grows by one each round, from 5000 to 5003, so the logged time can be
    // told from that of the round before and each edit sorts after the last.
    auto in = envelope(g, g, time, set("t", i(static_cast<__int128>(received))));
    expect_applied(apply(in, received));
    EXPECT_EQ(log_entry(in.hash)->time, static_cast<int64_t>(received));
    ++received;
  }
}

TEST_F(InboundTest, DirectPathExtendsTheStoredVersion) {
  Hash g = genesis();
  auto first = envelope(g, g, i(200), set("a", i(1)));
  expect_applied(apply(first));
  // Names the stored head as `prev` and is later than it (300 against 200), so it can be applied
  // straight onto the stored row.
  auto second = envelope(g, first.hash, i(300), set("b", i(2)));
  expect_applied(apply(second));
  auto row = stored(g);
  EXPECT_EQ(*row->doc.get("a"), i(1));
  EXPECT_EQ(*row->doc.get("b"), i(2));
  EXPECT_EQ(row->prev_edit, second.hash);
  // The row's `luid` is the user passed to `apply_inbound_edit`, not the envelope's `uid`, which
  // is Bob here.
  EXPECT_EQ(row->luid, kAlice);
  auto entry = log_entry(second.hash);
  EXPECT_EQ(entry->prev, first.hash);
  EXPECT_EQ(entry->doc_type, "note");
  // The log keeps the peer's bytes unchanged, so they still match the hash.
  EXPECT_EQ(entry->cbor, second.signed_envelope.data);
  // The rendered time is the edit's own 300, not the reception time of 1000.
  EXPECT_EQ(rendered("SELECT updatedAt FROM note"), Rows{"300"});
}

TEST_F(InboundTest, EarlierEditIsReplayedInItsTimePosition) {
  Hash g = genesis();
  auto later = envelope(g, g, i(300), set("v", t("later")));
  expect_applied(apply(later));
  // Builds on the stored version but is older than its head: rebuilt, so "later" wins.
  auto earlier = envelope(g, later.hash, i(200), set("v", t("earlier")));
  expect_applied(apply(earlier));
  auto row = stored(g);
  EXPECT_EQ(*row->doc.get("v"), t("later"));
  // `prev_edit` names the last entry in (time, hash) order, not the last to arrive: the order is
  // genesis at 100, earlier at 200, later at 300.
  EXPECT_EQ(row->prev_edit, later.hash);
}

TEST_F(InboundTest, EqualTimesAreDecidedByTheHash) {
  Hash g = genesis();
  auto x = envelope(g, g, i(200), set("v", t("x")));
  auto y = envelope(g, g, i(200), set("v", t("y")));
  // Which of the two hashes is smaller depends on the encoded bytes, so the roles are given out at
  // run time.
  const Inbound& low = x.hash < y.hash ? x : y;
  const Inbound& high = x.hash < y.hash ? y : x;
  expect_applied(apply(low));
  expect_applied(apply(high));  // greater hash: applied on top
  EXPECT_EQ(stored(g)->prev_edit, high.hash);
  // The expected value is read from the winning envelope, because either "x" or "y" may win.
  EXPECT_EQ(*stored(g)->doc.get("v"), *high.envelope.get("update")->map_get("$set")->map_get("v"));
}

TEST_F(InboundTest, TwoStoresSeeingTwoEditsInOppositeOrdersConverge) {
  // A second store over its own ds.db holds the same genesis.
  auto key = key_of(9);
  auto other_ds = SqlitePersistence::open_encrypted(path("other.db"), key).get();
  ASSERT_TRUE(other_ds);
  // `other_ds` is kept beside the store so that its row can be read directly further down;
  // `stored` reads only the fixture's own store.
  Store other(std::make_shared<SqlitePersistence>(*other_ds));
  Hash g = genesis();
  ASSERT_EQ(genesis(other), g);

  // Both edits name the genesis as `prev`, so neither has seen the other. Each sets a field of its
  // own, which must survive, and both set `v`, where the later one must win.
  auto a = envelope(g, g, i(200), map({{t("$set"), map({{t("a"), i(1)}, {t("v"), t("a")}})}}), kAlice);
  auto c = envelope(g, g, i(250), map({{t("$set"), map({{t("c"), i(1)}, {t("v"), t("c")}})}}), kBob);
  expect_applied(apply(store(), a));
  expect_applied(apply(store(), c));
  // This store gets the edit of 250 first, so the one of 200 arrives older than the head and has
  // to be replayed beneath it. In both stores `v` ends as "c" and the field `a` is kept.
  expect_applied(apply(other, c));
  expect_applied(apply(other, a));

  auto here = stored(g);
  auto there = *other_ds->get_document(g).get();
  ASSERT_TRUE(there);
  EXPECT_EQ(here->doc, there->doc);
  EXPECT_EQ(*here->doc.get("v"), t("c"));
  EXPECT_EQ(here->prev_edit, c.hash);
  EXPECT_EQ(there->prev_edit, c.hash);
}

TEST_F(InboundTest, DeleteWithSetDeletesAndARestoreBringsTheGroupBack) {
  Hash g = genesis();
  store().set_enforce_write_rules(false);
  Hash child = add_note("child", {{t("parent"), hb(g)}, {t("write"), open_rules()}});
  // The `$set` beside `$delete` has no effect: the kept document has no `x`.
  auto del = envelope(g, g, i(200), map({{t("$delete"), CborValue::boolean(true)}, {t("$set"), map({{t("x"), i(1)}})}}));
  expect_applied(apply(del));
  EXPECT_FALSE(stored(g));
  EXPECT_EQ(trash(g)->grp, del.hash);
  EXPECT_EQ(trash(g)->doc.get("x"), nullptr);
  // The child went with its parent, so neither of the two notes is left in the rendered table.
  EXPECT_EQ(rendered("SELECT count(*) FROM note"), Rows{"0"});

  // An edit to the trashed document is logged and changes the kept document; it stays
  // in the trash.
  const int logs = log_count();
  auto while_trashed = envelope(g, del.hash, i(250), set("y", i(1)));
  expect_applied(apply(while_trashed));
  EXPECT_EQ(log_count(), logs + 1);
  EXPECT_FALSE(stored(g));
  EXPECT_EQ(*trash(g)->doc.get("y"), i(1));
  EXPECT_EQ(trash(g)->grp, del.hash);

  // `prev` names the delete, which identifies the group to bring back, and not the newest entry,
  // which is the edit made while the document was in the trash.
  auto restore = envelope(g, del.hash, i(300), flag("$restore"));
  expect_applied(apply(restore));
  EXPECT_EQ(stored(g)->prev_edit, restore.hash);
  // The edit made in the trash is part of the restored document.
  EXPECT_EQ(*stored(g)->doc.get("y"), i(1));
  EXPECT_TRUE(stored(child));
  EXPECT_EQ(rendered("SELECT count(*) FROM note"), Rows{"2"});
}

TEST_F(InboundTest, RestoreCases) {
  Hash g = genesis();
  // Live, naming a delete not seen here: logged, the document unchanged, applied; the
  // row's prev_edit names the newest entry.
  Hash unseen = sha256(Bytes{7});
  auto noop = envelope(g, unseen, i(200), flag("$restore"));
  expect_applied(apply(noop));
  EXPECT_TRUE(log_entry(noop.hash));
  EXPECT_EQ(stored(g)->prev_edit, noop.hash);
  EXPECT_EQ(stored(g)->doc.get("x"), nullptr);

  auto no_prev = envelope(g, std::nullopt, i(200), flag("$restore"));
  EXPECT_EQ(apply(no_prev).text, "restore envelope missing prev (tombstone)");
  Hash nowhere = sha256(Bytes{5});
  EXPECT_EQ(apply(envelope(nowhere, nowhere, i(200), flag("$restore"))).text,
            "restore references unknown root " + nowhere.hex());

  // Only Alice is named under `$delete`, so Bob's restore fails the write rules, even though the
  // document is live and there would be nothing to bring back.
  Hash guarded = add_note("guarded", {{t("write"), map({{t("$delete"), b(kAlice)}})}});
  auto refused = apply(envelope(guarded, unseen, i(200), flag("$restore"), kBob));
  EXPECT_EQ(refused.text, "restore validation failed: 1 error(s)");
}

TEST_F(InboundTest, RejectionsLogNothing) {
  TypeDef def{.name = "note"};
  def.fields["title"] = FieldDef{.kind = FieldKind::String, .required = true};
  ASSERT_TRUE(store().register_type(def));
  Hash g = genesis();
  Hash guarded = add_note("guarded", {{t("write"), map({{t("title"), b(kAlice)}})}});
  const int logs = log_count();

  auto unknown = sha256(Bytes{1});
  EXPECT_EQ(apply(envelope(unknown, unknown, i(200), set("a", i(1)))).text, "edit references unknown root " + unknown.hex());
  // Removing `title` would leave the document without a field its type requires.
  EXPECT_EQ(apply(envelope(g, g, i(200), map({{t("$unset"), map({{t("title"), t("")}})}}))).text,
            "inbound edit schema validation failed: 1 error(s)");
  EXPECT_EQ(apply(envelope(guarded, guarded, i(200), set("title", t("x")), kBob)).text,
            "edit validation failed: 1 error(s)");
  EXPECT_EQ(log_count(), logs);

  CborValue::Map no_update{{t("root"), hb(g)}, {t("prev"), hb(g)}};
  Bytes bytes = *to_canonical_cbor(CborValue::map(no_update));
  // An envelope without `update` gives an error rather than a Rejected outcome, and it too leaves
  // the log as it was.
  EXPECT_EQ(run_error(store().apply_inbound_edit(sha256(bytes), *Document::from_cbor(bytes), SignedEnvelope{}, kAlice, 1)),
            "operator: invalid update shape: edit envelope missing `update`");
  EXPECT_EQ(log_count(), logs);

  // Without enforcement the rules are skipped, the schema still holds.
  store().set_enforce_write_rules(false);
  // The same bytes, and so the same hash, as the edit refused above. That it applies now shows the
  // refusal left nothing behind that would block a second try.
  expect_applied(apply(envelope(guarded, guarded, i(200), set("title", t("x")), kBob)));
  EXPECT_EQ(apply(envelope(g, g, i(200), map({{t("$unset"), map({{t("title"), t("")}})}}))).text,
            "inbound edit schema validation failed: 1 error(s)");
}

// Restores and edits a peer may not make: each refused, nothing logged, and a replay
// forced afterwards (an edit older than the head) shows none of them took effect.
TEST_F(InboundTest, InboundAuthorisation) {
  Hash g = genesis();
  Hash other = add_note("other", {{t("write"), open_rules()}});
  auto edit = envelope(g, g, i(200), set("a", i(1)));
  expect_applied(apply(edit));
  // A genuine delete, but of another root, so that a restore of `g` can name a group that exists
  // and is still not its own.
  auto other_delete = envelope(other, other, i(200), flag("$delete"));
  expect_applied(apply(other_delete));
  auto del = envelope(g, edit.hash, i(300), flag("$delete"));
  expect_applied(apply(del));
  ASSERT_TRUE(trash(g));

  struct Case {
    const char* name;
    Inbound in;
    std::string text;
  };
  // The times of 400 lie after the delete at 300, so lateness plays no part in these refusals. The
  // far-ahead restore is 25 hours past the reception time: 1000 + 90000000 = 90001000. The
  // greatest unsigned 64-bit value is a valid time, so it is refused as too far ahead instead of
  // being replaced by the reception time.
  const Case cases[] = {
      {"restore carrying other operators",
       envelope(g, del.hash, i(400), map({{t("$restore"), CborValue::boolean(true)}, {t("$set"), map({{t("write"), map({})}})}})),
       "restore envelope carries other operators"},
      {"restore with an @set", envelope(g, del.hash, i(400), map({{t("$restore"), CborValue::boolean(true)}, {t("@set"), map({{t("a"), i(9)}})}})),
       "restore envelope carries other operators"},
      {"restore naming another root's group", envelope(g, other_delete.hash, i(400), flag("$restore")),
       "restore prev is not a delete of root " + g.hex()},
      {"restore naming an edit", envelope(g, edit.hash, i(400), flag("$restore")),
       "restore prev is not a delete of root " + g.hex()},
      {"restore naming the genesis", envelope(g, g, i(400), flag("$restore")),
       "restore prev is not a delete of root " + g.hex()},
      {"delete and restore together",
       envelope(g, del.hash, i(400), map({{t("$delete"), CborValue::boolean(true)}, {t("$restore"), CborValue::boolean(true)}})),
       "$restore and $delete are mutually exclusive"},
      {"edit changing _type", envelope(g, g, i(400), set("_type", t("task"))), "edit changes _type or uid"},
      {"edit removing uid", envelope(g, g, i(400), map({{t("$unset"), map({{t("uid"), t("")}})}})),
       "edit changes _type or uid"},
      {"restore from far ahead", envelope(g, del.hash, i(1000 + 25 * 3'600'000), flag("$restore")),
       "edit time 90001000 is too far ahead of this node's clock"},
      {"edit from the end of time", envelope(g, g, i((static_cast<__int128>(1) << 64) - 1), set("a", i(2))),
       "edit time 18446744073709551615 is too far ahead of this node's clock"},
  };
  const int logs = log_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = apply(c.in);
    EXPECT_EQ(o.kind, InjectOutcome::Kind::Rejected);
    EXPECT_EQ(o.text, c.text);
  }
  EXPECT_EQ(log_count(), logs);

  // A late edit takes the replay path: the document stays deleted, as it was kept.
  expect_applied(apply(envelope(g, g, i(150), set("b", i(1)))));
  // The edit at 150 sorts before the delete at 300, so the rebuilt document ends up deleted again,
  // in the same group.
  EXPECT_FALSE(stored(g));
  EXPECT_EQ(trash(g)->grp, del.hash);
  EXPECT_EQ(*trash(g)->doc.get("_type"), t("note"));
  EXPECT_NE(trash(g)->doc.get("uid"), nullptr);
  // The restore of `g` that named this document's delete did not bring it back either.
  EXPECT_TRUE(trash(other));
  // A proper restore still works.
  expect_applied(apply(envelope(g, del.hash, i(400), flag("$restore"))));
  EXPECT_EQ(*stored(g)->doc.get("a"), i(1));
  // `b` came from the late edit that arrived while the document was in the trash.
  EXPECT_EQ(*stored(g)->doc.get("b"), i(1));
}

TEST_F(InboundTest, AnUpdateThatFailsAtItsPlaceIsLoggedAndChangesNothing) {
  Hash g = genesis();
  const Rows before = ds("SELECT doc FROM _ds_documents");
  // `title` holds the text "g", so `$inc` cannot be applied to it. The envelope itself is well
  // formed, and the outcome is Applied, not Rejected.
  auto bad = envelope(g, g, i(200), map({{t("$inc"), map({{t("title"), i(1)}})}}));
  expect_applied(apply(bad));
  EXPECT_TRUE(log_entry(bad.hash));
  EXPECT_EQ(ds("SELECT doc FROM _ds_documents"), before);
  // The row's head moves to the failed edit although the document column is the same as before, so
  // the next edit can name it as `prev`.
  EXPECT_EQ(stored(g)->prev_edit, bad.hash);
  // Later edits of the document still apply.
  expect_applied(apply(envelope(g, bad.hash, i(300), set("a", i(1)))));
  EXPECT_EQ(*stored(g)->doc.get("a"), i(1));
}

TEST_F(InboundTest, ARebuiltRowKeepsItsSignature) {
  auto signer = std::make_shared<RecordingSigner>();
  store().set_signer(signer);
  Hash g = genesis();
  // Copied before the edits, to be compared with the rebuilt row.
  const CborValue signed_value = *stored(g)->doc.get("signed");
  expect_applied(apply(envelope(g, g, i(300), set("a", i(1)))));
  expect_applied(apply(envelope(g, g, i(200), set("b", i(1)))));  // replay path
  ASSERT_NE(stored(g)->doc.get("signed"), nullptr);
  EXPECT_EQ(*stored(g)->doc.get("signed"), signed_value);
}

TEST_F(InboundTest, LocalChangesAreStampedAfterTheNewestEntry) {
  Hash g = genesis();
  const uint64_t ahead = static_cast<uint64_t>(now_ms()) + 3'600'000;
  auto peer = envelope(g, g, i(ahead), set("v", t("peer")));
  // Received at the real time, which makes the peer's edit one hour ahead and still acceptable.
  // With the default of 1000 it would be refused.
  expect_applied(apply(peer, static_cast<uint64_t>(now_ms())));
  auto mine = run_ok(store().edit(by_hash(g), parse_update(set("v", t("mine"))), kAlice));
  // The local edit gets the newest entry's time plus one instead of the clock's time. Stamped by
  // the clock it would sort before the peer's edit, and a replay would turn `v` back to "peer".
  EXPECT_EQ(log_entry(mine.hash)->time, static_cast<int64_t>(ahead + 1));
  EXPECT_EQ(*stored(g)->doc.get("v"), t("mine"));
  // Replayed, the local edit still comes last.
  EXPECT_EQ(*run_ok(store().replay_root_log(g)).doc->get("v"), t("mine"));
}

TEST_F(InboundTest, UntypedStoredDocumentFails) {
  StoredDocument row{doc({{t("uid"), b(kAlice)}}), kAlice, std::nullopt};
  Hash h = sha256(Bytes{8});
  // Written straight to the database, since the row lacks `_type`. The hash is an arbitrary key,
  // not that of the content.
  ASSERT_TRUE(sqlite_->put_document(h, row).get());
  EXPECT_EQ(apply_error(envelope(h, h, i(1), set("a", i(1)))), "missing required field: _type");
}

TEST_F(InboundTest, LateDeletionStillDeletes) {
  Hash g = genesis();
  store().set_enforce_write_rules(false);
  // The edit of 300 arrives before the delete of 200, so replay meets the delete first and the
  // edit after it. The edit does not revive the document, but its `v` is kept in the trashed copy.
  auto later = envelope(g, g, i(300), set("v", i(1)));
  expect_applied(apply(later));
  auto del = envelope(g, g, i(200), flag("$delete"));
  expect_applied(apply(del));
  EXPECT_FALSE(stored(g));
  auto row = trash(g);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->grp, del.hash);  // the delete entry that left it deleted
  EXPECT_EQ(row->prev_edit, later.hash);  // the last entry in replay order
  EXPECT_EQ(*row->doc.get("v"), i(1));
}

TEST_F(InboundTest, ReplayOfAnEmptyLogIsNotFound) {
  EXPECT_EQ(run_error(store().replay_root_log(sha256(Bytes{3}))), "document not found");
  Hash g = genesis();
  auto replayed = run_ok(store().replay_root_log(g));
  ASSERT_TRUE(replayed.doc);
  // A log holding only the genesis replays to the genesis itself, with its own time of 100.
  EXPECT_EQ(replayed.last_hash, g);
  EXPECT_EQ(replayed.last_time, 100);
}

// A chain of documents, each the parent of the next and each edited after its child was
// made: judging the last one's creation replays every parent above it, one inside the
// other. Past the nesting limit the parents' rows answer, so a chain longer than the
// limit is judged without running off the stack, and as its rows have it.
TEST_F(InboundTest, ALongChainOfParentsIsJudgedWithinTheNestingLimit) {
  // Each document allows notes to be created beneath it through `$child`, so every creation in the
  // chain is judged by the rules of its parent.
  const CborValue rules = map({{t("*"), t("any")},
                               {t("$delete"), t("any")},
                               {t("$child"), map({{t("note"), map({{t("$create"), t("any")}, {t("*"), t("any")}})}})}});
  // The rows, not the disk, are what this is about.
  ds("PRAGMA synchronous = OFF");
  // A few levels past the limit, so that judging the last document has to reach the point where
  // the rows answer.
  const int depth = static_cast<int>(store_detail::kParentNestingLimit) + 4;
  std::vector<Hash> chain;
  for (int n = 0; n < depth; ++n) {
    CborValue::Map m{{t("uid"), b(kAlice)}, {t("n"), i(n)}, {t("time"), i(1000 + n)}, {t("write"), rules}};
    if (n > 0) m.emplace_back(t("parent"), hb(chain.back()));
    chain.push_back(run_ok(store().add("note", doc(std::move(m)), kAlice)));
  }
  // Quicker without the checks, which the adds made already.
  store().set_enforce_write_rules(false);
  for (const Hash& h : chain) expect_applied(apply(envelope(h, h, i(5000), set("x", i(1)))));
  // Switched back on before the replay, so that the creation of the last document is really judged
  // against its parents.
  store().set_enforce_write_rules(true);
  // Placed before the last document's newest entry: its log is replayed.
  expect_applied(apply(envelope(chain.back(), chain.back(), i(3000), set("y", i(2)))));
  auto last = stored(chain.back());
  ASSERT_TRUE(last);
  EXPECT_EQ(*last->doc.get("x"), i(1));
  EXPECT_EQ(*last->doc.get("y"), i(2));
  auto replayed = run_ok(store().replay_root_log(chain.back()));
  // The replay found no reason to refuse the creation, although the chain above it is longer than
  // the limit.
  EXPECT_FALSE(replayed.creation_refusal);
}

}  // namespace inbound_test
}  // namespace
}  // namespace vesk
