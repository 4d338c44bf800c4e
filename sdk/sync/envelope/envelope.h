// The signed envelopes of document sync on the wire: the envelope list a discover, pull
// or find reply carries, and the lenient reader of a peer's list. Apart from the rest of
// sync (and from the store) so that the reader of outside input stands alone.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "document-store/cbor/cbor.h"
#include "document-store/domain/document.h"

namespace vesk::sync {

// The envelope list of a discover, pull or find reply: an array of maps {"hash",
// "data", "time", "receivedAt"?, "signed"?, "more"?} in this order, each signature
// {"uid", "signerId"?, "algo", "sign", "claim"?}; absent fields are left out, never null.
// "more" (a boolean) rides on a reply's last envelope only.
CborValue encode_envelopes(const std::vector<SignedEnvelope>& envelopes);

// Reads a peer's envelope list. Keys in any order, unknown keys skipped, null for an
// optional field counts as absent; the first fault ends the reading with one text:
// "missing field `k`", "duplicate field `k`", "invalid type: <found>, expected <what>",
// "Hash must be 32 bytes, got n" or "bigint too large". Nothing is hashed or verified.
std::expected<std::vector<SignedEnvelope>, std::string> decode_envelopes(const CborValue& value);

}  // namespace vesk::sync
