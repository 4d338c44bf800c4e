// What the store offers one peer: the roots it may read (shared with it by name, its own,
// and the public ones of the types it asks for), the readable members of one tree, and
// one document found by its type and owner, each as the signed log entries received
// after the peer's cursor. Every read decision is made afresh through the peer's read
// scope and share resolution, once per root and request. Turning entries into envelopes
// and replies is sync's.
//
// A root with an entry after the cursor comes with its earlier entries: the peer may have
// been unable to read it when they were new, and an edit without its genesis is of no use
// to it. The one exception is the root a peer pulls by name: its cursor for that root
// only ever moved over entries of that root sent to it from the first on. An answer
// given a size sends a root's earlier entries only while they take no more than that
// size: a longer history (which the peer mostly holds already) would make every answer
// about that root as long as the history, and a peer that lacks it pulls the root by
// name, in answers of their own. The entries go out in the order their new entries were
// received, each root's earlier entries just before its first new one, so that cutting
// the list after any new entry leaves the peer's cursor behind nothing it was not sent.
//
// The log is read across roots in the order entries were received, a page at a time,
// never root by root (only a history found too long for one read is measured root by
// root): what one answer costs follows what it carries, not how many documents the store
// holds. An answer given a size in bytes stops once its entries take more than that in
// any reply (counted by the least they take, as a page of the log counts them, so that
// one page of the answer's size mostly holds the answer), after an entry received after
// the cursor and before one received later, where the peer's cursor can resume; it then
// says it stopped short, the reply is cut to its exact size later, and the rest comes on
// the peer's next call.
#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "document-store/store/store_internal.h"

