// The sync methods' answers from the store: each query runs as one task on the sync
// runtime, its log entries become envelopes, and a reply that would outgrow its size is
// cut where the peer's cursor can resume from, its last envelope saying whether more
// follows. Which entries a peer may read is the store's decision; told the reply's size,
// it reads little more than a reply carries.
#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include <algorithm>
#include <cstdio>
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "document-store/cbor/cbor_stream.h"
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

// One envelope in a list of one, less the list's one-byte head. Its data is counted
// rather than copied and encoded: a document may take 16 MiB, and a reply should start
// going out without waiting on copies of it.
size_t encoded_size(SignedEnvelope& e) {
  Bytes data = std::move(e.data);
  e.data.clear();
  const size_t without_data = encode_value(encode_envelopes({e})).size() - 1;
  e.data = std::move(data);
  return without_data - cbor_stream::head_size(0) + cbor_stream::head_size(e.data.size()) + e.data.size();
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

// The question a peer asks after this reply, when it asks one: from the latest time
// the reply carried (what the peer's cursor reads on from).
std::optional<uint64_t> next_since(const std::vector<SignedEnvelope>& reply, uint64_t since) {
  if (reply.empty() || !reply.back().more.value_or(false)) return std::nullopt;
  uint64_t next = since;
  for (const SignedEnvelope& e : reply) next = std::max(next, e.receivedAt ? *e.receivedAt : e.time);
  if (next == since) return std::nullopt;
  return next;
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
    // The entry's bytes move into the envelope: only its time is read again.
    Bytes data = std::move(entries[i].cbor);
    entries[i].cbor.clear();
    out.push_back(envelope_from_log_entry(entries[i]));
    out.back().data = std::move(data);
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

namespace {

SyncQueries::Envelopes answer_within(boost::asio::any_io_executor runtime, size_t limit, StoreTask<PeerAnswer> query,
                                     uint64_t since) {
  using Envelopes = SyncQueries::Envelopes;
  auto task = std::make_shared<StoreTask<PeerAnswer>>(std::move(query));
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

}  // namespace

class StoreSyncQueries::AnswersAhead : public std::enable_shared_from_this<AnswersAhead> {
 public:
  static constexpr std::size_t kKept = 4;

  AnswersAhead(Store store, boost::asio::any_io_executor runtime, size_t limit)
      : store_(std::move(store)), runtime_(std::move(runtime)), limit_(limit) {}

  const Store& store() const { return store_; }
  size_t limit() const { return limit_; }
  // The reply to one question, cut to the reply's size.
  Envelopes answer(StoreTask<PeerAnswer> query, uint64_t since) const {
    return answer_within(runtime_, limit_, std::move(query), since);
  }

  // The answer to this question: the one read ahead for it when that still holds, else
  // one read now. When it stops short, the answer to the question after it is read next.
  Envelopes discover(const sdk::Peer& peer, uint64_t since, std::vector<std::string> types) {
    std::string asker = asker_of(peer, types);
    std::shared_ptr<Held> held = take(asker, since);
    Envelopes reply = held ? served(held) : discover_now(peer, since, types);
    auto self = shared_from_this();
    return Envelopes([self, reply, peer, since, types = std::move(types), asker = std::move(asker)](
                         Envelopes::Done done) mutable {
      reply.on_complete([self, done, peer = std::move(peer), since, types = std::move(types),
                         asker = std::move(asker)](Envelopes::Finisher finish) {
        auto got = std::make_shared<Envelopes::Result>(finish());
        if (*got)
          if (auto next = next_since(**got, since)) self->read_ahead(std::move(asker), peer, *next, types);
        done([got]() -> Envelopes::Result { return std::move(*got); });
      });
    });
  }

 private:
  // One answer read ahead, there once its read is over.
  struct Held {
    std::mutex m;
    std::optional<Envelopes::Result> result;
    Envelopes::Done waiting;
  };
  struct Kept {
    std::string asker;
    uint64_t since = 0;
    uint64_t changes = 0;  // the store's count of changes when the read began
    std::shared_ptr<Held> held;
  };

  static std::string asker_of(const sdk::Peer& peer, const std::vector<std::string>& types) {
    std::string key = to_hex(peer.luid) + ">" + to_hex(peer.ruid);
    for (const std::string& type : types) key += std::string(1, '\0') + type;
    return key;
  }

  Envelopes discover_now(const sdk::Peer& peer, uint64_t since, std::vector<std::string> types) const {
    return answer(store_.discover_for_peer(peer.ruid, peer.luid, std::move(types), since, limit_), since);
  }

  // The answer kept for the asker, taken out: when it was read for this question and
  // nothing changed since its read began.
  std::shared_ptr<Held> take(const std::string& asker, uint64_t since) {
    const std::optional<uint64_t> now = store_.persistence()->changes();
    std::lock_guard lock(m_);
    auto it = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.asker == asker; });
    if (it == kept_.end()) return nullptr;
    Kept k = std::move(*it);
    kept_.erase(it);
    if (k.since != since || now != k.changes) return nullptr;
    return k.held;
  }

  void read_ahead(std::string asker, const sdk::Peer& peer, uint64_t since, const std::vector<std::string>& types) {
    const std::optional<uint64_t> changes = store_.persistence()->changes();
    if (!changes) return;
    auto held = std::make_shared<Held>();
    {
      std::lock_guard lock(m_);
      std::erase_if(kept_, [&](const Kept& k) { return k.asker == asker; });
      if (kept_.size() == kKept) kept_.pop_front();
      kept_.push_back(Kept{std::move(asker), since, *changes, held});
    }
    discover_now(peer, since, types).on_complete([held](Envelopes::Finisher finish) {
      auto got = std::make_shared<Envelopes::Result>(finish());
      Envelopes::Done waiting;
      {
        std::lock_guard lock(held->m);
        if (!held->waiting) {
          held->result = std::move(*got);
          return;
        }
        waiting = std::move(held->waiting);
      }
      waiting([got]() -> Envelopes::Result { return std::move(*got); });
    });
  }

  static Envelopes served(std::shared_ptr<Held> held) {
    return Envelopes([held](Envelopes::Done done) {
      std::unique_lock lock(held->m);
      if (!held->result) {
        held->waiting = std::move(done);
        return;
      }
      auto got = std::make_shared<Envelopes::Result>(std::move(*held->result));
      lock.unlock();
      done([got]() -> Envelopes::Result { return std::move(*got); });
    });
  }

  Store store_;
  boost::asio::any_io_executor runtime_;
  size_t limit_;
  std::mutex m_;
  std::deque<Kept> kept_;
};

StoreSyncQueries::StoreSyncQueries(Store store, boost::asio::any_io_executor runtime, size_t reply_limit)
    : ahead_(std::make_shared<AnswersAhead>(std::move(store), std::move(runtime), reply_limit)) {}

SyncQueries::Envelopes StoreSyncQueries::answer(StoreTask<PeerAnswer> query, uint64_t since) {
  return ahead_->answer(std::move(query), since);
}

SyncQueries::Envelopes StoreSyncQueries::discover(const sdk::Peer& peer, uint64_t since,
                                                  std::vector<std::string> types) {
  return ahead_->discover(peer, since, std::move(types));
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
  request.reply_bytes = ahead_->limit();
  return answer(ahead_->store().pull_for_peer(std::move(request)), since);
}

SyncQueries::Envelopes StoreSyncQueries::find(const sdk::Peer& peer, std::string type, Bytes uid, uint64_t since) {
  FindRequest request;
  request.doc_type = std::move(type);
  request.uid = std::move(uid);
  request.since = since;
  request.local_uid = peer.luid;
  request.peer_uid = peer.ruid;
  return answer(whole_answer(ahead_->store().find_for_peer(std::move(request))), since);
}

}  // namespace vesk::sync
