// An RpcClient and an RpcServer talking Frames over a real socket pair, each side with
// its own reading thread, as an application and its peer do.
#include <gtest/gtest.h>

#include <atomic>
#include <sys/socket.h>
#include <thread>

#include "sdk/cbor_util.h"
#include "sdk/rpc_client.h"
#include "sdk/rpc_server.h"
#include "sdk_test_support.h"

namespace vesk::sdk {
namespace {
namespace rpc_link_test {

using namespace std::chrono_literals;

// Joins a server on the core end of a socket pair to a client on the app end. A call is written by
// the calling thread, read and handled on server_reader, and its reply is read on client_reader,
// which wakes the caller. Tests register their methods after construction and before start(), so
// the server knows them when the first request arrives. The destructor ends both readers.
struct Link {
  explicit Link(std::function<void(const CborValue&)> on_reply = nullptr) : on_reply(std::move(on_reply)) {
    server = rpc_server_new();
    connection = rpc_server_open_connection(*server);
    server_sink = frame_sink_for(std::make_shared<FrameWriter>(pair.core));
    client = rpc_client_new(frame_sink_for(std::make_shared<FrameWriter>(pair.app)));
  }
  void start() {
    server_reader = std::thread([this] {
      while (auto msg = read_frame(pair.core)) rpc_server_handle(*server, *msg, server_sink, nullptr, connection);
      // Reached when the read fails, as after a shutdown; requests still open on this connection
      // end here.
      rpc_server_close_connection(*server, connection);
    });
    client_reader = std::thread([this] {
      while (auto msg = read_frame(pair.app)) {
        // Runs on the reading thread before the dispatch, so what a test counts here is already
        // counted when the waiting caller wakes.
        if (on_reply) on_reply(*msg);
        dispatch_reply(*client, *msg);
      }
      // Once reading stops no reply can arrive, so the waiting calls are failed now and do not sit
      // out their limit.
      close_pending(*client);
    });
  }
  ~Link() {
    ::shutdown(pair.app, SHUT_RDWR);
    ::shutdown(pair.core, SHUT_RDWR);
    // The shutdowns above make both blocked reads return, so the joins finish. A thread that
    // start() never launched is not joinable and is skipped.
    if (server_reader.joinable()) server_reader.join();
    if (client_reader.joinable()) client_reader.join();
  }

  testing::SocketPair pair;
  std::function<void(const CborValue&)> on_reply;
  std::shared_ptr<RpcServer> server;
  uint64_t connection = 0;
  FrameSink server_sink;
  std::shared_ptr<RpcClient> client;
  std::thread server_reader, client_reader;
};

TEST(RpcLink, EightThreadsOfOneShotCallsEachGetTheirOwnReplyOnce) {
  constexpr int kThreads = 8, kCalls = 10000;
  // Ids start at 1, so 8 * 10000 calls use ids 1 to 80000 and the vector needs 80001 places; place
  // 0 must stay at zero.
  std::vector<std::atomic<int>> acks_per_id(kThreads * kCalls + 1);
  Link link([&](const CborValue& reply) {
    if (auto id = uint64_of(first_entry(reply, "ack")); id && *id < acks_per_id.size()) ++acks_per_id[*id];
  });
  rpc_server_register(*link.server, "echo",
                      [](MethodCall call, ReplyHandle handle) { reply_ack(std::move(handle), std::move(call.args)); });
  link.start();
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // The pair of thread and call number is unique, so a reply delivered to the wrong caller
        // would not equal its args.
        const CborValue args = make_array({make_uint(t), make_uint(i)});
        auto r = rpc_one_shot(*link.client, "echo", args);
        if (!r || *r != args) ++wrong;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(acks_per_id[0].load(), 0);
  for (size_t id = 1; id < acks_per_id.size(); ++id) ASSERT_EQ(acks_per_id[id].load(), 1) << "id " << id;
  std::lock_guard lock(link.client->pending->mutex);
  EXPECT_TRUE(link.client->pending->entries.empty());
}

TEST(RpcLink, StreamsBroadcastsCancelsAndTheServersErrorsCrossTheSocket) {
  std::atomic<int> fins{0};
  Link link([&](const CborValue& reply) {
    if (first_entry(reply, "fin")) ++fins;
  });
  // Sends one item and no final reply. The request stays open after the handle is gone, which lets
  // the later broadcast find it.
  rpc_server_register(*link.server, "signals", [](MethodCall, ReplyHandle handle) {
    reply_sig(handle, make_array({make_text("ok")}));
  });
  link.start();

  auto missing = rpc_one_shot(*link.client, "absent.op", make_array({}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "rpc error 300: No method found: absent.op");

  {
    auto sub = rpc_request(*link.client, "signals", make_array({}));
    ASSERT_TRUE(sub);
    // Reading this item first proves that the request is open on the server. A broadcast sent
    // earlier could run before the request arrived and would then reach nobody.
    auto ok = collect_signals(*sub);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->first, "ok");
    rpc_server_broadcast(*link.server, "signals", make_array({make_text("peer.online"), make_uint(7)}));
    auto online = collect_signals(*sub);
    ASSERT_TRUE(online);
    EXPECT_EQ(online->first, "peer.online");
    EXPECT_EQ(online->second, std::vector{make_uint(7)});
  }
  // The drop sent {end}; the server answers {fin} and forgets the request.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (fins.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(fins.load(), 1);
  std::lock_guard lock(link.server->endpoints_lock);
  EXPECT_TRUE(link.server->endpoints.empty());
}

TEST(RpcLink, ALostConnectionEndsWaitingCallsAtOnce) {
  Link link;
  // Drops its handle without replying, so the call stays open until the connection goes.
  rpc_server_register(*link.server, "never", [](MethodCall, ReplyHandle) {});
  link.start();
  std::expected<CborValue, SdkError> r = make_null();
  std::thread caller([&] { r = rpc_one_shot(*link.client, "never", make_array({})); });
  // Wait until the request reached the server, then lose the connection.
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      // Held for one look at a time: the server thread needs the same lock to enter the request
      // this loop waits for.
      std::lock_guard lock(link.server->endpoints_lock);
      if (link.server->endpoints.contains("never")) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::yield();
  }
  ::shutdown(link.pair.app, SHUT_RDWR);
  caller.join();
  EXPECT_EQ(r, std::unexpected(SdkError::disconnected()));
  auto after = rpc_one_shot(*link.client, "never", make_array({}));
  ASSERT_FALSE(after);
  // This call fails while writing to the shut socket, hence Io; the earlier one had been sent and
  // was waiting, hence disconnected.
  EXPECT_EQ(after.error().kind(), SdkErrorKind::Io);
}

}  // namespace rpc_link_test
}  // namespace
}  // namespace vesk::sdk