namespace vesk {

namespace {

using namespace store_detail;

bool is_after(int64_t received_at, uint64_t since) { return static_cast<uint64_t>(received_at) > since; }

bool received_before(const LogEntry& a, const LogEntry& b) {
  return static_cast<uint64_t>(a.received_at) < static_cast<uint64_t>(b.received_at);
}

bool luid_differs(const std::optional<Bytes>& local_uid, const Bytes& luid) {
  return local_uid && *local_uid != luid;
}

constexpr uint64_t kLatestCursor = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// The entries of one root read by name (a found document): nothing when none is newer
// than since, else its whole log in the order received.
StoreTask<std::vector<LogEntry>> root_entries(std::shared_ptr<Persistence> persistence, Hash root, uint64_t since) {
  using Result = StoreResult<std::vector<LogEntry>>;
  if (since > kLatestCursor) co_return Result();
  auto fresh = co_await await_persistence(persistence->log_of_root_since(root, static_cast<int64_t>(since)));
  if (!fresh) co_return std::unexpected(fresh.error());
  if (fresh->empty() || since == 0) co_return std::move(*fresh);
  auto whole = co_await await_persistence(persistence->log_of_root(root));
  if (!whole) co_return std::unexpected(whole.error());
  std::stable_sort(whole->begin(), whole->end(), received_before);
  co_return std::move(*whole);
}

// Whether an answer that took entries[i] of a page, and so reached `taken` bytes, ends
// there: past its size, at the page's end or before an entry received later.
bool ends_after(const std::vector<LogEntry>& entries, std::size_t i, std::size_t taken,
                std::optional<std::size_t> reply_bytes) {
  if (!reply_bytes || taken <= *reply_bytes) return false;
  return i + 1 == entries.size() || entries[i + 1].received_at != entries[i].received_at;
}

// The bytes an entry's reply takes at the least for each root of entries.
std::map<Hash, std::size_t> carried_by_root(const std::vector<LogEntry>& entries) {
  std::map<Hash, std::size_t> out;
  for (const LogEntry& e : entries) out[e.root] += carried_bytes(e);
  return out;
}

// Adds to `out` the entries up to `since` of the roots first met in a page of an answer
// (a root new to the peer goes with its earlier history) and answers the bytes they
// carry. Given a reply's size, a root's earlier entries are added only when they take no
// more than that, and no history is read much beyond it: one read for all the roots
// while their histories are short, one read per root when they are not.
StoreTask<std::size_t> add_earlier_entries(std::shared_ptr<Persistence> persistence, std::vector<Hash> roots,
                                           uint64_t since, std::optional<std::string> doc_type,
                                           std::optional<std::size_t> reply_bytes, std::vector<LogEntry>* out) {
  std::size_t added = 0;
  if (roots.empty()) co_return added;
  LogRange earlier;
  earlier.up_to = static_cast<int64_t>(since);
  earlier.doc_type = std::move(doc_type);
  if (reply_bytes)
    earlier.bytes = *reply_bytes > std::numeric_limits<std::size_t>::max() / roots.size()
                        ? std::numeric_limits<std::size_t>::max()
                        : *reply_bytes * roots.size();
  auto before = co_await await_persistence(persistence->log_of_roots(roots, earlier));
  if (!before) co_return std::unexpected(before.error());
  std::vector<LogEntry> entries = std::move(before->entries);
  if (before->more) {
    // A page counts entries as this does: a page of the size that stops short holds a
    // history longer than the size.
    entries.clear();
    earlier.bytes = *reply_bytes;
    for (const Hash& root : roots) {
      std::vector<Hash> just(1, root);
      auto one = co_await await_persistence(persistence->log_of_roots(std::move(just), earlier));
      if (!one) co_return std::unexpected(one.error());
      if (one->more) continue;
      for (LogEntry& e : one->entries) entries.push_back(std::move(e));
    }
  }
  const std::map<Hash, std::size_t> sizes = carried_by_root(entries);
  for (LogEntry& e : entries) {
    if (reply_bytes && sizes.at(e.root) > *reply_bytes) continue;
    added += carried_bytes(e);
    out->push_back(std::move(e));
  }
  co_return added;
}

// What a discover offers one peer: the roots shared with it by name and its own, and
// the public and shared roots of the types it names.
struct Offer {
  Bytes peer_uid;
  std::string hex;  // of peer_uid
  std::optional<Bytes> local_uid;
  bool by_name = false;
  std::vector<std::string> types;
};

// The stored documents an offer takes, as queries would find them; the trash is
// checked root by root (trash_offered).
RootSelection selection_of(const Offer& offer) {
  RootSelection s;
  const CborValue peer = CborValue::bytes(offer.peer_uid);
  const CborValue yes = CborValue::boolean(true);
  if (offer.by_name) {
    s.documents.push_back(Filter().has_key("share.users", offer.hex));
    s.documents.push_back(Filter().eq("share.self", yes).eq("uid", peer));
    s.documents.push_back(Filter().eq("share.self", yes).eq("hash", peer));
  }
  if (!offer.types.empty()) {
    std::set<std::string> unique(offer.types.begin(), offer.types.end());
    std::vector<CborValue> names;
    for (const std::string& type : unique) names.push_back(CborValue::text(type));
    s.documents.push_back(Filter().in("_type", names).has_key("share", "public"));
    s.documents.push_back(Filter().in("_type", names).has_key("share.users", offer.hex));
    s.documents.push_back(Filter().in("_type", std::move(names)).eq("share.self", yes).eq("uid", peer));
  }
  s.shared_trash = true;
  s.luid = offer.local_uid;
  return s;
}

// Whether a trashed document is offered: shared with the peer by name (its "users" list
// the peer's hex, with any value) or its own ("self", and its "uid" or its root is the
// peer's uid); or of a named type and shared with the peer as share_allows_peer says.
bool trash_offered(const Offer& offer, const TrashEntry& t) {
  if (offer.by_name) {
    const CborValue* share = t.doc.get("share");
    if (share != nullptr && share->is_map()) {
      const CborValue* users = share->map_get("users");
      if (users != nullptr && users->is_map() && users->map_get(offer.hex) != nullptr) return true;
      const CborValue* self = share->map_get("self");
      if (self != nullptr && self->as_bool() == std::optional<bool>(true)) {
        auto uid = t.doc.uid();
        if ((uid && std::ranges::equal(*uid, offer.peer_uid)) || std::ranges::equal(t.root.span(), offer.peer_uid))
          return true;
      }
    }
  }
  if (offer.types.empty() || !t.doc_type) return false;
  if (std::find(offer.types.begin(), offer.types.end(), *t.doc_type) == offer.types.end()) return false;
  return share_allows_peer(t.doc, offer.peer_uid, offer.hex);
}

// Whether the peer is sent a root the read met: through its stored document when one of
// the offer's queries took it, else through its trashed one when the offer takes that;
// under the connection's local identity and readable by the peer.
boost::asio::awaitable<bool> root_offered(const Offer& offer, const Hash& root, const SelectedRoot& rows,
                                          const PeerReadScope& scope) {
  const Document* doc = nullptr;
  const Bytes* luid = nullptr;
  if (rows.live) {
    doc = &rows.live->doc;
    luid = &rows.live->luid;
  } else if (rows.trashed && trash_offered(offer, *rows.trashed)) {
    doc = &rows.trashed->doc;
    luid = &rows.trashed->luid;
  }
  if (doc == nullptr || luid_differs(offer.local_uid, *luid)) co_return false;
  co_return co_await resolve_share(offer.peer_uid, root, *doc, scope);
}

// The entries an offer sends, read page by page in the order received, each root judged
// on its first entry and, when since is not 0, sent with its earlier entries.
StoreTask<PeerAnswer> offered_entries(Store store, Offer offer, uint64_t since, std::optional<std::size_t> reply_bytes) {
  using Result = StoreResult<PeerAnswer>;
  if (offer.peer_uid.size() != 32 || (!offer.by_name && offer.types.empty())) co_return Result();
  offer.hex = to_hex(offer.peer_uid);
  auto scope = co_await store.peer_read_scope(offer.peer_uid);
  if (!scope) co_return std::unexpected(scope.error());
  if (since > kLatestCursor) co_return Result();
  auto persistence = store.persistence();
  RootSelection selection = selection_of(offer);
  if (since != 0) selection.history_up_to = static_cast<int64_t>(since);
  LogRange range;
  range.after = static_cast<int64_t>(since);
  if (reply_bytes) range.bytes = *reply_bytes;
  std::map<Hash, bool> sent;  // each root met so far, and whether the peer gets it
  PeerAnswer answer;
  std::vector<LogEntry>& out = answer.entries;
  std::size_t taken = 0;
  for (bool full = false; !full;) {
    auto read = co_await await_persistence(persistence->log_of_selected_roots(selection, range));
    if (!read) co_return std::unexpected(read.error());
    std::vector<LogEntry>& entries = read->page.entries;
    std::vector<Hash> opened;
    for (std::size_t i = 0; i < entries.size() && !full; ++i) {
      auto [it, first] = sent.try_emplace(entries[i].root, false);
      if (first) {
        it->second = co_await root_offered(offer, entries[i].root, read->roots[entries[i].root], *scope);
        // A root the read found no earlier entries of needs no read of them.
        const bool history = read->roots[entries[i].root].history.value_or(true);
        if (it->second && since != 0 && history) opened.push_back(entries[i].root);
      }
      if (!it->second) continue;
      taken += carried_bytes(entries[i]);
      full = ends_after(entries, i, taken, reply_bytes);
      answer.more = full && i + 1 < entries.size();
      out.push_back(std::move(entries[i]));
    }
    auto added = co_await add_earlier_entries(persistence, std::move(opened), since, std::nullopt, reply_bytes, &out);
    if (!added) co_return std::unexpected(added.error());
    taken += *added;
    if (!read->page.more) break;
    range.after = entries.back().received_at;
    if (reply_bytes) full = full || taken > *reply_bytes;
    if (reply_bytes && !full) range.bytes = *reply_bytes - taken;
    answer.more = full;
  }
  out = order_for_peer(std::move(out), since);
  co_return answer;
}

StoreTask<std::vector<LogEntry>> entries_of(StoreTask<PeerAnswer> answer) {
  auto got = co_await std::move(answer);
  if (!got) co_return std::unexpected(got.error());
  co_return std::move(got->entries);
}

StoreTask<std::vector<std::pair<Hash, Document>>> descendants_impl(Store store, Hash root) {
  std::vector<Hash> stack{root};
  std::set<Hash> visited;
  std::vector<std::pair<Hash, Document>> found;
  while (!stack.empty()) {
    const Hash h = stack.back();
    stack.pop_back();
    auto children = co_await await_persistence(store.persistence()->query(Filter().eq("parent", CborValue::bytes(h.span()))));
    if (!children) co_return std::unexpected(children.error());
    for (DocumentRow& row : *children) {
      if (!visited.insert(row.first).second) continue;
      found.emplace_back(row.first, std::move(row.second.doc));
      stack.push_back(row.first);
    }
  }
  co_return found;
}

StoreTask<PeerAnswer> pull_impl(Store store, PullRequest request) {
  using Result = StoreResult<PeerAnswer>;
  if (request.peer_uid.size() != 32) co_return Result();
  auto persistence = store.persistence();
  auto scope = co_await store.peer_read_scope(request.peer_uid);
  if (!scope) co_return std::unexpected(scope.error());

  // The root itself, live or trashed, under the connection's local identity.
  auto live = co_await await_persistence(persistence->get_document(request.root));
  if (!live) co_return std::unexpected(live.error());
  if (*live) {
    if (luid_differs(request.local_uid, (**live).luid)) co_return Result();
    if (!co_await resolve_share(request.peer_uid, request.root, (**live).doc, *scope)) co_return Result();
  } else {
    auto trashed = co_await await_persistence(persistence->get_trash(request.root));
    if (!trashed) co_return std::unexpected(trashed.error());
    if (!*trashed || luid_differs(request.local_uid, (**trashed).luid)) co_return Result();
    if (!co_await resolve_share(request.peer_uid, request.root, (**trashed).doc, *scope)) co_return Result();
  }
  std::vector<Hash> members{request.root};

  // Live descendants, each judged by itself.
  auto below = co_await store.descendants(request.root);
  if (!below) co_return std::unexpected(below.error());
  for (std::size_t n = 0; n < below->size(); ++n) {
    const Hash hash = (*below)[n].first;
    if (co_await resolve_share(request.peer_uid, hash, std::move((*below)[n].second), *scope)) members.push_back(hash);
  }

  // Trashed descendants: whatever hangs below a member, or below a trashed descendant
  // already taken, pass after pass; each is sent only when readable itself.
  std::set<Hash> tree(members.begin(), members.end());
  auto trash = co_await await_persistence(persistence->list_trash());
  if (!trash) co_return std::unexpected(trash.error());
  for (bool grew = true; grew;) {
    grew = false;
    for (TrashEntry& t : *trash) {
      if (tree.contains(t.root)) continue;
      auto parent = t.doc.parent();
      if (!parent || !tree.contains(*parent)) continue;
      tree.insert(t.root);
      grew = true;
      if (co_await resolve_share(request.peer_uid, t.root, t.doc, *scope)) members.push_back(t.root);
    }
  }

  // Every member's entries in one read of the log, page by page; a member other than
  // the root that has new entries comes with its earlier ones too.
  if (request.since > kLatestCursor) co_return Result();
  const uint64_t since = request.since;
  LogRange range;
  range.after = static_cast<int64_t>(since);
  range.doc_type = request.doc_type;
  if (request.reply_bytes) range.bytes = *request.reply_bytes;
  std::set<Hash> opened;
  PeerAnswer answer;
  std::vector<LogEntry>& out = answer.entries;
  std::size_t taken = 0;
  const std::optional<std::size_t> reply_bytes = request.reply_bytes;
  for (bool full = false; !full;) {
    auto page = co_await await_persistence(persistence->log_of_roots(members, range));
    if (!page) co_return std::unexpected(page.error());
    std::vector<LogEntry>& entries = page->entries;
    std::vector<Hash> newly;
    for (std::size_t i = 0; i < entries.size() && !full; ++i) {
      const Hash root = entries[i].root;
      if (since != 0 && root != request.root && opened.insert(root).second) newly.push_back(root);
      taken += carried_bytes(entries[i]);
      full = ends_after(entries, i, taken, reply_bytes);
      answer.more = full && i + 1 < entries.size();
      out.push_back(std::move(entries[i]));
    }
    auto added =
        co_await add_earlier_entries(persistence, std::move(newly), since, request.doc_type, reply_bytes, &out);
    if (!added) co_return std::unexpected(added.error());
    taken += *added;
    if (!page->more) break;
    range.after = entries.back().received_at;
    if (reply_bytes) full = full || taken > *reply_bytes;
    if (reply_bytes && !full) range.bytes = *reply_bytes - taken;
    answer.more = full;
  }
  out = order_for_peer(std::move(out), since);
  if (request.limit && *request.limit < out.size()) {
    out.resize(static_cast<std::size_t>(*request.limit));
    answer.more = true;
  }
  co_return answer;
}

StoreTask<std::vector<LogEntry>> find_impl(Store store, FindRequest request) {
  using Result = StoreResult<std::vector<LogEntry>>;
  if (request.peer_uid.size() != 32) co_return Result();
  auto persistence = store.persistence();
  auto rows = co_await await_persistence(
      persistence->query(Filter().eq("_type", CborValue::text(request.doc_type)).eq("uid", CborValue::bytes(request.uid))));
  if (!rows) co_return std::unexpected(rows.error());
  auto scope = co_await store.peer_read_scope(request.peer_uid);
  if (!scope) co_return std::unexpected(scope.error());
  for (DocumentRow& row : *rows) {
    if (luid_differs(request.local_uid, row.second.luid)) continue;
    if (!co_await resolve_share(request.peer_uid, row.first, std::move(row.second.doc), *scope)) continue;
    auto entries = co_await root_entries(persistence, row.first, request.since);
    if (!entries) co_return std::unexpected(entries.error());
    co_return order_for_peer(std::move(*entries), request.since);
  }
  co_return Result();
}

}  // namespace

std::vector<LogEntry> order_for_peer(std::vector<LogEntry> entries, uint64_t since) {
  // Each root's entries in the order received, roots in order of first appearance.
  std::vector<Hash> roots;
  std::map<Hash, std::vector<LogEntry>> by_root;
  for (LogEntry& e : entries) {
    auto [it, added] = by_root.try_emplace(e.root);
    if (added) roots.push_back(e.root);
    it->second.push_back(std::move(e));
  }
  struct Fresh {
    const LogEntry* entry;
    const Hash* root;
  };
  std::vector<Fresh> fresh;
  for (const Hash& root : roots) {
    auto& list = by_root[root];
    std::stable_sort(list.begin(), list.end(), received_before);
    for (const LogEntry& e : list)
      if (is_after(e.received_at, since)) fresh.push_back({&e, &root});
  }
  std::stable_sort(fresh.begin(), fresh.end(),
                   [](const Fresh& a, const Fresh& b) { return received_before(*a.entry, *b.entry); });
  std::vector<LogEntry> out;
  out.reserve(entries.size());
  std::set<Hash> opened;
  for (const Fresh& f : fresh) {
    if (opened.insert(*f.root).second)
      for (const LogEntry& e : by_root[*f.root])
        if (!is_after(e.received_at, since)) out.push_back(e);
    out.push_back(*f.entry);
  }
  return out;
}

StoreTask<std::vector<LogEntry>> Store::shared_roots_for(Bytes peer_uid, std::optional<Bytes> local_uid,
                                                         uint64_t since) const {
  Offer offer;
  offer.peer_uid = std::move(peer_uid);
  offer.local_uid = std::move(local_uid);
  offer.by_name = true;
  return entries_of(offered_entries(*this, std::move(offer), since, std::nullopt));
}

StoreTask<std::vector<LogEntry>> Store::shared_roots_of_types(Bytes peer_uid, std::optional<Bytes> local_uid,
                                                              std::vector<std::string> types, uint64_t since) const {
  Offer offer;
  offer.peer_uid = std::move(peer_uid);
  offer.local_uid = std::move(local_uid);
  offer.types = std::move(types);
  return entries_of(offered_entries(*this, std::move(offer), since, std::nullopt));
}

StoreTask<PeerAnswer> Store::discover_for_peer(Bytes peer_uid, std::optional<Bytes> local_uid,
                                                          std::vector<std::string> types, uint64_t since,
                                                          std::optional<std::size_t> reply_bytes) const {
  Offer offer;
  offer.peer_uid = std::move(peer_uid);
  offer.local_uid = std::move(local_uid);
  offer.by_name = true;
  offer.types = std::move(types);
  return offered_entries(*this, std::move(offer), since, reply_bytes);
}

StoreTask<std::vector<std::pair<Hash, Document>>> Store::descendants(Hash root) const {
  return descendants_impl(*this, root);
}

StoreTask<PeerAnswer> Store::pull_for_peer(PullRequest request) const {
  return pull_impl(*this, std::move(request));
}

StoreTask<std::vector<LogEntry>> Store::find_for_peer(FindRequest request) const {
  return find_impl(*this, std::move(request));
}

}  // namespace vesk
