// How every node arrives at the same document: a root is the replay of its log in
// (genesis, time, hash) order, each entry judged at its own place. An entry whose update
// cannot be applied there changes nothing, on every node alike; a delete leaves the
// document deleted (the trash group is the delete entry that did so) until a restore
// naming one of the root's delete entries clears it; edits meanwhile change the kept
// document. The rows are then brought in line with what the replay gives.
#include <algorithm>
#include <tuple>

#include "document-store/store/store_internal.h"

namespace vesk::store_detail {

std::optional<std::string> text_type(const Document& doc) {
  auto t = doc.doc_type();
  if (!t) return std::nullopt;
  return std::string(*t);
}

bool replay_before(const LogEntry& a, const LogEntry& b) {
  auto key = [](const LogEntry& e) {
    return std::make_tuple(e.prev.has_value(), static_cast<uint64_t>(e.time), e.hash);
  };
  return key(a) < key(b);
}

int64_t local_stamp(const std::vector<LogEntry>& log, int64_t now) {
  const uint64_t floor = static_cast<uint64_t>(std::max<int64_t>(now, 0));
  const uint64_t cap = floor + static_cast<uint64_t>(kFutureBoundMs);
  uint64_t stamp = floor;
  for (const LogEntry& e : log) {
    if (!e.prev) continue;  // the genesis comes first whatever its time
    const uint64_t t = static_cast<uint64_t>(e.time);
    // An entry at or beyond the bound (only a clock that jumped can have written one)
    // is not followed there: the change is stamped at the bound.
    if (t >= cap) return static_cast<int64_t>(cap);
    stamp = std::max(stamp, t + 1);
  }
  return static_cast<int64_t>(stamp);
}

bool sorts_last(const std::vector<LogEntry>& log, uint64_t time, const Hash& hash) {
  for (const LogEntry& e : log) {
    if (!e.prev) continue;  // the genesis comes first whatever its time
    const uint64_t t = static_cast<uint64_t>(e.time);
    if (t > time || (t == time && !(hash > e.hash))) return false;
  }
  return true;
}

bool keeps_identity(const Document& old_doc, const Document& new_doc) {
  for (std::string_view key : {"_type", "uid"}) {
    const CborValue* before = old_doc.get(key);
    const CborValue* after = new_doc.get(key);
    if ((before == nullptr) != (after == nullptr)) return false;
    if (before != nullptr && !(*before == *after)) return false;
  }
  return true;
}

namespace {

Bytes uid_in(const Document& envelope) {
  const CborValue* v = envelope.get("uid");
  if (v == nullptr || !v->is_bytes()) return {};
  return *v->as_bytes();
}

std::string count_text(std::string_view what, std::size_t n) {
  return std::string(what) + std::to_string(n) + " error(s)";
}

}  // namespace

EntryEffect entry_effect(const Store& store, const Hash& root, const ReplayState& state, const Document& envelope,
                         const std::optional<Hash>& prev, const Bytes& editor) {
  using Kind = EntryEffect::Kind;
  EntryEffect out;
  const CborValue* update_value = envelope.get("update");
  if (update_value == nullptr) return out;
  auto update = Update::parse(*update_value);
  if (!update) return out;

  if (update->restore_flag) {
    if (update->delete_flag || !state.deleted || !prev || !state.deletes.contains(*prev)) return out;
    if (store.enforce_write_rules()) {
      auto errors = write_rule_errors(store, root, state.doc, nullptr, editor);
      if (!errors.empty()) {
        out.refusal = count_text("restore validation failed: ", errors.size());
        return out;
      }
    }
    out.kind = Kind::Restore;
    return out;
  }

  if (update->delete_flag) {
    if (store.enforce_write_rules()) {
      auto errors = write_rule_errors(store, root, state.doc, nullptr, editor);
      if (!errors.empty()) {
        out.refusal = count_text("edit validation failed: ", errors.size());
        return out;
      }
    }
    if (!state.deleted) out.kind = Kind::Delete;
    return out;
  }

  auto applied = apply_update(state.doc.inner(), *update);
  if (!applied || !*applied) return out;
  auto made = Document::from_value(std::move(**applied));
  if (!made) return out;
  if (!keeps_identity(state.doc, *made)) {
    out.refusal = "edit changes _type or uid";
    return out;
  }
  if (auto type = text_type(state.doc)) {
    if (auto schema = store.validate_schema(*type, *made); !schema) {
      const auto* errors = schema.error().schema_errors();
      out.refusal = errors ? count_text("inbound edit schema validation failed: ", errors->size())
                           : schema.error().message();
      return out;
    }
  }
  if (store.enforce_write_rules()) {
    auto errors = write_rule_errors(store, root, state.doc, &*made, editor);
    if (!errors.empty()) {
      out.refusal = count_text("edit validation failed: ", errors.size());
      return out;
    }
  }
  out.kind = Kind::Edit;
  out.doc = std::move(*made);
  return out;
}

std::optional<CborValue> genesis_signed(const std::optional<std::vector<Signature>>& signatures) {
  if (!signatures || signatures->empty()) return std::nullopt;
  CborValue::Array list;
  for (const Signature& s : *signatures) list.push_back(s.to_value());
  return CborValue::array(std::move(list));
}

StoreResult<ReplayedRoot> replay_log(const Store& store, std::vector<LogEntry> log, const CborValue* signed_value,
                                     const Hash* candidate, std::optional<std::string>* candidate_refusal) {
  if (log.empty()) return std::unexpected(StoreError::not_found());
  std::sort(log.begin(), log.end(), replay_before);
  auto genesis = Document::from_cbor(log.front().cbor);
  if (!genesis) return std::unexpected(StoreError(genesis.error()));
  // A row that came by sync before its genesis kept "signed" has none of its own: the
  // genesis entry's signatures are what the author's row carries.
  if (signed_value != nullptr) {
    genesis->set("signed", *signed_value);
  } else if (auto from_log = genesis_signed(log.front().signed_)) {
    genesis->set("signed", std::move(*from_log));
  }
  const Hash root = log.front().root;

  ReplayState state{std::move(*genesis)};
  ReplayedRoot out;
  out.last_hash = log.front().hash;
  out.last_time = log.front().time;
  for (std::size_t n = 1; n < log.size(); ++n) {
    const LogEntry& entry = log[n];
    out.last_hash = entry.hash;
    out.last_time = entry.time;
    auto envelope = Document::from_cbor(entry.cbor);
    if (!envelope) continue;  // an entry that does not decode changes nothing
    const Bytes editor = uid_in(*envelope);
    EntryEffect effect = entry_effect(store, root, state, *envelope, entry.prev, editor);
    if (candidate != nullptr && candidate_refusal != nullptr && entry.hash == *candidate)
      *candidate_refusal = effect.refusal;
    if (!effect.refusal) {
      // Every delete entry the rules let stand can be named by a restore, also one that
      // came while the document already stood deleted.
      if (const CborValue* u = envelope->get("update")) {
        if (auto parsed = Update::parse(*u); parsed && parsed->delete_flag && !parsed->restore_flag)
          state.deletes.insert(entry.hash);
      }
    }
    switch (effect.kind) {
      case EntryEffect::Kind::Edit: state.doc = std::move(*effect.doc); break;
      case EntryEffect::Kind::Delete:
        state.deleted = true;
        state.delete_hash = entry.hash;
        state.delete_time = entry.time;
        state.delete_uid = editor;
        break;
      case EntryEffect::Kind::Restore:
        state.deleted = false;
        state.delete_hash.reset();
        break;
      case EntryEffect::Kind::NoOp: break;
    }
  }
  if (!state.deleted) out.doc = state.doc;
  out.kept = std::move(state.doc);
  out.delete_hash = state.delete_hash;
  out.delete_time = state.delete_time;
  out.delete_uid = std::move(state.delete_uid);
  return out;
}

StoreTask<void> write_all(const Store& store, std::vector<WriteOp> ops) {
  if (ops.empty()) co_return StoreResult<void>{};
  co_return co_await await_persistence(store.persistence()->write(std::move(ops)));
}

StoreResult<RenderBatch> write_batch(const Store& store, const std::string& type, const Hash& root,
                                     const Document* old_doc, const Document& new_doc, int64_t time,
                                     const Bytes& editor, const Bytes& luid) {
  auto temporal = store.temporal_ops_for_write(type, root, old_doc, &new_doc, time, std::span<const uint8_t>(editor));
  if (!temporal) return std::unexpected(temporal.error());
  auto entry = store.type_entry(type);
  TimeKey created = entry ? entry->created_key : TimeKey{};
  TimeKey updated = entry ? entry->updated_key : TimeKey{};
  RenderBatch batch;
  batch.push_back({RenderOp::Upsert{render_flat(new_doc, created, updated, time, luid), root, type}});
  for (auto& op : *temporal) batch.push_back(std::move(op));
  return batch;
}

StoreTask<void> plan_settle(Store store, Hash root, std::optional<StoredDocument> live,
                            std::optional<TrashEntry> trashed, ReplayedRoot replayed, Bytes editor, Bytes luid,
                            std::shared_ptr<RenderBatch> batch, std::shared_ptr<std::vector<WriteOp>> ops) {
  if (live) {
    if (replayed.doc) {
      ops->push_back({WriteOp::PutDocument{root, StoredDocument{*replayed.doc, live->luid, replayed.last_hash}}});
      if (auto type = text_type(live->doc)) {
        auto rendered = write_batch(store, *type, root, &live->doc, *replayed.doc, replayed.last_time, editor, luid);
        if (!rendered) co_return std::unexpected(rendered.error());
        for (auto& op : *rendered) batch->push_back(std::move(op));
      }
      co_return StoreResult<void>{};
    }
    co_return co_await plan_trash(store, root, *replayed.delete_hash, replayed.delete_time, replayed.delete_uid,
                                  replayed.kept, replayed.last_hash, batch, ops);
  }
  if (!trashed) co_return StoreResult<void>{};

  // Where the root belongs now. Deleted by its own log: the group is the delete entry
  // that left it deleted. Live by its own log but under a parent in the trash: the
  // parent's group (a document is live only while its parent is). Otherwise live.
  std::optional<Hash> group;
  int64_t deleted_at = 0;
  Bytes deleted_by;
  if (!replayed.doc) {
    group = *replayed.delete_hash;
    deleted_at = replayed.delete_time;
    deleted_by = replayed.delete_uid;
  } else if (auto parent = replayed.kept.parent(); parent && *parent != root) {
    auto parent_row = co_await await_persistence(store.persistence()->get_trash(*parent));
    if (!parent_row) co_return std::unexpected(parent_row.error());
    if (*parent_row) {
      group = (**parent_row).grp;
      deleted_at = (**parent_row).deleted_at;
      deleted_by = (**parent_row).deleted_by;
    }
  }

  // The root moves with the documents below it that share its group: those whose
  // nearest deleted ancestor it is. A descendant deleted by its own log keeps its group.
  auto members = co_await group_below(store, root, trashed->grp);
  if (!members) co_return std::unexpected(members.error());
  if (!group)
    co_return co_await plan_restore_rows(store, root, std::move(*members), *replayed.doc, replayed.last_hash, batch,
                                         ops);

  TrashEntry row = *trashed;
  row.doc = replayed.kept;
  row.prev_edit = replayed.last_hash;
  const bool moves = row.grp != *group;
  for (TrashEntry& member : *members) {
    if (member.root == root) continue;
    if (!moves) continue;
    member.grp = *group;
    member.deleted_at = deleted_at;
    member.deleted_by = deleted_by;
    ops->push_back({WriteOp::PutTrash{std::move(member)}});
  }
  row.grp = *group;
  row.deleted_at = deleted_at;
  row.deleted_by = std::move(deleted_by);
  ops->push_back({WriteOp::PutTrash{std::move(row)}});
  co_return StoreResult<void>{};
}

}  // namespace vesk::store_detail
