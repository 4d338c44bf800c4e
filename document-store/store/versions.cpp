// Version inspection: a root's edit log read back as its genesis and the document as it
// stood after each edit, newest first and paged; the states are the store's own replay,
// step by step, so they are what the store keeps. It only reads.
#include <algorithm>

#include "document-store/store/store_internal.h"

namespace vesk {

namespace {

using namespace store_detail;

template <class T>
std::vector<T> page(std::vector<T> list, uint64_t limit, uint64_t offset) {
  std::reverse(list.begin(), list.end());
  if (offset >= list.size()) return {};
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(offset));
  if (limit < list.size()) list.resize(static_cast<std::size_t>(limit));
  return list;
}

StoreResult<std::optional<VersionHistory>> history_of(const Store& store, std::vector<LogEntry> log,
                                                      const CborValue* signed_value, uint64_t limit, uint64_t offset) {
  if (log.empty()) return std::optional<VersionHistory>();
  // In replay order, as every node applies the log: the genesis first whatever its time.
  std::sort(log.begin(), log.end(), replay_before);
  auto original = Document::from_cbor(log.front().cbor);
  if (!original) return std::unexpected(StoreError(original.error()));
  auto replay = LogReplay::start(store, log, signed_value, nullptr);
  if (!replay) return std::unexpected(replay.error());
  std::vector<LogEntry> edits(std::make_move_iterator(log.begin() + 1), std::make_move_iterator(log.end()));
  std::vector<std::optional<Document>> states;
  states.reserve(edits.size());
  while (!replay->done()) {
    replay->step();
    const ReplayState& state = replay->state();
    states.push_back(state.deleted ? std::nullopt : std::optional<Document>(state.doc));
  }
  // A child whose creation its parent's rules refuse never stood at all.
  states.resize(edits.size());
  VersionHistory history;
  history.original = std::move(*original);
  history.editCount = edits.size();
  history.states = page(std::move(states), limit, offset);
  history.edits = page(std::move(edits), limit, offset);
  return std::optional<VersionHistory>(std::move(history));
}

StoreTask<std::optional<VersionHistory>> inspect_impl(Store store, Hash root, uint64_t limit, uint64_t offset) {
  auto persistence = store.persistence();
  auto log = co_await await_persistence(persistence->log_of_root(root));
  if (!log) co_return std::unexpected(log.error());
  if (log->empty()) co_return std::optional<VersionHistory>();
  // The states carry the "signed" their row carries, as the replay that wrote the row.
  std::optional<CborValue> signed_value;
  auto live = co_await await_persistence(persistence->get_document(root));
  if (!live) co_return std::unexpected(live.error());
  if (*live) {
    if (const CborValue* v = (**live).doc.get("signed")) signed_value = *v;
  } else {
    auto trashed = co_await await_persistence(persistence->get_trash(root));
    if (!trashed) co_return std::unexpected(trashed.error());
    if (*trashed)
      if (const CborValue* v = (**trashed).doc.get("signed")) signed_value = *v;
  }
  co_return history_of(store, std::move(*log), signed_value ? &*signed_value : nullptr, limit, offset);
}

}  // namespace

StoreTask<std::optional<VersionHistory>> Store::inspect_versions(Hash root, uint64_t limit, uint64_t offset) const {
  return inspect_impl(*this, root, limit, offset);
}

}  // namespace vesk
