// Trash, restore and purge of document trees: groups, the depth-first order of the
// batch, children trashed on their own, prev_edit after a restore, purging across
// groups and bans, and what a failure half-way leaves.
#include <algorithm>
#include <cstring>

#include "document-store/store/tests/store_fixture.h"

namespace vesk {
namespace {
namespace trash_test {

using namespace test;

// Moves small parent and child trees between the live documents and the trash, then compares
// ds.db, the log and the render batch. Some tests call trash_tree, restore_tree and purge_tree
// directly, choosing the group, time and batch themselves; others go through edit, delete_ and
// restore, where the tombstone's hash becomes the group. The group ties a delete to its restore:
// rows trashed together come back together. Write rules are switched off for the whole suite, and
// kBob deletes and restores documents stored under kAlice.
class TrashTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store().set_enforce_write_rules(false);
  }
  // The tree exists only through this field: a child holds its parent's hash bytes under "parent",
  // and the parent holds nothing about its children. The parent must therefore be added first.
  Hash child_of(const Hash& parent, const char* title, std::string type = "note") {
    return add_note(title, {{t("parent"), hb(parent)}}, std::move(type));
  }
  // Deletes through an edit carrying "$delete" and returns the hash of the tombstone envelope,
  // which is also the group of the trash rows. Calling delete_ instead gives the list of trashed
  // documents.
  Hash delete_doc(const Hash& h) {
    auto e = run_ok(store().edit(by_hash(h), parse_update(map({{t("$delete"), CborValue::boolean(true)}})), kBob));
    EXPECT_EQ(e.kind, EditOutcome::Kind::Tombstone);
    return e.hash;
  }
  // Siblings come in whatever order the query gives, so lists of hashes are compared sorted. The
  // argument is a copy, and the caller's vector keeps its order.
  static std::vector<Hash> sorted(std::vector<Hash> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  // Turns a batch into strings whose order can be compared. Documents are told apart by the first
  // four hex digits of their hash, while an archive op carries no hash in its string and is found
  // by its position.
  std::vector<std::string> op_kinds(const RenderBatch& batch) {
    std::vector<std::string> out;
    for (const RenderOp& op : batch) {
      if (auto* d = std::get_if<RenderOp::Delete>(&op.v)) out.push_back("delete " + d->hash.hex().substr(0, 4));
      if (std::holds_alternative<RenderOp::TemporalArchive>(op.v)) out.push_back("archive");
      if (auto* u = std::get_if<RenderOp::Upsert>(&op.v)) out.push_back("upsert " + u->hash.hex().substr(0, 4));
    }
    return out;
  }
  static std::string short_of(const Hash& h) { return h.hex().substr(0, 4); }
};

TEST_F(TrashTest, DeleteTrashesTheTreeDepthFirstUnderOneGroup) {
  TypeDef def{.name = "note"};
  // A temporal field makes trashing add an archive op for the items. Of the four documents below
  // only the grandchild has tags.
  def.fields["tags"] = FieldDef{.kind = FieldKind::Array, .temporal = TemporalSpec{"note_tags", "id"}};
  ASSERT_TRUE(store().register_type(def));
  Hash parent = add_note("p");
  Hash first = child_of(parent, "c1");
  Hash grandchild = add_note("g", {{t("parent"), hb(first)}, {t("tags"), arr({map({{t("id"), i(1)}})})}});
  Hash second = child_of(parent, "c2");

  auto batch = std::make_shared<RenderBatch>();
  Hash group = sha256(Bytes{7});
  ASSERT_TRUE(run(store().trash_tree(parent, group, 1234, kBob, batch)));
  // The query's order decides between the two children; the grandchild stands before
  // its parent, the parent last.
  auto kinds = op_kinds(*batch);
  // Four documents give four deletes, and the grandchild's tags add one archive: 4 + 1 = 5.
  ASSERT_EQ(kinds.size(), 5u);
  EXPECT_EQ(kinds.back(), "delete " + short_of(parent));
  auto pos = [&](const std::string& k) { return std::find(kinds.begin(), kinds.end(), k) - kinds.begin(); };
  EXPECT_LT(pos("delete " + short_of(grandchild)), pos("delete " + short_of(first)));
  // The archive directly follows the delete of the document that owned the items.
  EXPECT_EQ(pos("archive"), pos("delete " + short_of(grandchild)) + 1);
  EXPECT_LT(pos("delete " + short_of(second)), pos("delete " + short_of(parent)));

  auto rows = *sqlite_->trash_by_group(group).get();
  EXPECT_EQ(rows.size(), 4u);
  for (const TrashEntry& row : rows) {
    // Time and deleter are the arguments given to trash_tree, while luid below is carried over
    // from the stored document.
    EXPECT_EQ(row.deleted_at, 1234);
    EXPECT_EQ(row.deleted_by, kBob);
    EXPECT_EQ(row.doc_type, "note");
    EXPECT_EQ(row.luid, kAlice);
    EXPECT_FALSE(stored(row.root));
  }
  auto* archive = std::get_if<RenderOp::TemporalArchive>(&(*batch)[static_cast<std::size_t>(pos("archive"))].v);
  EXPECT_EQ(archive->removed_at, 1234);
  EXPECT_EQ(archive->removed_by, kAlice);  // the row's luid
}

TEST_F(TrashTest, ChildTrashedOnItsOwnKeepsItsGroup) {
  Hash parent = add_note("p");
  Hash lone = child_of(parent, "lone");
  Hash kept = child_of(parent, "kept");
  // Trashed first, under a tombstone of its own, so the parent's delete no longer finds it among
  // the live children.
  Hash lone_group = delete_doc(lone);
  auto parent_group = run_ok(store().delete_(parent, kBob));
  EXPECT_EQ(sorted(parent_group), sorted({parent, kept}));
  EXPECT_EQ(trash(lone)->grp, lone_group);

  auto restored = run_ok(store().restore(parent, kBob));
  EXPECT_EQ(sorted(restored), sorted({parent, kept}));
  // Restoring works by group, not by parentage: the parent is back, yet this child stays in the
  // trash under its own group.
  EXPECT_FALSE(stored(lone));
  EXPECT_TRUE(trash(lone));
}

TEST_F(TrashTest, RestoreGivesTheRestoreHashOnlyToTheDeletedRoot) {
  Hash parent = add_note("p");
  Hash child = child_of(parent, "c");
  // Read before the delete, to show later that the child's own edit chain was never touched.
  auto child_prev = stored(child)->prev_edit;
  Hash tombstone = delete_doc(parent);
  // Restored through the child: the group comes back, and the envelope is the parent's.
  auto e = run_ok(store().edit(by_hash(child), parse_update(map({{t("$restore"), CborValue::boolean(true)}})), kBob));
  EXPECT_EQ(log_entry(e.hash)->root, parent);
  EXPECT_EQ(log_entry(e.hash)->prev, tombstone);
  // The restore envelope is logged for the parent alone, so only the parent's prev_edit moves to
  // it. Pointing the child at it would link the child to an entry of another document's log.
  EXPECT_EQ(stored(parent)->prev_edit, e.hash);
  EXPECT_EQ(stored(child)->prev_edit, child_prev);
  EXPECT_EQ(rendered("SELECT count(*) FROM note"), Rows{"2"});
}

TEST_F(TrashTest, RestoreOfAGroupWithoutTombstoneKeepsPrevEdits) {
  Hash doc_hash = add_note("p");
  auto prev = stored(doc_hash)->prev_edit;
  // No tombstone in the log has this hash, so nothing says which document was the deleted root.
  Hash unlogged_group = sha256(Bytes{4});
  ASSERT_TRUE(run(store().trash_tree(doc_hash, unlogged_group, 1, kBob, std::make_shared<RenderBatch>())));
  auto batch = std::make_shared<RenderBatch>();
  ASSERT_TRUE(run(store().restore_tree(unlogged_group, sha256(Bytes{5}), batch)));
  // The second argument of restore_tree would become the root's prev_edit; with no root known, it
  // is written nowhere.
  EXPECT_EQ(stored(doc_hash)->prev_edit, prev);
  EXPECT_EQ(batch->size(), 1u);
  // An empty group: nothing to do.
  EXPECT_TRUE(run(store().restore_tree(sha256(Bytes{6}), sha256(Bytes{5}), batch)));
  EXPECT_EQ(batch->size(), 1u);
}

TEST_F(TrashTest, RestoredRowsRenderTheirTimeOrZero) {
  struct Case {
    const char* name;
    std::optional<CborValue> time;
    // Only a non-negative integer is rendered as it stands. A missing time, -4 and 2.5 all become
    // 0, and 7 stays 7.
    int64_t rendered;
  } cases[] = {{"none", std::nullopt, 0}, {"negative", i(-4), 0}, {"float", CborValue::floating(2.5), 0}, {"7", i(7), 7}};
  for (auto& c : cases) {
    CborValue::Map m{{t("uid"), b(kAlice)}, {t("n"), t(c.name)}};
    if (c.time) m.emplace_back(t("time"), *c.time);
    // Written straight to ds.db: the store itself always completes "time".
    Hash h = sha256(Bytes(c.name, c.name + strlen(c.name)));
    StoredDocument row{doc(m), kAlice, std::nullopt};
    // Without "_type" the restore would put no Upsert into the batch, and the size check below
    // would fail.
    row.doc.set("_type", t("note"));
    ASSERT_TRUE(sqlite_->put_document(h, row).get());
    // The name lengths 4, 8, 5 and 1 give each case a group of its own; a new case should have a
    // length not yet used.
    Hash group = sha256(Bytes{static_cast<uint8_t>(strlen(c.name))});
    ASSERT_TRUE(run(store().trash_tree(h, group, 1, kBob, std::make_shared<RenderBatch>())));
    auto batch = std::make_shared<RenderBatch>();
    ASSERT_TRUE(run(store().restore_tree(group, sha256(Bytes{1}), batch)));
    ASSERT_EQ(batch->size(), 1u) << c.name;
    auto* up = std::get_if<RenderOp::Upsert>(&(*batch)[0].v);
    // The type is not registered here, so the row uses the default column names for both times,
    // and both are filled from the single "time" field.
    EXPECT_EQ(*up->row.map_get("createdAt"), i(c.rendered)) << c.name;
    EXPECT_EQ(*up->row.map_get("updatedAt"), i(c.rendered)) << c.name;
  }
}

// The delete archives a document's temporal items; the restore puts them back as current
// items, so a restored identity shows its signers again.
TEST_F(TrashTest, RestoredDocumentsGetTheirTemporalItemsBack) {
  TypeDef def{.name = "device"};
  def.fields["signers"] = FieldDef{.kind = FieldKind::Array, .temporal = TemporalSpec{"device_signers", "signerId"}};
  ASSERT_TRUE(store().register_type(def));
  CborValue signers = arr({map({{t("signerId"), t("s1")}}), map({{t("signerId"), t("s2")}})});
  Hash h = add_note("d", {{t("signers"), signers}}, "device");
  // Archived items stay in the table with removed_at set, so the query has to filter on it to see
  // the current ones.
  const char* current = "SELECT json_extract(row, '$.signerId') FROM device_signers WHERE removed_at IS NULL ORDER BY 1";
  ASSERT_EQ(rendered(current), (Rows{"s1", "s2"}));
  delete_doc(h);
  EXPECT_EQ(rendered(current), Rows{});
  run_ok(store().restore(h, kBob));
  EXPECT_EQ(rendered(current), (Rows{"s1", "s2"}));
  // The document's own row is back exactly once, beside its two items.
  EXPECT_EQ(rendered("SELECT count(*) FROM device"), Rows{"1"});
}

TEST_F(TrashTest, UntypedDocumentsAddNothingToTheBatch) {
  // With no "_type" there is no table to render to. The document still moves to the trash and
  // back, and only the batch stays empty.
  StoredDocument row{doc({{t("uid"), b(kAlice)}}), kAlice, std::nullopt};
  Hash h = sha256(Bytes{42});
  ASSERT_TRUE(sqlite_->put_document(h, row).get());
  auto batch = std::make_shared<RenderBatch>();
  ASSERT_TRUE(run(store().trash_tree(h, sha256(Bytes{43}), 1, kBob, batch)));
  EXPECT_TRUE(trash(h));
  EXPECT_TRUE(batch->empty());
  ASSERT_TRUE(run(store().restore_tree(sha256(Bytes{43}), h, batch)));
  EXPECT_TRUE(stored(h));
  EXPECT_TRUE(batch->empty());
}

TEST_F(TrashTest, PurgeRemovesLiveAndTrashedDescendantsChildrenFirst) {
  Hash parent = add_note("p");
  Hash live = child_of(parent, "live");
  Hash gone = child_of(parent, "trashed");
  // This child now lies in the trash under its own group, while its sibling is live. The purge has
  // to look for children in both places.
  delete_doc(gone);

  auto batch = std::make_shared<RenderBatch>();
  auto purged = std::make_shared<std::vector<Hash>>();
  ASSERT_TRUE(run(store().purge_tree(parent, batch, purged)));
  ASSERT_EQ(purged->size(), 3u);
  // Children are purged before their parent, so the parent closes the list; the two before it may
  // come in either order.
  EXPECT_EQ(purged->back(), parent);
  EXPECT_EQ(sorted({(*purged)[0], (*purged)[1]}), sorted({live, gone}));
  for (const Hash& h : {parent, live, gone}) {
    EXPECT_FALSE(stored(h));
    EXPECT_FALSE(trash(h));
    EXPECT_TRUE(*sqlite_->is_banned(h).get());
    // The log entries go as well, including the tombstone written when the one child was deleted.
    EXPECT_TRUE(sqlite_->log_of_root(h).get()->empty());
  }
  EXPECT_EQ(batch->size(), 3u);  // one Delete each: the trashed child's type comes from its trash row
}

TEST_F(TrashTest, PurgingATrashedChildLeavesTheRestOfItsGroup) {
  Hash parent = add_note("p");
  Hash a = child_of(parent, "a");
  Hash b_ = child_of(parent, "b");
  delete_doc(parent);
  auto purged = std::make_shared<std::vector<Hash>>();
  ASSERT_TRUE(run(store().purge_tree(a, std::make_shared<RenderBatch>(), purged)));
  // The purge goes down from the given document, never up or sideways: the parent and the sibling
  // in the same group are untouched.
  EXPECT_EQ(*purged, std::vector<Hash>{a});
  EXPECT_TRUE(trash(b_));
  EXPECT_TRUE(trash(parent));
  auto restored = run_ok(store().restore(parent, kBob));
  // The group can still be restored after losing a member; it brings back what is left of it.
  EXPECT_EQ(sorted(restored), sorted({parent, b_}));
}

TEST_F(TrashTest, PurgingAnUnknownHashBansIt) {
  Hash nowhere = sha256(Bytes{99});
  auto batch = std::make_shared<RenderBatch>();
  auto purged = std::make_shared<std::vector<Hash>>();
  ASSERT_TRUE(run(store().purge_tree(nowhere, batch, purged)));
  // Nothing was removed, so nothing is reported or rendered. The ban alone is recorded, and it
  // needs no document to exist.
  EXPECT_TRUE(purged->empty());
  EXPECT_TRUE(batch->empty());
  EXPECT_TRUE(*sqlite_->is_banned(nowhere).get());
}

TEST_F(TrashTest, FailureHalfWayLeavesTheTreeAsItWas) {
  Hash parent = add_note("p");
  std::vector<Hash> children;
  for (int n = 0; n < 5; ++n) children.push_back(child_of(parent, ("c" + std::to_string(n)).c_str()));
  // Read while all five children are live, since the query no longer finds them once they are
  // trashed.
  auto order = *sqlite_->query(Filter().eq("parent", hb(parent))).get();
  // The third child's trash row fails.
  faulty_->fail_op = "put_trash";
  // Two calls of put_trash succeed before the failure, so two children have already been moved
  // when the error comes.
  faulty_->fail_after = 2;
  auto batch = std::make_shared<RenderBatch>();
  EXPECT_EQ(run_error(store().trash_tree(parent, sha256(Bytes{1}), 1, kBob, batch)), "persistence: backend: injected");
  // The moves share one transaction, so the failure undoes the two finished ones too. Without
  // that, part of the tree would sit in the trash under a group whose root is still live.
  for (std::size_t n = 0; n < 5; ++n) EXPECT_TRUE(stored(order[n].first)) << n;
  EXPECT_TRUE(stored(parent));
  EXPECT_EQ(ds("SELECT count(*) FROM _ds_trash"), Rows{"0"});
}

TEST_F(TrashTest, DeleteThatFailsToTrashReturnsTheErrorWithoutRendering) {
  Hash h = add_note("p");
  // Adding the note rendered a batch of its own, which has to go before the check that the delete
  // renders none.
  renderer_->batches.clear();
  // The trash row is written before the live document is removed, so this fails between the two
  // halves of the move.
  faulty_->fail_op = "delete_document";
  EXPECT_EQ(run_error(store().delete_(h, kBob)), "persistence: backend: injected");
  EXPECT_TRUE(renderer_->batches.empty());
  EXPECT_FALSE(trash(h));  // the trash row went with the failing transaction
  EXPECT_TRUE(stored(h));
}

}  // namespace trash_test
}  // namespace
}  // namespace vesk
