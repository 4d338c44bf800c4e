// The sync endpoint's methods as a peer calls them: "signals" (a stream of the
// endpoint's broadcasts, one per connection) and the three document methods, which
// check the caller's session, read their arguments and answer with the store's envelope
// list. The queries themselves are the store's; a document handler never waits on the
// event thread: it replies when the query's Future completes.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "sdk/sync/sync.h"

namespace vesk::sync {

void SessionTable::insert(uint64_t connection_id, sdk::Peer peer) {
  std::lock_guard lock(mutex);
  peers[connection_id] = std::move(peer);
}

std::optional<sdk::Peer> SessionTable::find(uint64_t connection_id) {
  std::lock_guard lock(mutex);
  auto it = peers.find(connection_id);
  if (it == peers.end()) return std::nullopt;
  return it->second;
}

void SessionTable::remove_peer(const std::string& key) {
  std::lock_guard lock(mutex);
  std::erase_if(peers, [&](const auto& entry) { return sdk::peer_key(entry.second) == key; });
}

namespace {

constexpr int64_t kBadArgs = 400;
constexpr int64_t kUnknownSession = 403;

bool sync_log_on() { return sync_log_enabled(); }

const CborValue* arg(const CborValue& args, size_t i) {
  const CborValue::Array* a = args.as_array();
  return a && i < a->size() ? &(*a)[i] : nullptr;
}

uint64_t since_arg(const CborValue& args, size_t i) {
  const CborValue* v = arg(args, i);
  std::optional<uint64_t> n = v ? v->as_u64() : std::nullopt;
  return n.value_or(0);
}

std::string hex_prefix(std::span<const uint8_t> bytes, size_t n) { return to_hex(bytes.subspan(0, std::min(n, bytes.size()))); }

// Replies with the query's envelopes once it completes; a failed query answers the
// empty list. then(list) runs before the reply (the log lines).
void reply_when_done(SyncQueries::Envelopes query, sdk::ReplyHandle handle,
                     std::function<void(size_t)> then = nullptr) {
  query.on_complete([handle = std::move(handle), then = std::move(then)](auto finisher) mutable {
    auto list = finisher();
    std::vector<SignedEnvelope> envelopes = list ? std::move(*list) : std::vector<SignedEnvelope>{};
    if (then) then(envelopes.size());
    sdk::reply_ack(std::move(handle), encode_envelopes(envelopes));
  });
}

// The caller's peer, or the 403 reply.
std::optional<sdk::Peer> session_of(SessionTable& sessions, const sdk::MethodCall& call, const sdk::ReplyHandle& handle) {
  auto peer = sessions.find(call.connection_id);
  if (!peer) sdk::reply_err(handle, kUnknownSession, "unknown session");
  return peer;
}

void discover(SyncQueries& queries, SessionTable& sessions, sdk::MethodCall call, sdk::ReplyHandle handle) {
  auto peer = sessions.find(call.connection_id);
  if (!peer) {
    std::fprintf(stderr, "[sync] discover: unknown session %llu\n", static_cast<unsigned long long>(call.connection_id));
    sdk::reply_err(handle, kUnknownSession, "unknown session");
    return;
  }
  const uint64_t since = since_arg(call.args, 0);
  std::vector<std::string> types;
  if (const CborValue* opts = arg(call.args, 1); opts && opts->is_map()) {
    for (const auto& [k, v] : *opts->as_map()) {
      if (!(k.as_text() && *k.as_text() == "types" && v.is_array())) continue;
      for (const auto& item : *v.as_array())
        if (item.is_text()) types.push_back(*item.as_text());
      break;
    }
  }
  const std::string from = hex_prefix(peer->ruid, 8);
  reply_when_done(queries.discover(*peer, since, std::move(types)), std::move(handle), [from, since](size_t n) {
    if (sync_log_on())
      std::fprintf(stderr, "[sync] discover from %s since=%llu \u2192 %zu items\n", from.c_str(),
                   static_cast<unsigned long long>(since), n);
  });
}

void pull(SyncQueries& queries, SessionTable& sessions, sdk::MethodCall call, sdk::ReplyHandle handle) {
  auto peer = session_of(sessions, call, handle);
  if (!peer) return;
  if (!call.args.is_array()) return sdk::reply_err(handle, kBadArgs, "args must be array");
  const CborValue* root_arg = arg(call.args, 0);
  const Bytes* root_bytes = root_arg ? root_arg->as_bytes() : nullptr;
  std::optional<Hash> root = root_bytes ? Hash::from_bytes(*root_bytes) : std::nullopt;
  if (!root) return sdk::reply_err(handle, kBadArgs, "expected [root: 32 bytes, since?, opts?]");
  const uint64_t since = since_arg(call.args, 1);
  std::optional<uint64_t> limit;
  std::optional<std::string> type;
  if (const CborValue* opts = arg(call.args, 2); opts && opts->is_map()) {
    for (const auto& [k, v] : *opts->as_map()) {
      const std::string* key = k.as_text();
      if (!key) continue;
      // A limit out of 0..2^64-1 clears one given before it.
      if (*key == "limit" && v.as_integer()) limit = v.as_u64();
      else if (*key == "type" && v.is_text()) type = *v.as_text();
    }
  }
  const std::string root_hex = root->hex().substr(0, 12);
  reply_when_done(queries.pull(*peer, *root, since, limit, std::move(type)), std::move(handle),
                  [root_hex, since](size_t n) {
                    if (sync_log_on() && n > 0)
                      std::fprintf(stderr, "[sync] pull root=%s since=%llu \u2192 %zu items\n", root_hex.c_str(),
                                   static_cast<unsigned long long>(since), n);
                  });
}

// The open "signals" stream of each connection. A connection that asks again gets a new
// stream in place of its earlier one, which ends with its fin: a broadcast sends each
// connection one frame however often it asked. A stream is forgotten when it ends (its
// caller ends it, its connection closes). Nothing here holds the server, whose method
// table holds this.
class SignalStreams : public std::enable_shared_from_this<SignalStreams> {
 public:
  void open(sdk::ReplyHandle handle) {
    std::optional<Stream> earlier;
    {
      std::lock_guard lock(mutex_);
      auto [it, inserted] = open_.try_emplace(handle.connection_id, Stream::of(handle));
      if (!inserted) earlier = std::exchange(it->second, Stream::of(handle));
    }
    sdk::reply_on_end(handle, [self = weak_from_this(), connection = handle.connection_id, done = handle.done] {
      if (auto streams = self.lock()) streams->forget(connection, done);
    });
    if (earlier) earlier->end();
    sdk::reply_sig(handle, CborValue::array({CborValue::text("ok")}));
  }

