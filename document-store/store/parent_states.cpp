// A parent as its own log leaves it at a place, so that a child's entry there is judged
// alike on every node; a parent whose row stands past the place answers from its row,
// others replay their log once per operation, as far as they are asked.
#include <algorithm>

#include "document-store/store/store_internal.h"

namespace vesk::store_detail {

bool place_before(const Place& a, const Place& b) {
  return a.time < b.time || (a.time == b.time && a.hash < b.hash);
}

Place place_of(const LogEntry& entry) { return Place{static_cast<uint64_t>(entry.time), entry.hash}; }

FetchParent parent_fetcher(std::shared_ptr<ParentStates> parents, Place place) {
  return [parents = std::move(parents), place](std::span<const uint8_t> hash) { return parents->at(hash, place); };
}

FetchParent parent_fetcher(const Store& store, Place place) {
  return parent_fetcher(std::make_shared<ParentStates>(store), place);
}

struct ParentStates::Root {
  bool loaded = false;
  // The row (live, else trashed), and whether it answers every place after row_newest:
  // its prev_edit names the newest entry of its log (none: the row is the genesis's).
  std::optional<Document> row;
  bool row_answers = false;
  std::optional<Place> row_newest;

  // The log, replayed as far as asked: the genesis's state and the state after each
  // replayed entry, in place order. A root being replayed is not replayed again from
  // inside its own replay (only a loop of parents asks that): it answers what it has.
  bool log_read = false;
  bool busy = false;
  bool absent = false;    // no log and no row, a log that does not replay, or a refused creation
  bool row_only = false;  // a row without a log (written before logs were kept) stands as it is
  std::optional<LogReplay> replay;
  std::shared_ptr<const Document> genesis;
  std::vector<std::pair<Place, std::shared_ptr<const Document>>> states;
};

ParentStates::Root& ParentStates::root(const Hash& hash) {
  auto& slot = roots_[hash];
  if (!slot) slot = std::make_shared<Root>();
  return *slot;
}

std::optional<CborValue> ParentStates::at(std::span<const uint8_t> bytes, const Place& place) {
  auto hash = Hash::from_bytes(bytes);
  if (!hash) return std::nullopt;
  Root& r = root(*hash);
  auto persistence = store_.persistence();
  auto answer = [&](const Document& doc) { return std::optional<CborValue>(doc.with_hash(*hash).into_value()); };

  // A failed read counts as no document: the write-rule check then reports the parent as
  // not found, the same as a missing one.
  if (!r.loaded) {
    r.loaded = true;
    std::optional<Hash> prev_edit;
    if (auto live = persistence->get_document(*hash).get(); live && *live) {
      r.row = std::move((**live).doc);
      prev_edit = (**live).prev_edit;
    } else if (auto trashed = persistence->get_trash(*hash).get(); trashed && *trashed) {
      r.row = std::move((**trashed).doc);
      prev_edit = (**trashed).prev_edit;
    }
    if (r.row && prev_edit) {
      if (*prev_edit == *hash) {
        r.row_answers = true;
      } else if (auto newest = persistence->get_log_entry(*prev_edit).get();
                 newest && *newest && (**newest).root == *hash && (**newest).prev) {
        r.row_answers = true;
        r.row_newest = place_of(**newest);
      }
    }
  }
  if (r.row_answers && (!r.row_newest || place_before(*r.row_newest, place))) return answer(*r.row);

  // Deeper than the limit, a parent is taken as it stands.
  auto too_deep = [&] { return r.row ? answer(*r.row) : std::nullopt; };
  if (!r.log_read) {
    if (nesting_ >= kParentNestingLimit) return too_deep();
    r.log_read = true;
    auto log = persistence->log_of_root(*hash).get();
    if (!log) {
      r.absent = true;
    } else if (log->empty()) {
      r.row_only = r.row.has_value();
      r.absent = !r.row_only;
    } else {
      r.busy = true;
      ++nesting_;
      // The replay reads its own parents through these states, without owning them.
      auto started = LogReplay::start(store_, std::move(*log), nullptr,
                                      std::shared_ptr<ParentStates>(std::shared_ptr<void>(), this));
      --nesting_;
      r.busy = false;
      if (!started || started->creation_refusal()) {
        r.absent = true;
      } else {
        r.genesis = std::make_shared<const Document>(started->state().doc);
        r.replay.emplace(std::move(*started));
      }
    }
  }
  if (r.row_only) return answer(*r.row);
  if (r.absent || !r.replay) return std::nullopt;

  auto behind = [&] { return !r.replay->done() && place_before(place_of(r.replay->upcoming()), place); };
  if (behind() && !r.busy) {
    if (nesting_ >= kParentNestingLimit) return too_deep();
    r.busy = true;
    ++nesting_;
    while (behind()) {
      const Place entry = place_of(r.replay->upcoming());
      const bool edited = r.replay->step() == EntryEffect::Kind::Edit;
      std::shared_ptr<const Document> state = edited           ? std::make_shared<const Document>(r.replay->state().doc)
                                              : r.states.empty() ? r.genesis
                                                                 : r.states.back().second;
      r.states.emplace_back(entry, std::move(state));
    }
    --nesting_;
    r.busy = false;
  }
  auto after = std::lower_bound(r.states.begin(), r.states.end(), place,
                                [](const auto& s, const Place& p) { return place_before(s.first, p); });
  return answer(after == r.states.begin() ? *r.genesis : *std::prev(after)->second);
}

}  // namespace vesk::store_detail
