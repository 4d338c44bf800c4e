// A pull's handle on one peer: its key, its remote uid, and one request-and-reply call
// on the peer's RpcClient, whose request leaves through the runner's outbox for that
// peer. Each call waits for its reply on a blocking-pool thread, at most 15 s.
#include "document-store/sqlite/blocking.h"
#include "sdk/sync/sync.h"

namespace vesk::sync {

namespace {

class RpcPeerCall : public PeerCall {
 public:
  RpcPeerCall(std::shared_ptr<sdk::RpcClient> client, const sdk::Peer& peer)
      : key_(sdk::peer_key(peer)), remote_uid_(peer.ruid), client_(std::move(client)) {}

  const std::string& peer_key() const override { return key_; }
  const Bytes& remote_uid() const override { return remote_uid_; }

  Future<CborValue, std::string> call(std::string op, CborValue args) override {
    auto client = client_;
    auto shared_args = std::make_shared<CborValue>(std::move(args));
    return Future<CborValue, std::string>([client, op = std::move(op), shared_args](auto done) {
      auto result = std::make_shared<std::expected<CborValue, std::string>>(std::unexpected(std::string()));
      submit_blocking(
          [client, op, shared_args, result] {
            auto reply = sdk::rpc_one_shot(*client, op, std::move(*shared_args));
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
};

}  // namespace

std::shared_ptr<PeerCall> peer_call_new(std::shared_ptr<sdk::RpcClient> client, const sdk::Peer& peer) {
  return std::make_shared<RpcPeerCall>(std::move(client), peer);
}

}  // namespace vesk::sync
