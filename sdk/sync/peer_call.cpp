// A pull's handle on one peer: its key, its remote uid, and one request-and-reply call
// on the peer's RpcClient, whose request leaves through the runner's outbox for that
// peer. Each call waits for its reply on a blocking-pool thread: 15 s, and on while a
// reply that comes in parts keeps coming (a large document takes longer than that over
// a slow link), up to a bound.
#include "document-store/sqlite/blocking.h"
#include "sdk/sync/sync.h"

namespace vesk::sync {

// Each round waits up to limit for the item and starts another only if the count of parts moved
// during it. With a limit of 15 s and a count going from 3 to 5 in the first round, a second round
// of 15 s follows; if the count is still 5 at its end, the call times out. Without a parts
// function there is one round.
sdk::ReplyChannel::Wait wait_for_reply(sdk::ReplyChannel& channel, sdk::ReplyItem& item,
                                       std::chrono::milliseconds limit, const std::function<uint64_t()>& parts,
                                       std::chrono::milliseconds longest) {
  const auto end = std::chrono::steady_clock::now() + longest;
  uint64_t seen = parts ? parts() : 0;
  for (;;) {
    // Capping at end keeps the last round from running past the bound, so it may be shorter than
    // limit.
    const auto got = channel.receive(item, std::min(std::chrono::steady_clock::now() + limit, end));
    if (got != sdk::ReplyChannel::Wait::TimedOut || !parts) return got;
    const uint64_t now_seen = parts();
    if (now_seen == seen || std::chrono::steady_clock::now() >= end) return got;
    seen = now_seen;
  }
}

namespace {

// rpc_one_shot's call with wait_for_reply's wait.
std::expected<CborValue, sdk::SdkError> call_waiting(sdk::RpcClient& client, const std::string& op, CborValue args,
                                                     const std::function<uint64_t()>& parts) {
  const uint64_t id = client.next_id.fetch_add(1);
  auto channel = std::make_shared<sdk::ReplyChannel>();
  {
    // Closed is tested under the lock that guards the insertion, so no entry slips into a table
    // already marked closed. The entry goes in before the request leaves, since a quick reply must
    // find it.
    std::lock_guard lock(client.pending->mutex);
    if (client.pending->closed) return std::unexpected(sdk::SdkError::rpc(sdk::kRpcNoConnection, "No connection."));
    client.pending->entries.insert_or_assign(id, sdk::ReplySender(channel));
  }
  // Takes the entry out on every return below, be it a failed send, a timeout or a reply, so that
  // no abandoned id stays in the table.
  struct Pending {
    sdk::PendingTable& table;
    uint64_t id;
    ~Pending() { sdk::remove_pending(table, id); }
  } pending{*client.pending, id};
  // With the runner's writer, success here means queued and not sent. A send that fails later
  // arrives as an Error item through the pending entry.
  if (auto sent = (*client.sink)(sdk::rpc_request_value(op, std::move(args), id)); !sent)
    return std::unexpected(std::move(sent.error()));
  sdk::ReplyItem item{};
  switch (wait_for_reply(*channel, item, client.one_shot_limit, parts)) {
    // The error names the one-round limit even when moving parts made the wait longer.
    case sdk::ReplyChannel::Wait::TimedOut: return std::unexpected(sdk::SdkError::timeout(client.one_shot_limit));
    case sdk::ReplyChannel::Wait::Closed: return std::unexpected(sdk::SdkError::disconnected());
    case sdk::ReplyChannel::Wait::Item: break;
  }
  switch (item.kind) {
    case sdk::ReplyItem::Kind::Ack: return std::move(item.data);
    case sdk::ReplyItem::Kind::Error: return std::unexpected(std::move(*item.error));
    case sdk::ReplyItem::Kind::Sig: break;
  }
  return std::unexpected(sdk::SdkError::decode("unexpected sig frame on one-shot request"));
}

class RpcPeerCall : public PeerCall {
 public:
  RpcPeerCall(std::shared_ptr<sdk::RpcClient> client, const sdk::Peer& peer,
              std::shared_ptr<const std::atomic<uint64_t>> parts_in)
      : key_(sdk::peer_key(peer)), remote_uid_(peer.ruid), client_(std::move(client)), parts_in_(std::move(parts_in)) {}

  const std::string& peer_key() const override { return key_; }
  const Bytes& remote_uid() const override { return remote_uid_; }

  Future<CborValue, std::string> call(std::string op, CborValue args) override {
    auto client = client_;
    // The job moves the arguments out when it runs, so the returned future serves one run.
    auto shared_args = std::make_shared<CborValue>(std::move(args));
    std::function<uint64_t()> parts;
    if (parts_in_) parts = [counter = parts_in_] { return counter->load(); };
    return Future<CborValue, std::string>([client, op = std::move(op), shared_args, parts](auto done) {
      // Shared by the pool job, which writes it, and the completion, which reads it; the empty
      // error is a placeholder until then.
      auto result = std::make_shared<std::expected<CborValue, std::string>>(std::unexpected(std::string()));
      submit_blocking(
          [client, op, shared_args, parts, result] {
            // Only the error's text goes on, so a caller can't tell a timeout from a disconnect by
            // type.
            auto reply = call_waiting(*client, op, std::move(*shared_args), parts);
            if (reply) *result = std::move(*reply);
            else *result = std::unexpected(reply.error().message());
          },
          [result, done](std::optional<std::string> failure) {
            if (failure) *result = std::unexpected("join: " + *failure);
            done([result] { return *result; });
          });
    });
  }

 private:
  std::string key_;
  Bytes remote_uid_;
  std::shared_ptr<sdk::RpcClient> client_;
  std::shared_ptr<const std::atomic<uint64_t>> parts_in_;
};

}  // namespace

std::shared_ptr<PeerCall> peer_call_new(std::shared_ptr<sdk::RpcClient> client, const sdk::Peer& peer,
                                        std::shared_ptr<const std::atomic<uint64_t>> parts_in) {
  return std::make_shared<RpcPeerCall>(std::move(client), peer, std::move(parts_in));
}

}  // namespace vesk::sync
