// A fake datagram path between uTP engine contexts for tests and benchmarks: one clock
// that only moves when the test moves it, a queue of datagrams in flight with a loss and
// reordering rule, and per-context records of what each engine reported.
#pragma once

#include <arpa/inet.h>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/utp/utp.h"

namespace utp_test {

struct Reported {
  std::string read;                // bytes delivered in order
  std::vector<int> states;         // UTP_ON_STATE_CHANGE values
  std::vector<int> errors;         // UTP_ON_ERROR codes
  std::vector<std::string> logs;   // UTP_LOG lines
  std::vector<UTPSocket*> accepted;
  int connects = 0;
  uint64_t held = 0;               // bytes the application has not consumed yet
  bool auto_read_done = true;
};

struct Datagram {
  int to;  // endpoint index
  int from;
  std::vector<uint8_t> bytes;
  uint64_t due = 0;  // the clock reading from which it may be delivered
};

struct Net;

struct Endpoint {
  Net* net;
  int index;
  UTPContext* ctx;
  sockaddr_in addr;
  Reported r;
};

struct Net {
  uint64_t ms = 1000000;
  uint32_t rnd = 12345;
  std::deque<uint32_t> forced_random;  // handed out before the generator's numbers
  std::vector<Endpoint*> ends;
  std::deque<Datagram> wire;
  std::vector<Datagram> sent_log;  // every datagram ever sent, in order
  // Returns false to drop the datagram; may reorder by pushing to the front.
  std::function<bool(const Datagram&, uint64_t serial)> keep;
  uint64_t serial = 0;
  bool hold_back_one = false;  // swap each pair of datagrams (reordering)
  uint64_t latency_ms = 0;  // one-way delay of datagrams sent from now on

  static Endpoint* endpoint_of(utp_callback_arguments* a) {
    return static_cast<Endpoint*>(utp_context_get_user(a->context));
  }
  static uint64_t cb_ms(utp_callback_arguments* a) { return endpoint_of(a)->net->ms; }
  // Each endpoint's microsecond clock runs from its own origin, as on separate hosts, so
  // the one-way delays the engines measure are never exactly 0 (0 means "none").
  static uint64_t cb_us(utp_callback_arguments* a) {
    Endpoint* e = endpoint_of(a);
    return e->net->ms * 1000 + (uint64_t)(e->index + 1) * 7777777;
  }
  static uint64_t cb_random(utp_callback_arguments* a) {
    Net* n = endpoint_of(a)->net;
    if (!n->forced_random.empty()) {
      uint32_t v = n->forced_random.front();
      n->forced_random.pop_front();
      return v;
    }
    n->rnd = n->rnd * 1103515245u + 12345u;
    return n->rnd;
  }
  static uint64_t cb_mtu(utp_callback_arguments*) { return 1200; }
  static uint64_t cb_read(utp_callback_arguments* a) {
    Endpoint* e = endpoint_of(a);
    e->r.read.append(reinterpret_cast<const char*>(a->buf), a->len);
    if (!e->r.auto_read_done) e->r.held += a->len;
    return 0;
  }
  static uint64_t cb_held(utp_callback_arguments* a) { return endpoint_of(a)->r.held; }
  static uint64_t cb_state(utp_callback_arguments* a) {
    endpoint_of(a)->r.states.push_back(a->value);
    return 0;
  }
  static uint64_t cb_error(utp_callback_arguments* a) {
    endpoint_of(a)->r.errors.push_back(a->value);
    return 0;
  }
  static uint64_t cb_accept(utp_callback_arguments* a) {
    endpoint_of(a)->r.accepted.push_back(a->socket);
    return 0;
  }
  static uint64_t cb_connect(utp_callback_arguments* a) {
    endpoint_of(a)->r.connects++;
    return 0;
  }
  static uint64_t cb_log(utp_callback_arguments* a) {
    endpoint_of(a)->r.logs.emplace_back(reinterpret_cast<const char*>(a->buf), a->len);
    return 0;
  }
  static uint64_t cb_sendto(utp_callback_arguments* a) {
    Endpoint* e = endpoint_of(a);
    Net* n = e->net;
    const sockaddr_in* to = reinterpret_cast<const sockaddr_in*>(a->address);
    int dest = -1;
    for (Endpoint* x : n->ends)
      if (x->addr.sin_port == to->sin_port && x->addr.sin_addr.s_addr == to->sin_addr.s_addr) dest = x->index;
    Datagram d{dest, e->index, std::vector<uint8_t>(a->buf, a->buf + a->len), n->ms + n->latency_ms};
    n->sent_log.push_back(d);
    uint64_t serial = n->serial++;
    if (dest < 0 || (n->keep && !n->keep(d, serial))) return 0;
    if (n->hold_back_one && !n->wire.empty() && serial % 2 == 1)
      n->wire.insert(n->wire.end() - 1, d);
    else
      n->wire.push_back(d);
    return 0;
  }

  Endpoint* add(uint16_t port, bool accepts = true) {
    Endpoint* e = new Endpoint{this, (int)ends.size(), utp_context_create(2), {}, {}};
    e->addr.sin_family = AF_INET;
    e->addr.sin_port = htons(port);
    e->addr.sin_addr.s_addr = htonl(0x7f000001);
    utp_context_set_user(e->ctx, e);
    utp_context_set_callback(e->ctx, UTP_GET_MILLISECONDS, cb_ms);
    utp_context_set_callback(e->ctx, UTP_GET_MICROSECONDS, cb_us);
    utp_context_set_callback(e->ctx, UTP_GET_RANDOM, cb_random);
    utp_context_set_callback(e->ctx, UTP_GET_UDP_MTU, cb_mtu);
    utp_context_set_callback(e->ctx, UTP_ON_READ, cb_read);
    utp_context_set_callback(e->ctx, UTP_GET_READ_BUFFER_SIZE, cb_held);
    utp_context_set_callback(e->ctx, UTP_ON_STATE_CHANGE, cb_state);
    utp_context_set_callback(e->ctx, UTP_ON_ERROR, cb_error);
    if (accepts) utp_context_set_callback(e->ctx, UTP_ON_ACCEPT, cb_accept);
    utp_context_set_callback(e->ctx, UTP_LOG, cb_log);
    utp_context_set_callback(e->ctx, UTP_SENDTO, cb_sendto);
    utp_context_set_log_level(e->ctx, UTP_LOG_NORMAL, true);
    ends.push_back(e);
    return e;
  }

  ~Net() {
    for (Endpoint* e : ends) {
      utp_context_destroy(e->ctx);
      delete e;
    }
  }

  // Delivers the queued datagrams that are due until none is left (or a bound is
  // reached), then lets every engine send its deferred acks; repeats while that sent more.
  void deliver(int limit = 1000000) {
    while (!wire.empty() && wire.front().due <= ms && limit-- > 0) {
      while (!wire.empty() && wire.front().due <= ms && limit-- > 0) {
        Datagram d = wire.front();
        wire.pop_front();
        Endpoint* to = ends[d.to];
        Endpoint* from = ends[d.from];
        utp_input_datagram(to->ctx, d.bytes.data(), d.bytes.size(), reinterpret_cast<sockaddr*>(&from->addr),
                           sizeof from->addr);
      }
      for (Endpoint* e : ends) utp_flush_deferred_acks(e->ctx);
    }
  }

  // Moves the clock by ms and runs every engine's timers.
  void advance(uint64_t by) {
    ms += by;
    for (Endpoint* e : ends) utp_check_timeouts(e->ctx);
  }
};

}  // namespace utp_test
