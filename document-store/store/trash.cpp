// The three tree walks under deletes, restores and purges: a live document with its live
// descendants into the trash under one group, a whole group back, and a document with
// every descendant (live or trashed) out for good with its root banned. They neither
// sign nor log; they append render operations to the caller's batch, which the caller
// applies. Each walk reads first and then writes everything it found in one
// transaction: an error leaves the tree as it was.
#include <map>
#include <set>

#include "document-store/store/store_internal.h"

namespace vesk {

namespace store_detail {

namespace {

using Visited = std::shared_ptr<std::set<Hash>>;
using Ops = std::shared_ptr<std::vector<WriteOp>>;

// Matches on the parent field as raw bytes. The walks run it against the live documents only;
// trashed children have to be found another way.
Filter children_of(const Hash& hash) { return Filter().eq("parent", CborValue::bytes(hash.span())); }

// Builds the trash row from the live row. The luid and prev_edit are carried over so that a
// restore can put them back, and the type is stored beside the document so that a purge can tell
// it from the trash row alone.
TrashEntry trash_row(const Hash& root, const Hash& group, const StoredDocument& stored, int64_t deleted_at,
                     const Bytes& deleted_by) {
  TrashEntry row;
  row.root = root;
  row.doc = stored.doc;
  row.luid = stored.luid;
  row.prev_edit = stored.prev_edit;
  row.doc_type = text_type(stored.doc);
  row.deleted_by = deleted_by;
  row.deleted_at = deleted_at;
  row.grp = group;
  return row;
}

// What stays the same through one whole recursion. It is shared and const, so each level sees the
// same group, time and deleter, and a restore can later find every row by that group.
struct TrashWalk {
  Hash group;
  int64_t deleted_at = 0;
  Bytes deleted_by;
  Hash top;
  // When set, replaces the stored document in the trash row of top, and of no other row.
  std::optional<Document> top_doc;
  // When set, becomes the prev_edit of top's trash row; descendants keep the one they had.
  std::optional<Hash> top_prev;
};

// A document whose parent chain leads back into the walk's own path is passed over the
// second time: its subtree is already being handled. Reads only; the statements go to ops.
StoreTask<void> trash_walk(Store store, Hash root, std::shared_ptr<const TrashWalk> walk,
                           std::shared_ptr<RenderBatch> batch, Ops ops, Visited visited) {
  if (!visited->insert(root).second) co_return StoreResult<void>{};
  auto persistence = store.persistence();
  auto row = co_await await_persistence(persistence->get_document(root));
  if (!row) co_return std::unexpected(row.error());
  // No live row is a success with nothing to do, and the walk does not look below it. A repeated
  // delete of a root that is no longer live therefore adds no statements.
  if (!*row) co_return StoreResult<void>{};
  StoredDocument stored = std::move(**row);

  auto children = co_await await_persistence(persistence->query(children_of(root)));
  if (!children) co_return std::unexpected(children.error());
  // Children go first, so the statements run from the leaves up. With B under A, ops receives the
  // put and delete of B, then the put and delete of A.
  for (const DocumentRow& child : *children) {
    auto done = co_await trash_walk(store, child.first, walk, batch, ops, visited);
    if (!done) co_return done;
  }

  TrashEntry entry = trash_row(root, walk->group, stored, walk->deleted_at, walk->deleted_by);
  // The replacements touch only the trash entry. The type and the temporal operations below still
  // come from the stored document, which is the one that was rendered while it was live.
  if (root == walk->top) {
    if (walk->top_doc) entry.doc = *walk->top_doc;
    if (walk->top_prev) entry.prev_edit = walk->top_prev;
  }
  ops->push_back({WriteOp::PutTrash{std::move(entry)}});
  ops->push_back({WriteOp::DeleteDocument{root}});

  // A document without a text type still moves to the trash; it just adds nothing to the batch.
  if (auto type = text_type(stored.doc)) {
    auto temporal = store.temporal_ops_for_delete(*type, root, &stored.doc, walk->deleted_at,
                                                  std::span<const uint8_t>(stored.luid));
    if (!temporal) co_return std::unexpected(temporal.error());
    batch->push_back({RenderOp::Delete{*type, root}});
    for (auto& op : *temporal) batch->push_back(std::move(op));
  }
  co_return StoreResult<void>{};
}

// Walks live and trashed descendants alike, whatever group they were trashed under. Like the trash
// walk it only reads, and visited stops a parent loop from recursing forever.
StoreTask<void> purge_walk(Store store, Hash hash, std::shared_ptr<RenderBatch> batch,
                           std::shared_ptr<std::vector<Hash>> purged, Ops ops, Visited visited) {
  if (!visited->insert(hash).second) co_return StoreResult<void>{};
  auto persistence = store.persistence();
  auto live = co_await await_persistence(persistence->get_document(hash));
  if (!live) co_return std::unexpected(live.error());
  auto trashed = co_await await_persistence(persistence->get_trash(hash));
  if (!trashed) co_return std::unexpected(trashed.error());

  std::optional<std::string> type;
  if (*live)
    type = text_type((**live).doc);
  else if (*trashed)
    type = (**trashed).doc_type;

  // An unknown hash is still banned, but it is not reported in purged, and neither its log nor
  // anything below it is touched.
  if (!*live && !*trashed) {
    ops->push_back({WriteOp::BanRoot{hash}});
    co_return StoreResult<void>{};
  }

  auto children = co_await await_persistence(persistence->query(children_of(hash)));
  if (!children) co_return std::unexpected(children.error());
  for (const DocumentRow& child : *children) {
    auto done = co_await purge_walk(store, child.first, batch, purged, ops, visited);
    if (!done) co_return done;
  }
  // Trashed children are picked out by parent from the full trash list, which is read again for
  // each document found, so the cost grows with documents purged times trash size.
  auto trash = co_await await_persistence(persistence->list_trash());
  if (!trash) co_return std::unexpected(trash.error());
  for (const TrashEntry& row : *trash) {
    // A row without a parent compares unequal to any hash and is skipped too.
    if (row.doc.parent() != hash) continue;
    auto done = co_await purge_walk(store, row.root, batch, purged, ops, visited);
    if (!done) co_return done;
  }

  // Both the live and the trash row are deleted, whichever of them was found above. These come
  // after the recursion, so a parent's statements follow those of its descendants.
  ops->push_back({WriteOp::DeleteDocument{hash}});
  ops->push_back({WriteOp::DeleteTrash{hash}});
  ops->push_back({WriteOp::DeleteLogOfRoot{hash}});
  ops->push_back({WriteOp::BanRoot{hash}});
  if (type) batch->push_back({RenderOp::Delete{*type, hash}});
  purged->push_back(hash);
  co_return StoreResult<void>{};
}

}  // namespace

// Takes no lock and writes nothing: the caller holds the root's lock and applies ops. The optional
// document and prev_edit are for the root alone.
StoreTask<void> plan_trash(Store store, Hash root, Hash group, int64_t deleted_at, Bytes deleted_by,
                           std::optional<Document> root_doc, std::optional<Hash> root_prev,
                           std::shared_ptr<RenderBatch> batch, std::shared_ptr<std::vector<WriteOp>> ops) {
  auto walk = std::make_shared<TrashWalk>(
      TrashWalk{group, deleted_at, std::move(deleted_by), root, std::move(root_doc), root_prev});
  co_return co_await trash_walk(store, root, walk, batch, ops, std::make_shared<std::set<Hash>>());
}

StoreTask<void> plan_restore_rows(Store store, Hash top, std::vector<TrashEntry> rows, std::optional<Document> top_doc,
                                  std::optional<Hash> top_prev, std::shared_ptr<RenderBatch> batch,
                                  std::shared_ptr<std::vector<WriteOp>> ops) {
  for (TrashEntry& row : rows) {
    const bool is_top = row.root == top;
    StoredDocument stored;
    // The replacement document applies to the top row only; every other row returns exactly as it
    // was trashed.
    stored.doc = is_top && top_doc ? *top_doc : row.doc;
    stored.luid = row.luid;
    // For example, with rows A (top) and B and a given top_prev, A comes back pointing at top_prev
    // and B at the edit it had before the delete.
    stored.prev_edit = is_top && top_prev ? top_prev : row.prev_edit;
    if (auto type = text_type(stored.doc)) {
      // The flat row and the document's temporal items, which its delete archived.
      const int64_t time = static_cast<int64_t>(stored.doc.time().value_or(0));
      auto rendered = write_batch(store, *type, row.root, nullptr, stored.doc, time, row.luid, row.luid);
      if (!rendered) co_return std::unexpected(rendered.error());
      for (auto& op : *rendered) batch->push_back(std::move(op));
    }
    // Must follow the rendering, which still reads stored.doc; the move here empties it.
    ops->push_back({WriteOp::PutDocument{row.root, std::move(stored)}});
    ops->push_back({WriteOp::DeleteTrash{row.root}});
  }
  co_return StoreResult<void>{};
}

// The group is also the hash of the delete's log entry, so one value finds both the trashed rows
// and, through that entry's root, the document the delete was made on.
StoreTask<void> plan_restore(Store store, Hash group, Hash restore_hash, std::optional<Document> root_doc,
                             std::optional<Hash> root_prev, std::shared_ptr<RenderBatch> batch,
                             std::shared_ptr<std::vector<WriteOp>> ops) {
  auto persistence = store.persistence();
  auto tombstone = co_await await_persistence(persistence->get_log_entry(group));
  if (!tombstone) co_return std::unexpected(tombstone.error());
  auto rows = co_await await_persistence(persistence->trash_by_group(group));
  if (!rows) co_return std::unexpected(rows.error());
  // Without the tombstone no row is the document the delete was made on: each keeps its
  // own prev_edit.
  if (!*tombstone) co_return co_await plan_restore_rows(store, Hash{}, std::move(*rows), std::nullopt, std::nullopt, batch, ops);
  // Without an explicit root_prev the top document's last edit becomes the restore itself.
  co_return co_await plan_restore_rows(store, (**tombstone).root, std::move(*rows), std::move(root_doc),
                                       root_prev.value_or(restore_hash), batch, ops);
}

// Picks from a group the rows that are root or lie beneath it, in the order the group lists them.
// If the group holds A, B under A, C under B, and D under a parent elsewhere, asking for B gives B
// and C. A root outside the group gives an empty result.
StoreTask<std::vector<TrashEntry>> group_below(Store store, Hash root, Hash group) {
  auto rows = co_await await_persistence(store.persistence()->trash_by_group(group));
  if (!rows) co_return std::unexpected(rows.error());
  // Index from document to its position in rows, so that each step up is a look-up and not a scan.
  std::map<Hash, std::size_t> at;
  for (std::size_t n = 0; n < rows->size(); ++n) at.emplace((*rows)[n].root, n);
  std::vector<TrashEntry> below;
  for (const TrashEntry& row : *rows) {
    // Up the parent chain inside the group; a loop or a parent outside it ends the walk.
    std::set<Hash> seen;
    const TrashEntry* x = &row;
    bool member = false;
    while (x != nullptr && seen.insert(x->root).second) {
      if (x->root == root) {
        member = true;
        break;
      }
      auto parent = x->doc.parent();
      auto found = parent ? at.find(*parent) : at.end();
      x = found == at.end() ? nullptr : &(*rows)[found->second];
    }
    // Copied, not moved: later rows may still climb through this one and need its parent.
    if (member) below.push_back(row);
  }
  co_return below;
}

StoreTask<void> plan_purge(Store store, Hash hash, std::shared_ptr<RenderBatch> batch,
                           std::shared_ptr<std::vector<Hash>> purged, std::shared_ptr<std::vector<WriteOp>> ops) {
  co_return co_await purge_walk(store, hash, batch, purged, ops, std::make_shared<std::set<Hash>>());
}

}  // namespace store_detail

namespace {

using namespace store_detail;

// The guard lives until the coroutine ends, so the root stays locked from the first read through
// the write.
StoreTask<void> trash_impl(Store store, Hash root, Hash group, int64_t deleted_at, Bytes deleted_by,
                           std::shared_ptr<RenderBatch> batch) {
  auto guard = co_await store.lock_root(root);
  auto ops = std::make_shared<std::vector<WriteOp>>();
  if (auto planned = co_await plan_trash(store, root, group, deleted_at, std::move(deleted_by), std::nullopt,
                                         std::nullopt, batch, ops);
      !planned)
    co_return planned;
  co_return co_await write_all(store, std::move(*ops));
}

StoreTask<void> restore_impl(Store store, Hash group, Hash restore_hash, std::shared_ptr<RenderBatch> batch) {
  // Under the lock of the document the delete was made on, when the tombstone names it.
  auto tombstone = co_await await_persistence(store.persistence()->get_log_entry(group));
  if (!tombstone) co_return std::unexpected(tombstone.error());
  // Optional because the root is known only from the tombstone, which must be read before locking.
  // The plan reads it again once the lock is held.
  std::optional<RootGuard> guard;
  if (*tombstone) guard.emplace(co_await store.lock_root((**tombstone).root));
  auto ops = std::make_shared<std::vector<WriteOp>>();
  if (auto planned = co_await plan_restore(store, group, restore_hash, std::nullopt, std::nullopt, batch, ops);
      !planned)
    co_return planned;
  co_return co_await write_all(store, std::move(*ops));
}

// If planning or writing fails, the caller's batch and purged list are left untouched.
StoreTask<void> purge_impl(Store store, Hash hash, std::shared_ptr<RenderBatch> batch,
                           std::shared_ptr<std::vector<Hash>> purged) {
  auto guard = co_await store.lock_root(hash);
  auto ops = std::make_shared<std::vector<WriteOp>>();
  // The walk's findings go to the caller only once the statements are written.
  auto found = std::make_shared<RenderBatch>();
  auto gone = std::make_shared<std::vector<Hash>>();
  if (auto planned = co_await plan_purge(store, hash, found, gone, ops); !planned) co_return planned;
  if (auto written = co_await write_all(store, std::move(*ops)); !written) co_return written;
  // Appended to what is already there, so one batch and one list can gather several purges.
  for (auto& op : *found) batch->push_back(std::move(op));
  for (const Hash& h : *gone) purged->push_back(h);
  co_return StoreResult<void>{};
}

}  // namespace

// The store is passed on by value, so the coroutine keeps its own copy and does not depend on this
// object outliving it. The two methods below do the same.
StoreTask<void> Store::trash_tree(Hash root, Hash group, int64_t deleted_at, Bytes deleted_by,
                                  std::shared_ptr<RenderBatch> batch) const {
  return trash_impl(*this, root, group, deleted_at, std::move(deleted_by), std::move(batch));
}

StoreTask<void> Store::restore_tree(Hash group, Hash restore_hash, std::shared_ptr<RenderBatch> batch) const {
  return restore_impl(*this, group, restore_hash, std::move(batch));
}

StoreTask<void> Store::purge_tree(Hash hash, std::shared_ptr<RenderBatch> batch,
                                  std::shared_ptr<std::vector<Hash>> purged) const {
  return purge_impl(*this, hash, std::move(batch), std::move(purged));
}

}  // namespace vesk
