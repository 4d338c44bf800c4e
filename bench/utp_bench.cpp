// Bulk transfer over uTP on loopback against the same transfer over loopback TCP, in the
// same run and the same single-threaded shape: one loop drives sender and receiver.
// uTP runs two engine contexts on two UDP sockets with the core's packet size (MTU 1200).
// Prints MB/s of each and, last, the uTP/TCP ratio.
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/utp/utp.h"

namespace {

using clock_type = std::chrono::steady_clock;

// A multiple of the chunk size is never needed for a transfer: both senders index g_chunk with
// sent % kChunk, so the one buffer serves as an endless source.
constexpr size_t kChunk = 64 * 1024;
uint8_t g_chunk[kChunk];

// One end of the uTP transfer. Its address is stored in the context as user data and every
// callback writes through it, so it must stay in place until the context is destroyed.
struct Side {
  int fd;
  sockaddr_in addr;
  UTPContext* ctx;
  UTPSocket* sock = nullptr;
  size_t received = 0;
  bool connected = false;
};

Side* side_of(utp_callback_arguments* a) { return static_cast<Side*>(utp_context_get_user(a->context)); }

// The result of sendto is ignored; a datagram the kernel drops is left to uTP's own
// retransmission.
uint64_t cb_sendto(utp_callback_arguments* a) {
  sendto(side_of(a)->fd, a->buf, a->len, 0, a->address, a->address_len);
  return 0;
}
// Payload is only counted, then reported as consumed at once, so the receiver never holds the
// sender back by reading slowly.
uint64_t cb_read(utp_callback_arguments* a) {
  side_of(a)->received += a->len;
  utp_socket_read_done(a->socket);
  return 0;
}
uint64_t cb_state(utp_callback_arguments* a) {
  if (a->value == UTP_STATE_CONNECT) side_of(a)->connected = true;
  return 0;
}
uint64_t cb_accept(utp_callback_arguments* a) {
  side_of(a)->sock = a->socket;
  return 0;
}
uint64_t cb_mtu(utp_callback_arguments*) { return 1200; }

void open_udp(Side& s) {
  s.fd = socket(AF_INET, SOCK_DGRAM, 0);
  int big = 8 << 20;
  setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(s.fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  memset(&s.addr, 0, sizeof s.addr);
  s.addr.sin_family = AF_INET;
  s.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s.fd, reinterpret_cast<sockaddr*>(&s.addr), sizeof s.addr);
  // The bind above asked for port 0, so the kernel picked one; reading it back gives the address
  // the other side connects to.
  socklen_t len = sizeof s.addr;
  getsockname(s.fd, reinterpret_cast<sockaddr*>(&s.addr), &len);
  s.ctx = utp_context_create(2);
  utp_context_set_user(s.ctx, &s);
  utp_context_set_callback(s.ctx, UTP_SENDTO, cb_sendto);
  utp_context_set_callback(s.ctx, UTP_ON_READ, cb_read);
  utp_context_set_callback(s.ctx, UTP_ON_STATE_CHANGE, cb_state);
  utp_context_set_callback(s.ctx, UTP_ON_ACCEPT, cb_accept);
  utp_context_set_callback(s.ctx, UTP_GET_UDP_MTU, cb_mtu);
}

void drain(Side& s) {
  uint8_t buf[2048];
  sockaddr_in from;
  for (;;) {
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(s.fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) break;
    utp_input_datagram(s.ctx, buf, (size_t)n, reinterpret_cast<sockaddr*>(&from), len);
  }
  // Acknowledgements go out once per batch, after the socket is empty. Both calls also run when
  // nothing arrived, since timeouts are due precisely then.
  utp_flush_deferred_acks(s.ctx);
  utp_check_timeouts(s.ctx);
}

// MB/s of `total` bytes from a to b over uTP; 0 when it stalls.
double utp_rate(size_t total) {
  Side a{}, b{};
  open_udp(a);
  open_udp(b);
  a.sock = utp_socket_create(a.ctx);
  UTP_Connect(a.sock, reinterpret_cast<sockaddr*>(&b.addr), sizeof b.addr);
  auto start = clock_type::now();
  size_t sent = 0;
  auto deadline = start + std::chrono::seconds(60);
  while (b.received < total && clock_type::now() < deadline) {
    if (a.connected)
      while (sent < total) {
        // Writes up to the end of the chunk at most. With 100000 bytes sent the offset is 34464,
        // which leaves 31072 bytes for this call.
        size_t n = utp_socket_write(a.sock, g_chunk + sent % kChunk, std::min(total - sent, kChunk - sent % kChunk));
        // Zero means the socket takes no more for now; the loop goes on to poll and drain so that
        // acknowledgements can make room.
        if (n == 0) break;
        sent += n;
      }
    pollfd p[2] = {{a.fd, POLLIN, 0}, {b.fd, POLLIN, 0}};
    // The 5 ms limit keeps the timeouts in drain running even when neither socket has data.
    poll(p, 2, 5);
    drain(b);
    drain(a);
  }
  double secs = std::chrono::duration<double>(clock_type::now() - start).count();
  bool done = b.received >= total;
  utp_context_destroy(a.ctx);
  utp_context_destroy(b.ctx);
  close(a.fd);
  close(b.fd);
  return done ? total / secs / 1e6 : 0;
}

double tcp_rate(size_t total) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  listen(listener, 1);
  int out = socket(AF_INET, SOCK_STREAM, 0);
  // Connecting before accept works in one thread because the kernel completes the handshake for a
  // listening socket.
  connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int in = accept(listener, nullptr, nullptr);
  close(listener);
  static uint8_t sink[kChunk];
  auto start = clock_type::now();
  size_t sent = 0, received = 0;
  while (received < total) {
    if (sent < total) {
      // Sending must not block: this thread also empties the receiving end, so a blocking send on
      // full buffers would wait forever.
      ssize_t n = send(out, g_chunk + sent % kChunk, std::min(total - sent, kChunk - sent % kChunk), MSG_DONTWAIT);
      if (n > 0) sent += (size_t)n;
    }
    ssize_t n = recv(in, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) received += (size_t)n;
  }
  double secs = std::chrono::duration<double>(clock_type::now() - start).count();
  close(out);
  close(in);
  return total / secs / 1e6;
}

}  // namespace

int main() {
  for (size_t i = 0; i < kChunk; i++) g_chunk[i] = (uint8_t)(i * 7);
  const size_t utp_bytes = 64u << 20, tcp_bytes = 256u << 20;
  double tcp = tcp_rate(tcp_bytes);
  double utp = utp_rate(utp_bytes);
  printf("TCP loopback bulk transfer (%zu MiB): %.1f MB/s\n", tcp_bytes >> 20, tcp);
  printf("uTP loopback bulk transfer (%zu MiB, 1200-byte datagrams): %.1f MB/s\n", utp_bytes >> 20, utp);
  printf("uTP / TCP: %.3f\n", tcp > 0 ? utp / tcp : 0.0);
  // A stalled uTP run has rate 0 and turns into exit status 1.
  return utp > 0 ? 0 : 1;
}
