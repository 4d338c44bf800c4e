// The document record: decoding, lenient field access, the content hash, signatures,
// signing intents and the clock.
#include "document-store/domain/document.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/platform.h"

namespace vesk {

namespace {


// Keys that are not part of a document's content. Asked of every entry each time a
// document is hashed, so the length picks the one name to compare with.
bool left_out_of_hash(const CborValue& key) {
  const std::string* t = key.as_text();
  if (t == nullptr) return false;
  switch (t->size()) {
    case 3: return std::memcmp(t->data(), "_id", 3) == 0;
    case 4: return std::memcmp(t->data(), "hash", 4) == 0 || std::memcmp(t->data(), "luid", 4) == 0;
    case 6: return std::memcmp(t->data(), "signed", 6) == 0;
    default: return false;
  }
}

}  // namespace

Document::Document() : inner_(CborValue::map()) {}

std::expected<Document, DocumentError> Document::from_cbor(std::span<const uint8_t> bytes) {
  CborDecodeOptions options;
  options.max_depth = kDocumentNestingLimit;
  options.allow_trailing = true;
  auto value = decode_cbor(bytes, options);
  if (!value) return std::unexpected(DocumentError::cbor(value.error().message()));
  return from_value(std::move(*value));
}

std::expected<Document, DocumentError> Document::from_value(CborValue value) {
  if (!value.is_map()) return std::unexpected(DocumentError::not_a_map());
  return Document(std::move(value));
}

const CborValue* Document::get(std::string_view key) const { return inner_.map_get(key); }

CborValue* Document::find_mut(std::string_view key) { return inner_.map_get(key); }

std::optional<Bytes> Document::get_bytes(std::string_view key) const {
  const CborValue* v = get(key);
  if (v == nullptr || !v->is_bytes()) return std::nullopt;
  return *v->as_bytes();
}

std::optional<std::string_view> Document::doc_type() const {
  const CborValue* v = get("_type");
  if (v == nullptr || !v->is_text()) return std::nullopt;
  return std::string_view(*v->as_text());
}

std::optional<std::span<const uint8_t>> Document::uid() const {
  const CborValue* v = get("uid");
  if (v == nullptr || !v->is_bytes()) return std::nullopt;
  return std::span<const uint8_t>(*v->as_bytes());
}

std::optional<Hash> Document::hash_field(std::string_view key) const {
  const CborValue* v = get(key);
  if (v == nullptr || !v->is_bytes()) return std::nullopt;
  return Hash::from_bytes(*v->as_bytes());
}

std::optional<Hash> Document::parent() const { return hash_field("parent"); }
std::optional<Hash> Document::prev() const { return hash_field("prev"); }
std::optional<Hash> Document::root() const { return hash_field("root"); }

std::optional<uint64_t> Document::time() const {
  const CborValue* v = get("time");
  if (v == nullptr) return std::nullopt;
  return v->as_u64();
}

void Document::set(std::string_view key, CborValue value) {
  if (CborValue* existing = find_mut(key)) {
    *existing = std::move(value);
    return;
  }
  push_field(key, std::move(value));
}

void Document::set_type(std::string_view name) { set("_type", CborValue::text(name)); }

void Document::set_uid(std::span<const uint8_t> uid) { set("uid", CborValue::bytes(uid)); }

void Document::push_field(std::string_view key, CborValue value) {
  inner_.as_map()->emplace_back(CborValue::text(key), std::move(value));
}

Document Document::with_hash(const Hash& h) const {
  Document copy = *this;
  copy.set("hash", CborValue::bytes(std::span<const uint8_t>(h.bytes)));
  return copy;
}

// Both encode the document in place, leaving the non-content keys out, rather than
// through a copy of the document without them.
std::expected<Bytes, CborError> Document::hash_input() const {
  Bytes input;
  auto done = with_canonical_map(*inner_.as_map(), left_out_of_hash,
                                 [&](std::span<const uint8_t> bytes) { input.assign(bytes.begin(), bytes.end()); });
  if (!done) return std::unexpected(done.error());
  return input;
}

std::expected<Hash, CborError> Document::content_hash() const {
  Hash h;
  auto done = with_canonical_map(*inner_.as_map(), left_out_of_hash, [&](std::span<const uint8_t> bytes) { h = sha256(bytes); });
  if (!done) return std::unexpected(done.error());
  return h;
}

std::expected<Hash, StoreError> envelope_root(std::span<const uint8_t> bytes) {
  auto doc = Document::from_cbor(bytes);
  if (!doc) return std::unexpected(StoreError(doc.error()));
  if (auto root = doc->root()) return *root;
  if (auto prev = doc->prev()) return *prev;
  return sha256(bytes);
}

namespace {
std::atomic<int64_t> clock_offset_ms{0};
}  // namespace

int64_t now_ms() {
  int64_t ms = platform::wall_clock_ms() + clock_offset_ms.load(std::memory_order_relaxed);
  return ms < 0 ? 0 : ms;
}

void set_clock_offset_ms(int64_t offset) { clock_offset_ms.store(offset, std::memory_order_relaxed); }

CborValue Signature::to_value() const {
  CborValue::Map m;
  m.emplace_back(CborValue::text("uid"), CborValue::bytes(uid));
  m.emplace_back(CborValue::text("algo"), CborValue::text(algo));
  m.emplace_back(CborValue::text("sign"), CborValue::bytes(sign));
  if (signerId) m.emplace_back(CborValue::text("signerId"), CborValue::bytes(*signerId));
  if (claim) m.emplace_back(CborValue::text("claim"), CborValue::bytes(*claim));
  return CborValue::map(std::move(m));
}

std::expected<Bytes, CborError> signing_intent(const SigningIntent& intent) {
  CborValue::Map m;
  if (intent.kind == SigningIntent::Kind::Create) {
    m.emplace_back(CborValue::text("intent"), CborValue::text("create"));
    m.emplace_back(CborValue::text("type"), CborValue::text(intent.type));
  } else {
    m.emplace_back(CborValue::text("intent"), CborValue::text("edit"));
    m.emplace_back(CborValue::text("root"), CborValue::bytes(std::span<const uint8_t>(intent.root.bytes)));
  }
  m.emplace_back(CborValue::text("time"), CborValue::integer(intent.time));
  return to_canonical_cbor(CborValue::map(std::move(m)));
}

}  // namespace vesk
