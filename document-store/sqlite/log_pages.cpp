// The reads across roots or keys for a persistence that has no statements of its own for
// them, made of its other operations: each root's log through log_of_root, the
// selection's documents through query and its trash through list_trash, each log entry
// through get_log_entry and each ban through is_banned, one call after the other. They
// give what ds.db's statements give, only slower.
#include <algorithm>
#include <set>

#include "document-store/sqlite/persistence.h"

namespace vesk {

namespace {

using PE = PersistenceError;

bool page_before(const LogEntry& a, const LogEntry& b) {
  if (a.received_at != b.received_at) return a.received_at < b.received_at;
  return a.hash < b.hash;
}

bool in_range(const LogEntry& e, const LogRange& range) {
  return (!range.after || e.received_at > *range.after) && (!range.up_to || e.received_at <= *range.up_to) &&
         (!range.doc_type || e.doc_type == range.doc_type);
}

// The entries of the range as one page, in page order, ended where a statement ends it.
LogPage page_of(std::vector<LogEntry> entries, const LogRange& range) {
  std::erase_if(entries, [&](const LogEntry& e) { return !in_range(e, range); });
  std::sort(entries.begin(), entries.end(), page_before);
  LogPage out;
  std::size_t total = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0 && total > range.bytes && entries[i].received_at != entries[i - 1].received_at) {
      out.more = true;
      break;
    }
    total += carried_bytes(entries[i]);
    out.entries.push_back(std::move(entries[i]));
  }
  return out;
}

template <class T>
typename Future<T>::Finisher failure(PE e) {
  return [e]() -> typename Future<T>::Result { return std::unexpected(e); };
}

// next applied to the result of first, once first has finished; a failure of first is
// the failure of both.
template <class T, class U>
Future<U> and_then(Future<T> first, std::function<Future<U>(T)> next) {
  return Future<U>([first, next](typename Future<U>::Done done) mutable {
    first.on_complete([next, done](typename Future<T>::Finisher fin) {
      auto r = fin();
      if (!r) return done(failure<U>(r.error()));
      next(std::move(*r)).on_complete([done](typename Future<U>::Finisher f) { done(std::move(f)); });
    });
  });
}

// call(0), call(1), ... call(n - 1), each started once the one before has finished; their
// results in order, or the first failure.
template <class T>
class OneAfterAnother : public std::enable_shared_from_this<OneAfterAnother<T>> {
 public:
  using Done = typename Future<std::vector<T>>::Done;
  OneAfterAnother(std::size_t n, std::function<Future<T>(std::size_t)> call, Done done)
      : n_(n), call_(std::move(call)), done_(std::move(done)) {}

  void next() {
    if (results_.size() == n_) {
      done_([results = std::move(results_)]() -> typename Future<std::vector<T>>::Result { return results; });
      return;
    }
    auto self = this->shared_from_this();
    call_(results_.size()).on_complete([self](typename Future<T>::Finisher fin) {
      auto r = fin();
      if (!r) return self->done_(failure<std::vector<T>>(r.error()));
      self->results_.push_back(std::move(*r));
      self->next();
    });
  }

 private:
  std::size_t n_;
  std::function<Future<T>(std::size_t)> call_;
  Done done_;
  std::vector<T> results_;
};

template <class T>
Future<std::vector<T>> one_after_another(std::size_t n, std::function<Future<T>(std::size_t)> call) {
  return Future<std::vector<T>>([n, call](typename Future<std::vector<T>>::Done done) {
    std::make_shared<OneAfterAnother<T>>(n, call, std::move(done))->next();
  });
}

}  // namespace

