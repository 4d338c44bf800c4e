// One turn of the core's loop: build the poll set, wait at most 100 ms, serve in the
// fixed order (discovery, DHT, relay control, app listeners and slots, node
// connections, node server), then drain the event queue, send what the service wrote
// to peers and apps (gathered for the turn) and, when the monotonic second has moved
// on, run the once-a-second work. poll() watches every context and slot;
// there is no cap on how many sockets one turn can see.
#include "core/main/vesk_loop.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/connection/vesk_context.h"
#include "core/connection/vesk_wire.h"
#include "core/dht/vesk_dht.h"
#include "core/events/vesk_events.h"
#include "core/ice/vesk_ice.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"
#include "core/relay/vesk_relay.h"
#include "core/transports/app_server.h"
#include "core/transports/app_transport.h"
#include "core/transports/vesk_utp.h"

namespace {

constexpr int kMaxWaitMs = 100;
constexpr int kMaxIceFds = 32;
constexpr int kMaxNodeRead = 262144;

struct relay_watch {
  vesk_relay_client* entry;
  int index;
};

struct loop_state {
  bool read_paused[VESK_POOL_SIZE];
  bool paused_any;
  int64_t last_second = -1;
  uint32_t stale_count, closed_count, bad_slot_count, presweep_count;
  std::vector<pollfd> fds;
  std::vector<relay_watch> relays;
  int server_idx, nearby_idx, dht_idx, legacy_idx;
  int transport_idx[VESK_MAX_APP_TRANSPORTS];
  int slot_idx[VESK_APP_SLOTS], slot_fd[VESK_APP_SLOTS];
  int ctx_idx[VESK_POOL_SIZE], ctx_fd[VESK_POOL_SIZE];
};

loop_state g_loop;

// First 5 times, then every 100th.
bool throttled(uint32_t* count) {
  ++*count;
  return *count <= 5 || *count % 100 == 0;
}

void log_line(const char* text) {
  vesk_platform_printf("%s", text);
  vesk_platform_printf("\n");
}

int watch(int fd, short events) {
  if (fd < 0) return -1;
  g_loop.fds.push_back(pollfd{fd, events, 0});
  return (int)g_loop.fds.size() - 1;
}

short revents(int idx) {
  if (idx < 0) return 0;
  const pollfd& p = g_loop.fds[(size_t)idx];
  return p.revents;
}

bool readable(int idx) {
  return idx >= 0 && (g_loop.fds[(size_t)idx].events & POLLIN) && (revents(idx) & (POLLIN | POLLHUP | POLLERR));
}

bool writable(int idx) {
  return idx >= 0 && (g_loop.fds[(size_t)idx].events & POLLOUT) && (revents(idx) & (POLLOUT | POLLHUP | POLLERR));
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int context_fd(const vesk_context* ctx) { return ctx->send_arg ? *static_cast<int*>(ctx->send_arg) : -1; }

void build_poll_set(vesk_core* core, int* timeout_ms) {
  g_loop.fds.clear();
  g_loop.relays.clear();
  g_loop.server_idx = g_vesk_options.server ? watch(vesk_server_socket(), POLLIN) : -1;
  g_loop.nearby_idx = g_vesk_options.listen ? watch(nearby_socket(), POLLIN) : -1;
  g_loop.dht_idx = core->dht ? watch(vesk_dht_socket(core), POLLIN) : -1;

  if (g_vesk_options.relay) {
    for (vesk_relay_client* e = core->relay_clients; e; e = e->next) {
      if (e->socket == -1 || e->state == VESK_RELAY_INITIAL || e->state == VESK_RELAY_WAIT_RECONNECT) continue;
      short ev = e->state == VESK_RELAY_CONNECTING ? POLLOUT : POLLIN;
      g_loop.relays.push_back(relay_watch{e, watch(e->socket, ev)});
    }
  }

  for (int& i : g_loop.transport_idx) i = -1;
  g_loop.legacy_idx = -1;
  if (g_vesk_options.app_interface) {
    if (app_server_has_transports() && !g_vesk_options.legacy_app_server) {
      for (int t = 0; t < app_transport_count(); t++) {
        app_transport* tr = app_transport_get(t);
        if (tr->active && tr->listen_fd >= 0) g_loop.transport_idx[t] = watch(tr->listen_fd, POLLIN);
      }
    } else {
      g_loop.legacy_idx = watch(app_tcp_server_socket(), POLLIN);
    }
    for (int s = 0; s < VESK_APP_SLOTS; s++) {
      app_slot* slot = app_server_slot(s);
      g_loop.slot_idx[s] = -1;
      g_loop.slot_fd[s] = slot->fd;
      if (!slot->active) continue;
      short ev = POLLIN;
      if (app_server_pending_bytes(s) > 0) ev |= POLLOUT;
      g_loop.slot_idx[s] = watch(slot->fd, ev);
    }
  } else {
    for (int& i : g_loop.slot_idx) i = -1;
  }

  for (int i = 0; i < VESK_POOL_SIZE; i++) {
    vesk_context* ctx = &core->pool[i];
    g_loop.ctx_idx[i] = -1;
    g_loop.ctx_fd[i] = -1;
    if (ctx->state == VESK_CONTEXT_IDLE || ctx->state == VESK_CONTEXT_CLOSING) {
      g_loop.read_paused[i] = false;
      continue;
    }
    if (ctx->over_utp || !ctx->send_arg) continue;
    int fd = context_fd(ctx);
    if (fd >= 0 && fd <= 2) {
      if (throttled(&g_loop.stale_count)) {
        vesk_platform_printf("connection pool[%d] has stale sockfd=%d (state=%d transport=%d) — skipping", i, fd,
                             ctx->state, ctx->over_utp);
        vesk_platform_printf("\n");
      }
      continue;
    }
    if (vesk_fcntl(fd, 1, 0) < 0 && errno == EBADF) {
      if (throttled(&g_loop.closed_count)) {
        vesk_platform_printf("connection pool[%d] sockfd=%d is closed (state=%d transport=%d) — skipping", i, fd,
                             ctx->state, ctx->over_utp);
        vesk_platform_printf("\n");
      }
      continue;
    }
    short ev = 0;
    if (ctx->transport_state == VESK_TRANSPORT_CONNECTING) {
      ev = POLLOUT;
    } else {
      if (ctx->eagain) ev |= POLLOUT;
      // A full input cannot take a byte: watching it would wake every turn for nothing.
      if (!g_loop.read_paused[i] && vesk_connection_input_space(core, ctx) != 0) ev |= POLLIN;
    }
    if (ev == 0) continue;
    g_loop.ctx_idx[i] = watch(fd, ev);
    g_loop.ctx_fd[i] = fd;
  }

  *timeout_ms = kMaxWaitMs;
  if (core->ice) {
    int ice_fds[kMaxIceFds];
    int ice_timeout = kMaxWaitMs;
    int n = vesk_ice_poll_fds(core, ice_fds, kMaxIceFds, &ice_timeout);
    for (int k = 0; k < n && k < kMaxIceFds; k++) watch(ice_fds[k], POLLIN);
    if (ice_timeout <= 99) *timeout_ms = ice_timeout < 0 ? 0 : ice_timeout;
  }
}

// A closed descriptor still in the set is reported by poll() itself; it is cleared
// from this turn with the same message the set sweep gives.
void sweep_closed(void) {
  for (auto& p : g_loop.fds) {
    if (!(p.revents & POLLNVAL)) continue;
    if (++g_loop.presweep_count <= 5) {
      vesk_platform_printf("select pre-sweep: fd %d is closed but still in mask — clearing", p.fd);
      vesk_platform_printf("\n");
    }
    p.revents = 0;
  }
}

void serve_dht(vesk_core* core) {
  static uint8_t buf[2048];
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  ssize_t n = recvfrom(vesk_dht_socket(core), buf, sizeof buf - 1, 0, (sockaddr*)&from, &len);
  if (n < 0) return;
  buf[n] = 0;
  if (is_dht_message(buf, (int)n)) vesk_dht_receive(core, buf, (int)n, (sockaddr*)&from, len);
}

void serve_relays(vesk_core* core) {
  for (const relay_watch& w : g_loop.relays) {
    vesk_relay_client* e = w.entry;
    if (e->socket == -1) continue;
    if (writable(w.index) && e->state == VESK_RELAY_CONNECTING) {
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(e->socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        vesk_perror("Unexepected getsockopt error");
        exit(1);
      }
      if (err == 0) {
        relay_client_on_connected(core, e);
        relay_client_process(core, e);
      } else {
        vesk_platform_printf("relay control connect() failed: %s\n", strerror(err));
        close(e->socket);
        relay_client_on_failed(core, e);
        e->socket = -1;
      }
    } else if (readable(w.index) && e->state != VESK_RELAY_INITIAL) {
      uint8_t byte;
      ssize_t n = recv(e->socket, &byte, 1, 0);
      if (n == 1) {
        relay_client_feed(core, e, &byte, 1);
        relay_client_process(core, e);
        continue;
      }
      if (n < 0 && would_block(errno)) continue;
      if (n == 0)
        log_line("Relay control connection disconnected");
      else
        vesk_perror("relay control read() error (closing connection)");
      close(e->socket);
      relay_client_on_closed(core, e);
      e->socket = -1;
    }
  }
}

void close_app_fd(int fd, int transport_index) {
  app_transport* t = app_transport_get(transport_index);
  if (t)
    t->ops->close(fd);
  else
    close(fd);
}

void take_app_connection(int fd, int transport_index) {
  vesk_set_nonblocking(fd);
  if (app_server_claim_slot(fd, transport_index) < 0) {
    log_line("No vacant app connection found!");
    close_app_fd(fd, transport_index);
  }
}

// The stdio transport's slot reads standard input, descriptor 0, by design.
bool is_stdio_slot(const app_slot* slot) {
  app_transport* t = app_transport_get(slot->transport_index);
  return t && strcmp(t->ops->name, "stdio") == 0;
}

void serve_app_slot(vesk_core* core, int s) {
  app_slot* slot = app_server_slot(s);
  int idx = g_loop.slot_idx[s];
  if (!slot->active || idx < 0 || slot->fd != g_loop.slot_fd[s]) return;
  if (slot->fd >= 0 && slot->fd <= 2 && !(slot->fd == 0 && is_stdio_slot(slot))) {
    if (throttled(&g_loop.bad_slot_count)) {
      vesk_platform_printf("App slot %d is CONNECTED with bad fd %d (stdin/stdout/stderr) — resetting slot", s, slot->fd);
      vesk_platform_printf("\n");
    }
    slot->active = 0;
    slot->parser_state = APP_PARSER_WAIT_PREFACE;
    app_server_reset_queue(s);
    ring_buffer_skip(&slot->input, ring_buffer_used(&slot->input));
    slot->fd = -1;
    slot->transport_index = -1;
    return;
  }
  if (app_server_pending_bytes(s) > 0 && writable(idx)) app_server_flush_slot(s);
  if (!readable(idx) || !slot->active) return;
  // As much as the slot's free input takes, parsed at once.
  long n = app_server_read_slot(core, s);
  if (n < 0 && would_block(errno)) return;
  if (n <= 0) {
    int fd = slot->fd, ti = slot->transport_index;
    app_connection_cleanup(core, s);
    close_app_fd(fd, ti);
    slot->fd = -1;
    slot->transport_index = -1;
    return;
  }
  if (slot->parser_state != APP_PARSER_CLOSING) return;
  vesk_platform_printf("App slot %d parser → CLOSING (fd %d) — cleaning up", s, slot->fd);
  vesk_platform_printf("\n");
  int fd = slot->fd, ti = slot->transport_index;
  app_connection_cleanup(core, s);
  if (fd < 3) {
    vesk_platform_printf("App slot %d had bad fd %d — slot reset, fd not closed (would have killed stdin/stdout/stderr)",
                         s, fd);
    vesk_platform_printf("\n");
  } else {
    close_app_fd(fd, ti);
  }
  slot->fd = -1;
  slot->transport_index = -1;
}

void serve_apps(vesk_core* core) {
  for (int t = 0; t < app_transport_count(); t++) {
    if (!readable(g_loop.transport_idx[t])) continue;
    app_transport* tr = app_transport_get(t);
    int fd = tr->ops->accept(tr->listen_fd);
    if (fd < 0) {
      if (!would_block(errno) && errno != ECONNABORTED) vesk_perror("transport accept");
      continue;
    }
    take_app_connection(fd, t);
  }
  if (readable(g_loop.legacy_idx)) {
    int fd = accept(app_tcp_server_socket(), nullptr, nullptr);
    if (fd < 0) {
      if (!would_block(errno) && errno != ECONNABORTED) {
        vesk_perror("on accept");
        exit(1);
      }
    } else {
      take_app_connection(fd, -1);
    }
  }
  for (int s = 0; s < VESK_APP_SLOTS; s++) serve_app_slot(core, s);
}

void drop_tcp_context(vesk_core* core, vesk_context* ctx) {
  if (ctx->held_length) vesk_connection_send_held(ctx);
  int* cell = static_cast<int*>(ctx->send_arg);
  close(*cell);
  vesk_platform_free(cell);
  ctx->send_arg = nullptr;
  vesk_connection_event(core, ctx, VESK_CONN_CLOSED);
}

long recv_socket(void* fd, uint8_t* into, size_t size) { return recv(*static_cast<int*>(fd), into, size, 0); }

void serve_contexts(vesk_core* core) {
  for (int i = 0; i < VESK_POOL_SIZE; i++) {
    vesk_context* ctx = &core->pool[i];
    int idx = g_loop.ctx_idx[i];
    if (idx < 0 || ctx->state == VESK_CONTEXT_IDLE || ctx->over_utp || context_fd(ctx) != g_loop.ctx_fd[i]) continue;
    int fd = g_loop.ctx_fd[i];
    if (readable(idx)) {
      int room = vesk_connection_input_space(core, ctx);
      if (room == 0) continue;
      if (room < 0) {
        log_line("Error getting ring buffer free sz");
        exit(1);
      }
      long n = vesk_connection_receive(core, ctx, recv_socket, &fd, kMaxNodeRead);
      if (n > 0) {
        app_server_take_backpressure();
        vesk_transport_process(core, ctx);
        if (app_server_take_backpressure()) {
          g_loop.read_paused[i] = true;
          g_loop.paused_any = true;
        }
      } else if (n == 0 || !would_block(errno)) {
        drop_tcp_context(core, ctx);
        continue;
      }
      if (ctx->state == VESK_CONTEXT_IDLE || context_fd(ctx) != fd) continue;
    }
    if (!writable(idx)) continue;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      vesk_perror("Unexepected getsockopt error");
      exit(1);
    }
    if (err != 0) {
      vesk_platform_printf("vesk connection connect() failed: %s\n", strerror(err));
      close(fd);
      vesk_platform_free(ctx->send_arg);
      ctx->send_arg = nullptr;
      log_line("Connect fail...");
      vesk_connection_event(core, ctx, VESK_CONN_CLOSED);
    } else if (ctx->transport_state == VESK_TRANSPORT_CONNECTING) {
      vesk_connection_event(core, ctx, ctx->via_relay ? VESK_CONN_CONNECTED_VIA_RELAY : VESK_CONN_CONNECTED);
    } else if (ctx->eagain) {
      vesk_connection_flush(ctx);
    } else {
      vesk_platform_printf("There is somekind of state inconsistency %i\n", ctx->transport_state);
      exit(1);
    }
  }
}

void serve_node_server(vesk_core* core) {
  if (!readable(g_loop.server_idx)) return;
  sockaddr_in peer{};
  socklen_t peer_len = sizeof peer;
  int fd = accept(vesk_server_socket(), (sockaddr*)&peer, &peer_len);
  if (fd < 0) {
    if (would_block(errno) || errno == ECONNABORTED) return;
    vesk_perror("on accept");
    exit(1);
  }
  vesk_set_nonblocking(fd);
  vesk_set_nodelay(fd);
  uint8_t source[4];
  memcpy(source, &peer.sin_addr.s_addr, 4);
  vesk_context* ctx = vesk_context_claim_inbound(core, source);
  if (!ctx) {
    log_line("No new Vesk connections can be accepted!");
    close(fd);
    return;
  }
  int* cell = static_cast<int*>(vesk_platform_malloc(sizeof(int)));
  if (!cell) {
    log_line("Malloc fail");
    exit(1);
  }
  *cell = fd;
  vesk_connection_set_send(core, ctx, tcp_send_all, cell);
  ctx->remote_port = ntohs(peer.sin_port);
  vesk_platform_printf("Node connection from %d.%d.%d.%d:%d in vesk context %d (id %d)", ctx->remote_ip[0],
                       ctx->remote_ip[1], ctx->remote_ip[2], ctx->remote_ip[3], ctx->remote_port,
                       vesk_context_index(core, ctx), ctx->id);
  vesk_platform_printf("\n");
  vesk_connection_event(core, ctx, VESK_CONN_ACCEPTED);
}

void drop_stalled_apps(vesk_core* core) {
  int64_t now = app_server_now();
  for (int s = 0; s < VESK_APP_SLOTS; s++) {
    app_slot* slot = app_server_slot(s);
    if (!slot->active || !app_server_is_stalled(s, now)) continue;
    vesk_platform_printf("App slot %d stopped reading (%u bytes queued) — dropping it", s, app_server_pending_bytes(s));
    vesk_platform_printf("\n");
    int fd = slot->fd, ti = slot->transport_index;
    app_connection_cleanup(core, s);
    if (fd > 2) close_app_fd(fd, ti);
    slot->transport_index = -1;
    slot->fd = -1;
  }
}

void end_of_turn(vesk_core* core) {
  if (app_server_take_backpressure()) {
    g_loop.paused_any = true;
    for (bool& p : g_loop.read_paused) p = true;
  }
  int64_t second = vesk_platform_monotonic_ms() / 1000;
  if (second > g_loop.last_second) {
    g_loop.last_second = second;
    drop_stalled_apps(core);
    vesk_timer_tick(core);
    vesk_dht_periodic(core);
  }
  if (core->ice) vesk_ice_poll(core);
  vesk_utp_check_timeouts(core);
  vesk_ice_periodic(core);
}

}  // namespace

