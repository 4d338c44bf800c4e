// The core's own TCP and UDP sockets: the node TCP server, the local-discovery receive
// socket and broadcasts, outgoing node connections and the TCP send function. Sockets
// are non-blocking through fcntl, and sends never raise SIGPIPE.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/connection/vesk_context.h"
#include "core/connection/vesk_wire.h"
#include "core/discovery/vesk_nearby.h"
#include "core/main/vesk_core.h"
#include "core/main/vesk_settings.h"
#include "core/platform/vesk_platform.h"

static int g_server_fd = -1;
static int g_nearby_fd = -1;

void vesk_perror(const char* what) {
  int err = errno;
  fprintf(stderr, "%s: %s\n", what, strerror(err));
}

static void log_line(const char* text) {
  vesk_platform_printf("%s", text);
  vesk_platform_printf("\n");
}

int vesk_try_nonblocking(int sock) {
  int flags = fcntl(sock, F_GETFL);
  if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
    vesk_perror("When setting socket to non-blocking mode");
    return -1;
  }
  return 0;
}

void vesk_set_nonblocking(int sock) {
  if (vesk_try_nonblocking(sock) != 0) exit(1);
}

void vesk_set_nodelay(int sock) {
  // Each wire message is handed to the socket in one write; the handshake's short
  // messages must not wait for the ACK of the one before (up to the peer's 40 ms
  // delayed ACK). A socket that refuses works on as before.
  int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int vesk_fcntl(int fd, int cmd, long value) {
  switch (cmd) {
    case 1:
      return fcntl(fd, F_GETFD) < 0 ? -1 : 0;
    case 3:
      return 0;
    case 4: {
      int flags = fcntl(fd, F_GETFL);
      if (flags < 0) return -1;
      flags = (value & 0x4000) ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
      return fcntl(fd, F_SETFL, flags) < 0 ? -1 : 0;
    }
    default:
      return 0;
  }
}

int setup_vesk_server(vesk_core* core) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    vesk_perror("server socket creation");
    return -1;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (vesk_try_nonblocking(fd) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(g_vesk_options.port_os_chooses ? 0 : core->port);
  if (bind(fd, (sockaddr*)&addr, sizeof addr) != 0) {
    vesk_perror("ERROR on binding vesk server socket");
    vesk_platform_printf("setup_vesk_server: Trying to bind port %d failed.\n", core->port);
    close(fd);
    return -1;
  }
  // Listen before the port is announced, so a peer that reads the line can connect at once.
  if (listen(fd, 64) != 0) vesk_perror("listen()");
  if (g_vesk_options.port_os_chooses) {
    socklen_t len = sizeof addr;
    getsockname(fd, (sockaddr*)&addr, &len);
    core->port = ntohs(addr.sin_port);
    vesk_platform_printf("Node port %d\n", core->port);
    fflush(stdout);
  }
  g_server_fd = fd;
  return 0;
}

int vesk_server_socket(void) { return g_server_fd; }
int nearby_socket(void) { return g_nearby_fd; }

// Local discovery is a convenience: when its socket fails the core says so, stops
// listening and goes on serving everything else.
static void nearby_listen_fail(const char* what, int fd) {
  vesk_perror(what);
  if (fd >= 0) close(fd);
  g_nearby_fd = -1;
  g_vesk_options.listen = false;
  log_line("Local discovery listening disabled");
}

void nearby_listen_init(void) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return nearby_listen_fail("udp socket", -1);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  vesk_set_nonblocking(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(vesk_settings_nearby_port());
  if (bind(fd, (sockaddr*)&addr, sizeof addr) != 0) return nearby_listen_fail("local discovery bind()", fd);
  g_nearby_fd = fd;
}

void nearby_receive(void) {
  uint8_t buf[1024];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = recvfrom(g_nearby_fd, buf, sizeof buf, 0, (sockaddr*)&from, &len);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    return nearby_listen_fail("recvfrom()", g_nearby_fd);
  }
  if (n == 0) return;
  uint8_t ip[4];
  memcpy(ip, &from.sin_addr.s_addr, 4);
  vesk_nearby_parse(g_vesk_core, ip, ntohs(from.sin_port), buf, (int)n);
}

static int nearby_broadcast_fail(vesk_core* core, const char* what, int fd) {
  vesk_perror(what);
  if (fd >= 0) close(fd);
  core->broadcast = 0;
  log_line("Local discovery broadcast disabled");
  return -1;
}

int nearby_broadcast_send(vesk_core* core, const uint8_t* bytes, int length) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return nearby_broadcast_fail(core, "Could not create socket for broadcasting", -1);
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0)
    return nearby_broadcast_fail(core, "set sock opt", fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, (sockaddr*)&addr, sizeof addr) != 0) return nearby_broadcast_fail(core, "Send local discovery: bind()", fd);
  addr.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  addr.sin_port = htons(vesk_settings_nearby_port());
  if (sendto(fd, bytes, (size_t)length, MSG_NOSIGNAL, (sockaddr*)&addr, sizeof addr) < 0) {
    if (errno == EPERM) {
      log_line("nearby: Network returned EPERM");
    } else if (errno != ENETUNREACH && errno != ENETDOWN) {
      return nearby_broadcast_fail(core, "sendto()", fd);
    }
  }
  close(fd);
  return 0;
}

int vesk_open_connection(vesk_core* core, vesk_context* ctx, const uint8_t ip[4], uint16_t port) {
  ctx->core = core;
  int* cell = static_cast<int*>(vesk_platform_malloc(sizeof(int)));
  if (!cell) {
    log_line("Malloc fail");
    exit(1);
  }
  *cell = socket(AF_INET, SOCK_STREAM, 0);
  if (*cell < 0) {
    vesk_perror("When setting socket to non-blocking mode");
    exit(1);
  }
  vesk_set_nonblocking(*cell);
  vesk_set_nodelay(*cell);
  vesk_connection_set_send(core, ctx, tcp_send_all, cell);
  memcpy(ctx->remote_ip, ip, 4);
  ctx->remote_port = port;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  memcpy(&addr.sin_addr.s_addr, ip, 4);
  if (connect(*cell, (sockaddr*)&addr, sizeof addr) == 0) {
    vesk_connection_event(core, ctx, ctx->via_relay ? VESK_CONN_CONNECTED_VIA_RELAY : VESK_CONN_CONNECTED);
  } else if (errno == EINPROGRESS) {
    ctx->transport_state = VESK_TRANSPORT_CONNECTING;
  } else {
    fprintf(stderr, "Unhandled connect() error: %d\n", errno);
  }
  return 0;
}

int tcp_send_all(vesk_context* ctx, const uint8_t* bytes, int length) {
  if (length <= 0 || ctx->eagain) return 0;
  int fd = *static_cast<int*>(ctx->send_arg);
  int written = 0;
  while (written < length) {
    ssize_t n = send(fd, bytes + written, (size_t)(length - written), MSG_NOSIGNAL);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return -1;
    }
    written += (int)n;
  }
  return written;
}
