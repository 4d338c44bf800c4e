// The CBOR form of a root's version history, as "debug.document.edits" and
// "debug.document.inspect" answer it. It copies what it shows; its size is bounded by the
// page the caller asked for, not by the length of the log.
#include "app-base/debug_endpoints/debug_endpoints.h"

namespace vesk::app_base {

namespace {

CborValue key(const char* name) { return CborValue::text(name); }

CborValue signature_map(const Signature& s) {
  CborValue::Map m;
  m.emplace_back(key("uid"), CborValue::bytes(s.uid));
  m.emplace_back(key("sign"), CborValue::bytes(s.sign));
  m.emplace_back(key("algo"), CborValue::text(s.algo));
  if (s.signerId) m.emplace_back(key("signerId"), CborValue::bytes(*s.signerId));
  if (s.claim) m.emplace_back(key("claim"), CborValue::bytes(*s.claim));
  return CborValue::map(std::move(m));
}

// The envelope's own entries, then what the log row knows of it. Entries of the
// envelope with the same names as the appended ones stay as they are.
CborValue edit_map(const LogEntry& entry) {
  CborValue::Map m;
  if (auto decoded = decode_cbor(entry.cbor); decoded && decoded->is_map()) m = std::move(*decoded->as_map());
  m.emplace_back(key("hash"), CborValue::bytes(entry.hash.span()));
  m.emplace_back(key("receivedAt"), CborValue::integer(entry.received_at));
  m.emplace_back(key("updatedAt"), CborValue::integer(entry.time));
  if (entry.signed_) {
    CborValue::Array list;
    list.reserve(entry.signed_->size());
    for (const Signature& s : *entry.signed_) list.push_back(signature_map(s));
    m.emplace_back(key("signed"), CborValue::array(std::move(list)));
  }
  return CborValue::map(std::move(m));
}

}  // namespace

CborValue edit_record_to_cbor(const VersionHistory& history) {
  CborValue::Array states;
  states.reserve(history.states.size());
  for (const auto& state : history.states) states.push_back(state ? state->inner() : CborValue::null());
  CborValue::Array edits;
  edits.reserve(history.edits.size());
  for (const LogEntry& entry : history.edits) edits.push_back(edit_map(entry));
  CborValue::Map out;
  out.emplace_back(key("original"), history.original.inner());
  out.emplace_back(key("states"), CborValue::array(std::move(states)));
  out.emplace_back(key("edits"), CborValue::array(std::move(edits)));
  out.emplace_back(key("editCount"), CborValue::integer(static_cast<int64_t>(history.editCount)));
  return CborValue::map(std::move(out));
}

}  // namespace vesk::app_base
