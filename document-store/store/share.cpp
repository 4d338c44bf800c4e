// Share resolution: whether one peer may read one stored document, from the document's
// author and "share" map, the peer's tokens, the chain of documents that share through
// their parent ("ref": "parent"), and last the application's resolver. Never an error:
// every problem closes that route and leaves the decision to the resolver.
#include <set>

#include "document-store/store/store_internal.h"

namespace vesk {

using boost::asio::use_awaitable;

bool check_access(std::span<const uint8_t> peer_uid, const Hash& hash, const Document& doc,
                  const PeerReadScope& scope) {
  if (share_allows_key(peer_uid, hash.span(), doc)) return true;
  if (share_allows_tokens(scope.tokens, doc)) return true;
  if (scope.tokens.empty() || !scope.token_source) return false;
  std::optional<std::string> type;
  if (auto t = doc.doc_type()) type = std::string(*t);
  auto opening = scope.token_source->tokens_for_document(doc, hash, std::move(type));
  return any_common(opening, scope.tokens);
}

namespace {

// The parent named by a document that shares through its parent, or nothing.
std::optional<Hash> shared_parent(const Document& doc) {
  if (!doc.share_ref_is_parent()) return std::nullopt;
  return doc.parent();
}

boost::asio::awaitable<bool> walk_parents(const Bytes& peer_uid, const Hash& hash, const Document& doc,
                                          const PeerReadScope& scope) {
  auto next = shared_parent(doc);
  if (!next || !scope.fetch_parent) co_return false;
  std::set<Hash> visited;
  visited.insert(hash);
  Hash current = *next;
  for (;;) {
    if (!visited.insert(current).second) co_return false;
    auto loaded = co_await scope.fetch_parent->fetch_document(Bytes(current.bytes.begin(), current.bytes.end()));
    if (!loaded) co_return false;
    if (check_access(peer_uid, current, *loaded, scope)) co_return true;
    next = shared_parent(*loaded);
    if (!next) co_return false;
    current = *next;
  }
}

}  // namespace

boost::asio::awaitable<bool> resolve_share(Bytes peer_uid, Hash hash, Document doc, PeerReadScope scope) {
  if (check_access(peer_uid, hash, doc, scope)) co_return true;
  if (co_await walk_parents(peer_uid, hash, doc, scope)) co_return true;
  if (!scope.share_resolver) co_return false;
  std::optional<CborValue> share;
  if (const CborValue* s = doc.get("share")) share = *s;
  auto answer = co_await scope.share_resolver->resolve(std::move(share), peer_uid, hash, doc).async_wait(use_awaitable);
  co_return answer && *answer;
}

}  // namespace vesk
