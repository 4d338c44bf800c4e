// The App's connection thread: the only reader of the connection to the core. Peer,
// frame and writable messages become AppEvents, everything else goes to the RPC
// client's reply dispatch; it keeps the table of online peers, reports a loss and, with
// a reconnect target, connects again with a growing pause and a new signed handshake.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "sdk/app.h"

namespace vesk::sdk {

// What app_connect hands the thread.
struct ConnectionInputs {
  EventSender events;
  int reader_fd = -1;
  std::shared_ptr<RpcClient> client;
  std::shared_ptr<FrameWriter> writer;  // the client's sink writes through it
  std::shared_ptr<SocketSlot> slot;
  std::shared_ptr<std::atomic<bool>> stop;
  std::optional<ReconnectTarget> target;
};

void connection_thread(ConnectionInputs inputs);

// Peers online for this app, by peer key, as stored when they went online.
using PeerTable = std::unordered_map<std::string, Peer>;

// Routes one received message: an event to send, or the message goes to the client.
// False when an event could not be sent (the App's receiving end is gone).
bool route_message(const CborValue& message, PeerTable& peers, EventSender& events, RpcClient& client);

}  // namespace vesk::sdk
