// Adding a document: its system fields completed, the schema and (for a child) the
// parent's write rules checked, named by its content hash, signed, stored with its
// creation as the first entry of its edit log (the row and the entry in one transaction),
// then rendered. Nothing is written before every check has passed, and nothing at all for
// a document the store already knows: one it holds is answered by its hash, one in the
// trash or purged is refused.
#include "document-store/store/store_internal.h"

namespace vesk {

using boost::asio::use_awaitable;

namespace store_detail {

std::string_view kind_name(const CborValue& value) {
  switch (value.kind()) {
    case CborKind::Integer: return "integer";
    case CborKind::Bytes: return "bytes";
    case CborKind::Float: return "float";
    case CborKind::Text: return "text";
    case CborKind::Bool: return "bool";
    case CborKind::Null: return "null";
    case CborKind::Tag: return "tag";
    case CborKind::Array: return "array";
    case CborKind::Map: return "map";
  }
  return "unknown";
}

std::optional<std::string> parent_shape_refusal(const Document& doc) {
  const CborValue* parent = doc.get("parent");
  if (parent == nullptr || (parent->is_bytes() && parent->as_bytes()->size() == 32)) return std::nullopt;
  return std::string("'parent' must be a 32-byte hash or not set; got ") + std::string(kind_name(*parent));
}

StoreTask<std::optional<std::vector<Signature>>> sign_write(std::shared_ptr<Signer> signer, Bytes uid, Hash hash,
                                                            SigningIntent intent) {
  using Result = StoreResult<std::optional<std::vector<Signature>>>;
  if (!signer) co_return Result(std::nullopt);
  auto intent_bytes = signing_intent(intent);
  if (!intent_bytes) co_return std::unexpected(StoreError(intent_bytes.error()));
  auto signed_ = co_await signer->sign(std::move(uid), hash, *intent_bytes).async_wait(use_awaitable);
  if (!signed_) co_return std::unexpected(StoreError::signer(signed_.error()));
  Signature signature = std::move(*signed_);
  if (!signature.claim) signature.claim = std::move(*intent_bytes);
  std::vector<Signature> list;
  list.push_back(std::move(signature));
  co_return Result(std::move(list));
}

std::vector<ValidationError> write_rule_errors(const Store& store, const Hash& root, const Document& old_doc,
                                               const Document* new_doc, const Bytes& uid, FetchParent fetch_parent) {
  ValidationContext context;
  context.old_doc = old_doc.with_hash(root);
  if (new_doc) context.new_doc = new_doc->with_hash(root);
  context.rules = old_doc.write_rules();
  context.uid = uid;
  context.fetch_parent = std::move(fetch_parent);
  context.resolver = store.permission_resolver();
  return validate_write(context);
}

}  // namespace store_detail

namespace {

using namespace store_detail;

// Steps 1 to 4: the uid, the parent's shape, "_type" and "time". Answers the uid.
StoreResult<Bytes> complete_fields(const std::string& type, Document& doc) {
  const CborValue* uid = doc.get("uid");
  if (uid == nullptr || !uid->is_bytes()) return std::unexpected(StoreError::missing_field("uid"));
  Bytes uid_bytes = *uid->as_bytes();
  if (auto refusal = parent_shape_refusal(doc)) return std::unexpected(StoreError::invalid_field(std::move(*refusal)));
  doc.set("_type", CborValue::text(type));
  if (!doc.time()) doc.set("time", CborValue::integer(now_ms()));
  return uid_bytes;
}

// The parent as its log leaves it at the creation's place, as every node judges it.
std::vector<ValidationError> check_child_rules(const Store& store, const Document& doc, const Bytes& uid,
                                               const Place& place) {
  ValidationContext context;
  context.new_doc = doc;
  context.uid = uid;
  context.fetch_parent = parent_fetcher(store, place);
  context.resolver = store.permission_resolver();
  return validate_write(context);
}

LogEntry genesis_entry(const Hash& hash, const std::string& type, int64_t time, Bytes cbor,
                       std::optional<std::vector<Signature>> signatures) {
  LogEntry entry;
  entry.hash = hash;
  entry.root = hash;
  entry.doc_type = type;
  entry.time = time;
  entry.received_at = now_ms();
  entry.cbor = std::move(cbor);
  entry.signed_ = std::move(signatures);
  return entry;
}

RenderBatch creation_batch(const Store& store, const std::string& type, const Hash& hash, const Document& doc,
                           int64_t time, const Bytes& luid, std::vector<RenderOp> temporal) {
  auto entry = store.type_entry(type);
  TimeKey created = entry ? entry->created_key : TimeKey{};
  TimeKey updated = entry ? entry->updated_key : TimeKey{};
  RenderBatch batch;
  batch.push_back({RenderOp::Upsert{render_flat(doc, created, updated, time, luid), hash, type}});
  for (auto& op : temporal) batch.push_back(std::move(op));
  return batch;
}

StoreTask<Hash> add_impl(Store store, std::string type, Document doc, Bytes luid) {
  auto uid = complete_fields(type, doc);
  if (!uid) co_return std::unexpected(uid.error());

  if (auto schema = store.validate_schema(type, doc); !schema) co_return std::unexpected(schema.error());
  auto hash = doc.content_hash();
  if (!hash) co_return std::unexpected(StoreError(hash.error()));
  // complete_fields left a time that fits: a kept one is 0..2^64-1, now_ms() is >= 0.
  const int64_t time = static_cast<int64_t>(*doc.time());
  if (store.enforce_write_rules() && doc.parent()) {
    auto context_errors = check_child_rules(store, doc, *uid, Place{static_cast<uint64_t>(time), *hash});
    if (!context_errors.empty()) co_return std::unexpected(StoreError::validation(std::move(context_errors)));
  }
  auto bytes = doc.hash_input();
  if (!bytes) co_return std::unexpected(StoreError(bytes.error()));

  // A document this store has logged, trashed or purged is not written again: an add
  // would put its genesis back over its edits, or a live row beside its trash row. One
  // it holds is answered by its hash; one in the trash or purged is refused, so that the
  // caller does not take it for stored.
  auto guard = co_await store.lock_root(*hash);
  auto persistence = store.persistence();
  auto banned = co_await await_persistence(persistence->is_banned(*hash));
  if (!banned) co_return std::unexpected(banned.error());
  if (*banned) co_return std::unexpected(StoreError::invalid_field("document " + hash->hex() + " is banned on this node"));
  auto trashed = co_await await_persistence(persistence->get_trash(*hash));
  if (!trashed) co_return std::unexpected(trashed.error());
  if (*trashed) co_return std::unexpected(StoreError::invalid_field("document " + hash->hex() + " is in the trash"));
  auto logged = co_await await_persistence(persistence->get_log_entry(*hash));
  if (!logged) co_return std::unexpected(logged.error());
  if (*logged) co_return *hash;

  auto signatures = co_await sign_write(store.signer(), *uid, *hash, SigningIntent::create(type, time));
  if (!signatures) co_return std::unexpected(signatures.error());
  if (*signatures) {
    CborValue::Array list;
    for (const Signature& s : **signatures) list.push_back(s.to_value());
    doc.set("signed", CborValue::array(std::move(list)));
  }

  StoredDocument stored;
  stored.doc = doc;
  stored.luid = luid;
  stored.prev_edit = *hash;
  std::vector<WriteOp> ops;
  ops.push_back({WriteOp::PutDocument{*hash, std::move(stored)}});
  ops.push_back({WriteOp::AppendLog{genesis_entry(*hash, type, time, std::move(*bytes), std::move(*signatures))}});
  // The rows to render are known before the write, so that rendering follows the commit
  // at once; a document whose rendering cannot be made is still stored, then refused.
  auto temporal = store.temporal_ops_for_write(type, *hash, nullptr, &doc, time, std::span<const uint8_t>(*uid));
  if (!temporal) {
    if (auto written = co_await write_all(store, std::move(ops)); !written) co_return std::unexpected(written.error());
    co_return std::unexpected(temporal.error());
  }
  auto batch = creation_batch(store, type, *hash, doc, time, luid, std::move(*temporal));
  if (auto done = co_await write_and_render(store, std::move(ops), std::move(batch)); !done)
    co_return std::unexpected(done.error());
  co_return *hash;
}

}  // namespace

StoreTask<Hash> Store::add(std::string type, Document doc, Bytes luid) const {
  return add_impl(*this, std::move(type), std::move(doc), std::move(luid));
}

}  // namespace vesk
