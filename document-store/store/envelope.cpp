// The edit envelope: the record of one change of a root (edit, delete, restore) as a
// CBOR map, stored and sent as its canonical bytes and named by their SHA-256. Its
// signatures travel beside it in the log row, never inside it.
#include "document-store/store/store_internal.h"

namespace vesk::store_detail {

StoreResult<BuiltEnvelope> build_envelope(const EnvelopeFields& fields) {
  CborValue::Map m;
  auto put = [&m](const char* key, CborValue value) { m.emplace_back(CborValue::text(key), std::move(value)); };
  put("root", CborValue::bytes(fields.root.span()));
  put("prev", CborValue::bytes(fields.prev.span()));
  put("uid", CborValue::bytes(fields.uid));
  put("time", CborValue::integer(fields.time));
  if (fields.type) put("_type", CborValue::text(*fields.type));
  put("update", fields.update);
  if (fields.share) put("share", *fields.share);
  if (fields.write) put("write", *fields.write);
  auto bytes = to_canonical_cbor(CborValue::map(std::move(m)));
  if (!bytes) return std::unexpected(StoreError(bytes.error()));
  // The envelope holds none of the keys a document's content hash leaves out, so this
  // is also its content hash.
  BuiltEnvelope out;
  out.hash = sha256(*bytes);
  out.bytes = std::move(*bytes);
  return out;
}

LogEntry envelope_log_entry(const BuiltEnvelope& envelope, const EnvelopeFields& fields,
                            std::optional<std::vector<Signature>> signatures) {
  LogEntry entry;
  entry.hash = envelope.hash;
  entry.prev = fields.prev;
  entry.root = fields.root;
  entry.doc_type = fields.type;
  entry.time = fields.time;
  entry.received_at = now_ms();
  entry.cbor = envelope.bytes;
  entry.signed_ = std::move(signatures);
  return entry;
}

}  // namespace vesk::store_detail
