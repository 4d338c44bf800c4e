// A small relay server for tests, written from the relay protocol the core speaks.
//
// Every connection opens with the magic "V." and a type byte:
//   0x16  control: uid (32) and host id (32) of the host it serves; the relay answers
//         with a 10-byte session id, then sends ":" for each waiting caller and "."
//         as keep-alive;
//   0x12, 0x13  a caller's node hello (131 bytes): bytes 3-34 name the uid, 35-66 the
//         host it wants; the relay picks the control connection of that uid and host
//         (else the newest of that uid), keeps the hello and sends ":" there;
//   0x17  session: the 10-byte session id of a control connection; the relay gives
//         it the oldest caller waiting on that control connection, writes the caller's
//         hello first, and from then on copies bytes both ways.
// Anything else is refused by closing the connection.
//
// Usage: vesk-test-relay [-p port] [-k keepalive_ms] [-v]
// It prints "Relay listening on port N" and one line per event (registered, call,
// paired, closed; with -v every forwarded chunk). Commands on standard input, one a
// line: "drop" closes every control connection, "keepalive" sends "." to each now,
// "garbage" sends "?" to each, "flood N" sends ":" N times to each without any caller
// and keeps the session connections that answer them open and silent ("held
// session"); the end of standard input ends the relay.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kHelloSize = 131;
constexpr size_t kControlSize = 67;
constexpr size_t kSessionSize = 13;
constexpr size_t kSessionIdSize = 10;
constexpr int kCallerWaitMs = 20000;
constexpr size_t kMaxPending = 1 << 20;  // bytes queued towards one end before it is dropped

enum class Role { unknown, control, caller, session };

struct Conn {
  int fd = -1;
  Role role = Role::unknown;
  std::vector<uint8_t> in;   // bytes read before the role's opening is complete
  std::vector<uint8_t> out;  // bytes not yet written
  uint8_t uid[32] = {};
  uint8_t host[32] = {};
  uint8_t session_id[kSessionIdSize] = {};
  uint64_t serial = 0;          // registration order of a control connection
  Conn* peer = nullptr;         // the other end of a paired call
  Conn* control = nullptr;      // the control connection a waiting caller is queued on
  int64_t waiting_since = 0;    // a caller waiting for its session
  int pair_id = 0;
  bool closing = false;         // close once out is written
  bool dead = false;
};

