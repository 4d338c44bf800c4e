// The four app transport kinds and the legacy app TCP server. Transports are parsed
// from -t while the options are read, opened once at start-up and never closed while
// the core runs.
#include "core/transports/app_transport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"
#include "core/transports/app_server.h"

static app_transport g_transports[VESK_MAX_APP_TRANSPORTS];
static int g_transport_count;

static int g_inproc_core[VESK_MAX_INPROC_PAIRS] = {-1, -1, -1, -1};
static int g_inproc_app[VESK_MAX_INPROC_PAIRS] = {-1, -1, -1, -1};
static int g_inproc_count, g_inproc_index = -1;
// The pairs an embedding may take: published once their core ends sit in app slots, so
// a core whose start fails later never hands out an end that nobody serves.
static int g_inproc_published;
static bool g_inproc_ready;

static int g_stdio_out = -1, g_stdio_index = -1;
static bool g_stdio_redirected, g_stdio_ready;

static int g_legacy_fd = -1;

static void line(const char* text) {
  vesk_platform_printf("%s", text);
  vesk_platform_printf("\n");
}

static uint32_t bind_address(const vesk_core* core) {
  return htonl(core->api_any ? INADDR_ANY : INADDR_LOOPBACK);
}

static int sock_accept(int listen_fd) { return accept(listen_fd, nullptr, nullptr); }
static int no_accept(int) { return -1; }
static long sock_read(int fd, void* buf, unsigned long size) { return recv(fd, buf, size, 0); }
static long sock_write(int fd, const void* bytes, unsigned long length) {
  return send(fd, bytes, length, MSG_NOSIGNAL);
}
static void sock_close(int fd) {
  if (fd >= 0) close(fd);
}
static void no_cleanup(const char*) {}

static int inproc_init(vesk_core*, const char* spec) {
  int count = spec[0] ? atoi(spec) : 1;
  if (count < 2) count = 1;
  if (count > VESK_MAX_INPROC_PAIRS) count = VESK_MAX_INPROC_PAIRS;
  for (int i = 0; i < count; i++) {
    int pair[2];
    if (vesk_socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
      vesk_perror("inproc transport: socketpair");
      for (int j = 0; j < i; j++) {
        close(g_inproc_core[j]);
        close(g_inproc_app[j]);
        g_inproc_core[j] = g_inproc_app[j] = -1;
      }
      g_inproc_count = 0;
      return -1;
    }
    g_inproc_core[i] = pair[0];
    g_inproc_app[i] = pair[1];
    vesk_set_nonblocking(pair[0]);
  }
  g_inproc_count = count;
  g_inproc_ready = true;
  return -1;
}

static void inproc_cleanup(const char*) {
  for (int i = 0; i < VESK_MAX_INPROC_PAIRS; i++) {
    if (g_inproc_core[i] >= 0) close(g_inproc_core[i]);
    if (g_inproc_app[i] >= 0) close(g_inproc_app[i]);
    g_inproc_core[i] = g_inproc_app[i] = -1;
  }
  g_inproc_count = 0;
  __atomic_store_n(&g_inproc_published, 0, __ATOMIC_RELEASE);
  g_inproc_ready = false;
}

static int stdio_init(vesk_core*, const char*) {
  if (stdio_transport_init() != 0) return -1;
  int flags = fcntl(0, F_GETFL);
  if (flags < 0) {
    vesk_perror("stdio transport: fcntl(F_GETFL)");
    return -1;
  }
  if (fcntl(0, F_SETFL, flags | O_NONBLOCK) < 0) {
    vesk_perror("stdio transport: fcntl(F_SETFL)");
    return -1;
  }
  g_stdio_ready = true;
  return -1;
}
static long stdio_read(int, void* buf, unsigned long size) { return read(0, buf, size); }
static long stdio_write(int, const void* bytes, unsigned long length) { return write(g_stdio_out, bytes, length); }
static void stdio_close(int) { g_stdio_ready = false; }

