// Edits from peers: an envelope judged at its place in its root's replay order, logged,
// then applied on top of the stored version when it sorts after every entry of the log,
// or else the root rebuilt from the whole log, so that every node ends with the same
// document, trash row and group. A restore envelope undoes a delete of its own root and
// carries nothing else. Each runs under the root's lock, its log entry and row changes in
// one transaction. The caller (injection) has checked the hash and signatures.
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

uint64_t edit_time(const Document& envelope, uint64_t received_at) { return envelope.time().value_or(received_at); }

// An edit time more than the bound ahead of this node's clock is refused: admitted, it
// would sort after every edit made here for as long as it stands.
std::optional<std::string> too_far_ahead(uint64_t time, uint64_t received_at) {
  if (time <= received_at + static_cast<uint64_t>(kFutureBoundMs)) return std::nullopt;
  return "edit time " + std::to_string(time) + " is too far ahead of this node's clock";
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

// The root's rows as they stand: its document row, or else its trash row.
struct RootRows {
  std::optional<StoredDocument> live;
  std::optional<TrashEntry> trashed;
  const Document* base() const { return live ? &live->doc : trashed ? &trashed->doc : nullptr; }
};

StoreTask<RootRows> root_rows(const Store& store, const Hash& root) {
  RootRows rows;
  auto live = co_await await_persistence(store.persistence()->get_document(root));
  if (!live) co_return std::unexpected(live.error());
  rows.live = std::move(*live);
  if (!rows.live) {
    auto trashed = co_await await_persistence(store.persistence()->get_trash(root));
    if (!trashed) co_return std::unexpected(trashed.error());
    rows.trashed = std::move(*trashed);
  }
  co_return rows;
}

bool logged(const std::vector<LogEntry>& log, const Hash& hash) {
  return std::any_of(log.begin(), log.end(), [&](const LogEntry& e) { return e.hash == hash; });
}

InjectOutcome already_present() {
  InjectOutcome o;
  o.kind = InjectOutcome::Kind::AlreadyPresent;
  return o;
}

// Logs the entry and brings the rows in line with the replayed log, all in one
// transaction; refused when the replay finds the entry not allowed at its place. An
// entry that changes the document's content (an edit, not a delete or restore) may
// change how its children's later entries are judged: they are settled afterwards.
StoreTask<InjectOutcome> log_and_settle(Store store, Hash root, RootRows rows, std::vector<LogEntry> log,
                                        LogEntry entry, Bytes editor, Bytes luid, bool changes_content) {
  const Hash hash = entry.hash;
  // An entry the log holds already has had its effect: applying it twice would count it twice.
  if (logged(log, hash)) co_return already_present();
  log.push_back(entry);
  std::optional<std::string> refusal;
  auto replayed = replay_log(store, log, rows.base()->get("signed"), &hash, &refusal);
  if (!replayed) co_return std::unexpected(replayed.error());
  // A root whose creation its parent's rules refuse (its parent's log changed after it
  // came) takes no entry, and its rows go, with its children's.
  const std::optional<std::string> void_root = replayed->creation_refusal;
  if (refusal && !void_root) co_return InjectOutcome::rejected(*refusal);
  const Place place = place_of(entry);
  auto ops = std::make_shared<std::vector<WriteOp>>();
  if (!void_root) ops->push_back({WriteOp::AppendLog{std::move(entry)}});
  auto batch = std::make_shared<RenderBatch>();
  if (auto settled = co_await plan_settle(store, root, std::move(rows.live), std::move(rows.trashed),
                                          std::move(*replayed), editor, std::move(luid), batch, ops);
      !settled)
    co_return std::unexpected(settled.error());
  if (auto written = co_await write_all(store, std::move(*ops)); !written) co_return std::unexpected(written.error());
  if (auto rendered = co_await store.apply_render_ops(std::move(*batch)); !rendered)
    co_return std::unexpected(rendered.error());
  if (void_root || changes_content) {
    if (void_root) log.pop_back();
    std::optional<Place> from;
    if (!void_root) from = place;
    if (auto children = co_await settle_children(store, root, std::move(log), from, std::move(editor)); !children)
      co_return std::unexpected(children.error());
  }
  if (void_root) co_return InjectOutcome::rejected(*void_root);
  co_return InjectOutcome::applied();
}

// Only {"$restore": true}: a restore envelope that carries anything else is refused.
std::optional<std::string> restore_shape_refusal(const Document& envelope) {
  const CborValue* update = envelope.get("update");
  const CborValue::Map* m = update ? update->as_map() : nullptr;
  if (m == nullptr) return "restore envelope carries other operators";
  bool restore = false;
  bool del = false;
  bool other = false;
  for (const auto& [k, v] : *m) {
    const std::string* key = k.as_text();
    std::string name = key ? *key : std::string();
    if (!name.empty() && name[0] == '@') name[0] = '$';
    if (name == "$restore" && v.as_bool() && *v.as_bool())
      restore = true;
    else if (name == "$delete")
      del = true;
    else
      other = true;
  }
  if (del) return "$restore and $delete are mutually exclusive";
  if (!restore || other) return "restore envelope carries other operators";
  return std::nullopt;
}

StoreTask<InjectOutcome> restore_impl(Store store, Hash root, Hash hash, Document envelope, SignedEnvelope signed_envelope,
                                      uint64_t received_at) {
  const uint64_t time = edit_time(envelope, received_at);
  const Bytes editor = editor_uid(envelope);
  auto group = hash_at(envelope, "prev");
  if (!group) co_return InjectOutcome::rejected("restore envelope missing prev (tombstone)");
  if (auto refusal = restore_shape_refusal(envelope)) co_return InjectOutcome::rejected(*refusal);
  if (auto refusal = too_far_ahead(time, received_at)) co_return InjectOutcome::rejected(*refusal);

  auto guard = co_await store.lock_root(root);
  auto persistence = store.persistence();
  auto rows = co_await root_rows(store, root);
  if (!rows) co_return std::unexpected(rows.error());
  const Document* base = rows->base();
  if (base == nullptr) co_return InjectOutcome::rejected("restore references unknown root " + root.hex());

  // "prev" names the delete this restore undoes: an entry of this root's log whose update
  // deletes it. A delete not yet here leaves the restore waiting in the log for it.
  auto named = co_await await_persistence(persistence->get_log_entry(*group));
  if (!named) co_return std::unexpected(named.error());
  if (*named) {
    bool deletes = false;
    if ((**named).root == root && (**named).prev) {
      if (auto env = Document::from_cbor((**named).cbor)) {
        if (auto u = envelope_update(*env); u && u->delete_flag && !u->restore_flag) deletes = true;
      }
    }
    if (!deletes) co_return InjectOutcome::rejected("restore prev is not a delete of root " + root.hex());
  }

  // Judged as a delete of the root as it stands (its trash row while trashed), a child's
  // against its parent at the restore's place.
  if (store.enforce_write_rules()) {
    auto errors = write_rule_errors(store, root, *base, nullptr, editor, parent_fetcher(store, Place{time, hash}));
    if (!errors.empty())
      co_return InjectOutcome::rejected("restore validation failed: " + std::to_string(errors.size()) + " error(s)");
  }

  auto log = co_await await_persistence(persistence->log_of_root(root));
  if (!log) co_return std::unexpected(log.error());
  auto entry = inbound_entry(hash, group, root, text_type(*base), static_cast<int64_t>(time), received_at,
                             signed_envelope);
  co_return co_await log_and_settle(store, root, std::move(*rows), std::move(*log), std::move(entry), editor, {},
                                    false);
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

  const uint64_t time = edit_time(envelope, received_at);
  const Bytes editor = editor_uid(envelope);
  auto guard = co_await store.lock_root(root);
  auto persistence = store.persistence();
  auto rows = co_await root_rows(store, root);
  if (!rows) co_return std::unexpected(rows.error());
  const Document* base = rows->base();
  if (base == nullptr) co_return InjectOutcome::rejected("edit references unknown root " + root.hex());
  auto type = text_type(*base);
  if (!type) co_return std::unexpected(StoreError::missing_field("_type"));
  auto update = envelope_update(envelope);
  if (!update) co_return std::unexpected(update.error());
  if (auto refusal = too_far_ahead(time, received_at)) co_return InjectOutcome::rejected(*refusal);

  auto log = co_await await_persistence(persistence->log_of_root(root));
  if (!log) co_return std::unexpected(log.error());
  if (logged(*log, hash)) co_return already_present();
  auto entry = inbound_entry(hash, prev, root, type, static_cast<int64_t>(time), received_at, signed_envelope);

  // Direct: the live row is the replay of its log (its prev_edit names the newest entry)
  // and this entry sorts after every entry, so it is judged and applied on top.
  bool direct = false;
  if (rows->live && rows->live->prev_edit && sorts_last(*log, time, hash)) {
    const LogEntry* newest = nullptr;
    for (const LogEntry& e : *log)
      if (newest == nullptr || replay_before(*newest, e)) newest = &e;
    direct = newest != nullptr && newest->hash == *rows->live->prev_edit;
  }
  if (!direct)
    co_return co_await log_and_settle(store, root, std::move(*rows), std::move(*log), std::move(entry), editor, luid,
                                      !update->delete_flag);

  StoredDocument stored = std::move(*rows->live);
  // A row stored by sync before it kept "signed" takes its genesis entry's signatures,
  // as a replay would give it.
  if (stored.doc.get("signed") == nullptr) {
    for (const LogEntry& e : *log) {
      if (e.prev) continue;
      if (auto from_log = genesis_signed(e.signed_)) stored.doc.set("signed", std::move(*from_log));
      break;
    }
  }
  ReplayState state{stored.doc};
  const Place place{time, hash};
  EntryEffect effect = entry_effect(store, root, state, envelope, prev, editor, parent_fetcher(store, place));
  if (effect.refusal) co_return InjectOutcome::rejected(*effect.refusal);
  log->push_back(entry);
  auto ops = std::make_shared<std::vector<WriteOp>>();
  ops->push_back({WriteOp::AppendLog{std::move(entry)}});
  auto batch = std::make_shared<RenderBatch>();
  if (effect.kind == EntryEffect::Kind::Delete) {
    if (auto trashed = co_await plan_trash(store, root, hash, static_cast<int64_t>(time), editor, std::nullopt, hash,
                                           batch, ops);
        !trashed)
      co_return std::unexpected(trashed.error());
  } else {
    // An edit, or an update that changes nothing here: the row moves on to this entry.
    Document next = effect.kind == EntryEffect::Kind::Edit ? std::move(*effect.doc) : stored.doc;
    if (effect.kind == EntryEffect::Kind::Edit) {
      auto rendered = write_batch(store, *type, root, &stored.doc, next, static_cast<int64_t>(time), editor, luid);
      if (!rendered) co_return std::unexpected(rendered.error());
      *batch = std::move(*rendered);
    }
    ops->push_back({WriteOp::PutDocument{root, StoredDocument{std::move(next), stored.luid, hash}}});
  }
  if (auto written = co_await write_all(store, std::move(*ops)); !written) co_return std::unexpected(written.error());
  if (auto rendered = co_await store.apply_render_ops(std::move(*batch)); !rendered)
    co_return std::unexpected(rendered.error());
  if (effect.kind == EntryEffect::Kind::Edit) {
    if (auto children = co_await settle_children(store, root, std::move(*log), place, editor); !children)
      co_return std::unexpected(children.error());
  }
  co_return InjectOutcome::applied();
}

StoreTask<ReplayedRoot> replay_impl(Store store, Hash root) {
  auto live = co_await await_persistence(store.persistence()->get_document(root));
  if (!live) co_return std::unexpected(live.error());
  std::optional<CborValue> signed_value;
  if (*live) {
    if (const CborValue* v = (**live).doc.get("signed")) signed_value = *v;
  }
  auto log = co_await await_persistence(store.persistence()->log_of_root(root));
  if (!log) co_return std::unexpected(log.error());
  co_return replay_log(store, std::move(*log), signed_value ? &*signed_value : nullptr, nullptr, nullptr);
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
