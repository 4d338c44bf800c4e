// Editing a stored document: one change chosen by the update (an edit by its operators,
// a delete to the trash, or a restore of a trashed group), checked, recorded as one
// signed edit envelope written to the root's log in the same transaction as the document
// or trash rows it changes, then rendered. Each change holds its root's lock and is
// stamped after every entry of the root's log. save, delete_ and restore are built on
// edit. Nothing is written before every check has passed.
#include "document-store/store/store_internal.h"

namespace vesk {

using boost::asio::use_awaitable;

namespace {

using namespace store_detail;

// Step 1: the first equality on "hash" names the document.
StoreResult<Hash> named_hash(const Filter& filter) {
  for (const Predicate& p : filter.predicates()) {
    const auto* eq = std::get_if<Predicate::Eq>(&p.v);
    if (eq == nullptr || eq->path != "hash") continue;
    const Bytes* b = eq->value.as_bytes();
    if (b == nullptr || b->size() != 32)
      return std::unexpected(StoreError(FilterError::invalid("edit filter 'hash' must be 32 bytes, got " +
                                                             cbor_diagnostic(eq->value))));
    return *Hash::from_bytes(*b);
  }
  return std::unexpected(StoreError(FilterError::invalid("edit filter must contain a 'hash' predicate")));
}

Filter by_hash(const Hash& hash) { return Filter().eq("hash", CborValue::bytes(hash.span())); }

std::optional<CborValue> copy_of(const CborValue* v) {
  if (v == nullptr) return std::nullopt;
  return *v;
}

// "share" or "write" of an edit: the new value when it is there and the old one is
// absent or unequal.
std::optional<CborValue> changed_value(const Document& old_doc, const Document& new_doc, std::string_view key) {
  const CborValue* now = new_doc.get(key);
  if (now == nullptr) return std::nullopt;
  const CborValue* before = old_doc.get(key);
  if (before != nullptr && *before == *now) return std::nullopt;
  return *now;
}

// The batch of a local edit: the new document's flat row, then the temporal operations
// (computed against the old document's type). No text "_type": nothing is rendered.
StoreResult<RenderBatch> edit_batch(const Store& store, const Hash& root, const Document& old_doc,
                                    const Document& new_doc, int64_t time, const Bytes& uid) {
  std::vector<RenderOp> ops;
  if (auto old_type = text_type(old_doc)) {
    auto temporal = store.temporal_ops_for_write(*old_type, root, &old_doc, &new_doc, time, std::span<const uint8_t>(uid));
    if (!temporal) return std::unexpected(temporal.error());
    ops = std::move(*temporal);
  }
  RenderBatch batch;
  auto new_type = text_type(new_doc);
  if (!new_type) return batch;
  auto entry = store.type_entry(*new_type);
  TimeKey created = entry ? entry->created_key : TimeKey{};
  TimeKey updated = entry ? entry->updated_key : TimeKey{};
  batch.push_back({RenderOp::Upsert{render_flat(new_doc, created, updated, time, uid), root, *new_type}});
  for (auto& op : ops) batch.push_back(std::move(op));
  return batch;
}

// The first map key, at any depth, that holds a character the update reader rewrites.
const std::string* rewritten_key(const CborValue& value) {
  if (const CborValue::Map* m = value.as_map()) {
    for (const auto& [k, v] : *m) {
      if (const std::string* key = k.as_text(); key && key->find_first_of(":@") != std::string::npos) return key;
      if (const std::string* inner = rewritten_key(v)) return inner;
    }
  } else if (const CborValue::Array* a = value.as_array()) {
    for (const CborValue& v : *a)
      if (const std::string* inner = rewritten_key(v)) return inner;
  }
  return nullptr;
}

// Peers read an edit's update back with Update::parse, which rewrites "@" to "$" and ":"
// to "." in every key: an update they would read as another one is refused here rather
// than applied as given.
std::optional<OperatorError> read_otherwise(const Update& update) {
  const CborValue written = update.to_value();
  auto reread = Update::parse(written);
  // One "$addToSet" value shaped {"$each": [...]} is written as a list would be: only
  // the kind the reader gives it tells them apart.
  auto same_kinds = [&] {
    for (const auto& [path, spec] : update.add_to_set)
      if (auto it = reread->add_to_set.find(path); it == reread->add_to_set.end() || it->second.index() != spec.index())
        return false;
    return true;
  };
  if (reread && encode_value(reread->to_value()) == encode_value(written) && same_kinds()) return std::nullopt;
  if (const std::string* key = rewritten_key(written))
    return OperatorError::invalid("update key '" + *key + "' holds ':' or '@', which peers read as '.' or '$'");
  return OperatorError::invalid("update is read differently by peers");
}

// Signs the envelope: its log row.
StoreTask<LogEntry> signed_entry(const Store& store, const BuiltEnvelope& envelope, const EnvelopeFields& fields) {
  auto signatures = co_await sign_write(store.signer(), fields.uid, envelope.hash,
                                        SigningIntent::edit(fields.root, fields.time));
  if (!signatures) co_return std::unexpected(signatures.error());
  co_return envelope_log_entry(envelope, fields, std::move(*signatures));
}

// The root's log, for the time of a local change.
StoreTask<std::vector<LogEntry>> root_log(const Store& store, const Hash& root) {
  co_return co_await await_persistence(store.persistence()->log_of_root(root));
}

StoreTask<EditOutcome> restore_impl(Store store, Hash hash, Bytes uid) {
  auto persistence = store.persistence();
  auto named = co_await await_persistence(persistence->get_trash(hash));
  if (!named) co_return std::unexpected(named.error());
  if (!*named) co_return std::unexpected(StoreError::not_found());
  auto tombstone = co_await await_persistence(persistence->get_log_entry((**named).grp));
  if (!tombstone) co_return std::unexpected(tombstone.error());
  if (!*tombstone) co_return std::unexpected(StoreError::not_found());
  const Hash root = (**tombstone).root;

  // The root's trash row is read again under its lock: the group is the one it is in now.
  auto guard = co_await store.lock_root(root);
  auto trashed = co_await await_persistence(persistence->get_trash(root));
  if (!trashed) co_return std::unexpected(trashed.error());
  if (!*trashed) co_return std::unexpected(StoreError::not_found());
  const Hash grp = (**trashed).grp;
  const Document& old_doc = (**trashed).doc;
  // A document is live only while its parent is: under a parent in the trash, the
  // restore would only move it into the parent's group.
  if (auto parent = old_doc.parent(); parent && *parent != root) {
    auto parent_row = co_await await_persistence(persistence->get_trash(*parent));
    if (!parent_row) co_return std::unexpected(parent_row.error());
    if (*parent_row)
      co_return std::unexpected(
          StoreError::invalid_field("restore: parent " + parent->hex() + " is in the trash; restore it first"));
  }

  auto log = co_await root_log(store, root);
  if (!log) co_return std::unexpected(log.error());
  Update restore_only;
  restore_only.restore_flag = true;
  EnvelopeFields fields;
  fields.root = root;
  fields.prev = grp;
  fields.uid = uid;
  fields.time = local_stamp(*log, now_ms());
  fields.type = text_type(old_doc);
  fields.update = restore_only.to_value();
  auto envelope = build_envelope(fields);
  if (!envelope) co_return std::unexpected(envelope.error());

  // A restore is judged as a delete of the document the delete was made on, at the
  // restore's own place.
  if (store.enforce_write_rules()) {
    auto errors = write_rule_errors(store, root, old_doc, nullptr, uid,
                                    parent_fetcher(store, Place{static_cast<uint64_t>(fields.time), envelope->hash}));
    if (!errors.empty()) co_return std::unexpected(StoreError::validation(std::move(errors)));
  }
  auto entry = co_await signed_entry(store, *envelope, fields);
  if (!entry) co_return std::unexpected(entry.error());

  // The document comes back as its log gives it, with the edits made while it was away.
  log->push_back(*entry);
  auto replayed = replay_log(store, std::move(*log), old_doc.get("signed"), nullptr, nullptr);
  if (!replayed) co_return std::unexpected(replayed.error());
  auto ops = std::make_shared<std::vector<WriteOp>>();
  ops->push_back({WriteOp::AppendLog{std::move(*entry)}});
  auto batch = std::make_shared<RenderBatch>();
  if (auto settled = co_await plan_settle(store, root, std::nullopt, std::move(**trashed), std::move(*replayed), uid,
                                          uid, batch, ops);
      !settled)
    co_return std::unexpected(settled.error());
  if (auto written = co_await write_all(store, std::move(*ops)); !written) co_return std::unexpected(written.error());
  if (auto rendered = co_await store.apply_render_ops(std::move(*batch)); !rendered)
    co_return std::unexpected(rendered.error());
  co_return EditOutcome::edited(envelope->hash);
}

StoreTask<EditOutcome> edit_impl(Store store, Filter filter, Update update, Bytes uid) {
  auto named = named_hash(filter);
  if (!named) co_return std::unexpected(named.error());
  if (update.restore_flag && update.delete_flag)
    co_return std::unexpected(StoreError(OperatorError::invalid("$restore and $delete are mutually exclusive")));
  if (update.restore_flag) {
    // A restore brings a group back and does nothing else, as peers read it.
    Update restore_only;
    restore_only.restore_flag = true;
    if (!(update == restore_only))
      co_return std::unexpected(StoreError(OperatorError::invalid("restore envelope carries other operators")));
    co_return co_await restore_impl(store, *named, std::move(uid));
  }

  auto persistence = store.persistence();
  Hash root = *named;
  auto row = co_await await_persistence(persistence->get_document(root));
  if (!row) co_return std::unexpected(row.error());
  if (!*row) {
    // An edit may be named by any entry of the document's log.
    auto entry = co_await await_persistence(persistence->get_log_entry(root));
    if (!entry) co_return std::unexpected(entry.error());
    if (!*entry) co_return std::unexpected(StoreError::not_found());
    root = (**entry).root;
  }
  // The row is read under the root's lock: no other change of the root runs meanwhile.
  auto guard = co_await store.lock_root(root);
  row = co_await await_persistence(persistence->get_document(root));
  if (!row) co_return std::unexpected(row.error());
  if (!*row) co_return std::unexpected(StoreError::not_found());
  StoredDocument stored = std::move(**row);
  const Document& old_doc = stored.doc;

  auto positions = edit_filter_pairs(old_doc.inner(), filter);
  if (!positions) co_return std::unexpected(StoreError(positions.error()));
  auto resolved = resolve_update_paths(update, *positions);
  if (!resolved) co_return std::unexpected(StoreError(resolved.error()));
  update = std::move(*resolved);
  if (auto refusal = read_otherwise(update)) co_return std::unexpected(StoreError(std::move(*refusal)));

  const Hash prev = stored.prev_edit.value_or(root);
  auto log = co_await root_log(store, root);
  if (!log) co_return std::unexpected(log.error());
  // After every entry of the root, so that every node puts this change where this one does.
  const int64_t time = local_stamp(*log, now_ms());
  auto applied = apply_update(old_doc.inner(), update);
  if (!applied) co_return std::unexpected(StoreError(applied.error()));
  std::optional<Document> new_doc;
  if (*applied) {
    auto made = Document::from_value(std::move(**applied));
    if (!made) co_return std::unexpected(StoreError(made.error()));
    new_doc = std::move(*made);
  }

  if (new_doc && !keeps_identity(old_doc, *new_doc))
    co_return std::unexpected(StoreError::invalid_field("'_type' and 'uid' cannot be changed by an edit"));
  if (new_doc) {
    if (auto type = text_type(*new_doc)) {
      if (auto schema = store.validate_schema(*type, *new_doc); !schema) co_return std::unexpected(schema.error());
    }
  }
  EnvelopeFields fields;
  fields.root = root;
  fields.prev = prev;
  fields.uid = uid;
  fields.time = time;
  fields.type = text_type(old_doc);
  fields.update = update.to_value();
  if (!new_doc) {
    fields.share = copy_of(old_doc.get("share"));
  } else {
    fields.share = changed_value(old_doc, *new_doc, "share");
    fields.write = changed_value(old_doc, *new_doc, "write");
  }
  auto envelope = build_envelope(fields);
  if (!envelope) co_return std::unexpected(envelope.error());
  // Judged where every node puts the change: a child against its parent as the parent's
  // log leaves it at this change's place.
  const Place place{static_cast<uint64_t>(time), envelope->hash};
  if (store.enforce_write_rules()) {
    auto errors =
        write_rule_errors(store, root, old_doc, new_doc ? &*new_doc : nullptr, uid, parent_fetcher(store, place));
    if (!errors.empty()) co_return std::unexpected(StoreError::validation(std::move(errors)));
  }
  auto entry = co_await signed_entry(store, *envelope, fields);
  if (!entry) co_return std::unexpected(entry.error());
  log->push_back(*entry);
  auto ops = std::make_shared<std::vector<WriteOp>>();
  ops->push_back({WriteOp::AppendLog{std::move(*entry)}});

  if (!new_doc) {
    auto batch = std::make_shared<RenderBatch>();
    if (auto trashed = co_await plan_trash(store, root, envelope->hash, time, uid, std::nullopt, envelope->hash,
                                           batch, ops);
        !trashed)
      co_return std::unexpected(trashed.error());
    if (auto written = co_await write_all(store, std::move(*ops)); !written)
      co_return std::unexpected(written.error());
    if (auto rendered = co_await store.apply_render_ops(std::move(*batch)); !rendered)
      co_return std::unexpected(rendered.error());
    co_return EditOutcome::tombstone(envelope->hash);
  }

  StoredDocument replaced;
  replaced.doc = *new_doc;
  replaced.luid = stored.luid;
  replaced.prev_edit = envelope->hash;
  ops->push_back({WriteOp::PutDocument{root, std::move(replaced)}});
  auto batch = edit_batch(store, root, old_doc, *new_doc, time, uid);
  if (!batch) co_return std::unexpected(batch.error());
  if (auto done = co_await write_and_render(store, std::move(*ops), std::move(*batch)); !done)
    co_return std::unexpected(done.error());
  if (auto settled = co_await settle_children(store, root, std::move(*log), place, uid); !settled)
    co_return std::unexpected(settled.error());
  co_return EditOutcome::edited(envelope->hash);
}

// The custom flat-row time keys of the stored document's type: a save never compares them.
std::vector<std::string> custom_time_keys(const Store& store, const Document& doc) {
  std::vector<std::string> keys;
  auto type = doc.doc_type();
  if (!type) return keys;
  auto entry = store.type_entry(*type);
  if (!entry) return keys;
  if (entry->created_key.kind == TimeKey::Kind::Custom) keys.push_back(entry->created_key.name);
  if (entry->updated_key.kind == TimeKey::Kind::Custom) keys.push_back(entry->updated_key.name);
  return keys;
}

// The update that turns the stored document's user fields into the saved one's; "uid",
// "write" and "share" missing from the saved document are kept, not removed.
StoreResult<std::optional<Update>> save_update(const Store& store, const Document& stored, const Document& saved) {
  auto leave_out = custom_time_keys(store, stored);
  CborValue::Map old_fields = stored.user_fields(leave_out);
  CborValue::Map new_fields = saved.user_fields(leave_out);
  auto find = [](const CborValue::Map& m, std::string_view key) -> const CborValue* {
    for (const auto& [k, v] : m)
      if (const std::string* t = k.as_text(); t != nullptr && *t == key) return &v;
    return nullptr;
  };
  for (std::string_view key : {"uid", "write", "share"}) {
    const CborValue* old_value = find(old_fields, key);
    if (old_value != nullptr && find(new_fields, key) == nullptr)
      new_fields.emplace_back(CborValue::text(key), *old_value);
  }
  auto update = diff_update(CborValue::map(std::move(old_fields)), CborValue::map(std::move(new_fields)),
                            DiffLimits{3, 10});
  if (!update) return std::unexpected(StoreError(update.error()));
  return std::move(*update);
}

StoreTask<EditOutcome> save_impl(Store store, Hash hash, Document doc, Bytes uid) {
  auto row = co_await await_persistence(store.persistence()->get_document(hash));
  if (!row) co_return std::unexpected(row.error());
  if (!*row) co_return std::unexpected(StoreError::not_found());
  auto update = save_update(store, (**row).doc, doc);
  if (!update) co_return std::unexpected(update.error());
  if (!*update) co_return EditOutcome::unchanged();
  co_return co_await store.edit(by_hash(hash), std::move(**update), std::move(uid));
}

StoreTask<std::vector<Hash>> group_roots(std::shared_ptr<Persistence> persistence, Hash grp) {
  auto rows = co_await await_persistence(persistence->trash_by_group(grp));
  if (!rows) co_return std::unexpected(rows.error());
  std::vector<Hash> roots;
  for (const TrashEntry& row : *rows) roots.push_back(row.root);
  co_return roots;
}

StoreTask<std::vector<Hash>> delete_impl(Store store, Hash hash, Bytes uid) {
  Update deletion;
  deletion.delete_flag = true;
  auto outcome = co_await store.edit(by_hash(hash), std::move(deletion), std::move(uid));
  if (!outcome) co_return std::unexpected(outcome.error());
  if (outcome->kind != EditOutcome::Kind::Tombstone)
    co_return std::unexpected(StoreError::invalid_field("delete(): edit did not produce a tombstone"));
  co_return co_await group_roots(store.persistence(), outcome->hash);
}

StoreTask<std::vector<Hash>> restore_public_impl(Store store, Hash hash, Bytes uid) {
  auto row = co_await await_persistence(store.persistence()->get_trash(hash));
  if (!row) co_return std::unexpected(row.error());
  if (!*row) co_return std::unexpected(StoreError::not_found());
  auto roots = co_await group_roots(store.persistence(), (**row).grp);
  if (!roots) co_return std::unexpected(roots.error());
  Update restoring;
  restoring.restore_flag = true;
  auto outcome = co_await store.edit(by_hash(hash), std::move(restoring), std::move(uid));
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return std::move(*roots);
}

}  // namespace

StoreTask<EditOutcome> Store::edit(Filter filter, Update update, Bytes uid) const {
  return edit_impl(*this, std::move(filter), std::move(update), std::move(uid));
}

StoreTask<EditOutcome> Store::save(Hash hash, Document doc, Bytes uid) const {
  return save_impl(*this, hash, std::move(doc), std::move(uid));
}

StoreTask<std::vector<Hash>> Store::delete_(Hash hash, Bytes uid) const {
  return delete_impl(*this, hash, std::move(uid));
}

StoreTask<std::vector<Hash>> Store::restore(Hash hash, Bytes uid) const {
  return restore_public_impl(*this, hash, std::move(uid));
}

}  // namespace vesk