 private:
  // A ReplyHandle without its server.
  struct Stream {
    sdk::FrameSink sink;
    std::weak_ptr<sdk::RpcServer> server;
    std::shared_ptr<std::atomic<bool>> done;
    uint64_t id = 0;
    uint64_t connection_id = 0;
    static Stream of(const sdk::ReplyHandle& h) { return {h.sink, h.server, h.done, h.id, h.connection_id}; }
    void end() const {
      if (auto s = server.lock()) sdk::reply_fin(sdk::ReplyHandle{sink, std::move(s), done, id, connection_id, nullptr});
    }
  };

  void forget(uint64_t connection, const std::shared_ptr<std::atomic<bool>>& done) {
    std::lock_guard lock(mutex_);
    if (auto it = open_.find(connection); it != open_.end() && it->second.done == done) open_.erase(it);
  }

  std::mutex mutex_;
  std::unordered_map<uint64_t, Stream, sdk::SeededHash> open_;
};

void find(SyncQueries& queries, SessionTable& sessions, sdk::MethodCall call, sdk::ReplyHandle handle) {
  auto peer = session_of(sessions, call, handle);
  if (!peer) return;
  if (!call.args.is_array()) return sdk::reply_err(handle, kBadArgs, "args must be array");
  const CborValue* type = arg(call.args, 0);
  if (!type || !type->is_text()) return sdk::reply_err(handle, kBadArgs, "expected [type: string, uid: bytes, since?]");
  const CborValue* uid = arg(call.args, 1);
  if (!uid || !uid->is_bytes()) return sdk::reply_err(handle, kBadArgs, "expected [type, uid: bytes, since?]");
  reply_when_done(queries.find(*peer, *type->as_text(), *uid->as_bytes(), since_arg(call.args, 2)), std::move(handle));
}

}  // namespace

std::shared_ptr<sdk::RpcServer> register_sync_methods(EndpointMap& endpoints, const std::string& name,
                                                      std::shared_ptr<SyncQueries> queries,
                                                      std::shared_ptr<SessionTable> sessions) {
  auto& server = endpoints[name];
  if (!server) server = sdk::rpc_server_new();
  auto document = [queries, sessions](auto body) -> sdk::MethodHandler {
    return [queries, sessions, body](sdk::MethodCall call, sdk::ReplyHandle handle) {
      body(*queries, *sessions, std::move(call), std::move(handle));
    };
  };
  std::unique_lock lock(server->methods_lock);
  server->methods["signals"] = [streams = std::make_shared<SignalStreams>()](sdk::MethodCall, sdk::ReplyHandle handle) {
    streams->open(std::move(handle));
  };
  server->methods["document.discover"] = document(discover);
  server->methods["document.pull"] = document(pull);
  server->methods["document.find"] = document(find);
  return server;
}

}  // namespace vesk::sync
