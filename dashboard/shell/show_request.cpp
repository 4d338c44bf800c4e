// The show-request socket: both ends. The listening end reads at most one short line per
// connection and keeps a few connections at a time; the asking end waits a bounded time.
#include "dashboard/shell/show_request.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib-unix.h>

#include "platform/platform.h"

namespace vesk::shell {

namespace {

// Doubles as the listen() backlog. on_accept closes connections beyond this many at once, and the
// program asking on the other end then reads end of file and reports false.
constexpr size_t kConnectionsMax = 8;
// A request with the longest id is 5 bytes of "show " plus 256, so 261 before the newline, which
// fits in these 264.
constexpr size_t kLineMax = 8 + kStartupIdMax;

// The address is zeroed first and the path must be shorter than sun_path, so the copied bytes stay
// NUL-terminated. A NUL inside the path would silently cut it short, hence the refusal.
bool socket_address(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Space and newline delimit the request line, so an id holding either would be read back as a
// different request.
bool usable_startup_id(const std::string& id) {
  if (id.empty() || id.size() > kStartupIdMax) return false;
  for (unsigned char c : id)
    if (c <= ' ' || c >= 0x7f) return false;
  return true;
}

// MSG_NOSIGNAL turns a peer that has already gone into a failed send instead of a SIGPIPE that
// would end the process.
bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

// An unusable value in the first variable does not end the search; the second is still tried.
std::string own_startup_id() {
  for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"}) {
    const char* v = std::getenv(name);
    if (v && usable_startup_id(v)) return v;
  }
  return {};
}

// Its address is the user data of its GLib source, so connections_ holds it by unique_ptr: growth
// of the vector must not move it.
struct ShowListener::Connection {
  ShowListener* owner = nullptr;
  int fd = -1;
  guint source = 0;
  std::string line;
};

std::expected<std::unique_ptr<ShowListener>, std::string> ShowListener::listen(const std::string& dir, Show show) {
  const std::string path = dir + "/" + kShowSocketFile;
  sockaddr_un addr;
  if (!socket_address(path, addr)) return std::unexpected("listen " + path + ": the path is too long for a socket");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected("listen " + path + ": " + platform::error_text(errno));
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, int(kConnectionsMax)) != 0) {
    // Saved because close() may overwrite errno before the message is built.
    const int err = errno;
    ::close(fd);
    return std::unexpected("listen " + path + ": " + platform::error_text(err));
  }
  std::unique_ptr<ShowListener> l(new ShowListener());
  l->show_ = std::move(show);
  l->path_ = path;
  l->fd_ = fd;
  // The source keeps a bare pointer to the listener, which is why the destructor has to remove it.
  l->source_ = g_unix_fd_add(fd, G_IO_IN, &ShowListener::on_accept, l.get());
  return l;
}

ShowListener::~ShowListener() {
  // Each source goes before its descriptor is closed, so the main loop never polls a closed or
  // reused number.
  for (auto& c : connections_) {
    g_source_remove(c->source);
    ::close(c->fd);
  }
  if (source_) g_source_remove(source_);
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
}

gboolean ShowListener::on_accept(gint fd, GIOCondition, gpointer self) {
  auto* l = static_cast<ShowListener*>(self);
  for (;;) {
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) break;  // none waiting (or a failed accept, tried again at the next turn)
    if (l->connections_.size() >= kConnectionsMax) {
      ::close(conn);
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->owner = l;
    c->fd = conn;
    c->source = g_unix_fd_add(conn, G_IO_IN, &ShowListener::on_readable, c.get());
    l->connections_.push_back(std::move(c));
  }
  return G_SOURCE_CONTINUE;
}

// A line may arrive in pieces, collected in c->line until the newline. drop() frees c, so each
// path that calls it returns G_SOURCE_REMOVE without touching c again.
gboolean ShowListener::on_readable(gint fd, GIOCondition, gpointer connection) {
  auto* c = static_cast<Connection*>(connection);
  char buf[kLineMax + 1];
  ssize_t n;
  do {
    n = ::recv(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
  if (n <= 0) {
    c->owner->drop(c);
    return G_SOURCE_REMOVE;
  }
  c->line.append(buf, size_t(n));
  const size_t end = c->line.find('\n');
  if (end == std::string::npos) {
    // Without a newline, 264 bytes are still waited on and the 265th drops the connection.
    if (c->line.size() > kLineMax) {
      c->owner->drop(c);
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }
  const std::string line = c->line.substr(0, end);
  std::string id;
  // "show" alone passes with an empty id; "show " with nothing after it does not, and the
  // connection closes unanswered.
  bool valid = line == "show";
  if (!valid && line.starts_with("show ")) {
    id = line.substr(5);
    valid = usable_startup_id(id);
  }
  if (valid) {
    // The callback must leave the listener alive, since c and its owner are used right after it.
    c->owner->show_(id);
    (void)write_all(fd, "shown\n");
  }
  c->owner->drop(c);
  return G_SOURCE_REMOVE;
}

// Called from the connection's own source callback, which then returns G_SOURCE_REMOVE.
void ShowListener::drop(Connection* c) {
  ::close(c->fd);
  std::erase_if(connections_, [c](const std::unique_ptr<Connection>& held) { return held.get() == c; });
}

bool ask_running_copy_to_show(const std::string& dir, const std::string& startup_id, int timeout_ms) {
  sockaddr_un addr;
  if (!socket_address(dir + "/" + kShowSocketFile, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  std::string request = "show";
  // An unusable id is left out, so the window is still asked for.
  if (usable_startup_id(startup_id)) request += " " + startup_id;
  request += "\n";
  if (rc != 0 || !write_all(fd, request)) {
    ::close(fd);
    return false;
  }
  std::string answer;
  // The monotonic clock counts microseconds: 300 ms becomes 300000. Each turn polls only for what
  // is left, so an answer in pieces cannot extend the wait.
  const gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
  while (answer.find('\n') == std::string::npos && answer.size() < 64) {
    const gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
    if (left_ms <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, int(left_ms));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, size_t(n));
  }
  ::close(fd);
  return answer == "shown\n";
}

}  // namespace vesk::shell