std::vector<std::unique_ptr<Conn>> g_conns;
std::deque<Conn*> g_waiting;  // callers in arrival order
uint64_t g_serial = 0;
int g_pairs = 0;
long g_hold_sessions = 0;  // sessions still to keep open without a caller ("flood")
bool g_verbose = false;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string hex(const uint8_t* b, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void drop_conn(Conn* c, const char* why) {
  if (c->dead) return;
  c->dead = true;
  if (c->role == Role::control) say("closed control " + hex(c->uid, 4) + " (" + why + ")");
  if (c->role == Role::session && !c->pair_id) say(std::string("closed held session (") + why + ")");
  if (c->role == Role::caller || c->role == Role::session) {
    if (c->pair_id) say("closed pair " + std::to_string(c->pair_id) + " (" + why + ")");
    if (c->peer && !c->peer->dead) {
      // The other end gets what was already sent to it, then its close.
      c->peer->closing = true;
      c->peer->peer = nullptr;
    }
  }
  for (auto& other : g_conns)
    if (other->control == c && other->role == Role::caller && !other->peer) drop_conn(other.get(), "host gone");
}

void queue(Conn* to, const uint8_t* bytes, size_t n) {
  if (to->dead) return;
  to->out.insert(to->out.end(), bytes, bytes + n);
  if (to->out.size() > kMaxPending) drop_conn(to, "not reading");
}

Conn* find_control(const uint8_t uid[32], const uint8_t host[32]) {
  Conn* best = nullptr;
  bool best_exact = false;
  for (auto& c : g_conns) {
    if (c->dead || c->role != Role::control || std::memcmp(c->uid, uid, 32) != 0) continue;
    bool exact = std::memcmp(c->host, host, 32) == 0;
    if (!best || (exact && !best_exact) || (exact == best_exact && c->serial > best->serial)) {
      best = c.get();
      best_exact = exact;
    }
  }
  return best;
}

void take_control(Conn* c) {
  c->role = Role::control;
  std::memcpy(c->uid, c->in.data() + 3, 32);
  std::memcpy(c->host, c->in.data() + 35, 32);
  if (getrandom(c->session_id, kSessionIdSize, 0) != (ssize_t)kSessionIdSize) {
    drop_conn(c, "no randomness");
    return;
  }
  c->serial = ++g_serial;
  c->in.erase(c->in.begin(), c->in.begin() + kControlSize);
  queue(c, c->session_id, kSessionIdSize);
  say("registered " + hex(c->uid, 4) + " host " + hex(c->host, 4) + " session " + hex(c->session_id, kSessionIdSize));
}

void take_caller(Conn* c) {
  Conn* host = find_control(c->in.data() + 3, c->in.data() + 35);
  if (!host) {
    say("no host for " + hex(c->in.data() + 3, 4));
    drop_conn(c, "no host");
    return;
  }
  c->role = Role::caller;
  c->control = host;
  c->waiting_since = now_ms();
  g_waiting.push_back(c);
  const uint8_t call = ':';
  queue(host, &call, 1);
  say("call for " + hex(host->uid, 4));
}

void take_session(Conn* c) {
  const uint8_t* id = c->in.data() + 3;
  Conn* caller = nullptr;
  for (auto it = g_waiting.begin(); it != g_waiting.end(); ++it) {
    Conn* w = *it;
    if (w->dead || !w->control || std::memcmp(w->control->session_id, id, kSessionIdSize) != 0) continue;
    caller = w;
    g_waiting.erase(it);
    break;
  }
  if (!caller && g_hold_sessions > 0) {
    g_hold_sessions--;
    c->role = Role::session;
    c->in.clear();
    say("held session " + hex(id, kSessionIdSize));
    return;
  }
  if (!caller) {
    say("no caller for session " + hex(id, kSessionIdSize));
    drop_conn(c, "no caller");
    return;
  }
  c->role = Role::session;
  c->in.erase(c->in.begin(), c->in.begin() + kSessionSize);
  c->peer = caller;
  caller->peer = c;
  c->pair_id = caller->pair_id = ++g_pairs;
  // The caller's hello and whatever followed it go to the host first.
  queue(c, caller->in.data(), caller->in.size());
  caller->in.clear();
  if (!c->in.empty()) queue(caller, c->in.data(), c->in.size());
  c->in.clear();
  say("paired " + std::to_string(c->pair_id));
}

// Decides the role of a new connection from its first bytes.
void classify(Conn* c) {
  if (c->in.size() < 3) return;
  if (c->in[0] != 'V' || c->in[1] != '.') {
    drop_conn(c, "bad magic");
    return;
  }
  switch (c->in[2]) {
    case 0x16:
      if (c->in.size() >= kControlSize) take_control(c);
      return;
    case 0x17:
      if (c->in.size() >= kSessionSize) take_session(c);
      return;
    case 0x12:
    case 0x13:
      if (c->in.size() >= kHelloSize) take_caller(c);
      return;
    default:
      drop_conn(c, "unknown type");
  }
}

void on_bytes(Conn* c, const uint8_t* bytes, size_t n) {
  if (c->peer) {
    if (g_verbose)
      say("forward " + std::to_string(c->pair_id) + (c->role == Role::caller ? " caller->host " : " host->caller ") +
          std::to_string(n));
    queue(c->peer, bytes, n);
    return;
  }
  if (c->in.size() + n > 4096) {
    drop_conn(c, "too much before its role");
    return;
  }
  c->in.insert(c->in.end(), bytes, bytes + n);
  if (c->role == Role::unknown) classify(c);
}

void to_controls(uint8_t byte) {
  for (auto& c : g_conns)
    if (!c->dead && c->role == Role::control) queue(c.get(), &byte, 1);
}

void command(const std::string& line) {
  if (line == "drop") {
    for (auto& c : g_conns)
      if (!c->dead && c->role == Role::control) drop_conn(c.get(), "dropped");
  } else if (line == "keepalive") {
    to_controls('.');
  } else if (line == "garbage") {
    to_controls('?');
  } else if (line.rfind("flood ", 0) == 0) {
    long n = std::atol(line.c_str() + 6);
    for (auto& c : g_conns)
      if (!c->dead && c->role == Role::control) g_hold_sessions += n;
    for (long i = 0; i < n; i++) to_controls(':');
  }
  say("done " + line);
}

void flush(Conn* c) {
  while (!c->out.empty()) {
    ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      drop_conn(c, "write failed");
      return;
    }
    c->out.erase(c->out.begin(), c->out.begin() + n);
  }
}

