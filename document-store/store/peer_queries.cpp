// What the store offers one peer: the roots it may read (shared with it by name, its own,
// and the public ones of the types it asks for), the readable members of one tree, and
// one document found by its type and owner, each as the signed log entries received
// after the peer's cursor. Every read decision is made afresh through the peer's read
// scope and share resolution. Turning entries into envelopes and replies is sync's.
//
// A root with an entry after the cursor comes with its whole log: the peer may have been
// unable to read it when its earlier entries were new, and an edit without its genesis is
// of no use to it. The one exception is the root a peer pulls by name: its cursor for
// that root only ever moved over entries of that root sent to it from the first on. The entries go out in the order their new entries were received, each
// root's earlier entries just before its first new one, so that cutting the list after
// any new entry leaves the peer's cursor behind nothing it was not sent.
#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "document-store/store/store_internal.h"

namespace vesk {

namespace {

using namespace store_detail;

struct Candidate {
  Hash hash{};
  Document doc;
  Bytes luid;
};

// Candidates by first occurrence of their hash.
struct Candidates {
  std::vector<Candidate> list;
  std::set<Hash> seen;

  void add(const Hash& hash, const Document& doc, const Bytes& luid) {
    if (seen.insert(hash).second) list.push_back({hash, doc, luid});
  }
  void add_rows(const std::vector<DocumentRow>& rows) {
    for (const DocumentRow& row : rows) add(row.first, row.second.doc, row.second.luid);
  }
};

bool is_after(int64_t received_at, uint64_t since) { return static_cast<uint64_t>(received_at) > since; }

bool received_before(const LogEntry& a, const LogEntry& b) {
  return static_cast<uint64_t>(a.received_at) < static_cast<uint64_t>(b.received_at);
}

// The entries of one readable root the peer is sent: nothing when none is newer than
// since, else its whole log in the order received, or only the newer entries when the
// peer is known to hold the rest (the root it pulls by name has been sent from 0 on).
StoreTask<std::vector<LogEntry>> root_entries(std::shared_ptr<Persistence> persistence, Hash root, uint64_t since,
                                              bool whole_log = true) {
  using Result = StoreResult<std::vector<LogEntry>>;
  if (since > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) co_return Result();
  auto fresh = co_await await_persistence(persistence->log_of_root_since(root, static_cast<int64_t>(since)));
  if (!fresh) co_return std::unexpected(fresh.error());
  if (fresh->empty() || since == 0 || !whole_log) co_return std::move(*fresh);
  auto whole = co_await await_persistence(persistence->log_of_root(root));
  if (!whole) co_return std::unexpected(whole.error());
  std::stable_sort(whole->begin(), whole->end(), received_before);
  co_return std::move(*whole);
}

bool luid_differs(const std::optional<Bytes>& local_uid, const Bytes& luid) {
  return local_uid && *local_uid != luid;
}

// The entries of every candidate the peer may read, root by root.
StoreTask<std::vector<LogEntry>> readable_entries(Store store, Bytes peer_uid, std::optional<Bytes> local_uid,
                                                  std::vector<Candidate> candidates, uint64_t since) {
  auto scope = co_await store.peer_read_scope(peer_uid);
  if (!scope) co_return std::unexpected(scope.error());
  std::vector<LogEntry> out;
  for (Candidate& c : candidates) {
    if (luid_differs(local_uid, c.luid)) continue;
    if (!co_await resolve_share(peer_uid, c.hash, std::move(c.doc), *scope)) continue;
    auto entries = co_await root_entries(store.persistence(), c.hash, since);
    if (!entries) co_return std::unexpected(entries.error());
    for (LogEntry& e : *entries) out.push_back(std::move(e));
  }
  co_return order_for_peer(std::move(out), since);
}

StoreTask<std::vector<LogEntry>> shared_roots_impl(Store store, Bytes peer_uid, std::optional<Bytes> local_uid,
                                                   uint64_t since) {
  using Result = StoreResult<std::vector<LogEntry>>;
  if (peer_uid.size() != 32) co_return Result();
  const std::string hex = to_hex(peer_uid);
  const CborValue peer = CborValue::bytes(peer_uid);
  auto persistence = store.persistence();
  Candidates found;
  const Filter queries[] = {
      Filter().has_key("share.users", hex),
      Filter().eq("share.self", CborValue::boolean(true)).eq("uid", peer),
      Filter().eq("share.self", CborValue::boolean(true)).eq("hash", peer),
  };
  for (const Filter& filter : queries) {
    auto rows = co_await await_persistence(persistence->query(filter));
    if (!rows) co_return std::unexpected(rows.error());
    found.add_rows(*rows);
  }
  auto trash = co_await await_persistence(persistence->list_trash());
  if (!trash) co_return std::unexpected(trash.error());
  for (const TrashEntry& t : *trash) {
    const CborValue* share = t.doc.get("share");
    if (share == nullptr || !share->is_map()) continue;
    const CborValue* users = share->map_get("users");
    bool listed = users != nullptr && users->is_map() && users->map_get(hex) != nullptr;
    const CborValue* self = share->map_get("self");
    bool own = false;
    if (self != nullptr && self->as_bool() == std::optional<bool>(true)) {
      auto uid = t.doc.uid();
      own = (uid && std::ranges::equal(*uid, peer_uid)) || std::ranges::equal(t.root.span(), peer_uid);
    }
    if (listed || own) found.add(t.root, t.doc, t.luid);
  }
  co_return co_await readable_entries(store, std::move(peer_uid), std::move(local_uid), std::move(found.list), since);
}

StoreTask<std::vector<LogEntry>> roots_of_types_impl(Store store, Bytes peer_uid, std::optional<Bytes> local_uid,
                                                     std::vector<std::string> types, uint64_t since) {
  using Result = StoreResult<std::vector<LogEntry>>;
  if (peer_uid.size() != 32 || types.empty()) co_return Result();
  const std::string hex = to_hex(peer_uid);
  auto persistence = store.persistence();
  Candidates found;
  for (const std::string& type : types) {
    const CborValue named = CborValue::text(type);
    const Filter queries[] = {
        Filter().eq("_type", named).has_key("share", "public"),
        Filter().eq("_type", named).has_key("share.users", hex),
        Filter().eq("_type", named).eq("share.self", CborValue::boolean(true)).eq("uid", CborValue::bytes(peer_uid)),
    };
    for (const Filter& filter : queries) {
      auto rows = co_await await_persistence(persistence->query(filter));
      if (!rows) co_return std::unexpected(rows.error());
      found.add_rows(*rows);
    }
  }
  auto trash = co_await await_persistence(persistence->list_trash());
  if (!trash) co_return std::unexpected(trash.error());
  for (const TrashEntry& t : *trash) {
    if (!t.doc_type || std::find(types.begin(), types.end(), *t.doc_type) == types.end()) continue;
    if (share_allows_peer(t.doc, peer_uid, hex)) found.add(t.root, t.doc, t.luid);
  }
  co_return co_await readable_entries(store, std::move(peer_uid), std::move(local_uid), std::move(found.list), since);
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

StoreTask<std::vector<LogEntry>> pull_impl(Store store, PullRequest request) {
  using Result = StoreResult<std::vector<LogEntry>>;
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

  std::vector<LogEntry> out;
  for (const Hash& member : members) {
    auto entries = co_await root_entries(persistence, member, request.since, member != request.root);
    if (!entries) co_return std::unexpected(entries.error());
    for (LogEntry& e : *entries)
      if (!request.doc_type || e.doc_type == request.doc_type) out.push_back(std::move(e));
  }
  out = order_for_peer(std::move(out), request.since);
  if (request.limit && *request.limit < out.size()) out.resize(static_cast<std::size_t>(*request.limit));
  co_return out;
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

StoreTask<std::vector<LogEntry>> discover_impl(Store store, Bytes peer_uid, std::optional<Bytes> local_uid,
                                               std::vector<std::string> types, uint64_t since) {
  auto shared = co_await store.shared_roots_for(peer_uid, local_uid, since);
  if (!shared) co_return std::unexpected(shared.error());
  auto typed = co_await store.shared_roots_of_types(peer_uid, local_uid, std::move(types), since);
  if (!typed) co_return std::unexpected(typed.error());
  std::set<Hash> seen;
  std::vector<LogEntry> out;
  for (auto* half : {&*shared, &*typed})
    for (LogEntry& e : *half)
      if (seen.insert(e.hash).second) out.push_back(std::move(e));
  co_return order_for_peer(std::move(out), since);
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
  return shared_roots_impl(*this, std::move(peer_uid), std::move(local_uid), since);
}

StoreTask<std::vector<LogEntry>> Store::shared_roots_of_types(Bytes peer_uid, std::optional<Bytes> local_uid,
                                                              std::vector<std::string> types, uint64_t since) const {
  return roots_of_types_impl(*this, std::move(peer_uid), std::move(local_uid), std::move(types), since);
}

StoreTask<std::vector<LogEntry>> Store::discover_for_peer(Bytes peer_uid, std::optional<Bytes> local_uid,
                                                          std::vector<std::string> types, uint64_t since) const {
  return discover_impl(*this, std::move(peer_uid), std::move(local_uid), std::move(types), since);
}

StoreTask<std::vector<std::pair<Hash, Document>>> Store::descendants(Hash root) const {
  return descendants_impl(*this, root);
}

StoreTask<std::vector<LogEntry>> Store::pull_for_peer(PullRequest request) const {
  return pull_impl(*this, std::move(request));
}

StoreTask<std::vector<LogEntry>> Store::find_for_peer(FindRequest request) const {
  return find_impl(*this, std::move(request));
}

}  // namespace vesk