static int tcp_init(vesk_core* core, const char* spec) {
  uint16_t port = (uint16_t)(atoi(spec) % 65536);
  if (port == 0) {
    vesk_platform_printf("TCP transport: invalid port '%s'\n", spec);
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    vesk_perror("TCP transport socket creation");
    return -1;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  vesk_set_nonblocking(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = bind_address(core);
  if (bind(fd, (sockaddr*)&addr, sizeof addr) != 0) {
    vesk_perror("TCP transport bind");
    close(fd);
    return -1;
  }
  if (listen(fd, 1) != 0) {
    vesk_perror("TCP transport listen");
    close(fd);
    return -1;
  }
  return fd;
}

static int unix_init(vesk_core*, const char* path) {
  if (!path[0]) {
    line("Unix transport: path required");
    return -1;
  }
  sockaddr_un addr{};
  if (strlen(path) >= sizeof addr.sun_path) {
    vesk_platform_printf("Unix transport: path too long (at most %zu bytes): %s", sizeof addr.sun_path - 1, path);
    vesk_platform_printf("\n");
    return -1;
  }
  // Only a stale socket is removed: any other kind of file at the path stays.
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) {
    vesk_perror("Unix transport socket creation");
    return -1;
  }
  vesk_set_nonblocking(fd);
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path, strlen(path) + 1);
  if (bind(fd, (sockaddr*)&addr, sizeof addr) != 0) {
    vesk_perror("Unix transport bind");
    close(fd);
    return -1;
  }
  if (listen(fd, 1) != 0) {
    vesk_perror("Unix transport listen");
    close(fd);
    return -1;
  }
  return fd;
}

static void unix_cleanup(const char* path) {
  if (path[0]) unlink(path);
}

static const app_transport_ops k_inproc = {"inproc", inproc_init, no_accept, sock_read, sock_write, sock_close, inproc_cleanup};
static const app_transport_ops k_stdio = {"stdio", stdio_init, no_accept, stdio_read, stdio_write, stdio_close, no_cleanup};
static const app_transport_ops k_tcp = {"tcp", tcp_init, sock_accept, sock_read, sock_write, sock_close, no_cleanup};
static const app_transport_ops k_unix = {"unix", unix_init, sock_accept, sock_read, sock_write, sock_close, unix_cleanup};

int app_transport_parse_spec(const char* spec) {
  if (g_transport_count >= VESK_MAX_APP_TRANSPORTS) {
    vesk_platform_printf("Error: Maximum %d transports supported\n", VESK_MAX_APP_TRANSPORTS);
    return -1;
  }
  const app_transport_ops* ops = nullptr;
  const char* rest = "";
  if (strncmp(spec, "tcp:", 4) == 0) {
    ops = &k_tcp;
    rest = spec + 4;
  } else if (strncmp(spec, "unix:", 5) == 0) {
    ops = &k_unix;
    rest = spec + 5;
  } else if (strcmp(spec, "stdio") == 0) {
    if (stdio_transport_init() != 0) return -1;
    ops = &k_stdio;
  } else if (strcmp(spec, "inproc") == 0) {
    ops = &k_inproc;
  } else if (strncmp(spec, "inproc:", 7) == 0) {
    ops = &k_inproc;
    rest = spec + 7;
  } else {
    vesk_platform_printf("Error: Unknown transport spec '%s'\n", spec);
    line("  Supported: tcp:<port>, unix:<path>, stdio, inproc");
    return -1;
  }
  if (strlen(rest) > 255) {
    vesk_platform_printf("Error: Transport spec too long (at most 255 characters): '%s'\n", spec);
    return -1;
  }
  app_transport* t = &g_transports[g_transport_count++];
  t->ops = ops;
  snprintf(t->spec, sizeof t->spec, "%s", rest);
  t->listen_fd = -1;
  t->active = 1;
  return 0;
}

bool app_server_has_transports(void) { return g_transport_count > 0; }
int app_transport_count(void) { return g_transport_count; }
app_transport* app_transport_get(int index) {
  return index >= 0 && index < g_transport_count ? &g_transports[index] : nullptr;
}

