// The three tree walks under deletes, restores and purges: a live document with its live
// descendants into the trash under one group, a whole group back, and a document with
// every descendant (live or trashed) out for good with its root banned. They neither
// sign nor log; they append render operations to the caller's batch, which the caller
// applies. The first error ends the walk and nothing already done is undone.
#include <set>

#include "document-store/store/store_internal.h"

namespace vesk {

namespace {

using namespace store_detail;
using Visited = std::shared_ptr<std::set<Hash>>;

Filter children_of(const Hash& hash) { return Filter().eq("parent", CborValue::bytes(hash.span())); }

std::optional<std::string> text_type(const Document& doc) {
  auto t = doc.doc_type();
  if (!t) return std::nullopt;
  return std::string(*t);
}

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

// A document whose parent chain leads back into the walk's own path is passed over the
// second time: its subtree is already being handled.
StoreTask<void> trash_walk(Store store, Hash root, Hash group, int64_t deleted_at, Bytes deleted_by,
                           std::shared_ptr<RenderBatch> batch, Visited visited) {
  if (!visited->insert(root).second) co_return StoreResult<void>{};
  auto persistence = store.persistence();
  auto row = co_await await_persistence(persistence->get_document(root));
  if (!row) co_return std::unexpected(row.error());
  if (!*row) co_return StoreResult<void>{};
  StoredDocument stored = std::move(**row);

  auto children = co_await await_persistence(persistence->query(children_of(root)));
  if (!children) co_return std::unexpected(children.error());
  for (const DocumentRow& child : *children) {
    auto done = co_await trash_walk(store, child.first, group, deleted_at, deleted_by, batch, visited);
    if (!done) co_return done;
  }

  if (auto put = co_await await_persistence(persistence->put_trash(trash_row(root, group, stored, deleted_at, deleted_by)));
      !put)
    co_return put;
  if (auto removed = co_await await_persistence(persistence->delete_document(root)); !removed) co_return removed;

  if (auto type = text_type(stored.doc)) {
    auto temporal = store.temporal_ops_for_delete(*type, root, &stored.doc, deleted_at,
                                                  std::span<const uint8_t>(stored.luid));
    if (!temporal) co_return std::unexpected(temporal.error());
    batch->push_back({RenderOp::Delete{*type, root}});
    for (auto& op : *temporal) batch->push_back(std::move(op));
  }
  co_return StoreResult<void>{};
}

StoreTask<void> restore_impl(Store store, Hash group, Hash restore_hash, std::shared_ptr<RenderBatch> batch) {
  auto persistence = store.persistence();
  auto tombstone = co_await await_persistence(persistence->get_log_entry(group));
  if (!tombstone) co_return std::unexpected(tombstone.error());
  std::optional<Hash> deleted_root;
  if (*tombstone) deleted_root = (**tombstone).root;

  auto rows = co_await await_persistence(persistence->trash_by_group(group));
  if (!rows) co_return std::unexpected(rows.error());
  for (TrashEntry& row : *rows) {
    StoredDocument stored;
    stored.doc = row.doc;
    stored.luid = row.luid;
    stored.prev_edit = deleted_root && *deleted_root == row.root ? std::optional<Hash>(restore_hash) : row.prev_edit;
    if (auto put = co_await await_persistence(persistence->put_document(row.root, std::move(stored))); !put)
      co_return put;
    if (auto removed = co_await await_persistence(persistence->delete_trash(row.root)); !removed) co_return removed;
    if (auto type = text_type(row.doc)) {
      auto entry = store.type_entry(*type);
      TimeKey created = entry ? entry->created_key : TimeKey{};
      TimeKey updated = entry ? entry->updated_key : TimeKey{};
      const int64_t time = static_cast<int64_t>(row.doc.time().value_or(0));
      batch->push_back({RenderOp::Upsert{render_flat(row.doc, created, updated, time, row.luid), row.root, *type}});
    }
  }
  co_return StoreResult<void>{};
}

StoreTask<void> purge_walk(Store store, Hash hash, std::shared_ptr<RenderBatch> batch,
                           std::shared_ptr<std::vector<Hash>> purged, Visited visited) {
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

  if (!*live && !*trashed) co_return co_await await_persistence(persistence->ban_root(hash));

  auto children = co_await await_persistence(persistence->query(children_of(hash)));
  if (!children) co_return std::unexpected(children.error());
  for (const DocumentRow& child : *children) {
    auto done = co_await purge_walk(store, child.first, batch, purged, visited);
    if (!done) co_return done;
  }
  auto trash = co_await await_persistence(persistence->list_trash());
  if (!trash) co_return std::unexpected(trash.error());
  for (const TrashEntry& row : *trash) {
    if (row.doc.parent() != hash) continue;
    auto done = co_await purge_walk(store, row.root, batch, purged, visited);
    if (!done) co_return done;
  }

  if (auto r = co_await await_persistence(persistence->delete_document(hash)); !r) co_return r;
  if (auto r = co_await await_persistence(persistence->delete_trash(hash)); !r) co_return r;
  if (auto r = co_await await_persistence(persistence->delete_log_of_root(hash)); !r) co_return r;
  if (auto r = co_await await_persistence(persistence->ban_root(hash)); !r) co_return r;
  if (type) batch->push_back({RenderOp::Delete{*type, hash}});
  purged->push_back(hash);
  co_return StoreResult<void>{};
}

}  // namespace

StoreTask<void> Store::trash_tree(Hash root, Hash group, int64_t deleted_at, Bytes deleted_by,
                                  std::shared_ptr<RenderBatch> batch) const {
  return trash_walk(*this, root, group, deleted_at, std::move(deleted_by), std::move(batch),
                    std::make_shared<std::set<Hash>>());
}

StoreTask<void> Store::restore_tree(Hash group, Hash restore_hash, std::shared_ptr<RenderBatch> batch) const {
  return restore_impl(*this, group, restore_hash, std::move(batch));
}

StoreTask<void> Store::purge_tree(Hash hash, std::shared_ptr<RenderBatch> batch,
                                  std::shared_ptr<std::vector<Hash>> purged) const {
  return purge_walk(*this, hash, std::move(batch), std::move(purged), std::make_shared<std::set<Hash>>());
}

}  // namespace vesk
