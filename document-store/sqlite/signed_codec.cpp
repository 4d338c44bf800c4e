// The stored form of an edit-log entry's signature list: one CBOR array of signature
// maps, canonically encoded. Reading is lenient inside the array (what is not a
// signature map, or not one of its keys, is skipped) and strict about the array itself.
#include "document-store/sqlite/persistence.h"

namespace vesk {

std::expected<Bytes, CborError> encode_signed(const std::vector<Signature>& list) {
  CborValue::Array items;
  items.reserve(list.size());
  for (const Signature& s : list) items.push_back(s.to_value());
  return to_canonical_cbor(CborValue::array(std::move(items)));
}

std::size_t carried_bytes(const LogEntry& entry) {
  std::size_t signed_bytes = 0;
  if (entry.signed_)
    if (auto blob = encode_signed(*entry.signed_)) signed_bytes = blob->size();
  return carried_bytes(entry.cbor.size(), signed_bytes);
}

std::expected<std::vector<Signature>, std::string> decode_signed_blob(std::span<const uint8_t> blob) {
  CborDecodeOptions options;
  options.max_depth = 256;
  options.allow_trailing = true;
  auto item = decode_cbor(blob, options);
  if (!item) return std::unexpected("decode signed: " + item.error().text());
  const CborValue::Array* array = item->as_array();
  if (array == nullptr) return std::unexpected(std::string("signed not array"));
  std::vector<Signature> out;
  out.reserve(array->size());
  for (const CborValue& element : *array) {
    const CborValue::Map* map = element.as_map();
    if (map == nullptr) continue;
    Signature s;
    for (const auto& [k, v] : *map) {
      const std::string* key = k.as_text();
      if (key == nullptr) continue;
      if (*key == "uid" && v.is_bytes())
        s.uid = *v.as_bytes();
      else if (*key == "algo" && v.is_text())
        s.algo = *v.as_text();
      else if (*key == "sign" && v.is_bytes())
        s.sign = *v.as_bytes();
      else if (*key == "signerId" && v.is_bytes())
        s.signerId = *v.as_bytes();
      else if (*key == "claim" && v.is_bytes())
        s.claim = *v.as_bytes();
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace vesk
