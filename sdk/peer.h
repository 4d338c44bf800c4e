// Peers as the core reports them to an app: the peer record {luid, ruid, rhid, rsid,
// protocol, online}, its decoder, and the peer key that names one peer link in the
// tables of the app link and of document sync. Who keeps which peers is the caller's.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "document-store/cbor/cbor.h"

namespace vesk::sdk {

struct Peer {
  Bytes luid;  // the local identity through which the app sees the peer
  Bytes ruid;  // the remote identity
  Bytes rhid;  // the remote host
  Bytes rsid;  // the remote service (app)
  std::string protocol;
  bool online = false;

  bool operator==(const Peer&) const = default;
};

// The owned bytes or text of a value, seen through any tags around it; the error names
// the kind that was found instead.
std::expected<Bytes, std::string> value_to_bytes(const CborValue& value);
std::expected<std::string, std::string> value_to_text(const CborValue& value);

// A peer record: luid, ruid, rhid, rsid (bytes) and protocol (text) required, online
// (a boolean) optional and false when absent; a field given twice or of the wrong kind
// makes the record invalid; other keys are ignored.
std::expected<Peer, std::string> decode_peer(const CborValue& value);

// The byte string under name inside the message's first "peer" map, or nothing.
std::optional<Bytes> peer_field_bytes(const CborValue& message, std::string_view name);

// hex(luid) ">" hex(ruid) "@" hex(rhid) "/" hex(rsid) "/" protocol; the online flag
// does not enter it.
std::string peer_key(const Peer& peer);

}  // namespace vesk::sdk
