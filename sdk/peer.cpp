// Decoding peer records and forming peer keys.
#include "sdk/peer.h"

#include <array>

#include "sdk/cbor_util.h"
#include "sdk/sdk_error.h"

namespace vesk::sdk {

namespace {

// Peels nested tags one at a time and returns a reference into value, so the result lives only as
// long as the argument. A tag without content ends the walk and is itself returned, which the
// decoders below then reject as a tagged value.
const CborValue& untagged(const CborValue& value) {
  const CborValue* v = &value;
  while (const CborTag* t = v->as_tag()) {
    if (!t->content) break;
    v = t->content.get();
  }
  return *v;
}

const char* kind_name(const CborValue& v) {
  switch (v.kind()) {
    case CborKind::Null: return "null";
    case CborKind::Integer: return "integer";
    case CborKind::Bytes: return "byte string";
    case CborKind::Float: return "float";
    case CborKind::Text: return "text";
    case CborKind::Bool: return "boolean";
    case CborKind::Tag: return "tagged value";
    case CborKind::Array: return "array";
    case CborKind::Map: return "map";
  }
  return "value";
}

}  // namespace

std::expected<Bytes, std::string> value_to_bytes(const CborValue& value) {
  const CborValue& v = untagged(value);
  if (const Bytes* b = v.as_bytes()) return *b;
  return std::unexpected(std::string("invalid type: ") + kind_name(v) + ", expected a byte string");
}

std::expected<std::string, std::string> value_to_text(const CborValue& value) {
  const CborValue& v = untagged(value);
  if (const std::string* t = v.as_text()) return *t;
  return std::unexpected(std::string("invalid type: ") + kind_name(v) + ", expected text");
}

std::expected<Peer, std::string> decode_peer(const CborValue& value) {
  const CborValue::Map* map = untagged(value).as_map();
  if (!map) return std::unexpected(std::string("invalid type: ") + kind_name(value) + ", expected a map");
  static constexpr std::array<const char*, 4> kIds = {"luid", "ruid", "rhid", "rsid"};
  Peer peer;
  // Same order as kIds, so the index of a matching name also picks the member to fill: "rhid"
  // matches at i = 2, and ids[2] is peer.rhid.
  std::array<Bytes*, 4> ids = {&peer.luid, &peer.ruid, &peer.rhid, &peer.rsid};
  std::array<bool, 6> seen{};  // the four ids, protocol, online
  for (const auto& [k, v] : *map) {
    const std::string* key = k.as_text();
    if (!key) continue;
    // The size of seen, 6, stands for an unknown key, since the real fields are numbered 0 to 5.
    size_t field = seen.size();
    for (size_t i = 0; i < kIds.size(); i++)
      if (*key == kIds[i]) field = i;
    if (*key == "protocol") field = 4;
    if (*key == "online") field = 5;
    if (field == seen.size()) continue;
    // Tested before the value is decoded, so a repeated key fails even when both values are equal.
    if (seen[field]) return std::unexpected("duplicate field `" + *key + "`");
    seen[field] = true;
    if (field < 4) {
      auto b = value_to_bytes(v);
      if (!b) return std::unexpected(std::move(b.error()));
      *ids[field] = std::move(*b);
    } else if (field == 4) {
      auto t = value_to_text(v);
      if (!t) return std::unexpected(std::move(t.error()));
      peer.protocol = std::move(*t);
    } else {
      auto online = v.as_bool();
      if (!online) return std::unexpected(std::string("invalid type: ") + kind_name(v) + ", expected a boolean");
      peer.online = *online;
    }
  }
  // Positions here must equal the field numbers used above, because seen is read with the same
  // index. Number 5, online, is left out and may therefore be absent. An empty map reports luid,
  // the first one missing.
  static constexpr std::array<const char*, 5> kRequired = {"luid", "ruid", "rhid", "rsid", "protocol"};
  for (size_t i = 0; i < kRequired.size(); i++)
    if (!seen[i]) return std::unexpected(std::string("missing field `") + kRequired[i] + "`");
  return peer;
}

// Looks up one field without decoding the record, so a peer that decode_peer would refuse for a
// missing field can still yield the one asked for.
std::optional<Bytes> peer_field_bytes(const CborValue& message, std::string_view name) {
  const CborValue* peer = message.is_map() ? first_entry(message, "peer") : nullptr;
  if (!peer || !peer->is_map()) return std::nullopt;
  const CborValue* field = first_entry(*peer, name);
  if (!field || !field->as_bytes()) return std::nullopt;
  return *field->as_bytes();
}

// The separators are not hex digits and the protocol comes last, so peer_key_label can split the
// key again even if the protocol contains a slash. Ids 0a, 0b, 0c and 0d with protocol sync give
// 0a>0b@0c/0d/sync.
std::string peer_key(const Peer& peer) {
  return hex_lower(peer.luid) + ">" + hex_lower(peer.ruid) + "@" + hex_lower(peer.rhid) + "/" +
         hex_lower(peer.rsid) + "/" + peer.protocol;
}

}  // namespace vesk::sdk