int app_transports_init(vesk_core* core) {
  app_slots_init();
  for (int i = 0; i < g_transport_count; i++) {
    app_transport* t = &g_transports[i];
    if (!t->active) continue;
    if (t->ops == &k_inproc) g_inproc_index = i;
    if (t->ops == &k_stdio) g_stdio_index = i;
    t->listen_fd = t->ops->init(core, t->spec);
    if (t->ops == &k_stdio) {
      line("App transport: stdio");
    } else if (t->ops == &k_inproc) {
      vesk_platform_printf("App transport: inproc (%d app%s, fd0 %d)\n", g_inproc_count,
                           g_inproc_count == 1 ? "" : "s", g_inproc_app[0]);
    } else if (t->listen_fd < 0) {
      vesk_platform_printf("Error: Failed to setup transport %d\n", i);
      return -1;
    } else {
      vesk_platform_printf("App transport: %s:%s (fd %d)\n", t->ops->name, t->spec, t->listen_fd);
    }
  }
  for (int s = 0; s < VESK_APP_SLOTS; s++) app_server_slot(s)->transport_index = -1;
  return 0;
}

int inproc_transport_app_fd(int pair) {
  int count = __atomic_load_n(&g_inproc_published, __ATOMIC_ACQUIRE);
  if (pair < 0 || pair >= count) return -1;
  return g_inproc_app[pair];
}
bool inproc_transport_ready(void) { return g_inproc_ready; }
int inproc_transport_index(void) { return g_inproc_index; }
int inproc_transport_count(void) { return g_inproc_count; }

void inproc_transport_attach_slots(void) {
  if (!g_inproc_ready) return;
  int attached = 0;
  for (; attached < g_inproc_count; attached++) {
    if (g_inproc_core[attached] < 0) continue;
    if (app_server_claim_slot(g_inproc_core[attached], g_inproc_index) < 0) {
      vesk_platform_printf("inproc transport: no free app connection slot for app %d\n", attached);
      break;
    }
  }
  // The embedding application reads the count from its own thread: publish it last.
  __atomic_store_n(&g_inproc_published, attached, __ATOMIC_RELEASE);
}

int stdio_transport_init(void) {
  if (g_stdio_redirected) return 0;
  g_stdio_out = dup(1);
  if (g_stdio_out < 0) {
    vesk_perror("stdio transport: dup(stdout)");
    return -1;
  }
  if (dup2(2, 1) < 0) {
    vesk_perror("stdio transport: dup2(stderr -> stdout)");
    close(g_stdio_out);
    g_stdio_out = -1;
    return -1;
  }
  g_stdio_redirected = true;
  return 0;
}

bool stdio_transport_ready(void) { return g_stdio_ready; }

void stdio_transport_attach_slot(void) {
  app_slot* slot = app_server_slot(0);
  slot->active = 1;
  slot->fd = 0;
  slot->transport_index = g_stdio_index;
}

int app_tcp_server_init(vesk_core* core, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    vesk_perror("App server socket creation");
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
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = bind_address(core);
  if (bind(fd, (sockaddr*)&addr, sizeof addr) != 0) {
    vesk_perror("ERROR on binding");
    close(fd);
    return -1;
  }
  if (listen(fd, 1) != 0) vesk_perror("listen()");
  g_legacy_fd = fd;
  app_slots_init();
  return 0;
}

int app_tcp_server_socket(void) { return g_legacy_fd; }

// A pair over IPv4 loopback, checked to be the connection we made, so the core's two
// ends behave like its other TCP sockets.
int vesk_socketpair(int, int type, int, int pair[2]) {
  int listener = socket(AF_INET, type, 0);
  int client = -1, server = -1;
  sockaddr_in addr{}, local{}, peer{};
  socklen_t len = sizeof addr;
  if (listener < 0) return -1;
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, (sockaddr*)&addr, sizeof addr) != 0 || getsockname(listener, (sockaddr*)&addr, &len) != 0 ||
      listen(listener, 1) != 0)
    goto fail;
  client = socket(AF_INET, type, 0);
  if (client < 0 || connect(client, (sockaddr*)&addr, sizeof addr) != 0) goto fail;
  len = sizeof local;
  if (getsockname(client, (sockaddr*)&local, &len) != 0) goto fail;
  len = sizeof peer;
  server = accept(listener, (sockaddr*)&peer, &len);
  if (server < 0 || peer.sin_family != local.sin_family || peer.sin_port != local.sin_port ||
      peer.sin_addr.s_addr != local.sin_addr.s_addr)
    goto fail;
  close(listener);
  pair[0] = client;
  pair[1] = server;
  return 0;
fail:
  if (server >= 0) close(server);
  if (client >= 0) close(client);
  close(listener);
  return -1;
}
