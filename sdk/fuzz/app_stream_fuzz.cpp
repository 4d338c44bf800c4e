// Fuzzes the application's reading side of the app stream: the bytes are a stream of
// Frames from the other end, read with read_frame, and every value is handed both to an
// RPC client with open requests and to an RPC server with methods, as replies and
// requests from a peer would be, and to the connection thread's routing of the core's
// peer, frame and writable messages.
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>

#include "sdk/sdk.h"

using namespace vesk;
using namespace vesk::sdk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;  // what one socket buffer holds without a second thread
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  int sndbuf = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::send(fds[1], data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fds[1]);

  const FrameSink discard = make_frame_sink([](const CborValue&) -> std::expected<void, SdkError> { return {}; });
  auto client = rpc_client_new(discard);
  auto sub = rpc_request(*client, "signals", CborValue::array());  // id 1 stays open
  auto server = rpc_server_new();
  const uint64_t conn = rpc_server_open_connection(*server);
  rpc_server_register(*server, "echo", [](MethodCall call, ReplyHandle h) { reply_ack(std::move(h), std::move(call.args)); });
  rpc_server_register(*server, "signals", [](MethodCall, ReplyHandle h) { reply_sig(h, CborValue::text("ok")); });

  auto [events, receiver] = event_channel();
  PeerTable peers;

  while (auto value = read_frame(fds[0])) {
    route_message(*value, peers, events, *client);
    dispatch_reply(*client, *value);
    rpc_server_handle(*server, *value, discard, nullptr, conn);
    rpc_server_broadcast(*server, "signals", *value);
  }
  ::close(fds[0]);
  return 0;
}
