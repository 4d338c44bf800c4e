// Edits from peers: an envelope checked against the local copy of its root, appended to
// the root's log, then applied on top of the stored version when it extends it in replay
// order (time, then hash), or else the document rebuilt from the whole log, so that every
// node ends with the same document. A restore envelope brings a trashed group back.
// The caller (injection) has checked the hash and signatures and holds the root's lock.
#include <algorithm>

#include "document-store/store/store_internal.h"

namespace vesk {

namespace {

using namespace store_detail;

std::optional<Hash> hash_at(const Document& envelope, std::string_view key) {
  const CborValue* v = envelope.get(key);
  if (v == nullptr || !v->is_bytes()) return std::nullopt;
  return Hash::from_bytes(*v->as_bytes());
}

int64_t edit_time(const Document& envelope, uint64_t received_at) {
  return static_cast<int64_t>(envelope.time().value_or(received_at));
}

Bytes editor_uid(const Document& envelope) {
  const CborValue* v = envelope.get("uid");
  if (v == nullptr || !v->is_bytes()) return {};
  return *v->as_bytes();
}

StoreResult<Update> envelope_update(const Document& envelope) {
  const CborValue* update = envelope.get("update");
  if (update == nullptr) return std::unexpected(StoreError(OperatorError::invalid("edit envelope missing `update`")));
  auto parsed = Update::parse(*update);
  if (!parsed) return std::unexpected(StoreError(parsed.error()));
  return std::move(*parsed);
}

StoreResult<std::optional<Document>> apply_to(const Document& doc, const Update& update) {
  auto applied = apply_update(doc.inner(), update);
  if (!applied) return std::unexpected(StoreError(applied.error()));
  if (!*applied) return std::optional<Document>();
  auto made = Document::from_value(std::move(**applied));
  if (!made) return std::unexpected(StoreError(made.error()));
  return std::optional<Document>(std::move(*made));
}

LogEntry inbound_entry(const Hash& hash, std::optional<Hash> prev, const Hash& root, std::optional<std::string> type,
                       int64_t time, uint64_t received_at, const SignedEnvelope& signed_envelope) {
  LogEntry entry;
  entry.hash = hash;
  entry.prev = prev;
  entry.root = root;
  entry.doc_type = std::move(type);
  entry.time = time;
  entry.received_at = static_cast<int64_t>(received_at);
  entry.cbor = signed_envelope.data;
  entry.signed_ = signed_envelope.signed_;
  return entry;
}

// Replay order: the genesis (no prev) first, then time as an unsigned number, then hash.
bool replay_before(const LogEntry& a, const LogEntry& b) {
  auto key = [](const LogEntry& e) { return std::make_tuple(e.prev.has_value(), static_cast<uint64_t>(e.time), e.hash); };
  return key(a) < key(b);
}

StoreResult<ReplayedRoot> replay(std::vector<LogEntry> log) {
  if (log.empty()) return std::unexpected(StoreError::not_found());
  std::sort(log.begin(), log.end(), replay_before);
  auto genesis = Document::from_cbor(log.front().cbor);
  if (!genesis) return std::unexpected(StoreError(genesis.error()));
  Document current = std::move(*genesis);
  bool deleted = false;
  ReplayedRoot out;
  out.last_hash = log.front().hash;
  out.last_time = log.front().time;
  for (std::size_t n = 1; n < log.size(); ++n) {
    auto envelope = Document::from_cbor(log[n].cbor);
    if (!envelope) return std::unexpected(StoreError(envelope.error()));
    auto update = envelope_update(*envelope);
    if (!update) return std::unexpected(update.error());
    auto next = apply_to(current, *update);
    if (!next) return std::unexpected(next.error());
    if (!*next) {
      deleted = true;
    } else {
      current = std::move(**next);
      deleted = deleted && !update->restore_flag;
    }
    out.last_hash = log[n].hash;
    out.last_time = log[n].time;
  }
  if (!deleted) out.doc = std::move(current);
  return out;
}

// The batch of a document written by an inbound edit: always under the stored type.
StoreResult<RenderBatch> inbound_batch(const Store& store, const std::string& type, const Hash& root,
                                       const Document& old_doc, const Document& new_doc, int64_t time,
                                       const Bytes& editor, const Bytes& luid) {
  auto temporal = store.temporal_ops_for_write(type, root, &old_doc, &new_doc, time, std::span<const uint8_t>(editor));
  if (!temporal) return std::unexpected(temporal.error());
  auto entry = store.type_entry(type);
  TimeKey created = entry ? entry->created_key : TimeKey{};
  TimeKey updated = entry ? entry->updated_key : TimeKey{};
  RenderBatch batch;
  batch.push_back({RenderOp::Upsert{render_flat(new_doc, created, updated, time, luid), root, type}});
  for (auto& op : *temporal) batch.push_back(std::move(op));
  return batch;
}

StoreTask<InjectOutcome> write_version(Store store, std::string type, Hash root, StoredDocument stored,
                                       Document new_doc, Hash producing, int64_t time, Bytes editor, Bytes luid) {
  StoredDocument row;
  row.doc = new_doc;
  row.luid = stored.luid;
  row.prev_edit = producing;
  if (auto put = co_await await_persistence(store.persistence()->put_document(root, std::move(row))); !put)
    co_return std::unexpected(put.error());
  auto batch = inbound_batch(store, type, root, stored.doc, new_doc, time, editor, luid);
  if (!batch) co_return std::unexpected(batch.error());
  if (auto rendered = co_await store.apply_render_ops(std::move(*batch)); !rendered)
    co_return std::unexpected(rendered.error());
  co_return InjectOutcome::applied();
}

StoreTask<InjectOutcome> trash_version(Store store, Hash root, Hash group, int64_t time, Bytes editor) {
  auto batch = std::make_shared<RenderBatch>();
  if (auto trashed = co_await store.trash_tree(root, group, time, std::move(editor), batch); !trashed)
    co_return std::unexpected(trashed.error());
  if (auto rendered = co_await store.apply_render_ops(std::move(*batch)); !rendered)
    co_return std::unexpected(rendered.error());
  co_return InjectOutcome::applied();
}

StoreTask<InjectOutcome> restore_impl(Store store, Hash root, Hash hash, Document envelope, SignedEnvelope signed_envelope,
                                      uint64_t received_at) {
  const int64_t time = edit_time(envelope, received_at);
  const Bytes editor = editor_uid(envelope);
  auto group = hash_at(envelope, "prev");
  if (!group) co_return InjectOutcome::rejected("restore envelope missing prev (tombstone)");
  auto persistence = store.persistence();
  auto live = co_await await_persistence(persistence->get_document(root));
  if (!live) co_return std::unexpected(live.error());
  auto trashed = co_await await_persistence(persistence->get_trash(root));
  if (!trashed) co_return std::unexpected(trashed.error());
  std::optional<Document> base;
  if (*live)
    base = (**live).doc;
  else if (*trashed)
    base = (**trashed).doc;
  if (!base) co_return InjectOutcome::rejected("restore references unknown root " + root.hex());

  if (store.enforce_write_rules()) {
    auto errors = write_rule_errors(store, root, *base, nullptr, editor);
    if (!errors.empty())
      co_return InjectOutcome::rejected("restore validation failed: " + std::to_string(errors.size()) + " error(s)");
  }
  std::optional<std::string> type;
  if (auto t = base->doc_type()) type = std::string(*t);
  auto entry = inbound_entry(hash, group, root, std::move(type), time, received_at, signed_envelope);
  if (auto logged = co_await await_persistence(persistence->append_log(std::move(entry))); !logged)
    co_return std::unexpected(logged.error());
  if (!*trashed) co_return InjectOutcome::applied();

  auto batch = std::make_shared<RenderBatch>();
  if (auto restored = co_await store.restore_tree(*group, hash, batch); !restored)
    co_return std::unexpected(restored.error());
  if (auto rendered = co_await store.apply_render_ops(std::move(*batch)); !rendered)
    co_return std::unexpected(rendered.error());
  co_return InjectOutcome::applied();
}

StoreTask<InjectOutcome> edit_impl(Store store, Hash hash, Document envelope, SignedEnvelope signed_envelope, Bytes luid,
                                   uint64_t received_at) {
  auto prev = hash_at(envelope, "prev");
  auto named_root = hash_at(envelope, "root");
  if (!named_root) named_root = prev;
  if (!named_root) co_return std::unexpected(StoreError::missing_field("root"));
  const Hash root = *named_root;
  if (const CborValue* u = envelope.get("update")) {
    if (auto parsed = Update::parse(*u); parsed && parsed->restore_flag)
      co_return co_await store.apply_inbound_restore(root, hash, std::move(envelope), std::move(signed_envelope),
                                                     received_at);
  }

  const int64_t time = edit_time(envelope, received_at);
  const Bytes editor = editor_uid(envelope);
  auto persistence = store.persistence();
  auto row = co_await await_persistence(persistence->get_document(root));
  if (!row) co_return std::unexpected(row.error());
  if (!*row) co_return InjectOutcome::rejected("edit references unknown root " + root.hex());
  StoredDocument stored = std::move(**row);
  auto type_view = stored.doc.doc_type();
  if (!type_view) co_return std::unexpected(StoreError::missing_field("_type"));
  const std::string type(*type_view);

  auto update = envelope_update(envelope);
  if (!update) co_return std::unexpected(update.error());
  auto new_doc = apply_to(stored.doc, *update);
  if (!new_doc) co_return std::unexpected(new_doc.error());
  if (*new_doc) {
    if (auto schema = store.validate_schema(type, **new_doc); !schema) {
      const auto* errors = schema.error().schema_errors();
      if (errors == nullptr) co_return std::unexpected(schema.error());
      co_return InjectOutcome::rejected("inbound edit schema validation failed: " + std::to_string(errors->size()) +
                                        " error(s)");
    }
  }
  if (store.enforce_write_rules()) {
    auto errors = write_rule_errors(store, root, stored.doc, *new_doc ? &**new_doc : nullptr, editor);
    if (!errors.empty())
      co_return InjectOutcome::rejected("edit validation failed: " + std::to_string(errors.size()) + " error(s)");
  }

  auto entry = inbound_entry(hash, prev, root, type, time, received_at, signed_envelope);
  if (auto logged = co_await await_persistence(persistence->append_log(std::move(entry))); !logged)
    co_return std::unexpected(logged.error());

  bool direct = false;
  if (prev && stored.prev_edit && (*prev == root || *prev == *stored.prev_edit)) {
    auto head = co_await await_persistence(persistence->get_log_entry(*stored.prev_edit));
    if (!head) co_return std::unexpected(head.error());
    if (*head) {
      const uint64_t head_time = static_cast<uint64_t>((**head).time);
      const uint64_t this_time = static_cast<uint64_t>(time);
      direct = this_time > head_time || (this_time == head_time && hash > (**head).hash);
    }
  }

  if (direct) {
    // The update as applied above is the new version: the same operators on the same
    // stored document.
    if (!*new_doc) co_return co_await trash_version(store, root, hash, time, editor);
    co_return co_await write_version(store, type, root, std::move(stored), std::move(**new_doc), hash, time, editor,
                                     luid);
  }

  auto rebuilt = co_await store.replay_root_log(root);
  if (!rebuilt) co_return std::unexpected(rebuilt.error());
  if (!rebuilt->doc) co_return co_await trash_version(store, root, rebuilt->last_hash, rebuilt->last_time, editor);
  co_return co_await write_version(store, type, root, std::move(stored), std::move(*rebuilt->doc), rebuilt->last_hash,
                                   rebuilt->last_time, editor, luid);
}

StoreTask<ReplayedRoot> replay_impl(Store store, Hash root) {
  auto log = co_await await_persistence(store.persistence()->log_of_root(root));
  if (!log) co_return std::unexpected(log.error());
  co_return replay(std::move(*log));
}

}  // namespace

StoreTask<InjectOutcome> Store::apply_inbound_edit(Hash hash, Document envelope, SignedEnvelope signed_envelope,
                                                   Bytes luid, uint64_t received_at) const {
  return edit_impl(*this, hash, std::move(envelope), std::move(signed_envelope), std::move(luid), received_at);
}

StoreTask<InjectOutcome> Store::apply_inbound_restore(Hash root, Hash hash, Document envelope,
                                                      SignedEnvelope signed_envelope, uint64_t received_at) const {
  return restore_impl(*this, root, hash, std::move(envelope), std::move(signed_envelope), received_at);
}

StoreTask<ReplayedRoot> Store::replay_root_log(Hash root) const { return replay_impl(*this, root); }

}  // namespace vesk