int vesk_loop_turn(vesk_core* core, int max_wait_ms) {
  if (core->stop) return 1;
  if (g_loop.paused_any && app_server_all_drained()) {
    for (bool& p : g_loop.read_paused) p = false;
    g_loop.paused_any = false;
  }
  int timeout = kMaxWaitMs;
  build_poll_set(core, &timeout);
  if (max_wait_ms < timeout) timeout = max_wait_ms < 0 ? 0 : max_wait_ms;
  int rc = poll(g_loop.fds.data(), g_loop.fds.size(), timeout);
  if (rc < 0) {
    if (errno == EINTR) return 0;
    vesk_platform_printf("select() failed: %s (errno=%d) — fatal", strerror(errno), errno);
    vesk_platform_printf("\n");
    exit(1);
  }
  // What the service writes to peers and apps goes out once it ends: one send per
  // connection and one write per app for everything of this turn.
  vesk_connection_gather_writes(true);
  app_server_hold_writes(true);
  if (rc > 0) {
    sweep_closed();
    if (readable(g_loop.nearby_idx)) nearby_receive();
    if (readable(g_loop.dht_idx)) serve_dht(core);
    if (g_vesk_options.relay) serve_relays(core);
    if (g_vesk_options.app_interface) serve_apps(core);
    serve_contexts(core);
    if (g_vesk_options.server) serve_node_server(core);
  }
  while (vesk_event* e = vesk_event_pop()) vesk_event_dispatch(core, e);
  vesk_connection_gather_writes(false);
  app_server_hold_writes(false);
  end_of_turn(core);
  return 0;
}

void vesk_loop_run(vesk_core* core) {
  while (vesk_loop_turn(core, kMaxWaitMs) == 0) {
  }
}

void vesk_loop_reset(void) {
  for (bool& p : g_loop.read_paused) p = false;
  g_loop.paused_any = false;
  g_loop.last_second = -1;
  g_loop.stale_count = g_loop.closed_count = g_loop.bad_slot_count = g_loop.presweep_count = 0;
}

int vesk_loop_read_paused(int index) {
  return index >= 0 && index < VESK_POOL_SIZE && g_loop.read_paused[index] ? 1 : 0;
}
