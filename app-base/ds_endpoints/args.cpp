// The positional argument readers of the document, trash, debug and schema methods.
// Each checks, in order, that args is an array, that it reaches the position, and that
// the element has the kind the reader takes; the first failure is the answer.
#include "app-base/ds_endpoints/ds_endpoints.h"

namespace vesk::app_base {

namespace {

// Prefix of the failures about an element that is present; element() words its own two, so arg(1)
// gives "arg 1: " only once the position is known to exist.
std::string arg(size_t index) { return "arg " + std::to_string(index) + ": "; }

// The pointer refers into args and must not outlive it; the readers below copy what they need. The
// bound is exclusive: two elements and index 2 give "missing argument at index 2".
std::expected<const CborValue*, std::string> element(const CborValue& args, size_t index) {
  const CborValue::Array* items = args.as_array();
  if (!items) return std::unexpected("args must be an array (arg " + std::to_string(index) + ")");
  if (items->size() <= index) return std::unexpected("missing argument at index " + std::to_string(index));
  return &(*items)[index];
}

// The index serves only the message: 20 bytes at position 1 give "arg 1: hash must be 32 bytes,
// got 20".
std::expected<Hash, std::string> hash_of(const Bytes& bytes, size_t index) {
  auto hash = Hash::from_bytes(bytes);
  if (!hash) return std::unexpected(arg(index) + "hash must be 32 bytes, got " + std::to_string(bytes.size()));
  return *hash;
}

// Replaces every occurrence, not just a leading one: "@a:b" becomes "$a.b". Neither replacement
// produces a character the other looks for, so their order does not matter.
std::string rewrite_key(std::string key) {
  for (char& c : key) if (c == '@') c = '$';
  for (char& c : key) if (c == ':') c = '.';
  return key;
}

}  // namespace

std::string_view value_kind_name(const CborValue& value) {
  switch (value.kind()) {
    case CborKind::Integer: return "integer";
    case CborKind::Bytes: return "bytes";
    case CborKind::Float: return "float";
    case CborKind::Text: return "text";
    case CborKind::Bool: return "bool";
    case CborKind::Null: return "null";
    case CborKind::Tag: return "other";
    case CborKind::Array: return "array";
    case CborKind::Map: return "map";
  }
  return "other";
}

// Returns a copy, so the result may outlive args. An empty byte string passes; a caller that needs
// a length has to check it, as parse_hash_arg does.
std::expected<Bytes, std::string> parse_bytes_arg(const CborValue& args, size_t index) {
  auto e = element(args, index);
  if (!e) return std::unexpected(std::move(e.error()));
  const Bytes* bytes = (*e)->as_bytes();
  if (!bytes) return std::unexpected(arg(index) + "expected bytes, got " + std::string(value_kind_name(**e)));
  return *bytes;
}

std::expected<Hash, std::string> parse_hash_arg(const CborValue& args, size_t index) {
  auto bytes = parse_bytes_arg(args, index);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return hash_of(*bytes, index);
}

std::expected<std::string, std::string> parse_text_arg(const CborValue& args, size_t index) {
  auto e = element(args, index);
  if (!e) return std::unexpected(std::move(e.error()));
  const std::string* text = (*e)->as_text();
  if (!text) return std::unexpected(arg(index) + "expected text, got " + std::string(value_kind_name(**e)));
  return *text;
}

// The map test comes first, so a value of another kind gets the fixed NotAMap text and from_value
// is handed maps only.
std::expected<Document, std::string> parse_document_arg(const CborValue& args) {
  auto e = element(args, 2);
  if (!e) return std::unexpected(std::move(e.error()));
  if (!(*e)->is_map()) return std::unexpected(arg(2) + "document: NotAMap");
  auto doc = Document::from_value(**e);
  if (!doc) return std::unexpected(arg(2) + "document: " + doc.error().message());
  return std::move(*doc);
}

// A text at position 0 is settled here: bad hexadecimal fails at once and never reaches the bytes
// reader. Anything else, including args that is no array or is empty, goes on to parse_hash_arg,
// which supplies the failure text.
std::expected<Hash, std::string> parse_hash_or_hex_arg(const CborValue& args) {
  const CborValue::Array* items = args.as_array();
  if (items && !items->empty()) {
    if (const std::string* text = (*items)[0].as_text()) {
      auto hash = Hash::from_hex(*text);
      if (!hash) return std::unexpected(arg(0) + hash.error().message());
      return *hash;
    }
  }
  return parse_hash_arg(args, 0);
}

std::expected<Filter, std::string> parse_edit_filter(const CborValue& args) {
  auto e = element(args, 1);
  if (!e) return std::unexpected(std::move(e.error()));
  const CborValue& value = **e;
  if (const Bytes* bytes = value.as_bytes()) {
    auto hash = hash_of(*bytes, 1);
    if (!hash) return std::unexpected(std::move(hash.error()));
    return Filter().by_hash(*hash);
  }
  const CborValue::Map* entries = value.as_map();
  if (!entries)
    return std::unexpected(arg(1) + "expected filter object or hash bytes, got " + std::string(value_kind_name(value)));
  // An empty map skips the loop and yields this filter without a condition, which is no failure
  // here.
  Filter filter;
  for (const auto& [k, v] : *entries) {
    const std::string* key = k.as_text();
    if (!key) return std::unexpected(arg(1) + "filter keys must be strings");
    // Rewriting comes before the comparison, so "hash" is matched against the final path, and eq
    // gets the rewritten path too.
    std::string path = rewrite_key(*key);
    if (path == "hash") {
      const Bytes* bytes = v.as_bytes();
      if (!bytes) return std::unexpected(arg(1) + "filter.hash must be bytes, got " + std::string(value_kind_name(v)));
      auto hash = hash_of(*bytes, 1);
      if (!hash) return std::unexpected(std::move(hash.error()));
      filter = std::move(filter).by_hash(*hash);
    } else {
      // The value is passed on whatever its kind; only "hash" has its value checked here.
      filter = std::move(filter).eq(std::move(path), v);
    }
  }
  return filter;
}

}  // namespace vesk::app_base
