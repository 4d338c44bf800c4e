// The temporal render operations of a write: per temporal field of the document's type,
// the archives of the items that left or changed and the inserts of those that arrived
// or changed. The flat-row operations are built by each write path.
#include "document-store/store/store.h"

namespace vesk {

StoreResult<std::vector<RenderOp>> Store::temporal_ops_for_write(std::string_view type, const Hash& hash,
                                                                 const Document* old_doc, const Document* new_doc,
                                                                 int64_t time,
                                                                 std::optional<std::span<const uint8_t>> by) const {
  std::vector<RenderOp> out;
  for (const TemporalField& field : temporal_fields(type)) {
    const CborValue* old_value = old_doc ? old_doc->get(field.field) : nullptr;
    const CborValue* new_value = new_doc ? new_doc->get(field.field) : nullptr;
    auto ops = temporal_ops(field, hash, old_value, new_value, time, by);
    if (!ops) return std::unexpected(StoreError(ops.error()));
    for (auto& op : *ops) out.push_back(std::move(op));
  }
  return out;
}

StoreResult<std::vector<RenderOp>> Store::temporal_ops_for_delete(std::string_view type, const Hash& hash,
                                                                  const Document* old_doc, int64_t time,
                                                                  std::optional<std::span<const uint8_t>> by) const {
  return temporal_ops_for_write(type, hash, old_doc, nullptr, time, by);
}

}  // namespace vesk
