// The RPC server: dispatch by op, its own error replies, cancels, final replies sent
// once, connections and broadcasts.
#include "sdk/rpc_server.h"

#include <gtest/gtest.h>

#include <functional>

#include "sdk/cbor_util.h"
#include "sdk_test_support.h"

namespace vesk::sdk {
namespace {
namespace rpc_server_test {

using testing::RecordingSink;

// The args are fixed at [1], so tests can compare them. The id is a CborValue so that a case can
// pass a negative number or a text.
CborValue request(std::string_view op, CborValue id) {
  return make_map({{"op", make_text(op)}, {"args", make_array({make_uint(1)})}, {"id", std::move(id)}});
}

// Drives the server by direct calls on the test's thread, with no socket: messages go in through
// handle(), and replies land in recorder. "keep" stores its handle so that a test can answer later
// or not at all, while "echo" acks with its own args before handle() returns.
struct ServerFixture : ::testing::Test {
  ServerFixture() {
    server = rpc_server_new();
    conn = rpc_server_open_connection(*server);
    rpc_server_register(*server, "keep", [this](MethodCall call, ReplyHandle handle) {
      calls.push_back(call);
      handles.push_back(std::move(handle));
    });
    rpc_server_register(*server, "echo", [this](MethodCall call, ReplyHandle handle) {
      calls.push_back(call);
      reply_ack(std::move(handle), call.args);
    });
  }
  void handle(const CborValue& message, uint64_t connection) {
    rpc_server_handle(*server, message, sink, nullptr, connection);
  }
  void handle(const CborValue& message) { handle(message, conn); }

