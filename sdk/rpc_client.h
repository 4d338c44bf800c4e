// The calling end of RPC over any FrameSink: requests {op, args, id} numbered from 1,
// one-shot calls that wait at most 15 seconds, streaming calls read through a
// Subscription (dropping it sends {end}), and the dispatch of the replies
// {ack, data}, {err, data: {code, msg}}, {sig, data} and {fin} that the transport's
// reader hands in. The serving end is rpc_server.h.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "document-store/cbor/cbor.h"
#include "sdk/frames.h"
#include "sdk/sdk_error.h"

namespace vesk::sdk {

inline constexpr std::chrono::seconds kOneShotLimit{15};

// Codes the app link makes itself.
inline constexpr int64_t kRpcNoMethod = 300;
inline constexpr int64_t kRpcBadMessage = 400;
inline constexpr int64_t kRpcNoConnection = 311;

// One item of a request's reply channel.
struct ReplyItem {
  enum class Kind : uint8_t { Sig, Ack, Error };
  Kind kind;
  CborValue data;                 // Sig, Ack
  std::optional<SdkError> error;  // Error: an Rpc error
};

// An unbounded channel for one request's replies. The pending table holds the only
// sending end; dropping it closes the channel behind the items already sent.
class ReplyChannel {
 public:
  enum class Wait : uint8_t { Item, Closed, TimedOut };

  void send(ReplyItem item);
  void close();
  // Waits for the next item until the deadline (none: forever).
  Wait receive(ReplyItem& out,
               std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ReplyItem> items_;
  bool closed_ = false;
};

// The sending end kept in the pending table; closes the channel when destroyed.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplyChannel> channel) : channel_(std::move(channel)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender();
  void send(ReplyItem item) { channel_->send(std::move(item)); }

 private:
  std::shared_ptr<ReplyChannel> channel_;
};

// The open requests of a client: request id to the sending end of its channel.
struct PendingTable {
  std::mutex mutex;
  std::unordered_map<uint64_t, ReplySender> entries;
  bool closed = false;  // close_client: later requests fail at once
};

struct RpcClient {
  explicit RpcClient(FrameSink sink_) : sink(std::move(sink_)), pending(std::make_shared<PendingTable>()) {}
  FrameSink sink;
  std::shared_ptr<PendingTable> pending;
  std::atomic<uint64_t> next_id{1};
  // How long a one-shot call waits; fixed at 15 seconds outside tests.
  std::chrono::milliseconds one_shot_limit{kOneShotLimit};
};

// A streaming request's receiving end; dropping it cancels the request with {end}.
class Subscription {
 public:
  Subscription(std::shared_ptr<ReplyChannel> channel, std::shared_ptr<PendingTable> pending,
               FrameSink sink, uint64_t id)
      : channel_(std::move(channel)), pending_(std::move(pending)), sink_(std::move(sink)), id_(id) {}
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&&) = delete;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  uint64_t id() const { return id_; }
  // The next item's data; nothing once the stream is over (ack, err, fin or closed).
  std::optional<CborValue> next();

 private:
  std::shared_ptr<ReplyChannel> channel_;
  std::shared_ptr<PendingTable> pending_;
  FrameSink sink_;
  uint64_t id_;
  bool ended_ = false;
};

// The request, reply and cancel maps.
CborValue rpc_request_value(std::string_view op, CborValue args, uint64_t id);
CborValue rpc_cancel_value(uint64_t id);

std::shared_ptr<RpcClient> rpc_client_new(FrameSink sink);

// Sends {op, args, id} and waits at most 15 seconds for the final answer: the ack's
// data, or the err as an Rpc error, Disconnected (fin or closed), Timeout, or
// Decode for a sig. Never sends a cancel.
std::expected<CborValue, SdkError> rpc_one_shot(RpcClient& client, std::string_view op, CborValue args);

// Converting an ack's data to a caller's type; a failure is Decode with its text.
template <class T>
struct RpcConvert;

template <class T>
std::expected<T, SdkError> rpc_one_shot_typed(RpcClient& client, std::string_view op, CborValue args) {
  auto data = rpc_one_shot(client, op, std::move(args));
  if (!data) return std::unexpected(std::move(data.error()));
  std::expected<T, std::string> converted = RpcConvert<T>::from(*data);
  if (!converted) return std::unexpected(SdkError::decode(std::move(converted.error())));
  return std::move(*converted);
}

template <>
struct RpcConvert<CborValue> {
  static std::expected<CborValue, std::string> from(const CborValue& v) { return v; }
};
template <>
struct RpcConvert<int64_t> {
  static std::expected<int64_t, std::string> from(const CborValue& v);
};
template <>
struct RpcConvert<uint64_t> {
  static std::expected<uint64_t, std::string> from(const CborValue& v);
};
template <>
struct RpcConvert<bool> {
  static std::expected<bool, std::string> from(const CborValue& v);
};
template <>
struct RpcConvert<std::string> {
  static std::expected<std::string, std::string> from(const CborValue& v);
};

// Starts a streaming request without waiting for any reply.
std::expected<Subscription, SdkError> rpc_request(RpcClient& client, std::string_view op, CborValue args);

std::optional<CborValue> subscription_next(Subscription& sub);

// The next item of a "signals" stream that is an array headed by a text: its name and
// the other elements. Other items are skipped; nothing once the stream is over.
std::optional<std::pair<std::string, std::vector<CborValue>>> collect_signals(Subscription& sub);

// Routes one received reply to its open request; anything else changes nothing.
void dispatch_reply(RpcClient& client, const CborValue& message);

// Fails every open request with Rpc {311, "No connection."}.
void fail_pending(RpcClient& client);
// For a client whose connection is gone for good: fails the waiting requests like
// fail_pending, and every later request at once with the same error.
void close_client(RpcClient& client);
// Closes every open request's channel without an item.
void close_pending(RpcClient& client);
void remove_pending(PendingTable& table, uint64_t id);

}  // namespace vesk::sdk
