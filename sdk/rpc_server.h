// The serving end of RPC over FrameSinks: a table of methods by op, the open requests
// of each connection (answered with {fin} when the caller sends {end}, forgotten when
// the connection closes), the open requests of each op for broadcasts, and the
// ReplyHandle through which a method answers once and streams items. Knows nothing of
// transports: whoever receives a message calls rpc_server_handle with the sender's sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "document-store/cbor/cbor.h"
#include "sdk/frames.h"
#include "sdk/rpc_client.h"

namespace vesk::sdk {

// What a receiver may pass along with a message for its methods to read.
struct RpcContext {
  virtual ~RpcContext() = default;
};

struct MethodCall {
  CborValue args;  // an empty array when the request had none
  uint64_t id = 0;
  uint64_t connection_id = 0;
  std::string op;
};

struct RpcServer;

// A method's way to answer one request; copies share the done flag.
struct ReplyHandle {
  FrameSink sink;
  std::shared_ptr<RpcServer> server;
  std::shared_ptr<std::atomic<bool>> done;
  uint64_t id = 0;
  uint64_t connection_id = 0;
  std::shared_ptr<RpcContext> context;
};

using MethodHandler = std::function<void(MethodCall call, ReplyHandle handle)>;

// Hashing with a random per-table seed, so that ids chosen by a peer cannot pile up
// in one bucket.
struct SeededHash {
  SeededHash();
  size_t operator()(uint64_t v) const;
  size_t operator()(const std::string& s) const;
  size_t operator()(const std::pair<uint64_t, uint64_t>& p) const;
  uint64_t seed;
};

struct RequestSession {
  std::string op;
  FrameSink sink;
  // Runs once when the request stops being open (reply_on_end).
  std::function<void()> on_end;
};

using RequestTable = std::unordered_map<uint64_t, RequestSession, SeededHash>;
using EndpointSet = std::unordered_set<std::pair<uint64_t, uint64_t>, SeededHash>;

struct RpcServer : std::enable_shared_from_this<RpcServer> {
  std::shared_mutex methods_lock;
  std::unordered_map<std::string, MethodHandler, SeededHash> methods;
  std::mutex sessions_lock;
  std::unordered_map<uint64_t, RequestTable, SeededHash> sessions;
  std::mutex endpoints_lock;
  std::unordered_map<std::string, EndpointSet, SeededHash> endpoints;
  std::atomic<uint64_t> next_connection_id{1};
};

std::shared_ptr<RpcServer> rpc_server_new();

// Stores the handler under op, replacing any handler already there.
void rpc_server_register(RpcServer& server, std::string op, MethodHandler handler);

uint64_t rpc_server_open_connection(RpcServer& server);
// Forgets the connection's requests without replying to them.
void rpc_server_close_connection(RpcServer& server, uint64_t connection_id);

// Handles one received message: a request, a cancel, or something dropped or answered
// with 300 "No method found: " or 400 "Invalid message format".
void rpc_server_handle(RpcServer& server, const CborValue& message, const FrameSink& sink,
                       std::shared_ptr<RpcContext> context, uint64_t connection_id);

// Sends payload as a sig to every open request of op.
void rpc_server_broadcast(RpcServer& server, const std::string& op, const CborValue& payload);

// Final replies: the first final reply of a request is sent, later ones are not.
void reply_ack(ReplyHandle handle, CborValue data);
void reply_err(ReplyHandle handle, int64_t code, std::string msg);
void reply_err_value(ReplyHandle handle, CborValue data);
void reply_fin(ReplyHandle handle);
// A stream item; written whatever the request's state.
void reply_sig(const ReplyHandle& handle, CborValue data);
bool reply_is_open(const ReplyHandle& handle);
// Runs on_end once when the request stops being open: its caller ends it, its
// connection closes, a final reply goes out, or another request takes its id. Runs it at
// once, on this thread, when the request is already over. A method whose work outlives
// its call (a stream fed by a thread of its own) learns here when to stop.
void reply_on_end(const ReplyHandle& handle, std::function<void()> on_end);

void finish_session(RpcServer& server, uint64_t connection_id, uint64_t request_id);

// {"err": id, "data": {"code": code, "msg": msg}}
CborValue err_reply_value(uint64_t id, uint64_t code, std::string msg);

}  // namespace vesk::sdk
