// A document's children after an entry changed the document: each child with entries
// placed after that entry is replayed against the document's new states and its rows
// follow its log, and so on down the tree.
#include <algorithm>
#include <set>

#include "document-store/store/store_internal.h"

namespace vesk::store_detail {

namespace {

using Visited = std::shared_ptr<std::set<Hash>>;

// Whether any state the log gives can hold rules for children. Every key of a state
// comes from the genesis or from an update, and the entry that brought a "$child" key
// holds those bytes (or "@child", which the update reader takes for it); without them
// every child entry is refused in every state alike.
bool may_rule_children(const std::vector<LogEntry>& log) {
  static constexpr std::string_view kMarks[] = {"$child", "@child"};
  for (const LogEntry& e : log)
    for (std::string_view mark : kMarks)
      if (std::search(e.cbor.begin(), e.cbor.end(), mark.begin(), mark.end()) != e.cbor.end()) return true;
  return false;
}

bool placed_after(const std::vector<LogEntry>& log, const std::optional<Place>& from) {
  if (!from) return true;
  return std::any_of(log.begin(), log.end(), [&](const LogEntry& e) { return place_before(*from, place_of(e)); });
}

struct Child {
  Hash root{};
  std::optional<StoredDocument> live;
  std::optional<TrashEntry> trashed;
};

// Rows that already are what the replay gives. A trashed child that its own log leaves
// live is settled again: only the settling knows whether it belongs in its parent's group.
bool settled_already(const Child& c, const ReplayedRoot& r) {
  if (r.creation_refusal) return false;
  if (c.live) return r.doc && *r.doc == c.live->doc && c.live->prev_edit == r.last_hash;
  return !r.doc && r.kept == c.trashed->doc && c.trashed->prev_edit == r.last_hash && r.delete_hash == c.trashed->grp;
}

StoreTask<std::vector<Child>> children_rows(const Store& store, const Hash& root) {
  std::vector<Child> out;
  auto live = co_await await_persistence(
      store.persistence()->query(Filter().eq("parent", CborValue::bytes(root.span()))));
  if (!live) co_return std::unexpected(live.error());
  for (DocumentRow& row : *live)
    if (row.first != root) out.push_back({row.first, std::move(row.second), std::nullopt});
  auto trash = co_await await_persistence(store.persistence()->list_trash());
  if (!trash) co_return std::unexpected(trash.error());
  for (TrashEntry& row : *trash)
    if (row.root != root && row.doc.parent() == root) out.push_back({row.root, std::nullopt, std::move(row)});
  co_return out;
}

StoreTask<void> settle_below(Store store, Hash root, std::vector<LogEntry> log, std::optional<Place> from,
                             Bytes editor, Visited visited) {
  if (!store.enforce_write_rules() || !visited->insert(root).second || !may_rule_children(log))
    co_return StoreResult<void>{};
  auto children = co_await children_rows(store, root);
  if (!children) co_return std::unexpected(children.error());
  // One reading of the parent for every child: its rows and log do not change here.
  auto parents = std::make_shared<ParentStates>(store);
  for (Child& c : *children) {
    auto child_log = co_await await_persistence(store.persistence()->log_of_root(c.root));
    if (!child_log) co_return std::unexpected(child_log.error());
    if (child_log->empty() || !placed_after(*child_log, from)) continue;
    const Document& row_doc = c.live ? c.live->doc : c.trashed->doc;
    // A child whose genesis does not decode has nothing to judge again.
    auto replayed = replay_log(store, *child_log, row_doc.get("signed"), nullptr, nullptr, parents);
    if (!replayed) continue;
    const bool gone = replayed->creation_refusal.has_value();
    if (!settled_already(c, *replayed)) {
      const Bytes luid = c.live ? c.live->luid : c.trashed->luid;
      auto ops = std::make_shared<std::vector<WriteOp>>();
      auto batch = std::make_shared<RenderBatch>();
      if (auto planned = co_await plan_settle(store, c.root, std::move(c.live), std::move(c.trashed),
                                              std::move(*replayed), editor, luid, batch, ops);
          !planned)
        co_return std::unexpected(planned.error());
      if (auto written = co_await write_all(store, std::move(*ops)); !written)
        co_return std::unexpected(written.error());
      if (auto rendered = co_await store.apply_render_ops(std::move(*batch)); !rendered)
        co_return std::unexpected(rendered.error());
    }
    // A child that is gone stood under every place before: all of its children's entries count.
    auto below = co_await settle_below(store, c.root, std::move(*child_log), gone ? std::nullopt : from, editor,
                                       visited);
    if (!below) co_return below;
  }
  co_return StoreResult<void>{};
}

}  // namespace

StoreTask<void> settle_children(Store store, Hash root, std::vector<LogEntry> log, std::optional<Place> from,
                                Bytes editor) {
  co_return co_await settle_below(std::move(store), root, std::move(log), from, std::move(editor),
                                  std::make_shared<std::set<Hash>>());
}

}  // namespace vesk::store_detail
