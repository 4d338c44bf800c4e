// Version inspection: a root's edit log read back as its genesis and the document as it
// stood after each edit, replayed with the update operators, newest first and paged.
// It only reads.
#include <algorithm>

#include "document-store/store/store_internal.h"

namespace vesk {

namespace {

using namespace store_detail;

// The state after one edit, from the state before it.
StoreResult<std::optional<Document>> replay(const Document& current, const LogEntry& edit) {
  auto envelope = Document::from_cbor(edit.cbor);
  if (!envelope) return std::unexpected(StoreError(envelope.error()));
  const CborValue* update_doc = envelope->get("update");
  if (update_doc == nullptr) return std::unexpected(StoreError(OperatorError::invalid("edit envelope missing `update`")));
  auto update = Update::parse(*update_doc);
  if (!update) return std::unexpected(StoreError(update.error()));
  auto applied = apply_update(current.inner(), *update);
  if (!applied) return std::unexpected(StoreError(applied.error()));
  if (!*applied) return std::optional<Document>();
  auto next = Document::from_value(std::move(**applied));
  if (!next) return std::unexpected(StoreError(next.error()));
  return std::optional<Document>(std::move(*next));
}

template <class T>
std::vector<T> page(std::vector<T> list, uint64_t limit, uint64_t offset) {
  std::reverse(list.begin(), list.end());
  if (offset >= list.size()) return {};
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(offset));
  if (limit < list.size()) list.resize(static_cast<std::size_t>(limit));
  return list;
}

StoreResult<std::optional<VersionHistory>> history_of(std::vector<LogEntry> log, uint64_t limit, uint64_t offset) {
  if (log.empty()) return std::optional<VersionHistory>();
  // In replay order, as every node applies the log: the genesis first whatever its time.
  std::stable_sort(log.begin(), log.end(), replay_before);
  auto original = Document::from_cbor(log.front().cbor);
  if (!original) return std::unexpected(StoreError(original.error()));
  std::vector<LogEntry> edits(std::make_move_iterator(log.begin() + 1), std::make_move_iterator(log.end()));
  std::vector<std::optional<Document>> states;
  std::optional<Document> current = *original;
  for (const LogEntry& edit : edits) {
    // Once deleted, the document stays absent: later envelopes are not read.
    if (current) {
      auto next = replay(*current, edit);
      if (!next) return std::unexpected(next.error());
      current = std::move(*next);
    }
    states.push_back(current);
  }
  VersionHistory history;
  history.original = std::move(*original);
  history.editCount = edits.size();
  history.states = page(std::move(states), limit, offset);
  history.edits = page(std::move(edits), limit, offset);
  return std::optional<VersionHistory>(std::move(history));
}

StoreTask<std::optional<VersionHistory>> inspect_impl(Store store, Hash root, uint64_t limit, uint64_t offset) {
  auto log = co_await await_persistence(store.persistence()->log_of_root(root));
  if (!log) co_return std::unexpected(log.error());
  co_return history_of(std::move(*log), limit, offset);
}

}  // namespace

StoreTask<std::optional<VersionHistory>> Store::inspect_versions(Hash root, uint64_t limit, uint64_t offset) const {
  return inspect_impl(*this, root, limit, offset);
}

}  // namespace vesk
