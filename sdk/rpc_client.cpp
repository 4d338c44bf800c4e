// RpcClient: pending requests by id, their reply channels, one-shot and streaming calls,
// and the dispatch of replies read from the transport.
#include "sdk/rpc_client.h"

#include <cstdio>
#include <string>

#include "sdk/cbor_util.h"

namespace vesk::sdk {

// An item sent after close is dropped. The notification comes after the lock is released, so the
// woken receiver does not run straight into a held mutex.
void ReplyChannel::send(ReplyItem item) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    items_.push_back(std::move(item));
  }
  ready_.notify_one();
}

// Leaves queued items in place, so receive still hands them out before it reports Closed. Every
// waiter is woken, because each of them must see that no more items will come.
void ReplyChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

ReplyChannel::Wait ReplyChannel::receive(ReplyItem& out,
                                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  auto ready = [&] { return !items_.empty() || closed_; };
  if (deadline) {
    // wait_until tests the condition before it gives up, so an item already queued is returned
    // even when the deadline has passed.
    if (!ready_.wait_until(lock, *deadline, ready)) return Wait::TimedOut;
  } else {
    ready_.wait(lock, ready);
  }
  // The wait ended with nothing queued, so closed_ must be set. Testing the queue before the flag
  // is what delivers a final reply whose sender has already closed the channel.
  if (items_.empty()) return Wait::Closed;
  out = std::move(items_.front());
  items_.pop_front();
  return Wait::Item;
}

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    // The old channel must be closed, not merely released: a receiver holding its own share would
    // otherwise wait on it with no sender left. The self-assignment test keeps a live channel from
    // being closed here.
    if (channel_) channel_->close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

ReplySender::~ReplySender() {
  // A moved-from sender holds a null channel, so moving an entry out of the pending table does not
  // close its channel.
  if (channel_) channel_->close();
}

// The arguments are moved into the request, not copied through make_map's list: they
// may carry a whole document or a large payload.
CborValue rpc_request_value(std::string_view op, CborValue args, uint64_t id) {
  CborValue::Map m;
  m.reserve(3);
  m.emplace_back(make_text("op"), make_text(op));
  m.emplace_back(make_text("args"), std::move(args));
  m.emplace_back(make_text("id"), make_uint(id));
  return CborValue::map(std::move(m));
}

// Carries the id of the request to cancel; rpc_server_handle looks it up among the open requests
// of the connection.
CborValue rpc_cancel_value(uint64_t id) { return make_map({{"end", make_uint(id)}}); }

std::shared_ptr<RpcClient> rpc_client_new(FrameSink sink) {
  return std::make_shared<RpcClient>(std::move(sink));
}

// Harmless when the final reply has already taken the entry. Erasing destroys the sender, which
// locks its channel while the table is locked, so code holding a channel's mutex must never take
// the table's.
void remove_pending(PendingTable& table, uint64_t id) {
  std::lock_guard lock(table.mutex);
  table.entries.erase(id);
}

namespace {

// Registers the request, then sends it; on a failed send the request is not pending.
std::expected<std::pair<uint64_t, std::shared_ptr<ReplyChannel>>, SdkError> start_request(
    RpcClient& client, std::string_view op, CborValue args) {
  // The atomic increment gives concurrent callers different ids. An id is used up even when the
  // request is then refused or fails to send.
  const uint64_t id = client.next_id.fetch_add(1);
  auto channel = std::make_shared<ReplyChannel>();
  {
    std::lock_guard lock(client.pending->mutex);
    // Tested under the same lock as the insertion. close_client sets the flag before it empties
    // the table, so a request is either refused here or found and failed there, and none is left
    // waiting.
    if (client.pending->closed) return std::unexpected(SdkError::rpc(kRpcNoConnection, "No connection."));
    client.pending->entries.insert_or_assign(id, ReplySender(channel));
  }
  // Sent only after registration, since a reply may be dispatched on another thread before the
  // sink returns, and dispatch_reply drops replies without an entry. No lock is held during the
  // send.
  auto sent = (*client.sink)(rpc_request_value(op, std::move(args), id));
  if (!sent) {
    remove_pending(*client.pending, id);
    return std::unexpected(std::move(sent.error()));
  }
  return std::pair{id, std::move(channel)};
}

// Removes the one-shot's entry on every way out of the wait.
struct PendingGuard {
  PendingTable& table;
  uint64_t id;
  ~PendingGuard() { remove_pending(table, id); }
};

}  // namespace

