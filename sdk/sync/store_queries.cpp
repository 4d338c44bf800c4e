// The sync methods' answers from the store: each query runs as one task on the sync
// runtime, its log entries become envelopes, and a reply that would outgrow its size is
// cut where the peer's cursor can resume from, its last envelope saying whether more
// follows. Which entries a peer may read is the store's decision; told the reply's size,
// it reads little more than a reply carries.
#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "sdk/sync/sync.h"

namespace vesk::sync {

SignedEnvelope envelope_from_log_entry(const LogEntry& entry) {
  SignedEnvelope e;
  e.hash = entry.hash;
  e.data = entry.cbor;
  e.time = static_cast<uint64_t>(entry.time);
  e.receivedAt = static_cast<uint64_t>(entry.received_at);
  e.signed_ = entry.signed_;
  return e;
}

namespace {

// The longest head an array's length takes.
constexpr size_t kListHead = 9;

size_t encoded_size(const SignedEnvelope& e) {
  // One envelope in a list of one, less the list's one-byte head.
  return encode_value(encode_envelopes({e})).size() - 1;
}

bool is_after(const LogEntry& e, uint64_t since) { return static_cast<uint64_t>(e.received_at) > since; }

// Whether the list may end after entry i: it is new, and the next new entry was not
// received at the same time.
bool may_cut_after(const std::vector<LogEntry>& entries, size_t i, uint64_t since) {
  if (!is_after(entries[i], since)) return false;
  for (size_t j = i + 1; j < entries.size(); ++j)
    if (is_after(entries[j], since)) return entries[j].received_at != entries[i].received_at;
  return true;
}

// The entries of an answer that never stops short.
StoreTask<PeerAnswer> whole_answer(StoreTask<std::vector<LogEntry>> query) {
  auto entries = co_await std::move(query);
  if (!entries) co_return std::unexpected(entries.error());
  co_return PeerAnswer{std::move(*entries), false};
}

}  // namespace

ReplyEnvelopes envelopes_within(std::vector<LogEntry> entries, uint64_t since, size_t limit) {
  ReplyEnvelopes reply;
  std::vector<SignedEnvelope>& out = reply.envelopes;
  out.reserve(entries.size());
  size_t total = kListHead, kept = 0, kept_total = 0;
  for (size_t i = 0; i < entries.size() && !reply.cut; ++i) {
    out.push_back(envelope_from_log_entry(entries[i]));
    total += encoded_size(out.back());
    if (total > limit && kept > 0) {
      reply.cut = true;
    } else if (may_cut_after(entries, i, since)) {
      kept = i + 1;
      kept_total = total;
      reply.cut = total > limit && i + 1 < entries.size();
    }
  }
  if (!reply.cut) return reply;
  out.resize(kept);
  if (kept_total > limit && sync_log_enabled())
    std::fprintf(stderr, "[sync] %zu entries take %zu bytes, more than a reply holds (%zu); they go whole, in parts\n",
                 kept, kept_total, limit);
  return reply;
}

SyncQueries::Envelopes StoreSyncQueries::answer(StoreTask<PeerAnswer> query, uint64_t since) {
  auto task = std::make_shared<StoreTask<PeerAnswer>>(std::move(query));
  auto runtime = runtime_;
  const size_t limit = reply_limit_;
  return Envelopes([task, runtime, since, limit](Envelopes::Done done) {
    boost::asio::co_spawn(
        runtime,
        [task, since, limit, done]() -> boost::asio::awaitable<void> {
          auto answer = co_await std::move(*task);
          if (!answer) {
            done([text = answer.error().message()]() -> Envelopes::Result { return std::unexpected(text); });
            co_return;
          }
          ReplyEnvelopes reply = envelopes_within(std::move(answer->entries), since, limit);
          if (!reply.envelopes.empty()) reply.envelopes.back().more = reply.cut || answer->more;
          auto envelopes = std::make_shared<std::vector<SignedEnvelope>>(std::move(reply.envelopes));
          done([envelopes]() -> Envelopes::Result { return std::move(*envelopes); });
        },
        boost::asio::detached);
  });
}

SyncQueries::Envelopes StoreSyncQueries::discover(const sdk::Peer& peer, uint64_t since,
                                                  std::vector<std::string> types) {
  return answer(store_.discover_for_peer(peer.ruid, peer.luid, std::move(types), since, reply_limit_), since);
}

SyncQueries::Envelopes StoreSyncQueries::pull(const sdk::Peer& peer, Hash root, uint64_t since,
                                              std::optional<uint64_t> limit, std::optional<std::string> type) {
  PullRequest request;
  request.root = root;
  request.since = since;
  request.limit = limit;
  request.local_uid = peer.luid;
  request.doc_type = std::move(type);
  request.peer_uid = peer.ruid;
  request.reply_bytes = reply_limit_;
  return answer(store_.pull_for_peer(std::move(request)), since);
}

SyncQueries::Envelopes StoreSyncQueries::find(const sdk::Peer& peer, std::string type, Bytes uid, uint64_t since) {
  FindRequest request;
  request.doc_type = std::move(type);
  request.uid = std::move(uid);
  request.since = since;
  request.local_uid = peer.luid;
  request.peer_uid = peer.ruid;
  return answer(whole_answer(store_.find_for_peer(std::move(request))), since);
}

}  // namespace vesk::sync