// The persistence outlives the calls: whoever waits for them holds it.
Future<std::vector<LogEntry>> Persistence::log_entries_among(std::vector<Hash> hashes) {
  std::set<Hash> unique(hashes.begin(), hashes.end());
  std::vector<Hash> list(unique.begin(), unique.end());
  Persistence* self = this;
  return one_after_another<std::optional<LogEntry>>(list.size(),
                                                    [self, list](std::size_t i) { return self->get_log_entry(list[i]); })
      .then<std::vector<LogEntry>>(
          [](Future<std::vector<std::optional<LogEntry>>>::Result r) -> Future<std::vector<LogEntry>>::Result {
            if (!r) return std::unexpected(r.error());
            std::vector<LogEntry> found;
            for (auto& e : *r)
              if (e) found.push_back(std::move(*e));
            return found;
          });
}

Future<std::vector<Hash>> Persistence::banned_among(std::vector<Hash> roots) {
  std::set<Hash> unique(roots.begin(), roots.end());
  std::vector<Hash> list(unique.begin(), unique.end());
  Persistence* self = this;
  return one_after_another<bool>(list.size(), [self, list](std::size_t i) { return self->is_banned(list[i]); })
      .then<std::vector<Hash>>([list](Future<std::vector<bool>>::Result r) -> Future<std::vector<Hash>>::Result {
        if (!r) return std::unexpected(r.error());
        std::vector<Hash> banned;
        for (std::size_t i = 0; i < r->size(); ++i)
          if ((*r)[i]) banned.push_back(list[i]);
        return banned;
      });
}

Future<LogPage> Persistence::log_of_roots(std::vector<Hash> roots, LogRange range) {
  std::set<Hash> unique(roots.begin(), roots.end());
  std::vector<Hash> list(unique.begin(), unique.end());
  Persistence* self = this;
  return one_after_another<std::vector<LogEntry>>(list.size(), [self, list](std::size_t i) { return self->log_of_root(list[i]); })
      .then<LogPage>([range](Future<std::vector<std::vector<LogEntry>>>::Result r) -> Future<LogPage>::Result {
        if (!r) return std::unexpected(r.error());
        std::vector<LogEntry> all;
        for (auto& log : *r)
          for (auto& e : log) all.push_back(std::move(e));
        return page_of(std::move(all), range);
      });
}

Future<SelectedLogPage> Persistence::log_of_selected_roots(RootSelection selection, LogRange range) {
  using Rows = std::vector<DocumentRow>;
  std::vector<Filter> filters;
  for (const Filter& f : selection.documents) {
    Filter under = f;
    if (selection.luid) under = std::move(under).eq("luid", CborValue::bytes(*selection.luid));
    filters.push_back(std::move(under));
  }
  Persistence* self = this;
  auto found = std::make_shared<std::map<Hash, SelectedRoot>>();
  auto documents = one_after_another<Rows>(filters.size(), [self, filters](std::size_t i) { return self->query(filters[i]); });
  auto trash = and_then<std::vector<Rows>, std::vector<TrashEntry>>(
      std::move(documents), [self, found, shared_trash = selection.shared_trash](std::vector<Rows> matched) {
        for (Rows& rows : matched)
          for (DocumentRow& row : rows) (*found)[row.first].live = std::move(row.second);
        if (!shared_trash) return Future<std::vector<TrashEntry>>::ready(std::vector<TrashEntry>{});
        return self->list_trash();
      });
  auto page = and_then<std::vector<TrashEntry>, LogPage>(
      std::move(trash), [self, found, luid = selection.luid, range](std::vector<TrashEntry> trashed) {
        for (TrashEntry& t : trashed)
          if (t.doc.get("share") != nullptr && (!luid || t.luid == *luid)) (*found)[t.root].trashed = std::move(t);
        std::vector<Hash> roots;
        for (const auto& [root, rows] : *found) roots.push_back(root);
        return self->log_of_roots(std::move(roots), range);
      });
  return page.then<SelectedLogPage>([found](Future<LogPage>::Result r) -> Future<SelectedLogPage>::Result {
    if (!r) return std::unexpected(r.error());
    SelectedLogPage out;
    for (const LogEntry& e : r->entries) out.roots.emplace(e.root, (*found)[e.root]);
    out.page = std::move(*r);
    return out;
  });
}

}  // namespace vesk
