// The read loop, the routing of the core's app events, the loss of a connection and
// reconnection with a growing pause.
#include "sdk/connection_thread.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sdk/cbor_util.h"

namespace vesk::sdk {

namespace {

using Clock = std::chrono::steady_clock;

AppEvent peer_event(AppEvent::Kind kind, Peer peer) {
  AppEvent e;
  e.kind = kind;
  e.peer = std::move(peer);
  return e;
}

AppEvent bare_event(AppEvent::Kind kind) {
  AppEvent e;
  e.kind = kind;
  return e;
}

bool route_peer(const CborValue& message, PeerTable& peers, EventSender& events) {
  const CborValue* record = first_entry(message, "peer");
  if (!record) return true;
  auto peer = decode_peer(*record);
  if (!peer) return true;
  std::string key = peer_key(*peer);
  auto it = peers.find(key);
  if (it != peers.end()) {
    if (peer->online) return true;  // already known: keep the first record
    peers.erase(it);
    return events.send(peer_event(AppEvent::Kind::PeerOffline, std::move(*peer)));
  }
  if (!peer->online) return true;
  peers.emplace(std::move(key), *peer);
  return events.send(peer_event(AppEvent::Kind::PeerOnline, std::move(*peer)));
}

bool route_frame(const CborValue& message, EventSender& events) {
  const CborValue* record = first_entry(message, "peer");
  const CborValue* data = first_entry(message, "data");
  if (!record || !data || !data->as_bytes()) return true;
  auto peer = decode_peer(*record);
  if (!peer) return true;
  AppEvent e = peer_event(AppEvent::Kind::PeerFrame, std::move(*peer));
  e.data = *data->as_bytes();
  return events.send(std::move(e));
}

bool route_writable(const CborValue& message, EventSender& events) {
  auto luid = peer_field_bytes(message, "luid");
  auto ruid = peer_field_bytes(message, "ruid");
  auto rhid = peer_field_bytes(message, "rhid");
  if (!luid || !ruid || !rhid) return true;
  AppEvent e = bare_event(AppEvent::Kind::Writable);
  e.luid = std::move(*luid);
  e.ruid = std::move(*ruid);
  e.rhid = std::move(*rhid);
  return events.send(std::move(e));
}

int dup_handle(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

// The writer now writes to fd (a duplicate of it); the old handle is closed.
void swap_writer(FrameWriter& writer, int fd) {
  const int copy = dup_handle(fd);
  if (copy < 0) return;
  std::lock_guard lock(writer.mutex);
  if (writer.fd >= 0) ::close(writer.fd);
  writer.fd = copy;
}

void swap_slot(SocketSlot& slot, int fd) {
  const int copy = dup_handle(fd);
  if (copy >= 0) slot.replace(copy);
}

class ConnectionThread {
 public:
  explicit ConnectionThread(ConnectionInputs in) : in_(std::move(in)) {}

  void run() {
    for (;;) {
      if (!read_until_loss()) break;  // the App's receiving end is gone
      end_connection();
      if (!report_loss()) break;
      if (in_.stop->load() || !in_.target) break;
      const int fd = reconnect();
      if (fd < 0) break;
      in_.reader_fd = fd;
    }
    if (in_.reader_fd >= 0) ::close(in_.reader_fd);
    in_.reader_fd = -1;
  }

 private:
  // Reads and routes until the connection fails (true) or an event cannot be sent (false).
  bool read_until_loss() {
    for (;;) {
      auto message = read_frame(in_.reader_fd);
      if (!message) return true;
      if (!route_message(*message, peers_, in_.events, *in_.client)) {
        close_pending(*in_.client);
        return false;
      }
    }
  }

  // Every handle of the lost connection is shut and closed before anything else. After a
  // loss found on this side (a bad frame header, a frame too large, undecodable CBOR)
  // the core still holds the connection; left open, it would refuse the reconnecting
  // app as already connected.
  void end_connection() {
    ::shutdown(in_.reader_fd, SHUT_RDWR);  // also wakes a writer blocked on a full socket
    ::close(in_.reader_fd);
    in_.reader_fd = -1;
    {
      std::lock_guard lock(in_.writer->mutex);
      if (in_.writer->fd >= 0) ::close(in_.writer->fd);
      in_.writer->fd = -1;
    }
    in_.slot->replace(-1);
  }

  bool report_loss() {
    close_pending(*in_.client);
    (void)in_.events.send(bare_event(AppEvent::Kind::Disconnected));
    PeerTable gone;
    gone.swap(peers_);
    for (auto& [key, peer] : gone)
      if (!in_.events.send(peer_event(AppEvent::Kind::PeerOffline, std::move(peer)))) return false;
    return true;
  }

  // Attempts until a new connection passed the handshake (its reader handle) or the
  // thread must end (-1).
  int reconnect() {
    const ReconnectTarget& target = *in_.target;
    auto pause = target.pacing.first;
    for (;;) {
      if (in_.stop->load()) return -1;
      auto fd = connect_core_socket(target.socket_path);
      if (fd) {
        swap_slot(*in_.slot, *fd);
        if (in_.stop->load()) {
          ::shutdown(*fd, SHUT_RDWR);
          ::close(*fd);
          return -1;
        }
        auto shaken = app_auth_handshake(*fd, target.app_name, target.options);
        if (shaken) {
          swap_writer(*in_.writer, *fd);
          swap_slot(*in_.slot, *fd);
          (void)in_.events.send(bare_event(AppEvent::Kind::Reconnected));
          return *fd;
        }
        ::close(*fd);
        const SdkErrorKind kind = shaken.error().kind();
        if (kind == SdkErrorKind::Refused || kind == SdkErrorKind::HostKeyChanged) {
          const std::string line =
              "[vesk-sdk] " + target.app_name + ": " + shaken.error().message() + "; not reconnecting\n";
          std::fputs(line.c_str(), stderr);
          return -1;
        }
        if (in_.stop->load()) return -1;
      }
      if (!wait(pause)) return -1;
      pause = std::min(pause * 2, target.pacing.cap);
    }
  }

  // Waits out the pause, looking at the stop flag every tick; false when stopped.
  bool wait(std::chrono::milliseconds pause) {
    const auto end = Clock::now() + pause;
    for (;;) {
      if (in_.stop->load()) return false;
      const auto now = Clock::now();
      if (now >= end) return true;
      std::this_thread::sleep_for(std::min<Clock::duration>(in_.target->pacing.tick, end - now));
    }
  }

  ConnectionInputs in_;
  PeerTable peers_;
};

}  // namespace

bool route_message(const CborValue& message, PeerTable& peers, EventSender& events, RpcClient& client) {
  const CborValue* type = message.is_map() ? first_entry(message, "type") : nullptr;
  const std::string* kind = type ? type->as_text() : nullptr;
  if (kind) {
    if (*kind == "peer") return route_peer(message, peers, events);
    if (*kind == "frame") return route_frame(message, events);
    if (*kind == "writable") return route_writable(message, events);
  }
  dispatch_reply(client, message);
  return true;
}

void connection_thread(ConnectionInputs inputs) { ConnectionThread(std::move(inputs)).run(); }

}  // namespace vesk::sdk
