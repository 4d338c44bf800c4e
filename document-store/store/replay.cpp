// How every node arrives at the same document: a root is the replay of its log in
// (genesis, time, hash) order, each entry judged at its own place; a child's entries, its
// genesis among them, against its parent as the parent's own log leaves it there. An
// entry whose update cannot be applied there changes nothing, on every node alike; a
// delete leaves the document deleted (the trash group is the delete entry that did so)
// until a restore naming one of the root's delete entries clears it; edits meanwhile
// change the kept document. The rows are then brought in line with what the replay gives.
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
                         const std::optional<Hash>& prev, const Bytes& editor, const FetchParent& parent_at) {
  using Kind = EntryEffect::Kind;
  EntryEffect out;
  const CborValue* update_value = envelope.get("update");
  if (update_value == nullptr) return out;
  auto update = Update::parse(*update_value);
  if (!update) return out;

  if (update->restore_flag) {
    if (update->delete_flag || !state.deleted || !prev || !state.deletes.contains(*prev)) return out;
    if (store.enforce_write_rules()) {
      auto errors = write_rule_errors(store, root, state.doc, nullptr, editor, parent_at);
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
      auto errors = write_rule_errors(store, root, state.doc, nullptr, editor, parent_at);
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
    auto errors = write_rule_errors(store, root, state.doc, &*made, editor, parent_at);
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

StoreResult<LogReplay> LogReplay::start(const Store& store, std::vector<LogEntry> log, const CborValue* signed_value,
                                        std::shared_ptr<ParentStates> parents) {
  if (log.empty()) return std::unexpected(StoreError::not_found());
  std::sort(log.begin(), log.end(), replay_before);
  auto genesis = Document::from_cbor(log.front().cbor);
  if (!genesis) return std::unexpected(StoreError(genesis.error()));
  if (!parents) parents = std::make_shared<ParentStates>(store);

  // A child exists only where its parent's rules let it be created: at the genesis's own
  // place, judged as an injected genesis is.
  std::optional<std::string> refusal;
  if (store.enforce_write_rules() && genesis->parent()) {
    ValidationContext context;
    context.new_doc = *genesis;
    context.uid = uid_in(*genesis);
    context.fetch_parent = parent_fetcher(parents, place_of(log.front()));
    context.resolver = store.permission_resolver();
    if (auto errors = validate_write(context); !errors.empty())
      refusal = "child-doc validation failed: " + std::to_string(errors.size()) + " error(s)";
  }

  // A row that came by sync before its genesis kept "signed" has none of its own: the
  // genesis entry's signatures are what the author's row carries.
  if (signed_value != nullptr) {
    genesis->set("signed", *signed_value);
  } else if (auto from_log = genesis_signed(log.front().signed_)) {
    genesis->set("signed", std::move(*from_log));
  }
  LogReplay replay(store, std::move(log), ReplayState{std::move(*genesis)}, std::move(parents));
  replay.refusal_ = std::move(refusal);
  replay.root_ = replay.log_.front().root;
  replay.last_hash_ = replay.log_.front().hash;
  replay.last_time_ = replay.log_.front().time;
  return replay;
}

EntryEffect::Kind LogReplay::step(std::optional<std::string>* refusal) {
  const LogEntry& entry = log_[next_++];
  last_hash_ = entry.hash;
  last_time_ = entry.time;
  auto envelope = Document::from_cbor(entry.cbor);
  if (!envelope) return EntryEffect::Kind::NoOp;  // an entry that does not decode changes nothing
  const Bytes editor = uid_in(*envelope);
  EntryEffect effect =
      entry_effect(store_, root_, state_, *envelope, entry.prev, editor, parent_fetcher(parents_, place_of(entry)));
  if (refusal != nullptr) *refusal = effect.refusal;
  if (!effect.refusal) {
    // Every delete entry the rules let stand can be named by a restore, also one that
    // came while the document already stood deleted.
    if (const CborValue* u = envelope->get("update")) {
      if (auto parsed = Update::parse(*u); parsed && parsed->delete_flag && !parsed->restore_flag)
        state_.deletes.insert(entry.hash);
    }
  }
  switch (effect.kind) {
    case EntryEffect::Kind::Edit: state_.doc = std::move(*effect.doc); break;
    case EntryEffect::Kind::Delete:
      state_.deleted = true;
      state_.delete_hash = entry.hash;
      state_.delete_time = entry.time;
      state_.delete_uid = editor;
      break;
    case EntryEffect::Kind::Restore:
      state_.deleted = false;
      state_.delete_hash.reset();
      break;
    case EntryEffect::Kind::NoOp: break;
  }
  return effect.kind;
}

ReplayedRoot LogReplay::finish() && {
  ReplayedRoot out;
  out.last_hash = last_hash_;
  out.last_time = last_time_;
  out.creation_refusal = std::move(refusal_);
  if (!state_.deleted && !out.creation_refusal) out.doc = state_.doc;
  out.kept = std::move(state_.doc);
  out.delete_hash = state_.delete_hash;
  out.delete_time = state_.delete_time;
  out.delete_uid = std::move(state_.delete_uid);
  return out;
}

StoreResult<ReplayedRoot> replay_log(const Store& store, std::vector<LogEntry> log, const CborValue* signed_value,
                                     const Hash* candidate, std::optional<std::string>* candidate_refusal,
                                     std::shared_ptr<ParentStates> parents) {
  auto replay = LogReplay::start(store, std::move(log), signed_value, std::move(parents));
  if (!replay) return std::unexpected(replay.error());
  while (!replay->done()) {
    const bool is_candidate = candidate != nullptr && candidate_refusal != nullptr && replay->upcoming().hash == *candidate;
    std::optional<std::string> refusal;
    replay->step(&refusal);
    if (is_candidate) *candidate_refusal = std::move(refusal);
  }
  return std::move(*replay).finish();
}

StoreTask<void> write_all(const Store& store, std::vector<WriteOp> ops) {
  if (ops.empty()) co_return StoreResult<void>{};
  co_return co_await await_persistence(store.persistence()->write(std::move(ops)));
}

StoreTask<void> write_and_render(const Store& store, std::vector<WriteOp> ops, RenderBatch batch) {
  std::shared_ptr<RenderHandler> handler = store.render_handler();
  if (ops.empty() || batch.empty() || !handler) {
    if (auto written = co_await write_all(store, std::move(ops)); !written) co_return written;
    co_return co_await store.apply_render_ops(std::move(batch));
  }
  using Both = Future<void, StoreError>;
  Future<void> write = store.persistence()->write(std::move(ops));
  auto render = std::make_shared<RenderBatch>(std::move(batch));
  std::shared_ptr<Persistence> persistence = store.persistence();
  Both both([write, handler, render, persistence](Both::Done done) mutable {
    write.on_complete([done, handler, render, persistence](Future<void>::Finisher finish_write) {
      auto written = finish_write();
      if (!written) {
        done([e = written.error()]() -> Both::Result { return std::unexpected(StoreError(e)); });
        return;
      }
      render_and_note(*handler, persistence, *render).on_complete([done, render](
                                                                    Future<void, std::string>::Finisher finish_render) {
        done([finish_render]() -> Both::Result {
          auto rendered = finish_render();
          if (!rendered) return std::unexpected(StoreError::render_handler(rendered.error()));
          return {};
        });
      });
    });
  });
  co_return co_await both.async_wait(boost::asio::use_awaitable);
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
  // A root whose creation is refused has no rows; its log stays, as every log does.
  if (replayed.creation_refusal) {
    if (trashed) ops->push_back({WriteOp::DeleteTrash{root}});
    if (!live) co_return StoreResult<void>{};
    ops->push_back({WriteOp::DeleteDocument{root}});
    if (auto type = text_type(live->doc)) {
      auto temporal =
          store.temporal_ops_for_delete(*type, root, &live->doc, now_ms(), std::span<const uint8_t>(editor));
      if (!temporal) co_return std::unexpected(temporal.error());
      batch->push_back({RenderOp::Delete{*type, root}});
      for (auto& op : *temporal) batch->push_back(std::move(op));
    }
    co_return StoreResult<void>{};
  }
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
