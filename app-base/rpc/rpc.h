// The front end's way in: the RpcBridge that turns the page's rpc_send bodies into CBOR
// values for the one front-end RpcServer and writes every reply and stream item back on
// the page's message channel; the channel interface the shell implements; the webui_log
// command's body; the positional argument readers of method handlers; and the way
// methods are registered as tasks of the application's runtime. What the methods do is
// their own modules'.
#pragma once

#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "document-store/cbor/cbor.h"
#include "sdk/rpc_server.h"

namespace vesk::app_base {

// ---------------------------------------------------------------------------
// The page's message channel.

// One page's channel as the shell hands it over: each send is one message of raw bytes,
// delivered in the order sent; it may be called from several threads at once. The shell
// closes it when the page behind it has gone (reload, window closed): later sends are
// refused and the close watchers run, once.
class FrontEndChannel {
 public:
  virtual ~FrontEndChannel() = default;

  // "channel closed" once closed, else what the shell's delivery answers.
  std::expected<void, std::string> send(std::span<const uint8_t> message);
  void close();
  bool is_closed() const;

  using Watch = uint64_t;
  // Runs fn once when the channel closes; at once, on this thread, when it already has.
  Watch on_close(std::function<void()> fn);
  void forget(Watch watch);

 protected:
  virtual std::expected<void, std::string> deliver(std::span<const uint8_t> message) = 0;

 private:
  mutable std::mutex mutex_;
  bool closed_ = false;
  Watch next_watch_ = 1;
  std::map<Watch, std::function<void()>> watchers_;
};

// What every message of the bridge carries to its method: the channel that was current
// when it arrived (none before the first rpc_init).
struct ChannelContext : sdk::RpcContext {
  explicit ChannelContext(std::shared_ptr<FrontEndChannel> c) : channel(std::move(c)) {}
  std::shared_ptr<FrontEndChannel> channel;
};

// The channel a request arrived with, when it came through the bridge.
std::shared_ptr<FrontEndChannel> request_channel(const sdk::ReplyHandle& handle);

// The reply sink of one message: encodes each reply or stream item as CBOR (map entries
// in the order the value holds them) and sends it on channel as one message. Without a
// channel every value is dropped. Failures: "encode cbor: ...", "channel send: ...".
sdk::FrameSink channel_reply_sink(std::shared_ptr<FrontEndChannel> channel);

// ---------------------------------------------------------------------------
// The bridge.

// A command's body as the shell gives it: raw bytes, or a JSON value (the page sent an
// object, or the shell's fallback path turned a byte array into a JSON array).
using RequestBody = std::variant<Bytes, nlohmann::json>;

class RpcBridge {
 public:
  // A new server with one connection opened on it and no channel yet.
  static std::shared_ptr<RpcBridge> create();

  // Every method of the application is registered on this server.
  const std::shared_ptr<sdk::RpcServer>& server() const { return server_; }
  uint64_t connection() const { return connection_; }

  // rpc_init: replaces the channel for every message that arrives afterwards; requests
  // already open keep answering on the channel they came with.
  void set_channel(std::shared_ptr<FrontEndChannel> channel);

  // rpc_send: one CBOR value from the body handed to the server with a reply sink for
  // the current channel. Refusals: "rpc_send: body wasn't raw bytes or a JSON byte
  // array: ...", "decode cbor: ...". Replies come only on the channel.
  std::expected<void, std::string> send(const RequestBody& body);

 private:
  RpcBridge() = default;
  std::shared_ptr<sdk::RpcServer> server_;
  uint64_t connection_ = 0;
  std::mutex channel_mutex_;
  std::shared_ptr<FrontEndChannel> channel_;
};

// The message bytes of an rpc_send body: raw bytes as they are, a JSON array of integers
// 0..255 as those bytes; anything else is refused with the whole rpc_send text.
std::expected<Bytes, std::string> rpc_send_bytes(const RequestBody& body);

// ---------------------------------------------------------------------------
// The log command.

// The line webui_log writes (without its newline): "[webui:<level>] <msg>" or
// "[webui:<level>] <msg> <args>"; raw bytes are refused with
// "webui_log expects JSON payload, got raw bytes".
std::expected<std::string, std::string> webui_log_line(const RequestBody& body);
// Writes that line and a newline to standard error.
std::expected<void, std::string> webui_log(const RequestBody& body);

// ---------------------------------------------------------------------------
// Argument readers of method handlers: args is the request's argument array. Failures:
// "missing arg <i> (<name>)", "arg <i> (<name>) must be a string" / "must be bytes" /
// "must be an integer" / "out of i64 range". No conversion between kinds.

// The request's args value as its argument array (a view into args), or "args must be
// an array", the text of the 400 reply.
using ArgList = std::expected<std::span<const CborValue>, std::string>;
ArgList arg_list(const CborValue& args);
std::expected<std::string, std::string> arg_str(std::span<const CborValue> args, size_t index, std::string_view name);
std::expected<Bytes, std::string> arg_bytes(std::span<const CborValue> args, size_t index, std::string_view name);
std::expected<int64_t, std::string> arg_i64(std::span<const CborValue> args, size_t index, std::string_view name);

// ---------------------------------------------------------------------------
// Methods as tasks.

// A method body: the request's args value and its reply handle; it answers through the
// handle alone, exactly once.
using MethodTask = std::function<boost::asio::awaitable<void>(CborValue args, sdk::ReplyHandle reply)>;

// Registers op on server (replacing a handler of that name): each call starts
// body(args, reply) as a task on the application's runtime and returns at once.
void register_task_method(sdk::RpcServer& server, std::string op, MethodTask body);

}  // namespace vesk::app_base