std::expected<CborValue, SdkError> rpc_one_shot(RpcClient& client, std::string_view op, CborValue args) {
  auto started = start_request(client, op, std::move(args));
  if (!started) return std::unexpected(std::move(started.error()));
  auto& [id, channel] = *started;
  // Once the entry is gone, a reply arriving after the timeout finds no request and is dropped.
  PendingGuard guard{*client.pending, id};
  const auto limit = client.one_shot_limit;
  ReplyItem item{};
  // The limit runs from here, after the send has returned. Closed means the sender went away
  // without an item, as after a fin or close_pending.
  switch (channel->receive(item, std::chrono::steady_clock::now() + limit)) {
    case ReplyChannel::Wait::TimedOut: return std::unexpected(SdkError::timeout(limit));
    case ReplyChannel::Wait::Closed: return std::unexpected(SdkError::disconnected());
    case ReplyChannel::Wait::Item: break;
  }
  switch (item.kind) {
    case ReplyItem::Kind::Ack: return std::move(item.data);
    case ReplyItem::Kind::Error: return std::unexpected(std::move(*item.error));
    case ReplyItem::Kind::Sig: break;
  }
  // One item decides a one-shot, so a sig ends the call even if an ack would have followed.
  return std::unexpected(SdkError::decode("unexpected sig frame on one-shot request"));
}

std::expected<Subscription, SdkError> rpc_request(RpcClient& client, std::string_view op, CborValue args) {
  auto started = start_request(client, op, std::move(args));
  if (!started) return std::unexpected(std::move(started.error()));
  // The subscription shares the pending table and keeps its own copy of the sink, so its
  // destructor does not need the RpcClient to exist any more.
  return Subscription(std::move(started->second), client.pending, client.sink, started->first);
}

// Blocks without a deadline until an item arrives or the channel closes. Once ended_ is set, later
// calls return nothing at once.
std::optional<CborValue> Subscription::next() {
  if (ended_ || !channel_) return std::nullopt;
  ReplyItem item{};
  if (channel_->receive(item) != ReplyChannel::Wait::Item) {
    ended_ = true;
    return std::nullopt;
  }
  switch (item.kind) {
    case ReplyItem::Kind::Sig: return std::move(item.data);
    // The data of a closing ack is not handed to the caller.
    case ReplyItem::Kind::Ack: break;
    case ReplyItem::Kind::Error: {
      // The caller gets the same empty result as for a normal end, so this line on stderr is the
      // only trace of the error.
      const std::string line = "[rpc] subscription id=" + std::to_string(id_) +
                               " ended with error: " + item.error->message() + "\n";
      std::fputs(line.c_str(), stderr);
      break;
    }
  }
  ended_ = true;
  return std::nullopt;
}

Subscription::~Subscription() {
  // A default move leaves channel_ null, so only the final owner cancels. The cancel goes out even
  // when the stream has already ended; rpc_server_handle ignores an end for an id it no longer
  // holds.
  if (!channel_) return;  // moved from
  (void)(*sink_)(rpc_cancel_value(id_));
  remove_pending(*pending_, id_);
}

std::optional<CborValue> subscription_next(Subscription& sub) { return sub.next(); }

std::optional<std::pair<std::string, std::vector<CborValue>>> collect_signals(Subscription& sub) {
  while (auto item = sub.next()) {
    const auto* elems = array_items(*item);
    if (!elems || elems->empty() || !text_of((*elems)[0])) continue;
    std::string name(*text_of((*elems)[0]));
    // elems points into item, which dies with this pass of the loop, so the name and the arguments
    // are copied out.
    std::vector<CborValue> args(elems->begin() + 1, elems->end());
    return std::pair{std::move(name), std::move(args)};
  }
  return std::nullopt;
}

