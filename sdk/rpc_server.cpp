// RpcServer: the method table, the open requests of each connection and of each op,
// and the replies a method sends through its ReplyHandle. No two of the server's locks
// are ever held together, and no sink or handler runs under any of them.
#include "sdk/rpc_server.h"

#include <optional>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "sdk/cbor_util.h"

namespace vesk::sdk {

namespace {

// Each step can be undone (an addition, xors with a right shift, products with odd constants), so
// different inputs always give different 64-bit results. Nearby ids therefore spread out without
// colliding at this stage.
uint64_t mix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The data is moved into the reply, not copied through make_map's list: a reply may
// carry thousands of rows.
CborValue reply_value(const char* kind, uint64_t id, CborValue data) {
  CborValue::Map m;
  m.reserve(2);
  m.emplace_back(make_text(kind), make_uint(id));
  m.emplace_back(make_text("data"), std::move(data));
  return CborValue::map(std::move(m));
}

// An empty sink is skipped and a failed send is dropped, so one broken connection does not keep a
// broadcast from the remaining recipients.
void send_ignoring_failure(const FrameSink& sink, const CborValue& value) {
  if (sink) (void)(*sink)(value);
}

void run_on_end(std::function<void()>& on_end) {
  // The slot is emptied before the call, so the callback runs at most once even if it leads back
  // here.
  if (on_end) std::exchange(on_end, nullptr)();
}

void remove_endpoint(RpcServer& server, const std::string& op, uint64_t connection_id, uint64_t request_id) {
  std::lock_guard lock(server.endpoints_lock);
  auto it = server.endpoints.find(op);
  if (it == server.endpoints.end()) return;
  it->second.erase({connection_id, request_id});
  // An op without open requests keeps no empty set behind; the next request for it creates the set
  // again.
  if (it->second.empty()) server.endpoints.erase(it);
}

// Claims the right to send the final reply; false when one was already sent.
bool claim_final(const ReplyHandle& handle) { return !handle.done->exchange(true); }

void send_final(ReplyHandle& handle, const CborValue& reply) {
  // The reply goes out before the session ends, so the request's on_end callback runs after the
  // final reply was handed to the sink.
  send_ignoring_failure(handle.sink, reply);
  finish_session(*handle.server, handle.connection_id, handle.id);
}

}  // namespace

SeededHash::SeededHash() {
  // When the system gives no random bytes, the object's address is mixed into a seed instead, so
  // hashing works without an error path.
  if (platform::os_random(&seed, sizeof seed) != 0) seed = mix64(reinterpret_cast<uintptr_t>(this));
}

size_t SeededHash::operator()(uint64_t v) const { return mix64(v ^ seed); }

size_t SeededHash::operator()(const std::string& s) const {
  return mix64(std::hash<std::string>{}(s) ^ seed);
}

size_t SeededHash::operator()(const std::pair<uint64_t, uint64_t>& p) const {
  // The first id is mixed before the second is joined to it, which makes the order count. A plain
  // xor would send {1, 2} and {2, 1} to the same value, 3.
  return mix64(mix64(p.first ^ seed) ^ p.second);
}

std::shared_ptr<RpcServer> rpc_server_new() { return std::make_shared<RpcServer>(); }

void rpc_server_register(RpcServer& server, std::string op, MethodHandler handler) {
  MethodHandler old;
  {
    std::unique_lock lock(server.methods_lock);
    auto& slot = server.methods[std::move(op)];
    // The replaced handler is moved out so that it is destroyed after the lock is released; its
    // captured objects may run code of their own. For a new op the slot starts out empty.
    old = std::move(slot);
    slot = std::move(handler);
  }
}

// Must precede the first rpc_server_handle for the connection, which drops requests whose
// connection has no table here. The id goes back to rpc_server_close_connection at the end.
uint64_t rpc_server_open_connection(RpcServer& server) {
  const uint64_t id = server.next_connection_id.fetch_add(1);
  std::lock_guard lock(server.sessions_lock);
  server.sessions.insert_or_assign(id, RequestTable{});
  return id;
}

void rpc_server_close_connection(RpcServer& server, uint64_t connection_id) {
  RequestTable removed;
  {
    std::lock_guard lock(server.sessions_lock);
    auto it = server.sessions.find(connection_id);
    if (it == server.sessions.end()) return;
    // Taking the whole table out under the lock decides who ends these requests: a finish_session
    // running at the same time finds nothing and does not call on_end a second time.
    removed = std::move(it->second);
    server.sessions.erase(it);
  }
  {
    std::lock_guard lock(server.endpoints_lock);
    for (const auto& [request_id, session] : removed) {
      auto it = server.endpoints.find(session.op);
      if (it == server.endpoints.end()) continue;
      it->second.erase({connection_id, request_id});
      if (it->second.empty()) server.endpoints.erase(it);
    }
  }
  // Runs last and without a lock, so a callback may call the server again and already finds the
  // sessions and endpoints gone.
  for (auto& [request_id, session] : removed) run_on_end(session.on_end);
}

// Whoever erases the session entry also runs its on_end. A call for a request that was cancelled,
// finished or lost with its connection returns without effect.
void finish_session(RpcServer& server, uint64_t connection_id, uint64_t request_id) {
  std::string op;
  std::function<void()> on_end;
  {
    std::lock_guard lock(server.sessions_lock);
    auto conn = server.sessions.find(connection_id);
    if (conn == server.sessions.end()) return;
    auto it = conn->second.find(request_id);
    if (it == conn->second.end()) return;
    op = std::move(it->second.op);
    on_end = std::move(it->second.on_end);
    conn->second.erase(it);
  }
  remove_endpoint(server, op, connection_id, request_id);
  run_on_end(on_end);
}

void rpc_server_handle(RpcServer& server, const CborValue& message, const FrameSink& sink,
                       std::shared_ptr<RpcContext> context, uint64_t connection_id) {
  if (!is_map_value(message)) return;

  // An end is looked for before op, so a message carrying both counts as a cancel. An id that is
  // not open gets no fin.
  if (auto end = uint64_of(first_entry(message, "end"))) {
    std::string op;
    std::function<void()> on_end;
    {
      std::lock_guard lock(server.sessions_lock);
      auto conn = server.sessions.find(connection_id);
      if (conn == server.sessions.end()) return;
      auto it = conn->second.find(*end);
      if (it == conn->second.end()) return;
      op = std::move(it->second.op);
      on_end = std::move(it->second.on_end);
      conn->second.erase(it);
    }
    remove_endpoint(server, op, connection_id, *end);
    send_ignoring_failure(sink, make_map({{"fin", make_uint(*end)}}));
    run_on_end(on_end);
    return;
  }

  const CborValue* op_value = first_entry(message, "op");
  const auto op_text = op_value ? text_of(*op_value) : std::nullopt;
  const auto id = uint64_of(first_entry(message, "id"));
  if (!op_text) {
    // Without an id no reply could be matched to a request, so such a message is dropped in
    // silence.
    if (id) send_ignoring_failure(sink, err_reply_value(*id, kRpcBadMessage, "Invalid message format"));
    return;
  }
  if (!id) return;
  std::string op(*op_text);
  const CborValue* args = first_entry(message, "args");

  MethodHandler handler;
  {
    std::shared_lock lock(server.methods_lock);
    auto it = server.methods.find(op);
    // Copied so that the handler can run without the lock and stay intact if the op is registered
    // anew meanwhile.
    if (it != server.methods.end()) handler = it->second;
  }
  // Covers an unknown op as well as one registered with an empty handler. No session exists yet,
  // so nothing needs undoing.
  if (!handler) {
    send_ignoring_failure(sink, err_reply_value(*id, kRpcNoMethod, "No method found: " + op));
    return;
  }

  std::optional<std::string> replaced_op;
  std::function<void()> replaced_on_end;
  {
    std::lock_guard lock(server.sessions_lock);
    auto conn = server.sessions.find(connection_id);
    if (conn == server.sessions.end()) return;
    // try_emplace leaves an existing entry alone, which lets the old op and callback be saved
    // before the entry is overwritten. The old request gets its on_end but no final reply.
    auto [it, inserted] = conn->second.try_emplace(*id, RequestSession{op, sink, nullptr});
    if (!inserted) {
      replaced_op = std::move(it->second.op);
      replaced_on_end = std::move(it->second.on_end);
      it->second = RequestSession{op, sink, nullptr};
    }
  }
  run_on_end(replaced_on_end);
  // A caller that reuses an open id for another op leaves no stale endpoint behind,
  // which would otherwise outlive every session and keep receiving broadcasts.
  if (replaced_op && *replaced_op != op) remove_endpoint(server, *replaced_op, connection_id, *id);
  {
    std::lock_guard lock(server.endpoints_lock);
    // Both tables are filled before the handler runs. A handler that replies at once then finds
    // its session and endpoint to remove; an endpoint added afterwards would stay behind.
    server.endpoints[op].insert({connection_id, *id});
  }

  // Absent args reach the handler as an empty array. op is moved here because this is its last
  // use.
  MethodCall call{args ? *args : make_array({}), *id, connection_id, std::move(op)};
  // shared_from_this needs a server owned by a shared_ptr, as rpc_server_new makes it. The handle
  // keeps the server alive, and its copies share one done flag, so only one of them can send the
  // final reply.
  ReplyHandle handle{sink, server.shared_from_this(), std::make_shared<std::atomic<bool>>(false), *id,
                     connection_id, std::move(context)};
  handler(std::move(call), std::move(handle));
}

void rpc_server_broadcast(RpcServer& server, const std::string& op, const CborValue& payload) {
  std::vector<std::pair<uint64_t, uint64_t>> targets;
  {
    std::lock_guard lock(server.endpoints_lock);
    auto it = server.endpoints.find(op);
    if (it == server.endpoints.end()) return;
    // The targets are copied so that this lock is released before the sessions are locked.
    // Requests that end in between are skipped by the lookup below.
    targets.assign(it->second.begin(), it->second.end());
  }
  std::vector<std::pair<uint64_t, FrameSink>> recipients;
  {
    std::lock_guard lock(server.sessions_lock);
    for (const auto& [connection_id, request_id] : targets) {
      auto conn = server.sessions.find(connection_id);
      if (conn == server.sessions.end()) continue;
      auto it = conn->second.find(request_id);
      if (it != conn->second.end()) recipients.emplace_back(request_id, it->second.sink);
    }
  }
  // Works on copied sinks with no lock held, so a request that ends during this loop may still be
  // sent its sig.
  for (const auto& [request_id, sink] : recipients)
    send_ignoring_failure(sink, reply_value("sig", request_id, payload));
}

void reply_ack(ReplyHandle handle, CborValue data) {
  // Copies of the handle may race to answer; the first to set the shared flag sends, and the
  // others return without a trace.
  if (!claim_final(handle)) return;
  send_final(handle, reply_value("ack", handle.id, std::move(data)));
}

void reply_err_value(ReplyHandle handle, CborValue data) {
  if (!claim_final(handle)) return;
  send_final(handle, reply_value("err", handle.id, std::move(data)));
}

void reply_err(ReplyHandle handle, int64_t code, std::string msg) {
  reply_err_value(std::move(handle), make_map({{"code", make_int(code)}, {"msg", make_text(msg)}}));
}

// Ends the request without data; at the calling end this closes the channel with no item.
void reply_fin(ReplyHandle handle) {
  if (!claim_final(handle)) return;
  send_final(handle, make_map({{"fin", make_uint(handle.id)}}));
}

// Not a final reply: the done flag and the session stay as they are, so it may be called
// repeatedly.
void reply_sig(const ReplyHandle& handle, CborValue data) {
  send_ignoring_failure(handle.sink, reply_value("sig", handle.id, std::move(data)));
}

bool reply_is_open(const ReplyHandle& handle) {
  // A cancel or a closed connection removes the session without setting done, so the table is
  // checked too. This is how a long-running handler can notice that its caller has gone.
  if (handle.done->load()) return false;
  std::lock_guard lock(handle.server->sessions_lock);
  auto conn = handle.server->sessions.find(handle.connection_id);
  return conn != handle.server->sessions.end() && conn->second.contains(handle.id);
}

void reply_on_end(const ReplyHandle& handle, std::function<void()> on_end) {
  if (!handle.done->load()) {
    std::lock_guard lock(handle.server->sessions_lock);
    auto conn = handle.server->sessions.find(handle.connection_id);
    if (conn != handle.server->sessions.end()) {
      auto it = conn->second.find(handle.id);
      // The same request, not a later one that reused its id.
      if (it != conn->second.end() && it->second.sink == handle.sink) {
        // Replaces an earlier callback without running it, so one request keeps one callback.
        it->second.on_end = std::move(on_end);
        return;
      }
    }
  }
  // The request is already over, so the callback runs at once instead of being lost. If the final
  // reply comes just after the check of done, the sessions lock decides: either the callback is
  // stored in time for finish_session, or the session is gone and it runs here.
  on_end();
}

// Builds the error for requests that rpc_server_handle refuses before any ReplyHandle exists, in
// the same shape that reply_err sends.
CborValue err_reply_value(uint64_t id, uint64_t code, std::string msg) {
  return make_map({{"err", make_uint(id)},
                   {"data", make_map({{"code", make_uint(code)}, {"msg", make_text(msg)}})}});
}

}  // namespace vesk::sdk
