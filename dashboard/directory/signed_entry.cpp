// Signed entries: the map the directory carries for a signed document ({"data", "uid",
// "signerId", "sign"}), built from the core's sign reply, and the checks of a found
// entry before a contact request goes out with it: that a signer its document names
// signed it, and that it speaks for its uid (the genesis it carries hashes to the uid and
// its first key signed the entry). The core signs SHA-256 of the data with the signer's
// Ed25519 key; a signer's id is SHA-256 of its public key.
#include <sodium.h>

#include <algorithm>
#include <array>

#include "dashboard/directory/directory.h"

namespace vesk::dashboard {

namespace {

const Bytes* bytes_entry(const CborValue& map, std::string_view key) {
  const CborValue* v = map.map_get(key);
  return v ? v->as_bytes() : nullptr;
}

const Bytes* sized_entry(const CborValue& map, std::string_view key, size_t size) {
  const Bytes* b = bytes_entry(map, key);
  return b && b->size() == size ? b : nullptr;
}

std::array<uint8_t, 32> sha256(const Bytes& data) {
  std::array<uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

}  // namespace

std::expected<CborValue, std::string> parse_sign_reply(const Bytes& signed_bytes, const CborValue& reply) {
  const bool usable = reply.is_map() && !reply.as_map()->empty();
  CborValue::Map entry;
  entry.emplace_back(CborValue::text("data"), CborValue::bytes(signed_bytes));
  for (const char* key : {"uid", "signerId", "sign"}) {
    const Bytes* value = usable ? bytes_entry(reply, key) : nullptr;
    if (!value) return std::unexpected(std::string("sign: missing ") + key);
    entry.emplace_back(CborValue::text(key), CborValue::bytes(*value));
  }
  return CborValue::map(std::move(entry));
}

namespace {

// The entry's decoded document, once the entry's signature holds by a signer the
// document names.
std::expected<CborValue, std::string> signed_document(const CborValue& cert) {
  if (!cert.is_map()) return std::unexpected("entry: cert is not a map");
  const Bytes* data = bytes_entry(cert, "data");
  if (!data) return std::unexpected("entry: cert has no data");
  const Bytes* uid = sized_entry(cert, "uid", 32);
  if (!uid) return std::unexpected("entry: cert has no uid");
  const Bytes* signer_id = sized_entry(cert, "signerId", 32);
  if (!signer_id) return std::unexpected("entry: cert has no signerId");
  const Bytes* sign = sized_entry(cert, "sign", 64);
  if (!sign) return std::unexpected("entry: cert has no sign");

  CborDecodeOptions options;
  options.max_depth = 16;
  auto document = decode_cbor(*data, options);
  if (!document || !document->is_map()) return std::unexpected("entry: cert data is not an identity document");
  const Bytes* document_uid = bytes_entry(*document, "uid");
  if (!document_uid || *document_uid != *uid) return std::unexpected("entry: cert uid is not its document's");

  const CborValue* signers = document->map_get("signers");
  const CborValue::Array* list = signers ? signers->as_array() : nullptr;
  const Bytes* pubkey = nullptr;
  for (size_t i = 0; list && i < list->size() && !pubkey; ++i) {
    const CborValue& signer = (*list)[i];
    const Bytes* key = signer.is_map() ? sized_entry(signer, "pubkey", 32) : nullptr;
    if (!key) continue;
    const auto id = sha256(*key);
    if (std::equal(id.begin(), id.end(), signer_id->begin())) pubkey = key;
  }
  if (!pubkey) return std::unexpected("entry: cert's signer is not in its document");
  if (sodium_init() < 0) return std::unexpected("entry: no signature verifier");
  const auto message = sha256(*data);
  if (crypto_sign_verify_detached(sign->data(), message.data(), message.size(), pubkey->data()) != 0)
    return std::unexpected("entry: signature does not verify");
  return std::move(*document);
}

}  // namespace

std::expected<void, std::string> check_entry_signature(const CborValue& cert) {
  auto document = signed_document(cert);
  if (!document) return std::unexpected(document.error());
  return {};
}

std::expected<void, std::string> verify_signed_entry(const CborValue& cert) {
  auto document = signed_document(cert);
  if (!document) return std::unexpected(document.error());
  // The uid is the hash of the genesis, so only the identity's maker can produce one
  // whose first key signed this entry.
  const Bytes* genesis = bytes_entry(*document, "genesis");
  if (!genesis) return std::unexpected("entry: cert carries no genesis");
  const auto genesis_hash = sha256(*genesis);
  const Bytes& uid = *bytes_entry(cert, "uid");
  if (!std::equal(genesis_hash.begin(), genesis_hash.end(), uid.begin())) return std::unexpected("entry: genesis is not its uid's");
  CborDecodeOptions options;
  options.max_depth = 16;
  auto parsed = decode_cbor(*genesis, options);
  const CborValue* type = parsed && parsed->is_map() ? parsed->map_get("_type") : nullptr;
  const CborValue* signers = parsed && parsed->is_map() ? parsed->map_get("signers") : nullptr;
  const CborValue* first = signers && signers->as_array() && !signers->as_array()->empty() ? &(*signers->as_array())[0] : nullptr;
  const Bytes* key = first && first->is_map() ? sized_entry(*first, "pubkey", 32) : nullptr;
  const Bytes* key_id = first && first->is_map() ? sized_entry(*first, "signerId", 32) : nullptr;
  const auto derived_id = key ? sha256(*key) : std::array<uint8_t, 32>{};
  if (!type || type->as_text() == nullptr || *type->as_text() != "identity" || !key || !key_id ||
      !std::equal(derived_id.begin(), derived_id.end(), key_id->begin()))
    return std::unexpected("entry: genesis is not an identity's");
  if (*key_id != *bytes_entry(cert, "signerId")) return std::unexpected("entry: not signed by its identity's genesis key");
  return {};
}

}  // namespace vesk::dashboard
