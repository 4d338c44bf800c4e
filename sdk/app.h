// An application's live link to the core. app_connect turns a connected socket into an
// App: it resolves the credential, runs the signed handshake, builds the RPC client over
// the socket and starts the connection thread; app_close stops it. The handshake is
// app_handshake.h's; what the thread reads and how it reconnects is connection_thread.h's.
#pragma once

#include <array>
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
#include <thread>
#include <unordered_map>

#include "sdk/app_handshake.h"
#include "sdk/core_calls.h"
#include "sdk/peer.h"
#include "sdk/rpc_client.h"

namespace vesk::sdk {

// What the connection thread reports to the App's owner.
struct AppEvent {
  enum class Kind : uint8_t {
    PeerOnline = 0,
    PeerOffline = 1,
    PeerFrame = 2,
    Disconnected = 3,
    Reconnected = 4,
    Writable = 5,
  };
  Kind kind = Kind::Disconnected;
  Peer peer;               // PeerOnline, PeerOffline, PeerFrame
  Bytes data;              // PeerFrame
  Bytes luid, ruid, rhid;  // Writable

  bool operator==(const AppEvent&) const = default;
};

// The unbounded event channel: one sending end (the connection thread), one receiving
// end (the App). Each end closes its side when destroyed.
struct EventChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<AppEvent> queue;
  bool sender_open = true;
  bool receiver_open = true;
  std::function<void()> on_send;  // called after each queued event, outside the lock
};

class EventSender {
 public:
  explicit EventSender(std::shared_ptr<EventChannelState> state) : state_(std::move(state)) {}
  EventSender(EventSender&&) noexcept = default;
  EventSender& operator=(EventSender&&) = delete;
  ~EventSender();
  // False when the receiving end is gone.
  bool send(AppEvent event);

 private:
  std::shared_ptr<EventChannelState> state_;
};

class EventReceiver {
 public:
  enum class Wait : uint8_t { Event, Closed, TimedOut };
  explicit EventReceiver(std::shared_ptr<EventChannelState> state) : state_(std::move(state)) {}
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&&) = delete;
  ~EventReceiver();
  // The next event; Closed once the sender is gone and every event was taken.
  Wait receive(AppEvent& out, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  Wait receive_for(AppEvent& out, std::chrono::milliseconds limit) {
    return receive(out, std::chrono::steady_clock::now() + limit);
  }
  // Called on the sender's thread after each event it queues (a loop that also waits on
  // other work wakes through it); replaces the earlier one.
  void on_send(std::function<void()> wake);

 private:
  std::shared_ptr<EventChannelState> state_;
};

std::pair<EventSender, EventReceiver> event_channel();

// The pauses between reconnection attempts: the first, the cap it doubles up to, and
// how often a wait looks at the stop flag. Tests shorten them.
struct ReconnectPacing {
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds cap{5000};
  std::chrono::milliseconds tick{100};
};

// Where and how to connect again after a loss: only a link over the core's
// Unix-domain socket has one.
struct ReconnectTarget {
  ConnectOptions options;  // an automatic credential takes the one the first connect resolved
  std::string socket_path;
  std::string app_name;    // the name of the first handshake
  ReconnectPacing pacing;
};

// A duplicate of the current connection, kept only to shut it down on close.
struct SocketSlot {
  std::mutex mutex;
  int fd = -1;
  ~SocketSlot();
  void replace(int new_fd);  // closes the handle that was there
  void shutdown_both();
};

// The identities the core reported, by raw uid bytes; filled on first use.
using IdentityCache = std::unordered_map<std::string, IdentityRecord>;

struct App {
  App(EventReceiver events_) : events(std::move(events_)) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();  // closes the App when its owner did not

  EventReceiver events;
  std::shared_ptr<RpcClient> client;
  std::shared_ptr<SocketSlot> socket_slot;
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread thread;
  std::array<uint8_t, 32> app_id{};
  std::optional<IdentityCache> identity_cache;
};

// Takes a connected socket on which nothing was sent yet and owns it from then on (it
// is closed on failure). Blocks without a time limit while the core holds the app
// pending.
std::expected<std::unique_ptr<App>, SdkError> app_connect(int fd, const std::string& app_name,
                                                          ConnectOptions options,
                                                          std::optional<ReconnectTarget> target = std::nullopt);

// Stops the connection thread and waits for it; waiting requests fail with
// Disconnected. The event channel closes behind the last queued event.
void app_close(App& app);

// A new Unix-domain stream socket connected to path.
std::expected<int, SdkError> connect_core_socket(const std::string& path);

}  // namespace vesk::sdk
