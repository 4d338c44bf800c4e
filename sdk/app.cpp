// app_connect and app_close, the event channel and the socket slot.
#include "sdk/app.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "sdk/connection_thread.h"

namespace vesk::sdk {

EventSender::~EventSender() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_open = false;
  }
  state_->ready.notify_all();
}

bool EventSender::send(AppEvent event) {
  std::function<void()> wake;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_open) return false;
    state_->queue.push_back(std::move(event));
    wake = state_->on_send;
  }
  state_->ready.notify_one();
  if (wake) wake();
  return true;
}

void EventReceiver::on_send(std::function<void()> wake) {
  std::lock_guard lock(state_->mutex);
  state_->on_send = std::move(wake);
}

EventReceiver::~EventReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_open = false;
  state_->queue.clear();
}

EventReceiver::Wait EventReceiver::receive(AppEvent& out,
                                           std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(state_->mutex);
  auto ready = [&] { return !state_->queue.empty() || !state_->sender_open; };
  if (deadline) {
    if (!state_->ready.wait_until(lock, *deadline, ready)) return Wait::TimedOut;
  } else {
    state_->ready.wait(lock, ready);
  }
  if (state_->queue.empty()) return Wait::Closed;
  out = std::move(state_->queue.front());
  state_->queue.pop_front();
  return Wait::Event;
}

std::pair<EventSender, EventReceiver> event_channel() {
  auto state = std::make_shared<EventChannelState>();
  return {EventSender(state), EventReceiver(state)};
}

SocketSlot::~SocketSlot() {
  if (fd >= 0) ::close(fd);
}

void SocketSlot::replace(int new_fd) {
  std::lock_guard lock(mutex);
  if (fd >= 0) ::close(fd);
  fd = new_fd;
}

void SocketSlot::shutdown_both() {
  std::lock_guard lock(mutex);
  if (fd >= 0) (void)::shutdown(fd, SHUT_RDWR);
}

App::~App() {
  if (thread.joinable()) app_close(*this);
}

std::expected<int, SdkError> connect_core_socket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return std::unexpected(SdkError::io_errno(ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(SdkError::io_errno(errno));
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return std::unexpected(SdkError::io_errno(err));
  }
  return fd;
}

namespace {

// Closes the descriptors it holds unless released.
struct Handles {
  int fds[3] = {-1, -1, -1};
  ~Handles() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<std::unique_ptr<App>, SdkError> app_connect(int fd, const std::string& app_name,
                                                          ConnectOptions options,
                                                          std::optional<ReconnectTarget> target) {
  Handles handles;
  handles.fds[0] = fd;
  auto resolved = open_app_vault(std::move(options.credential), app_name);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  options.credential = std::move(*resolved);

  if (auto shaken = app_auth_handshake(fd, app_name, options); !shaken) return std::unexpected(shaken.error());
  const SigningKey* key = credential_key(options.credential);

  handles.fds[1] = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (handles.fds[1] < 0) return std::unexpected(SdkError::io_errno(errno));
  handles.fds[2] = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (handles.fds[2] < 0) return std::unexpected(SdkError::io_errno(errno));

  // The writer handle lives as long as the client's sink: the last writer closes it.
  auto writer = std::shared_ptr<FrameWriter>(new FrameWriter(handles.fds[0]), [](FrameWriter* w) {
    if (w->fd >= 0) ::close(w->fd);
    delete w;
  });
  auto slot = std::make_shared<SocketSlot>();
  slot->fd = handles.fds[2];
  const int reader = handles.fds[1];
  handles.fds[0] = handles.fds[1] = handles.fds[2] = -1;

  auto [sender, receiver] = event_channel();
  auto app = std::make_unique<App>(std::move(receiver));
  app->client = rpc_client_new(frame_sink_for(writer));
  app->socket_slot = slot;
  app->stop = std::make_shared<std::atomic<bool>>(false);
  app->app_id = compute_app_id(*key);

  // A reconnection proves the app with the credential this connect resolved.
  if (target && std::holds_alternative<AutomaticCredential>(target->options.credential))
    target->options.credential = options.credential;

  ConnectionInputs inputs{std::move(sender), reader, app->client, std::move(writer), slot, app->stop,
                          std::move(target)};
  app->thread = std::thread(connection_thread, std::move(inputs));
  return app;
}

void app_close(App& app) {
  if (app.stop) app.stop->store(true);
  if (app.socket_slot) app.socket_slot->shutdown_both();
  if (app.client) close_pending(*app.client);
  if (app.thread.joinable()) app.thread.join();
}

}  // namespace vesk::sdk