  std::shared_ptr<RpcServer> server;
  uint64_t conn = 0;
  RecordingSink recorder;
  // Declared after recorder because its initialiser calls it, and members are initialised in the
  // order they are declared.
  FrameSink sink = recorder.sink();
  std::vector<MethodCall> calls;
  std::vector<ReplyHandle> handles;
};

// An error reply needs an unsigned id to be addressed to. With one, a missing or non-text op gives
// 400 and an unregistered op gives 300; without one, the message is dropped in silence.
TEST_F(ServerFixture, MessagesThatAreNotRequestsGetTheServersOwnAnswers) {
  struct Case {
    const char* name;
    CborValue message;
    std::vector<CborValue> replies;
  };
  const Case cases[] = {
      {"unknown op", request("nope", make_uint(5)),
       {err_reply_value(5, 300, "No method found: nope")}},
      {"op not a text", make_map({{"op", make_uint(7)}, {"id", make_uint(5)}}),
       {err_reply_value(5, 400, "Invalid message format")}},
      {"only an id", make_map({{"id", make_uint(5)}}), {err_reply_value(5, 400, "Invalid message format")}},
      {"op not a text, no id", make_map({{"op", make_uint(7)}}), {}},
      {"none of the keys", make_map({{"x", make_uint(1)}}), {}},
      {"not a map", make_array({make_text("op"), make_uint(1)}), {}},
      {"negative id", request("echo", make_int(-1)), {}},
      {"text id", request("echo", make_text("5")), {}},
      {"no id", make_map({{"op", make_text("echo")}}), {}},
      {"end not open", make_map({{"end", make_uint(9)}}), {}},
      {"end as a text is ignored, the op counts",
       make_map({{"end", make_text("9")}, {"op", make_text("nope")}, {"id", make_uint(2)}}),
       {err_reply_value(2, 300, "No method found: nope")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder.recorded.clear();
    handle(c.message);
    EXPECT_EQ(recorder.values(), c.replies);
  }
  // The cases that name "echo" with a negative, text or absent id must not run the method either,
  // since its reply could not be addressed.
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(server->endpoints.empty());
  // at() also checks that the connection itself is still known: bad messages leave no request
  // behind but do not close it.
  EXPECT_TRUE(server->sessions.at(conn).empty());
}

TEST_F(ServerFixture, ARequestCallsItsMethodWithArgsOrAnEmptyArray) {
  handle(request("echo", make_uint(3)));
  // This request has no "args" key, and the method still receives an array, so it can read args
  // without first testing for null.
  handle(make_map({{"op", make_text("echo")}, {"id", make_uint(4)}}));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, make_array({make_uint(1)}));
  EXPECT_EQ(calls[0].op, "echo");
  EXPECT_EQ(calls[0].id, 3u);
  EXPECT_EQ(calls[0].connection_id, conn);
  EXPECT_EQ(calls[1].args, make_array({}));
  EXPECT_EQ(recorder.values(),
            (std::vector{make_map({{"ack", make_uint(3)}, {"data", make_array({make_uint(1)})}}),
                         make_map({{"ack", make_uint(4)}, {"data", make_array({})}})}));
  // An open request is held in two tables, by connection and by op. The final reply must clear it
  // from both.
  EXPECT_TRUE(server->sessions.at(conn).empty());
  EXPECT_TRUE(server->endpoints.empty());
}

TEST_F(ServerFixture, OnlyTheFirstFinalReplyIsSent) {
  handle(request("keep", make_uint(1)));
  // A copied handle shares the state of the request: after the ack through handles[0], the copy
  // can send neither an err nor a fin.
  ReplyHandle copy = handles[0];
  EXPECT_TRUE(reply_is_open(copy));
  reply_ack(handles[0], make_uint(10));
  reply_ack(handles[0], make_uint(11));
  reply_err(copy, 500, "late");
  reply_fin(copy);
  EXPECT_FALSE(reply_is_open(copy));
  // Four final replies were tried, and the one with 10 got out because it came first.
  EXPECT_EQ(recorder.values(), std::vector{make_map({{"ack", make_uint(1)}, {"data", make_uint(10)}})});

  handle(request("keep", make_uint(2)));
  reply_err(handles[1], -2, "bad");
  EXPECT_EQ(recorder.values().back(),
            make_map({{"err", make_uint(2)}, {"data", make_map({{"code", make_int(-2)}, {"msg", make_text("bad")}})}}));
  handle(request("keep", make_uint(3)));
  reply_fin(handles[2]);
  EXPECT_EQ(recorder.values().back(), make_map({{"fin", make_uint(3)}}));
  EXPECT_TRUE(server->endpoints.empty());
}

// Ids belong to a connection: an end for 9 on the other connection matches nothing there and
// leaves this request open and unanswered.
TEST_F(ServerFixture, ACancelIsAnsweredWithFinOnlyOnItsOwnConnection) {
  const uint64_t other = rpc_server_open_connection(*server);
  handle(request("keep", make_uint(9)));
  handle(make_map({{"end", make_uint(9)}}), other);
  EXPECT_TRUE(recorder.values().empty());
  // The message has both "end" and "op". The cancel is taken first and the rest ignored, so the
  // reply is a fin and not an ack.
  handle(make_map({{"end", make_uint(9)}, {"op", make_text("echo")}, {"id", make_uint(9)}}));
  EXPECT_EQ(recorder.values(), std::vector{make_map({{"fin", make_uint(9)}})});
  EXPECT_EQ(calls.size(), 1u);  // the cancel did not also run echo
  EXPECT_FALSE(reply_is_open(handles[0]));
  // The cancel removed the request from the broadcast list, so the count stays at one, the fin.
  rpc_server_broadcast(*server, "keep", make_text("signal"));
  EXPECT_EQ(recorder.values().size(), 1u);
  reply_sig(handles[0], make_uint(1));  // still written; the caller drops it
  EXPECT_EQ(recorder.values().back(), make_map({{"sig", make_uint(9)}, {"data", make_uint(1)}}));
  reply_ack(handles[0], make_null());  // the one final reply after a cancel
  EXPECT_EQ(recorder.values().back(), make_map({{"ack", make_uint(9)}, {"data", make_null()}}));
  handle(make_map({{"end", make_uint(9)}}));
  // A second cancel finds nothing open and gets no fin. The three frames are the fin, the late sig
  // and the late ack.
  EXPECT_EQ(recorder.values().size(), 3u);
}

TEST_F(ServerFixture, ClosedOrUnknownConnectionsDropRequestsButNotTheFormatErrors) {
  const uint64_t closed = rpc_server_open_connection(*server);
  handle(request("keep", make_uint(1)), closed);
  // Closing ends the open request without writing to its sink: no fin is sent, unlike for a
  // cancel.
  rpc_server_close_connection(*server, closed);
  EXPECT_TRUE(recorder.values().empty());
  EXPECT_FALSE(reply_is_open(handles[0]));
  reply_ack(handles[0], make_uint(1));  // a running method's reply still goes out
  EXPECT_EQ(recorder.values().size(), 1u);
  EXPECT_TRUE(server->endpoints.empty());

  recorder.recorded.clear();
  handle(request("echo", make_uint(2)), closed);
  // 999 was never opened. It is treated like the closed connection: the method does not run and
  // the caller hears nothing.
  handle(request("echo", make_uint(3)), 999);
  EXPECT_TRUE(recorder.values().empty());
  EXPECT_EQ(calls.size(), 1u);
  // The format and the op are checked before the connection is looked up, so these two errors are
  // answered even on an unknown connection.
  handle(request("nope", make_uint(4)), 999);
  handle(make_map({{"id", make_uint(5)}}), 999);
  EXPECT_EQ(recorder.values(), (std::vector{err_reply_value(4, 300, "No method found: nope"),
                                            err_reply_value(5, 400, "Invalid message format")}));
}

TEST_F(ServerFixture, AnUnansweredRequestStaysOpenUntilCancelled) {
  handle(request("keep", make_uint(1)));
  handles.clear();  // released without a reply
  EXPECT_TRUE(recorder.values().empty());
  // The broadcast still writes a sig after the method's handle is gone, because the server holds
  // what it needs to reach the open request.
  rpc_server_broadcast(*server, "keep", make_uint(7));
  EXPECT_EQ(recorder.values(), std::vector{make_map({{"sig", make_uint(1)}, {"data", make_uint(7)}})});
  handle(make_map({{"end", make_uint(1)}}));
  EXPECT_EQ(recorder.values().back(), make_map({{"fin", make_uint(1)}}));
}

TEST_F(ServerFixture, AReusedOpenIdBelongsToItsNewOpOnly) {
  rpc_server_register(*server, "other", [this](MethodCall, ReplyHandle handle) { handles.push_back(std::move(handle)); });
  handle(request("keep", make_uint(1)));
  // Id 1 is still open under "keep" when this request takes it. The id moves to "other", so the
  // broadcast to "keep" finds no one.
  handle(request("other", make_uint(1)));
  rpc_server_broadcast(*server, "keep", make_uint(7));
  EXPECT_TRUE(recorder.values().empty());
  // handles[1] belongs to the newer request, and its ack must leave nothing of the older one in
  // either table.
  reply_ack(handles[1], make_null());
  EXPECT_TRUE(server->endpoints.empty());
  EXPECT_TRUE(server->sessions.at(conn).empty());
}

TEST_F(ServerFixture, BroadcastReachesEveryOpenRequestOfTheOp) {
  rpc_server_broadcast(*server, "keep", make_uint(0));
  EXPECT_TRUE(recorder.values().empty());
  RecordingSink other_recorder;
  const uint64_t other = rpc_server_open_connection(*server);
  handle(request("keep", make_uint(4)));
  // A request keeps the sink it came in with, so one broadcast writes id 4 to the first recorder
  // and id 6 to the second.
  rpc_server_handle(*server, request("keep", make_uint(6)), other_recorder.sink(), nullptr, other);
  const CborValue data = make_array({make_text("peer.online"), make_uint(1)});
  rpc_server_broadcast(*server, "keep", data);
  // "echo" is registered but has no open request, so this adds no frame to either recorder.
  rpc_server_broadcast(*server, "echo", data);
  EXPECT_EQ(recorder.values(), std::vector{make_map({{"sig", make_uint(4)}, {"data", data}})});
  EXPECT_EQ(other_recorder.values(), std::vector{make_map({{"sig", make_uint(6)}, {"data", data}})});
}

TEST_F(ServerFixture, RegisteringAgainReplacesTheMethodAndSinkFailuresAreIgnored) {
  rpc_server_register(*server, "echo", [](MethodCall, ReplyHandle handle) { reply_ack(std::move(handle), make_text("second")); });
  handle(request("echo", make_uint(1)));
  EXPECT_EQ(recorder.values(), std::vector{make_map({{"ack", make_uint(1)}, {"data", make_text("second")}})});
  // From here on writes fail. Request 2 must still be removed after its ack is lost, or a dead
  // connection would keep its requests open.
  recorder.fail_with(SdkError::io("gone"));
  handle(request("echo", make_uint(2)));
  handle(request("nope", make_uint(3)));
  EXPECT_TRUE(server->sessions.at(conn).empty());
}

TEST(EndWatchers, RunOnceWhenTheirRequestStopsBeingOpen) {
  // A fresh server, connection and recorder for each case, so that the ids and handle positions
  // start over.
  struct Open {
    std::shared_ptr<RpcServer> server = rpc_server_new();
    uint64_t conn = rpc_server_open_connection(*server);
    RecordingSink recorder;
    std::vector<ReplyHandle> handles;
    Open() {
      rpc_server_register(*server, "keep", [this](MethodCall, ReplyHandle h) { handles.push_back(std::move(h)); });
    }
    void handle(const CborValue& m) { rpc_server_handle(*server, m, recorder.sink(), nullptr, conn); }
  };
  struct Case {
    const char* name;
    std::function<void(Open&)> end;
  };
  // The four ways in which request 1 can stop being open. In the last, a new request with the same
  // id pushes out the old one while its handle is still held.
  const std::vector<Case> cases = {
      {"the caller ends it", [](Open& o) { o.handle(rpc_cancel_value(1)); }},
      {"its connection closes", [](Open& o) { rpc_server_close_connection(*o.server, o.conn); }},
      {"a final reply", [](Open& o) { reply_ack(o.handles[0], make_null()); }},
      {"another request takes its id", [](Open& o) { o.handle(request("keep", make_uint(1))); }},
  };
  for (const Case& c : cases) {
    Open o;
    o.handle(request("keep", make_uint(1)));
    ASSERT_EQ(o.handles.size(), 1u);
    int ended = 0;
    reply_on_end(o.handles[0], [&] { ++ended; });
    // A different id on the same connection leaves the watcher alone.
    o.handle(request("keep", make_uint(2)));
    EXPECT_EQ(ended, 0) << c.name;
    c.end(o);
    EXPECT_EQ(ended, 1) << c.name;
    // After the request has ended, neither a cancel of id 1 nor the close may run the watcher
    // again. In the last case this cancel ends the newer request with id 1, which has no watcher.
    o.handle(rpc_cancel_value(1));
    rpc_server_close_connection(*o.server, o.conn);
    EXPECT_EQ(ended, 1) << c.name;
  }

  // A request already over runs its watcher at once; so does one whose id a later
  // request took, without touching the later one's.
  Open o;
  o.handle(request("keep", make_uint(1)));
  reply_fin(o.handles[0]);
  int late = 0;
  // Request 1 has had its fin, so no later event could trigger this watcher; it runs inside the
  // call and late becomes 1.
  reply_on_end(o.handles[0], [&] { ++late; });
  EXPECT_EQ(late, 1);
  o.handle(request("keep", make_uint(2)));
  // Takes id 2 from the request one line up. handles[1] is now the ended one and handles[2] the
  // open one.
  o.handle(request("keep", make_uint(2)));
  int newer = 0;
  reply_on_end(o.handles[2], [&] { ++newer; });
  // Matching by id alone would attach this watcher to the open request. It has to run at once,
  // taking late to 2, while the watcher of handles[2] waits for the cancel.
  reply_on_end(o.handles[1], [&] { ++late; });
  EXPECT_EQ(late, 2);
  o.handle(rpc_cancel_value(2));
  EXPECT_EQ(newer, 1);
}

TEST_F(ServerFixture, MethodsSeeTheContextGivenWithTheMessage) {
  struct PeerContext : RpcContext {
    std::string peer = "p1";
  };
  std::string seen;
  rpc_server_register(*server, "ctx", [&](MethodCall, ReplyHandle handle) {
    // The cast gives null both for a null context and for one of another type, so a method must
    // test the result before using it.
    auto ctx = std::dynamic_pointer_cast<PeerContext>(handle.context);
    seen = ctx ? ctx->peer : "none";
  });
  rpc_server_handle(*server, request("ctx", make_uint(1)), sink, std::make_shared<PeerContext>(), conn);
  EXPECT_EQ(seen, "p1");
  // The fixture's handle() passes a null context, so nothing carries over from the message before
  // it.
  handle(request("ctx", make_uint(2)));
  EXPECT_EQ(seen, "none");
}

}  // namespace rpc_server_test
}  // namespace
}  // namespace vesk::sdk