void sweep() {
  for (auto& c : g_conns) {
    if (c->dead || !c->closing || !c->out.empty()) continue;
    c->closing = false;
    drop_conn(c.get(), "other end closed");
  }
  int64_t now = now_ms();
  for (Conn* w : g_waiting)
    if (!w->dead && now - w->waiting_since > kCallerWaitMs) drop_conn(w, "no session in time");
  std::deque<Conn*> left;
  for (Conn* w : g_waiting)
    if (!w->dead) left.push_back(w);
  g_waiting.swap(left);
  for (auto it = g_conns.begin(); it != g_conns.end();) {
    if ((*it)->dead) {
      for (auto& other : g_conns) {
        if (other->peer == it->get()) other->peer = nullptr;
        if (other->control == it->get()) other->control = nullptr;
      }
      close((*it)->fd);
      it = g_conns.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  int keepalive_ms = 15000;
  int opt;
  while ((opt = getopt(argc, argv, "p:k:v")) != -1) {
    if (opt == 'p') port = std::atoi(optarg);
    else if (opt == 'k') keepalive_ms = std::atoi(optarg);
    else if (opt == 'v') g_verbose = true;
    else {
      std::fprintf(stderr, "usage: %s [-p port] [-k keepalive_ms] [-v]\n", argv[0]);
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons((uint16_t)port);
  if (bind(listener, (sockaddr*)&addr, sizeof addr) != 0 || listen(listener, 64) != 0) {
    std::perror("relay: bind");
    return 1;
  }
  socklen_t len = sizeof addr;
  getsockname(listener, (sockaddr*)&addr, &len);
  say("Relay listening on port " + std::to_string(ntohs(addr.sin_port)));

  std::string stdin_line;
  bool stdin_open = true;
  int64_t next_keepalive = now_ms() + keepalive_ms;
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({listener, POLLIN, 0});
    fds.push_back({stdin_open ? 0 : -1, POLLIN, 0});
    for (auto& c : g_conns) fds.push_back({c->fd, (short)(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
    int wait = 200;
    if (keepalive_ms > 0) wait = (int)std::max<int64_t>(0, std::min<int64_t>(wait, next_keepalive - now_ms()));
    if (poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) {
      std::perror("relay: poll");
      return 1;
    }
    if (fds[0].revents & POLLIN) {
      int fd = accept(listener, nullptr, nullptr);
      if (fd >= 0) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        g_conns.push_back(std::move(c));
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[256];
      ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) return 0;
      for (ssize_t i = 0; i < n; i++) {
        if (buf[i] != '\n') {
          stdin_line += buf[i];
          continue;
        }
        command(stdin_line);
        stdin_line.clear();
      }
    }
    // Connections accepted this turn are not in fds yet.
    size_t polled = fds.size() - 2;
    for (size_t i = 0; i < polled && i < g_conns.size(); i++) {
      Conn* c = g_conns[i].get();
      short re = fds[i + 2].revents;
      if (c->dead) continue;
      if (re & POLLOUT) flush(c);
      if (c->dead || !(re & (POLLIN | POLLHUP | POLLERR))) continue;
      uint8_t buf[65536];
      ssize_t n = recv(c->fd, buf, sizeof buf, 0);
      if (n > 0) {
        on_bytes(c, buf, (size_t)n);
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        drop_conn(c, n == 0 ? "end of stream" : "read error");
      }
    }
    if (keepalive_ms > 0 && now_ms() >= next_keepalive) {
      to_controls('.');
      next_keepalive = now_ms() + keepalive_ms;
    }
    for (auto& c : g_conns)
      if (!c->dead && !c->out.empty()) flush(c.get());
    sweep();
  }
}