void dispatch_reply(RpcClient& client, const CborValue& message) {
  if (!is_map_value(message)) return;
  enum class Kind { Ack, Err, Sig, Fin };
  static constexpr std::pair<const char*, Kind> kinds[] = {
      {"ack", Kind::Ack}, {"err", Kind::Err}, {"sig", Kind::Sig}, {"fin", Kind::Fin}};
  Kind kind{};
  std::optional<int64_t> id;
  for (const auto& [key, k] : kinds) {
    // The kinds are tried in the order listed and the first key holding an integer wins; a key
    // with another kind of value does not stop the search.
    if ((id = int64_of(first_entry(message, key)))) {
      kind = k;
      break;
    }
  }
  if (!id || *id < 0) return;  // no recognised kind, or an id no request of ours has
  const uint64_t rid = static_cast<uint64_t>(*id);
  auto data_of = [&] {
    const CborValue* d = first_entry(message, "data");
    return d ? *d : make_null();
  };
  PendingTable& table = *client.pending;
  if (kind == Kind::Sig) {
    // The lock stays held during the send so that no other thread can remove the entry meanwhile.
    // Sending only queues the item, so the table is not blocked by a slow reader.
    std::lock_guard lock(table.mutex);
    auto it = table.entries.find(rid);
    if (it != table.entries.end()) it->second.send(ReplyItem{ReplyItem::Kind::Sig, data_of(), std::nullopt});
    return;
  }
  // Ack, err and fin end the request: the sender is moved out under the lock, so a second final
  // reply or a late sig finds no entry.
  std::optional<ReplySender> sender;
  {
    std::lock_guard lock(table.mutex);
    auto it = table.entries.find(rid);
    if (it == table.entries.end()) return;
    sender.emplace(std::move(it->second));
    table.entries.erase(it);
  }
  if (kind == Kind::Ack) {
    sender->send(ReplyItem{ReplyItem::Kind::Ack, data_of(), std::nullopt});
  } else if (kind == Kind::Err) {
    // These defaults stand for whatever the err leaves out: data {code: 311} gives code 311 with
    // "(no message)", and data that is no map gives code 0.
    int64_t code = 0;
    std::string msg = "(no message)";
    const CborValue* data = first_entry(message, "data");
    if (data && is_map_value(*data)) {
      code = int64_of(first_entry(*data, "code")).value_or(0);
      const CborValue* m = first_entry(*data, "msg");
      if (m && text_of(*m)) msg = std::string(*text_of(*m));
    }
    sender->send(ReplyItem{ReplyItem::Kind::Error, make_null(), SdkError::rpc(code, std::move(msg))});
  }
  // The sender goes out of scope here, closing the channel behind its item (fin: no item).
}

void fail_pending(RpcClient& client) {
  std::unordered_map<uint64_t, ReplySender> taken;
  {
    std::lock_guard lock(client.pending->mutex);
    // Taking all the entries in one swap lets the errors be sent without the table lock. The
    // closed flag is untouched, so the client still accepts new requests afterwards.
    taken.swap(client.pending->entries);
  }
  for (auto& [id, sender] : taken)
    sender.send(ReplyItem{ReplyItem::Kind::Error, make_null(), SdkError::rpc(kRpcNoConnection, "No connection.")});
}

void close_client(RpcClient& client) {
  {
    std::lock_guard lock(client.pending->mutex);
    // Must come before fail_pending; in the other order a request registered between the two steps
    // would miss both the sweep and the refusal.
    client.pending->closed = true;
  }
  fail_pending(client);
}

void close_pending(RpcClient& client) {
  std::unordered_map<uint64_t, ReplySender> taken;
  {
    std::lock_guard lock(client.pending->mutex);
    // The channels close when taken is destroyed on return, after the lock is released. A waiting
    // one-shot then reports Disconnected, and a subscription ends without a line on stderr.
    taken.swap(client.pending->entries);
  }
}

// The error text returned here becomes the message of the Decode error in rpc_one_shot_typed, as
// it does for the other conversions.
std::expected<int64_t, std::string> RpcConvert<int64_t>::from(const CborValue& v) {
  if (auto i = int64_of(&v)) return *i;
  return std::unexpected("invalid type: " + describe_value(v) + ", expected i64");
}

std::expected<uint64_t, std::string> RpcConvert<uint64_t>::from(const CborValue& v) {
  if (auto i = uint64_of(&v)) return *i;
  return std::unexpected("invalid type: " + describe_value(v) + ", expected u64");
}

std::expected<bool, std::string> RpcConvert<bool>::from(const CborValue& v) {
  if (auto b = bool_of(v)) return *b;
  return std::unexpected("invalid type: " + describe_value(v) + ", expected a boolean");
}

std::expected<std::string, std::string> RpcConvert<std::string>::from(const CborValue& v) {
  if (auto t = text_of(v)) return std::string(*t);
  return std::unexpected("invalid type: " + describe_value(v) + ", expected a string");
}

}  // namespace vesk::sdk
