// The uTP engine: the context with its socket table, reset list and deferred acks; the
// per-socket state machine with sending, acknowledgement, retransmission, reordering and
// the delay-based congestion window. The host owns sockets and clocks (see utp.h).
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <unordered_map>
#include <vector>

#include "core/utp/utp.h"

namespace {

// Queuing delay the window control steers towards: apply_congestion_control grows the window while
// the measured delay is below this and shrinks it above.
constexpr uint32_t kTargetDelay = 100000;       // µs
constexpr size_t kDefaultBuffer = 1048576;       // send and receive buffer, bytes
// Assumed peer receive window until its first packet states the real one; process then overwrites
// max_window_user with the header's wnd.
constexpr size_t kInitialPeerWindow = 255 * 1435;
constexpr size_t kMinWindow = 10;
constexpr uint32_t kGainPerRtt = 3000;
constexpr uint32_t kMaxSocketsOnAccept = 3000;
constexpr size_t kMaxResetRecords = 1000;
constexpr uint64_t kResetRecordLife = 10000;     // ms
// Largest gap accepted ahead of the next expected packet. It also bounds how far the receive ring
// can grow, since process refuses any packet 1024 or more numbers ahead.
constexpr uint32_t kReorderLimit = 1024;
constexpr uint16_t kMaxPacketsInFlight = 1023;
constexpr uint64_t kKeepAlive = 29000;           // ms
constexpr uint64_t kZeroWindowWait = 15000;      // ms
// Peer window pretended after a zero window has lasted kZeroWindowWait, so that sending can resume
// even if the peer's window update was lost.
constexpr uint32_t kZeroWindowProbe = 1435;
constexpr uint32_t kMaxRetransmitTimeout = 0x40000000;
// A ts_diff with this value is treated like 0: it carries no delay measurement.
constexpr uint32_t kNoDelay = 2147483647u;

// Compares sequence numbers and delays across 32-bit wraparound: seq_less(0xfffffffe, 1) is true,
// as the difference is -3 when read as signed. It is meaningful only for values less than 2^31
// apart.
bool seq_less(uint32_t a, uint32_t b) { return (int32_t)(a - b) < 0; }

// Header fields are big-endian on the wire; reading byte by byte also avoids unaligned access into
// the datagram.
uint32_t rd32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
uint16_t rd16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
void wr32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24), p[1] = (uint8_t)(v >> 16), p[2] = (uint8_t)(v >> 8), p[3] = (uint8_t)v;
}
void wr16(uint8_t* p, uint16_t v) { p[0] = (uint8_t)(v >> 8), p[1] = (uint8_t)v; }

// The header as it is on the wire.
struct Header {
  uint8_t type, version, ext;
  uint16_t connid;
  uint32_t ts, ts_diff, wnd, seq_nr, ack_nr;
};

void write_header(uint8_t* p, const Header& h) {
  p[0] = (uint8_t)(h.type << 4 | UTP_VERSION);
  p[1] = h.ext;
  wr16(p + 2, h.connid);
  wr32(p + 4, h.ts);
  wr32(p + 8, h.ts_diff);
  wr32(p + 12, h.wnd);
  wr32(p + 16, h.seq_nr);
  wr32(p + 20, h.ack_nr);
}

// Reads 24 bytes without a length check, so the caller must have checked the size first, as
// utp_input_datagram does.
Header read_header(const uint8_t* p) {
  Header h;
  h.type = p[0] >> 4;
  h.version = p[0] & 15;
  h.ext = p[1];
  h.connid = rd16(p + 2);
  h.ts = rd32(p + 4);
  h.ts_diff = rd32(p + 8);
  h.wnd = rd32(p + 12);
  h.seq_nr = rd32(p + 16);
  h.ack_nr = rd32(p + 20);
  return h;
}

// An address as the socket table keys it: IPv6, IPv4 mapped into it, and the port.
struct Addr {
  uint8_t ip[16];
  uint16_t port;
  bool operator==(const Addr& o) const { return port == o.port && memcmp(ip, o.ip, 16) == 0; }
};

// Clears the whole key first because equality compares all 16 address bytes. An IPv4 address
// becomes ::ffff:a.b.c.d, so the same peer gives the same key whether the host passes a
// sockaddr_in or the mapped sockaddr_in6. Returns false for a null, too short or other-family
// address.
bool to_addr(const sockaddr* sa, socklen_t len, Addr* out) {
  memset(out, 0, sizeof *out);
  if (!sa) return false;
  if (sa->sa_family == AF_INET && len >= (socklen_t)sizeof(sockaddr_in)) {
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(sa);
    out->ip[10] = out->ip[11] = 0xff;
    memcpy(out->ip + 12, &in->sin_addr, 4);
    out->port = ntohs(in->sin_port);
    return true;
  }
  if (sa->sa_family == AF_INET6 && len >= (socklen_t)sizeof(sockaddr_in6)) {
    const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    memcpy(out->ip, &in6->sin6_addr, 16);
    out->port = ntohs(in6->sin6_port);
    return true;
  }
  return false;
}

// A connection is found by the peer's address and the id that the peer puts in its packets, which
// is the socket's recv_id.
struct Key {
  Addr addr;
  uint16_t id;
  bool operator==(const Key& o) const { return id == o.id && addr == o.addr; }
};

struct KeyHash {
  size_t operator()(const Key& k) const {
    // Mixes in the same fields that operator== compares, one by one, so equal keys always hash
    // alike.
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : k.addr.ip) h = (h ^ b) * 1099511628211ull;
    h = (h ^ k.addr.port) * 1099511628211ull;
    h = (h ^ k.id) * 1099511628211ull;
    return (size_t)h;
  }
};

// A queued outgoing packet: header and payload in one allocation.
struct OutPacket {
  // Ring reads this member to tell whose slot it is looking at, so it must be set before the
  // packet is put in.
  uint32_t seq;
  uint64_t time_sent;  // µs
  // Bytes of user data only; this is what bytes_in_flight counts. The next field, length, adds the
  // header and is what goes on the wire.
  uint32_t payload;
  uint32_t length;
  // 0 means queued but never sent: such a packet can still be extended by write_outgoing and
  // cannot be acknowledged.
  uint32_t transmissions : 31;
  // Set when a timeout gave the packet up as lost. Its payload has then already been taken out of
  // bytes_in_flight, and send_packet adds it back.
  uint32_t need_resend : 1;
  // Start of the bytes that follow the struct in the same malloc block; allocations add the real
  // length to sizeof(OutPacket).
  uint8_t data[1];
};

// A received packet waiting for the ones before it.
struct InPacket {
  uint32_t seq;
  uint32_t length;
  uint8_t data[1];
};

// A circular array indexed by sequence number modulo a power of two; entries carry their
// own number, so a slot reused by another number is never mistaken for it.
template <typename T>
struct Ring {
  // Size minus one. The size must stay a power of two, because slots are picked with seq & mask.
  uint32_t mask = 15;
  T** slots = nullptr;

  void init() { slots = static_cast<T**>(calloc(mask + 1, sizeof(T*))); }
  // Frees the entries with free, so they must come from malloc or realloc. The null check makes a
  // second call harmless.
  void release() {
    if (!slots) return;
    for (uint32_t i = 0; i <= mask; i++) free(slots[i]);
    free(slots);
    slots = nullptr;
  }
  T* get(uint32_t seq) const {
    T* p = slots[seq & mask];
    return p && p->seq == seq ? p : nullptr;
  }
  // Only empties the slot; the item now belongs to the caller, who must free it. ack_packet and
  // process both go on reading the item after this call.
  void clear(uint32_t seq) {
    if (slots[seq & mask] && slots[seq & mask]->seq == seq) slots[seq & mask] = nullptr;
  }
  // Room for seq while the live numbers start at first.
  void put(uint32_t first, uint32_t seq, T* item) {
    // The live numbers first..seq must fit in the ring without two sharing a slot. With mask 15
    // and a span of 20, the size doubles from 16 to 32 and the mask becomes 31.
    uint32_t span = seq - first;
    if (span > mask) {
      uint32_t size = mask + 1;
      while (size <= span) size *= 2;
      T** grown = static_cast<T**>(calloc(size, sizeof(T*)));
      // Entries are placed again by their own number, since a larger mask can send them to another
      // slot.
      for (uint32_t i = 0; i <= mask; i++)
        if (slots[i]) grown[slots[i]->seq & (size - 1)] = slots[i];
      free(slots);
      slots = grown;
      mask = size - 1;
    }
    slots[seq & mask] = item;
  }
};

// The minima of one direction's delay: the base over 13 minutes and the last 3 delays.
struct DelayHist {
  uint32_t delay_base = 0;
  uint32_t cur[3] = {};
  int cur_idx = 0;
  uint32_t base_hist[13] = {};
  int base_idx = 0;
  uint64_t base_time = 0;
  bool initialised = false;

  void clear(uint64_t now) { *this = DelayHist(), base_time = now; }

  // Moves the baseline without touching the delays already stored in cur. A positive offset raises
  // the base, so later samples count as less delay.
  void shift(uint32_t offset) {
    for (uint32_t& b : base_hist) b += offset;
    delay_base += offset;
  }

  // Example: after a first sample of 5000 the base is 5000 and the stored delay is 0; a sample of
  // 7000 stores 2000; a sample of 4000 lowers the base to 4000 and stores 0.
  void add(uint32_t sample, uint64_t now) {
    if (!initialised) {
      for (uint32_t& b : base_hist) b = sample;
      delay_base = sample;
      initialised = true;
    }
    if (seq_less(sample, base_hist[base_idx])) base_hist[base_idx] = sample;
    if (seq_less(sample, delay_base)) delay_base = sample;
    cur[cur_idx] = sample - delay_base;
    cur_idx = (cur_idx + 1) % 3;
    // Each slot of base_hist covers about a minute. Opening a new slot overwrites the oldest, and
    // the base is recomputed from the remaining ones, so it can rise again after a route or clock
    // change.
    if (now - base_time > 60000) {
      base_time = now;
      base_idx = (base_idx + 1) % 13;
      base_hist[base_idx] = sample;
      delay_base = base_hist[0];
      for (uint32_t b : base_hist)
        if (seq_less(b, delay_base)) delay_base = b;
    }
  }

  // The lowest of the last three delays, which hides a single spike. It stays 0 until three
  // samples have been added, because cur starts at zero.
  uint32_t value() const { return std::min({cur[0], cur[1], cur[2]}); }
};

struct ResetRecord {
  Addr addr;
  uint16_t id;
  uint32_t seq_nr;
  uint64_t time;
};

}  // namespace

// Sent and queued packets occupy the numbers from seq_nr - packets_in_flight up to seq_nr - 1, and
// sending, acknowledging and timeouts all walk that range. Packets received out of order wait in
// inbuf above ack_nr + 1. The socket is in either the context's table or its unbound list, and
// destroy_socket is what deletes it.
struct UTPSocket {
  UTPContext* ctx;
  int state = UTP_CS_UNINITIALIZED;
  sockaddr_storage sa{};
  socklen_t sa_len = 0;
  Addr addr{};
  uint32_t conn_seed = 0;
  // recv_id is the id expected in incoming packets and part of the table key; send_id goes into
  // outgoing ones. The two differ by one: the connecting side sends with recv_id + 1, the
  // accepting side with recv_id - 1.
  uint16_t recv_id = 0, send_id = 0;
  // seq_nr is the number the next new packet will take; ack_nr is the last number received in
  // order.
  uint32_t seq_nr = 1, ack_nr = 0;
  // Counts numbers, not transmissions: it includes packets still queued and packets already
  // acknowledged selectively behind an older gap.
  uint16_t packets_in_flight = 0;
  // Payload sent and neither acknowledged nor given up by a timeout. Queued packets don't count,
  // unlike in packets_in_flight.
  size_t bytes_in_flight = 0;
  size_t packet_size = 0;
  // max_window is the congestion window and max_window_user the peer's advertised one, both in
  // bytes. is_full applies the smaller of them, capped by send_buffer.
  size_t max_window = 0, max_window_user = kInitialPeerWindow;
  size_t send_buffer = kDefaultBuffer, recv_buffer = kDefaultBuffer;
  // The window last told to the peer; utp_socket_read_done compares against it to decide whether
  // an update is worth sending.
  size_t last_rcv_win = 0;
  bool slow_start = true;
  size_t ssthresh = kDefaultBuffer;
  int32_t target_delay = kTargetDelay;
  // Milliseconds. An rtt of 0 means no packet has been timed yet.
  uint32_t rtt = 0, rtt_var = 800, rto = 3000;
  uint32_t retransmit_timeout = 3000;
  uint64_t rto_deadline = 0;
  uint32_t retransmit_count = 0;
  uint32_t duplicate_ack = 0;
  // Lowest number that may still be resent early. It moves past each resent packet, so that
  // repeated selective acks don't send the same one again.
  uint32_t fast_resend_seq_nr = 0;
  uint32_t timeout_seq_nr = 0;
  // Set after a timeout: while acknowledgements then advance step by step, process resends the
  // next packet for each one.
  bool fast_timeout = false;
  uint32_t reorder_count = 0;
  bool got_fin = false;
  uint32_t eof_seq = 0;
  uint64_t zero_window_deadline = 0;
  uint64_t last_got_packet = 0, last_sent_packet = 0, last_window_full = 0, last_window_decay = 0;
  uint64_t last_measured_delay = 0;
  // The peer's last timestamp subtracted from our clock, echoed in the ts_diff of every packet we
  // send so that the peer can measure its sending delay.
  uint32_t reply_micro = 0;
  DelayHist our_hist, their_hist;
  uint32_t average_delay_base = 0;
  int64_t average_delay_sum = 0;
  int32_t average_delay_count = 0;
  int32_t average_delay = 0;
  uint64_t average_sample_time = 0;
  int32_t clock_drift = 0, clock_drift_raw = 0;
  Ring<OutPacket> outbuf;
  Ring<InPacket> inbuf;
  uint8_t extensions[8] = {};
  void* user = nullptr;
  bool in_table = false;
  // True exactly while the socket is waiting in deferred_acks, which keeps it from being listed
  // twice.
  bool ack_owed = false;

  explicit UTPSocket(UTPContext* c) : ctx(c) {
    outbuf.init();
    inbuf.init();
  }
  ~UTPSocket() {
    outbuf.release();
    inbuf.release();
  }
};

struct UTPContext {
  void* user = nullptr;
  utp_callback_t callbacks[UTP_ARRAY_SIZE] = {};
  std::unordered_map<Key, UTPSocket*, KeyHash> sockets;
  // The socket that got the previous datagram, tried before the table lookup. forget_socket clears
  // it, or it would dangle after a destroy.
  UTPSocket* last_socket = nullptr;
  std::vector<ResetRecord> resets;
  std::vector<UTPSocket*> deferred_acks;
  std::vector<UTPSocket*> unbound;  // created but not (yet) in the table
  // The clock as last read by now_ms. Much of the code uses this copy, so an entry point that
  // depends on time must call now_ms first.
  uint64_t current_ms = 0;
  uint64_t last_check = 0;
  bool log[3] = {};
};

namespace {

// An empty slot yields 0, which callers rely on: without UTP_GET_READ_BUFFER_SIZE, for example,
// the application counts as holding nothing and the full window is advertised.
uint64_t call(UTPContext* ctx, int slot, utp_callback_arguments* a) {
  a->context = ctx;
  return ctx->callbacks[slot] ? ctx->callbacks[slot](a) : 0;
}

uint64_t now_ms(UTPContext* ctx) {
  utp_callback_arguments a{};
  return ctx->current_ms = call(ctx, UTP_GET_MILLISECONDS, &a);
}

uint64_t now_us(UTPContext* ctx) {
  utp_callback_arguments a{};
  return call(ctx, UTP_GET_MICROSECONDS, &a);
}

uint32_t random32(UTPContext* ctx) {
  utp_callback_arguments a{};
  return (uint32_t)call(ctx, UTP_GET_RANDOM, &a);
}

void log_line(UTPContext* ctx, UTPSocket* s, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void log_line(UTPContext* ctx, UTPSocket* s, const char* fmt, ...) {
  // Checked before formatting, so disabled logging costs little. Longer messages are cut to 255
  // characters, and the text is valid only during the callback.
  if (!ctx->log[UTP_LOG_NORMAL] || !ctx->callbacks[UTP_LOG]) return;
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  utp_callback_arguments a{};
  a.socket = s;
  a.buf = reinterpret_cast<const uint8_t*>(text);
  a.len = strlen(text);
  call(ctx, UTP_LOG, &a);
}

void overhead(UTPSocket* s, bool sent, size_t bytes, int kind) {
  if (!s->ctx->callbacks[UTP_ON_OVERHEAD_STATISTICS]) return;
  utp_callback_arguments a{};
  a.socket = s;
  a.value = sent ? 1 : 0;
  a.len = bytes;
  a.kind = kind;
  call(s->ctx, UTP_ON_OVERHEAD_STATISTICS, &a);
}

void report_state(UTPSocket* s, int state) {
  utp_callback_arguments a{};
  a.socket = s;
  a.value = state;
  call(s->ctx, UTP_ON_STATE_CHANGE, &a);
}

void report_error(UTPSocket* s, int code) {
  utp_callback_arguments a{};
  a.socket = s;
  a.value = code;
  call(s->ctx, UTP_ON_ERROR, &a);
}

// A host without a connect callback learns of the connection through the state callback instead,
// never through both.
void report_connect(UTPSocket* s) {
  if (!s->ctx->callbacks[UTP_ON_CONNECT]) return report_state(s, UTP_STATE_CONNECT);
  utp_callback_arguments a{};
  a.socket = s;
  call(s->ctx, UTP_ON_CONNECT, &a);
}

size_t receive_window(UTPSocket* s) {
  utp_callback_arguments a{};
  a.socket = s;
  uint64_t held = call(s->ctx, UTP_GET_READ_BUFFER_SIZE, &a);
  // Clamped at zero: an application holding more than the buffer size would otherwise wrap the
  // unsigned difference into a huge window.
  return held >= s->recv_buffer ? 0 : s->recv_buffer - (size_t)held;
}

void send_datagram(UTPSocket* s, uint8_t* bytes, size_t length, int kind) {
  // Timestamps are written at the moment of sending, into offsets 4 and 8 of the finished header.
  // A queued or resent packet thus carries a current time, which the peer's delay measurement
  // depends on.
  uint64_t us = now_us(s->ctx);
  wr32(bytes + 4, (uint32_t)us);
  wr32(bytes + 8, s->reply_micro);
  s->last_sent_packet = s->ctx->current_ms;
  utp_callback_arguments a{};
  a.socket = s;
  a.buf = bytes;
  a.len = length;
  a.address = reinterpret_cast<const sockaddr*>(&s->sa);
  a.address_len = s->sa_len;
  overhead(s, true, length, kind);
  call(s->ctx, UTP_SENDTO, &a);
}

// Called whenever a packet carrying ack_nr is about to leave, since the separate acknowledgement
// is then redundant.
void drop_deferred_ack(UTPSocket* s) {
  if (!s->ack_owed) return;
  s->ack_owed = false;
  auto& list = s->ctx->deferred_acks;
  list.erase(std::remove(list.begin(), list.end(), s), list.end());
}

// Only queues the socket; the STATE packet leaves when the host calls utp_flush_deferred_acks. One
// acknowledgement can thus cover a whole batch of datagrams.
void schedule_ack(UTPSocket* s) {
  if (s->ack_owed) return;
  s->ack_owed = true;
  s->ctx->deferred_acks.push_back(s);
}

// A STATE packet: with a selective acknowledgement while packets wait out of order.
void send_ack(UTPSocket* s, bool keep_alive = false) {
  uint8_t bytes[UTP_HEADER_SIZE + 6];
  size_t length = UTP_HEADER_SIZE;
  s->last_rcv_win = receive_window(s);
  Header h{};
  h.type = UTP_ST_STATE;
  h.connid = s->send_id;
  h.wnd = (uint32_t)s->last_rcv_win;
  h.seq_nr = s->seq_nr;
  // A keep-alive repeats an older ack number, so it acknowledges nothing new. The peer still
  // accepts it because ack_in_window leaves a slack of 3. The packet uses seq_nr without consuming
  // it.
  h.ack_nr = keep_alive ? s->ack_nr - 1 : s->ack_nr;
  if (s->reorder_count > 0 && s->state < UTP_CS_GOT_FIN) {
    h.ext = 1;
    // The extension block is the next extension (0, none), the length 4 and the bit mask.
    uint8_t* sack = bytes + UTP_HEADER_SIZE;
    sack[0] = 0;
    sack[1] = 4;
    memset(sack + 2, 0, 4);
    // Bit i stands for ack_nr + 2 + i, lowest bit of each byte first. ack_nr + 1 has no bit, as it
    // is missing by definition. With ack_nr 10 and packets 12 and 14 waiting, bits 0 and 2 are set
    // and the first mask byte is 5.
    uint32_t bits = std::min<uint32_t>(30, s->inbuf.mask + 1);
    for (uint32_t i = 0; i < bits; i++)
      if (s->inbuf.get(s->ack_nr + 2 + i)) sack[2 + i / 8] |= (uint8_t)(1 << (i & 7));
    length += 6;
  }
  write_header(bytes, h);
  drop_deferred_ack(s);
  send_datagram(s, bytes, length, UTP_ACK_OVERHEAD);
}

// Tells whether bytes more would overrun the window; without an argument, or with more than a
// packet, it asks about one full packet. A new socket with packet_size 1176 has a window of 1176,
// so one full packet fits and the second must wait.
bool is_full(UTPSocket* s, long bytes = -1) {
  if (bytes < 0 || (size_t)bytes > s->packet_size) bytes = (long)s->packet_size;
  size_t limit = std::min({s->max_window, s->send_buffer, s->max_window_user});
  if (s->packets_in_flight >= kMaxPacketsInFlight) return true;
  return s->bytes_in_flight + (size_t)bytes > limit;
}

void send_packet(UTPSocket* s, OutPacket* p) {
  bool resend = p->transmissions > 0;
  // Counts the payload only on the first sending or after a timeout removed it. A fast resend of a
  // packet still counted in flight must not add it twice.
  if (p->transmissions == 0 || p->need_resend) s->bytes_in_flight += p->payload;
  p->need_resend = 0;
  // The packet may have been built long ago, so its acknowledgement number is refreshed before it
  // leaves.
  wr32(p->data + 20, s->ack_nr);
  p->time_sent = now_us(s->ctx);
  p->transmissions++;
  int type = p->data[0] >> 4;
  int kind = resend ? UTP_RETRANSMIT_OVERHEAD
             : type == UTP_ST_SYN ? UTP_CONNECT_OVERHEAD
             : type == UTP_ST_FIN ? UTP_CLOSE_OVERHEAD
                                  : UTP_PAYLOAD;
  drop_deferred_ack(s);
  send_datagram(s, p->data, p->length, kind);
}

void flush_packets(UTPSocket* s) {
  // The loop ends on inequality rather than with <, so it also works when the range crosses the
  // 32-bit wrap. Missing entries were acknowledged selectively and are skipped.
  for (uint32_t seq = s->seq_nr - s->packets_in_flight; seq != s->seq_nr; seq++) {
    OutPacket* p = s->outbuf.get(seq);
    if (!p || (p->transmissions > 0 && !p->need_resend)) continue;
    if (is_full(s)) return;
    // Nagle: a small newest packet waits while others are in flight.
    if (seq == s->seq_nr - 1 && s->packets_in_flight > 1 && p->payload < s->packet_size) continue;
    send_packet(s, p);
  }
}

// Queues payload (or an empty FIN) and flushes.
void write_outgoing(UTPSocket* s, const uint8_t* bytes, size_t payload, int type) {
  // With nothing outstanding the old deadline is meaningless, so the timer restarts. Otherwise it
  // keeps running for the packets already in flight.
  if (s->packets_in_flight == 0) {
    s->retransmit_timeout = s->rto;
    s->rto_deadline = s->ctx->current_ms + s->rto;
  }
  // The body runs at least once, which lets a FIN without payload get a packet and a sequence
  // number.
  do {
    size_t added;
    OutPacket* last = s->packets_in_flight ? s->outbuf.get(s->seq_nr - 1) : nullptr;
    // Small writes are merged into the newest packet as long as it is unsent data with room left.
    // A packet that has been sent must keep its contents, because the peer may already hold them.
    if (payload && last && last->transmissions == 0 && (last->data[0] >> 4) == UTP_ST_DATA &&
        last->payload < s->packet_size) {
      added = std::min(payload, s->packet_size - last->payload);
      OutPacket* grown = static_cast<OutPacket*>(realloc(last, sizeof(OutPacket) + last->length + added));
      if (!grown) return;
      last = grown;
      // realloc may have moved the packet, so its slot has to be pointed at the new block.
      s->outbuf.slots[last->seq & s->outbuf.mask] = last;
      memcpy(last->data + last->length, bytes, added);
      last->payload += (uint32_t)added;
      last->length += (uint32_t)added;
    } else {
      added = std::min(payload, s->packet_size);
      last = static_cast<OutPacket*>(malloc(sizeof(OutPacket) + UTP_HEADER_SIZE + added));
      if (!last) return;
      last->seq = s->seq_nr;
      last->time_sent = 0;
      last->payload = (uint32_t)added;
      last->length = (uint32_t)(UTP_HEADER_SIZE + added);
      last->transmissions = 0;
      last->need_resend = 0;
      if (added) memcpy(last->data + UTP_HEADER_SIZE, bytes, added);
      // Must come before the two counters change, since the range of live numbers is computed from
      // them.
      s->outbuf.put(s->seq_nr - s->packets_in_flight, s->seq_nr, last);
      s->seq_nr++;
      s->packets_in_flight++;
    }
    payload -= added;
    bytes += added;
    s->last_rcv_win = receive_window(s);
    // The header is rewritten after an append too, so that the window and acknowledgement in it
    // are recent.
    Header h{};
    h.type = (uint8_t)type;
    h.connid = s->send_id;
    h.wnd = (uint32_t)s->last_rcv_win;
    h.seq_nr = last->seq;
    h.ack_nr = s->ack_nr;
    write_header(last->data, h);
  } while (payload);
  flush_packets(s);
}

// Halves the window after a loss, at most once per 100 ms.
void decay_window(UTPSocket* s) {
  // Several packets lost together count as one congestion event. A window of 12000 drops to 6000
  // on the first and then stays there for the next 100 ms.
  if (s->ctx->current_ms - s->last_window_decay < 100) return;
  s->max_window = std::max(s->max_window / 2, kMinWindow);
  s->last_window_decay = s->ctx->current_ms;
  s->slow_start = false;
  s->ssthresh = s->max_window;
}

// Acknowledges one packet: 0 done, 1 not in the buffer, 2 never sent.
int ack_packet(UTPSocket* s, uint32_t seq) {
  OutPacket* p = s->outbuf.get(seq);
  if (!p) return 1;
  if (p->transmissions == 0) return 2;
  s->outbuf.clear(seq);
  // Only packets sent once are timed: after a resend it is unknown which copy the acknowledgement
  // answers.
  if (p->transmissions == 1) {
    uint64_t us = now_us(s->ctx);
    uint32_t ertt = (uint32_t)((us > p->time_sent ? us - p->time_sent : 0) / 1000);
    if (s->rtt == 0) {
      s->rtt = ertt;
      s->rtt_var = ertt / 2;
    } else {
      // Smoothed by 1/4 for the variance and 1/8 for the mean. With rtt 200, rtt_var 100 and a new
      // time of 280 ms, rtt_var becomes 95 and rtt 210; 210 + 380 is under the floor, so rto is
      // 1000.
      int32_t delta = (int32_t)s->rtt - (int32_t)ertt;
      s->rtt_var += (int32_t)(abs(delta) - (int32_t)s->rtt_var) / 4;
      s->rtt = s->rtt - s->rtt / 8 + ertt / 8;
    }
    s->rto = std::max<uint32_t>(s->rtt + s->rtt_var * 4, 1000);
  }
  // Any acknowledgement proves the path works, so the doubled timeout and the retry count are
  // reset and the deadline moves on.
  s->retransmit_timeout = s->rto;
  s->rto_deadline = s->ctx->current_ms + s->rto;
  // A packet marked need_resend was already subtracted when it timed out.
  if (!p->need_resend) s->bytes_in_flight -= std::min<size_t>(p->payload, s->bytes_in_flight);
  free(p);
  s->retransmit_count = 0;
  return 0;
}

// The unsigned difference makes one comparison cover both ends. With seq_nr 105 and 5 in flight,
// 100 to 104 pass, while 105 wraps to a huge value and fails.
bool in_flight(const UTPSocket* s, uint32_t seq) {
  return (uint32_t)(s->seq_nr - seq - 1) < s->packets_in_flight;
}

// base is the number of bit 0, which is ack_nr + 2. Going from the highest number down, it counts
// the packets received above each gap; a gap with at least three above it is taken as lost. With
// ack_nr 10 and bits for 12, 13 and 14 set, packet 11, reached at i = -1, is resent.
void selective_ack(UTPSocket* s, uint32_t base, const uint8_t* mask, uint8_t len) {
  if (s->packets_in_flight == 0) return;
  uint32_t resends[128];
  int nr = 0;
  int count = 0;
  for (int i = len * 8 - 1; i >= -1; i--) {
    uint32_t v = base + (uint32_t)i;
    if (!in_flight(s, v)) continue;
    bool set = i >= 0 && (mask[i >> 3] >> (i & 7) & 1);
    if (set) {
      count++;
      ack_packet(s, v);
      continue;
    }
    OutPacket* p = s->outbuf.get(v);
    // The unsigned distance also rejects numbers below fast_resend_seq_nr, which have been resent
    // already.
    if (p && p->transmissions > 0 && (uint32_t)(v - s->fast_resend_seq_nr) <= kReorderLimit && count >= 3) {
      // Makes room by dropping the 64 entries collected first. Those have the highest numbers, so
      // the oldest gaps, which block delivery at the peer, are kept.
      if (nr >= 126) {
        memmove(resends, resends + 64, (size_t)(nr - 64) * sizeof resends[0]);
        nr -= 64;
      }
      resends[nr++] = v;
    }
  }
  bool resent = false;
  // Takes from the end of the list, thus lowest number first, and at most four per acknowledgement
  // so that a loss does not set off a burst.
  for (int k = 0; k < 4 && nr > 0; k++) {
    uint32_t v = resends[--nr];
    OutPacket* p = s->outbuf.get(v);
    if (!p) continue;
    send_packet(s, p);
    s->fast_resend_seq_nr = v + 1;
    resent = true;
  }
  if (resent) decay_window(s);
  s->duplicate_ack = (uint32_t)count;
}

void apply_congestion_control(UTPSocket* s, size_t acked, uint32_t min_rtt) {
  // The queuing delay cannot exceed a full round trip, so the round trip of the packets just
  // acknowledged caps the estimate.
  uint32_t our_delay = std::min(s->our_hist.value(), min_rtt);
  utp_callback_arguments a{};
  a.socket = s;
  a.value = (int)(our_delay / 1000);
  call(s->ctx, UTP_ON_DELAY_SAMPLE, &a);
  double target = s->target_delay <= 0 ? kTargetDelay : s->target_delay;
  double delay = our_delay;
  // Drift beyond 200 ms below zero is counted as extra delay, so a clock difference that hides
  // queuing does not keep the window growing.
  if (s->clock_drift < -200000) delay += (double)(-s->clock_drift - 200000) / 7;
  double window = (double)s->max_window;
  // Share of the window that this acknowledgement covers; it spreads the gain over a round trip.
  // With 1200 of 12000 bytes acknowledged and a delay of 50 ms, the factor is 0.1 and the gain
  // 3000 * 0.1 * 0.5 = 150 bytes. At 150 ms it is -150.
  double factor = std::min((double)acked, window) / std::max((double)acked, window);
  double gain = kGainPerRtt * factor * (target - delay) / target;
  // Growth needs a sender that recently filled the window: an unused window says nothing about
  // what the path can carry. Shrinking is still allowed.
  if (gain > 0 && s->ctx->current_ms - s->last_window_full > 1000) gain = 0;
  double ledbat = std::max((double)kMinWindow, window + gain);
  // Slow start adds up to one packet per window acknowledged and ends when it would pass ssthresh
  // or when the delay exceeds 90% of the target. On the acknowledgement that ends it the window is
  // left as it is.
  if (s->slow_start) {
    double ss = window + factor * (double)s->packet_size;
    if (ss > (double)s->ssthresh) {
      s->slow_start = false;
    } else if (delay > target * 0.9) {
      s->slow_start = false;
      s->ssthresh = s->max_window;
    } else {
      s->max_window = (size_t)std::max(ss, ledbat);
    }
  } else {
    s->max_window = (size_t)ledbat;
  }
  s->max_window = std::clamp(s->max_window, kMinWindow, s->send_buffer);
}

// Averages the delay over periods of about 5 seconds, relative to a base that keeps the sums
// small, and takes the change from one average to the next as clock drift.
void update_average_delay(UTPSocket* s, uint32_t actual) {
  uint64_t now = s->ctx->current_ms;
  if (s->average_delay_count == 0 && s->average_delay_sum == 0 && s->average_delay_base == 0)
    s->average_delay_base = actual;
  s->average_delay_sum += (int32_t)(actual - s->average_delay_base);
  s->average_delay_count++;
  if (now <= s->average_sample_time) return;
  int32_t prev = s->average_delay;
  s->average_delay = (int32_t)(s->average_delay_sum / s->average_delay_count);
  s->average_sample_time += 5000;
  s->average_delay_sum = 0;
  s->average_delay_count = 0;
  int32_t lo = std::min(prev, s->average_delay), hi = std::max(prev, s->average_delay);
  // Moves the base so that the previous and new averages lie on both sides of zero or touch it.
  // With averages 300 and 500 the base rises by 300, they become 0 and 200, and the drift is still
  // 200.
  int32_t adjust = lo > 0 ? -lo : hi < 0 ? -hi : 0;
  if (adjust) {
    s->average_delay_base -= (uint32_t)adjust;
    s->average_delay += adjust;
    prev += adjust;
  }
  int32_t drift = s->average_delay - prev;
  s->clock_drift = (s->clock_drift * 7 + drift) / 8;
  s->clock_drift_raw = drift;
}

void deliver(UTPSocket* s, const uint8_t* bytes, size_t length) {
  // After a local close the bytes are discarded, but process still advances ack_nr, so the peer's
  // data is acknowledged and it can finish.
  if (length == 0 || s->state == UTP_CS_FIN_SENT) return;
  utp_callback_arguments a{};
  a.socket = s;
  a.buf = bytes;
  a.len = length;
  call(s->ctx, UTP_ON_READ, &a);
}

// Accepts acknowledgements from the newest number sent down to three older than what is in flight.
// With seq_nr 105 and 5 in flight, 96 to 104 pass; 105, not sent yet, wraps and is refused.
bool ack_in_window(const UTPSocket* s, uint32_t pk_ack) {
  uint32_t allowed = (uint32_t)s->packets_in_flight + 3;
  if (allowed > 0xffff) allowed = 3;
  return (uint32_t)(s->seq_nr - 1 - pk_ack) <= allowed;
}

// Handles one packet on its socket; returns false when it was ignored.
bool process(UTPSocket* s, const uint8_t* bytes, size_t length, bool creating_syn) {
  UTPContext* ctx = s->ctx;
  now_ms(ctx);
  Header h = read_header(bytes);
  // A SYN that opens a connection cannot acknowledge anything of ours, so the check is skipped for
  // it.
  if (!creating_syn && !ack_in_window(s, h.ack_nr)) {
    log_line(ctx, s, "uTP: packet ack_nr %u outside the window (seq_nr %u), ignored", h.ack_nr, s->seq_nr);
    return false;
  }
  const uint8_t* p = bytes + UTP_HEADER_SIZE;
  const uint8_t* end = bytes + length;
  const uint8_t* sack = nullptr;
  uint8_t sack_len = 0;
  for (uint8_t ext = h.ext; ext != 0;) {
    // Each extension is a next type, a length and that many bytes. Both header bytes and the whole
    // body must lie inside the datagram before they are read.
    if (end - p < 2 || end - p - 2 < p[1]) {
      log_line(ctx, s, "uTP: extension runs past the end of the packet, ignored");
      return false;
    }
    uint8_t next = p[0], len = p[1];
    p += 2;
    if (ext == 1) {
      sack = p;
      sack_len = len;
    } else if (ext == 2) {
      if (len != 8) {
        log_line(ctx, s, "uTP: extension 2 of %u bytes, ignored", len);
        return false;
      }
      memcpy(s->extensions, p, 8);
    }
    p += len;
    ext = next;
  }
  const uint8_t* data = p;
  size_t data_len = (size_t)(end - p);

  // The first answer to our SYN reveals the peer's numbering. A STATE packet carries the number
  // the peer will use next, so the one before it counts as received.
  if (s->state == UTP_CS_SYN_SENT) s->ack_nr = h.seq_nr - 1;
  s->last_got_packet = ctx->current_ms;
  if (creating_syn) return true;

  // Distance from the next expected number: 0 is in order, more is ahead, and older packets wrap
  // to huge values.
  uint32_t d = h.seq_nr - s->ack_nr - 1;
  if (d >= kReorderLimit) {
    // A packet already received usually means that our acknowledgement was lost, so it is sent
    // again or the peer would keep resending. STATE packets are left out, or two sides could
    // answer each other's acknowledgements forever.
    if (h.type != UTP_ST_STATE && d >= 0u - kReorderLimit) schedule_ack(s);
    return false;
  }

  uint32_t oldest = s->seq_nr - s->packets_in_flight;
  // Number of packets newly acknowledged. With oldest 100 and 5 in flight, ack_nr 102 gives 3; an
  // old ack_nr 98 wraps to a huge value and is set to 0 below.
  uint32_t acks = h.ack_nr - (oldest - 1);
  if (acks > s->packets_in_flight) acks = 0;
  if (s->packets_in_flight > 0) {
    if (h.type == UTP_ST_STATE && h.ack_nr == oldest - 1)
      s->duplicate_ack++;
    else
      s->duplicate_ack = 0;
  }

  uint64_t us = now_us(ctx);
  uint32_t min_rtt = UINT32_MAX;
  size_t acked_bytes = 0;
  // Sums must be taken now, because ack_packet frees the entries later on. Cumulative and
  // selective ranges cannot overlap, as the mask starts two past ack_nr.
  auto count_acked = [&](uint32_t seq) {
    const OutPacket* pk = s->outbuf.get(seq);
    if (!pk || pk->transmissions == 0) return;
    acked_bytes += pk->payload;
    uint32_t sample = pk->time_sent < us ? (uint32_t)std::min<uint64_t>(us - pk->time_sent, UINT32_MAX) : 50000;
    min_rtt = std::min(min_rtt, sample);
  };
  for (uint32_t i = 0; i < acks; i++) count_acked(oldest + i);
  if (sack)
    for (int i = 0; i < sack_len * 8; i++)
      if ((sack[i >> 3] >> (i & 7) & 1) && in_flight(s, h.ack_nr + 2 + (uint32_t)i))
        count_acked(h.ack_nr + 2 + (uint32_t)i);

  uint32_t actual_delay = 0;
  if (h.ts != 0) {
    uint32_t their_delay = (uint32_t)us - h.ts;
    s->reply_micro = their_delay;
    uint32_t prev_base = s->their_hist.initialised ? s->their_hist.delay_base : 0;
    s->their_hist.add(their_delay, ctx->current_ms);
    // When the base of the incoming delay falls, the clocks have probably moved against each
    // other, so the base of the outgoing delay is raised by the same amount. A rise wraps to a
    // huge value and, like a jump over 10 ms, is ignored.
    uint32_t fell = prev_base - s->their_hist.delay_base;
    if (prev_base && fell && fell <= 10000) s->our_hist.shift(fell);
  }
  if (h.ts_diff != 0 && h.ts_diff != kNoDelay) {
    actual_delay = h.ts_diff;
    s->our_hist.add(actual_delay, ctx->current_ms);
    update_average_delay(s, actual_delay);
    s->last_measured_delay = ctx->current_ms;
  }
  // A one-way delay above the round trip means that the base is too low; raising it corrects the
  // samples that follow.
  if (min_rtt != UINT32_MAX && s->our_hist.value() > min_rtt) s->our_hist.shift(s->our_hist.value() - min_rtt);
  if (actual_delay && acked_bytes) apply_congestion_control(s, acked_bytes, min_rtt);

  if (acks <= s->packets_in_flight) {
    s->max_window_user = h.wnd;
    if (h.wnd == 0) s->zero_window_deadline = ctx->current_ms + kZeroWindowWait;
    if (h.type == UTP_ST_STATE && s->state == UTP_CS_SYN_SENT) {
      // The state changes before the report, so the host can already write from inside the
      // callback; utp_socket_write accepts data only when connected.
      s->state = UTP_CS_CONNECTED;
      report_connect(s);
    } else if (h.type == UTP_ST_DATA && s->state == UTP_CS_SYN_RECV) {
      s->state = UTP_CS_CONNECTED;
    }
    // The FIN was the last number used, so an acknowledgement of seq_nr - 1 covers everything and
    // the socket can go at the next timer run.
    if (s->state == UTP_CS_FIN_SENT && h.ack_nr == s->seq_nr - 1) s->state = UTP_CS_DESTROY;
    if (seq_less(s->fast_resend_seq_nr, h.ack_nr + 1)) s->fast_resend_seq_nr = h.ack_nr + 1;
    for (uint32_t i = 0; i < acks; i++) {
      // A result of 1 means the packet had been acknowledged selectively; its number is still
      // released here. Numbers never sent end the loop.
      if (ack_packet(s, s->seq_nr - s->packets_in_flight) == 2) break;
      s->packets_in_flight--;
    }
    while (s->packets_in_flight > 0 && !s->outbuf.get(s->seq_nr - s->packets_in_flight)) s->packets_in_flight--;
    // The packet that flush_packets held back as small has nothing left to wait for.
    if (s->packets_in_flight == 1) {
      OutPacket* last = s->outbuf.get(s->seq_nr - 1);
      if (last && last->transmissions == 0) send_packet(s, last);
    }
    if (s->fast_timeout) {
      // The resend goes on only while the oldest unacknowledged packet is exactly the next in
      // turn. If timed-out packet 100 is acknowledged, 101 is sent at once; if the oldest is any
      // other number, normal sending takes over.
      if (s->seq_nr - s->packets_in_flight != s->fast_resend_seq_nr) {
        s->fast_timeout = false;
      } else {
        OutPacket* pk = s->outbuf.get(s->fast_resend_seq_nr);
        if (pk && pk->transmissions > 0) send_packet(s, pk);
        s->fast_resend_seq_nr++;
      }
    }
  }

  if (sack) selective_ack(s, h.ack_nr + 2, sack, sack_len);

  if (s->state == UTP_CS_CONNECTED_FULL && !is_full(s)) {
    s->state = UTP_CS_CONNECTED;
    report_state(s, UTP_STATE_WRITABLE);
  }

  if (h.type == UTP_ST_STATE) return true;
  if (s->state != UTP_CS_CONNECTED && s->state != UTP_CS_CONNECTED_FULL && s->state != UTP_CS_FIN_SENT)
    return true;
  if (h.type == UTP_ST_FIN && !s->got_fin) {
    s->got_fin = true;
    // Remembered even when the FIN comes early: the end of the stream is reported only once ack_nr
    // reaches this number.
    s->eof_seq = h.seq_nr;
  }

  if (d == 0) {
    deliver(s, data, data_len);
    // With ack_nr 10 and packets 12 and 13 waiting, the arrival of 11 delivers all three in order
    // and leaves ack_nr at 13.
    s->ack_nr++;
    for (;;) {
      if (s->got_fin && s->eof_seq == s->ack_nr) {
        if (s->state != UTP_CS_FIN_SENT) {
          s->state = UTP_CS_GOT_FIN;
          s->rto_deadline = ctx->current_ms + std::min<uint32_t>(s->rto * 3, 60);
          report_state(s, UTP_STATE_EOF);
        }
        send_ack(s);
        s->reorder_count = 0;
        break;
      }
      if (s->reorder_count == 0) break;
      InPacket* next = s->inbuf.get(s->ack_nr + 1);
      if (!next) break;
      // Unlinked before the callback runs, then freed after it, since the callback reads the bytes
      // in place.
      s->inbuf.clear(next->seq);
      deliver(s, next->data, next->length);
      free(next);
      s->ack_nr++;
      s->reorder_count--;
    }
    schedule_ack(s);
    return true;
  }

  // Nothing can follow the FIN, and a packet that is already waiting must not replace its first
  // copy, which would leak it and count it twice.
  if (s->got_fin && seq_less(s->eof_seq, h.seq_nr)) return true;
  if (s->inbuf.get(h.seq_nr)) return true;
  InPacket* held = static_cast<InPacket*>(malloc(sizeof(InPacket) + data_len));
  if (!held) return true;
  held->seq = h.seq_nr;
  held->length = (uint32_t)data_len;
  memcpy(held->data, data, data_len);
  s->inbuf.put(s->ack_nr + 1, h.seq_nr, held);
  s->reorder_count++;
  schedule_ack(s);
  return true;
}

UTPSocket* find(UTPContext* ctx, const Addr& addr, uint16_t id) {
  auto it = ctx->sockets.find(Key{addr, id});
  return it == ctx->sockets.end() ? nullptr : it->second;
}

void forget_socket(UTPContext* ctx, UTPSocket* s) {
  drop_deferred_ack(s);
  if (ctx->last_socket == s) ctx->last_socket = nullptr;
  auto& unbound = ctx->unbound;
  unbound.erase(std::remove(unbound.begin(), unbound.end(), s), unbound.end());
}

// The socket leaves every list of the context before the host is told, so it can no longer be
// found. The host must drop its pointer on this report, as the memory is freed right after it.
void destroy_socket(UTPContext* ctx, UTPSocket* s) {
  forget_socket(ctx, s);
  if (s->in_table) {
    ctx->sockets.erase(Key{s->addr, s->recv_id});
    s->in_table = false;
  }
  report_state(s, UTP_STATE_DESTROYING);
  delete s;
}

void enter_table(UTPContext* ctx, UTPSocket* s) {
  Key key{s->addr, s->recv_id};
  auto it = ctx->sockets.find(key);
  if (it != ctx->sockets.end() && it->second != s) {
    UTPSocket* old = it->second;
    // The entry is erased here and the flag cleared, so destroy_socket does not remove the key
    // that the new socket is about to take.
    old->in_table = false;
    ctx->sockets.erase(it);
    destroy_socket(ctx, old);
  }
  ctx->sockets[key] = s;
  s->in_table = true;
  auto& unbound = ctx->unbound;
  unbound.erase(std::remove(unbound.begin(), unbound.end(), s), unbound.end());
}

size_t udp_mtu(UTPContext* ctx, const sockaddr* sa, socklen_t len) {
  utp_callback_arguments a{};
  a.address = sa;
  a.address_len = len;
  return (size_t)call(ctx, UTP_GET_UDP_MTU, &a);
}

// Common initialisation of a connecting or an accepted socket.
void init_socket(UTPSocket* s, const sockaddr* sa, socklen_t len, const Addr& addr) {
  UTPContext* ctx = s->ctx;
  uint64_t now = now_ms(ctx);
  memcpy(&s->sa, sa, std::min<size_t>(len, sizeof s->sa));
  s->sa_len = len;
  s->addr = addr;
  s->last_got_packet = s->last_sent_packet = s->last_measured_delay = now;
  // Set back a second so that the first loss may halve the window at once.
  s->last_window_full = s->last_window_decay = now - 1000;
  s->average_sample_time = now + 5000;
  s->our_hist.clear(now);
  s->their_hist.clear(now);
  size_t mtu = udp_mtu(ctx, sa, len);
  // An MTU of 1200 leaves 1176 bytes of payload. The comparison comes first because subtracting
  // the header from a tiny MTU would wrap.
  s->packet_size = mtu > UTP_HEADER_SIZE + 16 ? mtu - UTP_HEADER_SIZE : 16;
  s->max_window = s->packet_size;
}

// Answers a packet of an unknown connection with one RESET per (address, id, seq_nr).
void send_reset(UTPContext* ctx, const Addr& addr, const sockaddr* to, socklen_t to_len, uint16_t id,
                uint32_t seq) {
  now_ms(ctx);
  for (ResetRecord& r : ctx->resets)
    if (r.addr == addr && r.id == id && r.seq_nr == seq) {
      // Refreshing the time means that a peer repeating the same packet gets no second answer
      // until it has been quiet for kResetRecordLife.
      r.time = ctx->current_ms;
      return;
    }
  if (ctx->resets.size() > kMaxResetRecords) return;
  ctx->resets.push_back(ResetRecord{addr, id, seq, ctx->current_ms});
  uint8_t bytes[UTP_HEADER_SIZE];
  Header h{};
  h.type = UTP_ST_RESET;
  // Returns the id from the offending packet, which is the peer's send_id; handle_reset is built
  // to match that.
  h.connid = id;
  h.ts = (uint32_t)now_us(ctx);
  h.seq_nr = random32(ctx);
  h.ack_nr = seq;
  write_header(bytes, h);
  utp_callback_arguments a{};
  a.buf = bytes;
  a.len = sizeof bytes;
  a.address = to;
  a.address_len = to_len;
  call(ctx, UTP_SENDTO, &a);
}

int accept_syn(UTPContext* ctx, const uint8_t* bytes, size_t length, const Header& h, const Addr& addr,
               const sockaddr* from, socklen_t from_len) {
  if (!ctx->callbacks[UTP_ON_ACCEPT]) return 0;
  // The SYN carries the id the caller wants to receive. If it is 100, we send with 100 and receive
  // on 101, mirroring UTP_Connect.
  uint16_t recv_id = (uint16_t)(h.connid + 1);
  // Must be caught before a socket is created: enter_table destroys an existing socket with the
  // same key, which would end a live connection.
  if (find(ctx, addr, recv_id)) {
    log_line(ctx, nullptr, "uTP: duplicate SYN for connection %u, ignored", h.connid);
    return 0;
  }
  if (ctx->sockets.size() > kMaxSocketsOnAccept) {
    log_line(ctx, nullptr, "uTP: socket table full, SYN refused");
    return 0;
  }
  if (ctx->callbacks[UTP_ON_FIREWALL]) {
    utp_callback_arguments a{};
    a.address = from;
    a.address_len = from_len;
    if (call(ctx, UTP_ON_FIREWALL, &a)) return 0;
  }
  UTPSocket* s = utp_socket_create(ctx);
  init_socket(s, from, from_len, addr);
  s->recv_id = recv_id;
  s->send_id = h.connid;
  s->conn_seed = h.connid;
  // The SYN itself uses up a number, so the caller's first data packet is expected at h.seq_nr +
  // 1.
  s->ack_nr = h.seq_nr;
  s->seq_nr = random32(ctx);
  s->fast_resend_seq_nr = s->seq_nr;
  s->state = UTP_CS_SYN_RECV;
  s->retransmit_timeout = s->rto;
  s->rto_deadline = ctx->current_ms + s->rto;
  enter_table(ctx, s);
  overhead(s, false, length, UTP_CONNECT_OVERHEAD);
  process(s, bytes, length, true);
  // Answers before the host hears of the socket, so the caller's SYN is acknowledged ahead of
  // anything the host sends from the callback.
  send_ack(s);
  utp_callback_arguments a{};
  a.socket = s;
  a.address = from;
  a.address_len = from_len;
  call(ctx, UTP_ON_ACCEPT, &a);
  return 1;
}

int handle_reset(UTPContext* ctx, const Header& h, const Addr& addr, size_t length) {
  // A RESET may carry our recv_id or, when it echoes a packet of ours, our send_id. The accepting
  // side has its recv_id one above that, the connecting side one below, so both are tried and
  // confirmed against send_id.
  UTPSocket* s = find(ctx, addr, h.connid);
  if (!s) {
    s = find(ctx, addr, (uint16_t)(h.connid + 1));
    if (s && s->send_id != h.connid) s = nullptr;
  }
  if (!s) {
    s = find(ctx, addr, (uint16_t)(h.connid - 1));
    if (s && s->send_id != h.connid) s = nullptr;
  }
  if (!s) return 0;
  int code = s->state == UTP_CS_SYN_SENT ? UTP_ECONNREFUSED : UTP_ECONNRESET;
  // A socket already closed by the host can be removed by the timer. Otherwise it stays in RESET
  // until the host closes it, so the host's pointer remains valid.
  s->state = s->state == UTP_CS_FIN_SENT ? UTP_CS_DESTROY : UTP_CS_RESET;
  overhead(s, false, length, UTP_CLOSE_OVERHEAD);
  report_error(s, code);
  return 1;
}

void timeout_step(UTPSocket* s) {
  UTPContext* ctx = s->ctx;
  uint64_t now = ctx->current_ms;
  if (s->state != UTP_CS_DESTROY) flush_packets(s);
  switch (s->state) {
    case UTP_CS_SYN_SENT:
    case UTP_CS_SYN_RECV:
    case UTP_CS_CONNECTED:
    case UTP_CS_CONNECTED_FULL:
    case UTP_CS_FIN_SENT: {
      if (s->max_window_user == 0 && s->zero_window_deadline && now >= s->zero_window_deadline)
        s->max_window_user = kZeroWindowProbe;
      if (s->rto_deadline && now >= s->rto_deadline) {
        // An accepted connection becomes CONNECTED only when data arrives; if none comes before
        // the first deadline, it is dropped without a retry.
        if (s->state == UTP_CS_SYN_RECV) {
          s->state = UTP_CS_DESTROY;
          report_error(s, UTP_ETIMEDOUT);
          return;
        }
        // Retries run out at the third expiry for a SYN, the fourth after a close and the eleventh
        // otherwise. An unanswered SYN expires after 3, 9 and 21 seconds, as the wait doubles from
        // 3 to 6 to 12.
        if (s->retransmit_count > 9 || (s->state == UTP_CS_SYN_SENT && s->retransmit_count > 1) ||
            (s->state == UTP_CS_FIN_SENT && s->retransmit_count > 2)) {
          s->state = s->state == UTP_CS_FIN_SENT ? UTP_CS_DESTROY : UTP_CS_RESET;
          report_error(s, UTP_ETIMEDOUT);
          return;
        }
        s->retransmit_timeout = std::min(s->retransmit_timeout * 2, kMaxRetransmitTimeout);
        s->rto_deadline = now + s->retransmit_timeout;
        s->duplicate_ack = 0;
        if (s->packets_in_flight > 0) {
          s->max_window = s->packet_size;
          s->slow_start = true;
          // Everything sent counts as lost and leaves bytes_in_flight, or the window, now a single
          // packet, would stay full. Only the oldest goes out at once; the others follow through
          // flush_packets or the fast_timeout step in process.
          for (uint32_t seq = s->seq_nr - s->packets_in_flight; seq != s->seq_nr; seq++) {
            OutPacket* p = s->outbuf.get(seq);
            if (!p || p->transmissions == 0 || p->need_resend) continue;
            p->need_resend = 1;
            s->bytes_in_flight -= std::min<size_t>(p->payload, s->bytes_in_flight);
          }
          s->retransmit_count++;
          s->fast_timeout = true;
          s->timeout_seq_nr = s->seq_nr;
          uint32_t first = s->seq_nr - s->packets_in_flight;
          OutPacket* p = s->outbuf.get(first);
          if (p) send_packet(s, p);
          s->fast_resend_seq_nr = first + 1;
        } else if (s->max_window > s->packet_size) {
          s->max_window = std::max(s->max_window * 2 / 3, s->packet_size);
        } else {
          // Raises a window that had shrunk below one packet; otherwise a full packet would never
          // fit, even with nothing in flight.
          s->max_window = s->packet_size;
          s->slow_start = true;
        }
      }
      if (s->state == UTP_CS_CONNECTED_FULL && !is_full(s)) {
        s->state = UTP_CS_CONNECTED;
        report_state(s, UTP_STATE_WRITABLE);
      }
      // Regular traffic from us updates last_sent_packet, so only a connection on which we have
      // been silent for 29 seconds sends this.
      if ((s->state == UTP_CS_CONNECTED || s->state == UTP_CS_CONNECTED_FULL) &&
          now - s->last_sent_packet >= kKeepAlive)
        send_ack(s, true);
      break;
    }
    case UTP_CS_GOT_FIN:
    case UTP_CS_DESTROY_DELAY:
      if (now >= s->rto_deadline) {
        s->state = s->state == UTP_CS_DESTROY_DELAY ? UTP_CS_DESTROY : UTP_CS_RESET;
        if (s->packets_in_flight > 0) report_error(s, UTP_ECONNRESET);
      }
      break;
    default:
      break;
  }
}

// Ignores its argument; utp_context_create depends on that when it passes null.
uint64_t default_ms(utp_callback_arguments*) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

uint64_t default_us(utp_callback_arguments*) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000 + (uint64_t)ts.tv_nsec / 1000;
}

uint64_t default_random(utp_callback_arguments*) { return (uint64_t)rand(); }

bool is_ipv6(const utp_callback_arguments* a) {
  return a->address && a->address->sa_family == AF_INET6;
}
uint64_t default_mtu(utp_callback_arguments* a) { return is_ipv6(a) ? 1232 : 1402; }
uint64_t default_overhead(utp_callback_arguments* a) { return is_ipv6(a) ? 76 : 28; }

}  // namespace

UTPContext* utp_context_create(int api_version) {
  if (api_version != 2) return nullptr;
  UTPContext* ctx = new UTPContext();
  ctx->callbacks[UTP_GET_UDP_MTU] = default_mtu;
  ctx->callbacks[UTP_GET_UDP_OVERHEAD] = default_overhead;
  ctx->callbacks[UTP_GET_MILLISECONDS] = default_ms;
  ctx->callbacks[UTP_GET_MICROSECONDS] = default_us;
  ctx->callbacks[UTP_GET_RANDOM] = default_random;
  ctx->current_ms = default_ms(nullptr);
  ctx->last_check = ctx->current_ms;
  return ctx;
}

// Collects the sockets first, because destroy_socket erases from both containers. No socket
// appears twice, as enter_table takes it off the unbound list.
void utp_context_destroy(UTPContext* ctx) {
  if (!ctx) return;
  std::vector<UTPSocket*> all;
  for (auto& e : ctx->sockets) all.push_back(e.second);
  all.insert(all.end(), ctx->unbound.begin(), ctx->unbound.end());
  for (UTPSocket* s : all) destroy_socket(ctx, s);
  delete ctx;
}

void utp_context_set_callback(UTPContext* ctx, int slot, utp_callback_t fn) {
  if (ctx && slot >= 0 && slot < UTP_ARRAY_SIZE) ctx->callbacks[slot] = fn;
}
void utp_context_set_user(UTPContext* ctx, void* user) { ctx->user = user; }
void* utp_context_get_user(UTPContext* ctx) { return ctx->user; }
void utp_context_set_log_level(UTPContext* ctx, int level, bool on) {
  if (level >= 0 && level < 3) ctx->log[level] = on;
}
size_t utp_context_socket_count(UTPContext* ctx) { return ctx->sockets.size(); }

UTPSocket* utp_socket_create(UTPContext* ctx) {
  if (!ctx) return nullptr;
  UTPSocket* s = new UTPSocket(ctx);
  // Listed here until it enters the table, so a socket that never connects is still freed with the
  // context.
  ctx->unbound.push_back(s);
  return s;
}

void utp_socket_set_user(UTPSocket* s, void* user) {
  if (s) s->user = user;
}
void* utp_socket_get_user(UTPSocket* s) { return s ? s->user : nullptr; }
int utp_socket_state(const UTPSocket* s) { return s->state; }
UTPContext* utp_socket_context(const UTPSocket* s) { return s->ctx; }

void utp_socket_get_stats(const UTPSocket* s, utp_socket_stats* o) {
  o->seq_nr = s->seq_nr;
  o->ack_nr = s->ack_nr;
  o->packets_in_flight = s->packets_in_flight;
  o->bytes_in_flight = s->bytes_in_flight;
  o->max_window = s->max_window;
  o->max_window_user = s->max_window_user;
  o->packet_size = s->packet_size;
  o->rto = s->rto;
  o->retransmit_timeout = s->retransmit_timeout;
  o->retransmit_count = s->retransmit_count;
  o->recv_id = s->recv_id;
  o->send_id = s->send_id;
  o->reorder_count = s->reorder_count;
  o->slow_start = s->slow_start;
}

// Starts the handshake and returns before it completes; the host hears of the result through the
// connect or error callback. A bad address or a socket already used returns -1 and marks the
// socket DESTROY, after which utp_check_timeouts frees it.
int UTP_Connect(UTPSocket* s, const sockaddr* to, socklen_t to_len) {
  if (!s) return -1;
  Addr addr;
  if (s->state != UTP_CS_UNINITIALIZED || !to_addr(to, to_len, &addr)) {
    s->state = UTP_CS_DESTROY;
    return -1;
  }
  UTPContext* ctx = s->ctx;
  init_socket(s, to, to_len, addr);
  uint16_t r;
  // The id must be free for this peer, since entering the table with a taken key would destroy the
  // socket that holds it.
  do {
    r = (uint16_t)random32(ctx);
  } while (find(ctx, addr, r));
  s->conn_seed = r;
  s->recv_id = r;
  s->send_id = (uint16_t)(r + 1);
  enter_table(ctx, s);
  s->state = UTP_CS_SYN_SENT;
  s->retransmit_timeout = 3000;
  s->rto_deadline = ctx->current_ms + 3000;
  s->seq_nr = random32(ctx);
  s->fast_resend_seq_nr = s->seq_nr;
  s->last_rcv_win = receive_window(s);

  OutPacket* p = static_cast<OutPacket*>(malloc(sizeof(OutPacket) + UTP_HEADER_SIZE));
  if (!p) return -1;
  p->seq = s->seq_nr;
  p->time_sent = 0;
  p->payload = 0;
  p->length = UTP_HEADER_SIZE;
  p->transmissions = 0;
  p->need_resend = 0;
  Header h{};
  h.type = UTP_ST_SYN;
  // Unlike later packets, the SYN carries recv_id; the peer derives both of its ids from it.
  h.connid = s->recv_id;
  h.wnd = (uint32_t)s->last_rcv_win;
  h.seq_nr = s->seq_nr;
  write_header(p->data, h);
  s->outbuf.put(s->seq_nr, s->seq_nr, p);
  s->seq_nr++;
  s->packets_in_flight++;
  send_packet(s, p);
  return 0;
}

// Returns the number of bytes taken, which can be fewer than length or 0. A short count puts the
// socket in CONNECTED_FULL, and the host should write the rest after UTP_STATE_WRITABLE.
size_t utp_socket_write(UTPSocket* s, const void* bytes, size_t length) {
  if (!s || s->state != UTP_CS_CONNECTED) return 0;
  now_ms(s->ctx);
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  size_t left = length;
  while (left > 0) {
    size_t piece = std::min(left, s->packet_size);
    if (is_full(s, (long)piece)) {
      // Records that the sender was limited by the window, which apply_congestion_control requires
      // before it lets the window grow.
      s->last_window_full = s->ctx->current_ms;
      s->state = UTP_CS_CONNECTED_FULL;
      break;
    }
    write_outgoing(s, p, piece, UTP_ST_DATA);
    p += piece;
    left -= piece;
  }
  return length - left;
}

void utp_socket_read_done(UTPSocket* s) {
  if (!s || s->state == UTP_CS_UNINITIALIZED || s->state == UTP_CS_DESTROY) return;
  size_t window = receive_window(s);
  if (window <= s->last_rcv_win) return;
  // A peer that was told zero has stopped sending, so it hears of the new room at once; otherwise
  // the update can wait for the next flush.
  if (s->last_rcv_win == 0)
    send_ack(s);
  else
    schedule_ack(s);
}

// Never frees the socket itself: it only sets a state, and utp_check_timeouts destroys the socket
// later, so the host keeps a valid pointer until UTP_STATE_DESTROYING.
void utp_socket_close(UTPSocket* s) {
  if (!s) return;
  now_ms(s->ctx);
  switch (s->state) {
    case UTP_CS_CONNECTED:
    case UTP_CS_CONNECTED_FULL:
      // Set before the FIN is queued, so writes are refused from here on and the FIN's number
      // stays the last one.
      s->state = UTP_CS_FIN_SENT;
      write_outgoing(s, nullptr, 0, UTP_ST_FIN);
      break;
    case UTP_CS_SYN_SENT:
      s->rto_deadline = s->ctx->current_ms + std::min<uint32_t>(s->rto * 2, 60);
      s->state = UTP_CS_DESTROY_DELAY;
      break;
    case UTP_CS_GOT_FIN:
      s->state = UTP_CS_DESTROY_DELAY;
      break;
    default:
      s->state = UTP_CS_DESTROY;
      break;
  }
}

int utp_input_datagram(UTPContext* ctx, const uint8_t* bytes, size_t length, const sockaddr* from,
                       socklen_t from_len) {
  if (!ctx || !bytes) return 0;
  if (length < UTP_HEADER_SIZE) {
    log_line(ctx, nullptr, "uTP: datagram of %zu bytes is shorter than a header, ignored", length);
    return 0;
  }
  Header h = read_header(bytes);
  if (h.version != UTP_VERSION || h.type > UTP_ST_SYN || h.ext > 2) {
    log_line(ctx, nullptr, "uTP: datagram with version %u, type %u, extension %u, ignored", h.version, h.type,
             h.ext);
    return 0;
  }
  Addr addr;
  if (!to_addr(from, from_len, &addr)) {
    log_line(ctx, nullptr, "uTP: datagram from an address that is neither IPv4 nor IPv6, ignored");
    return 0;
  }
  if (h.type == UTP_ST_SYN) return accept_syn(ctx, bytes, length, h, addr, from, from_len);
  if (h.type == UTP_ST_RESET) return handle_reset(ctx, h, addr, length);

  UTPSocket* s = ctx->last_socket;
  // The cached socket counts only if both address and id match; several connections may share one
  // peer address.
  if (!s || !(s->addr == addr) || s->recv_id != h.connid) s = find(ctx, addr, h.connid);
  if (s) {
    ctx->last_socket = s;
    overhead(s, false, length, h.type == UTP_ST_STATE ? UTP_ACK_OVERHEAD : UTP_PAYLOAD);
    return process(s, bytes, length, false) ? 1 : 0;
  }
  send_reset(ctx, addr, from, from_len, h.connid, h.seq_nr);
  return 0;
}

// The host must call this regularly, as it is what drives retransmission, keep-alives and the
// freeing of closed sockets. Calls within 500 ms of the last run do nothing, so deadlines are met
// only to about that precision.
void utp_check_timeouts(UTPContext* ctx) {
  if (!ctx) return;
  uint64_t now = now_ms(ctx);
  if (now - ctx->last_check < 500) return;
  ctx->last_check = now;
  auto& r = ctx->resets;
  r.erase(std::remove_if(r.begin(), r.end(), [now](const ResetRecord& x) { return now - x.time >= kResetRecordLife; }),
          r.end());
  // Works on a copy because destroy_socket changes the table and the unbound list. Sockets not yet
  // connected have no timers and are included only when they are to be destroyed.
  std::vector<UTPSocket*> all;
  all.reserve(ctx->sockets.size() + ctx->unbound.size());
  for (auto& e : ctx->sockets) all.push_back(e.second);
  for (UTPSocket* s : ctx->unbound)
    if (s->state == UTP_CS_DESTROY) all.push_back(s);
  for (UTPSocket* s : all) {
    timeout_step(s);
    if (s->state == UTP_CS_DESTROY) destroy_socket(ctx, s);
  }
}

void utp_flush_deferred_acks(UTPContext* ctx) {
  if (!ctx) return;
  std::vector<UTPSocket*> owed;
  // The list is swapped out so that acknowledgements scheduled from callbacks during the loop go
  // to a fresh list and wait for the next flush.
  owed.swap(ctx->deferred_acks);
  for (UTPSocket* s : owed) {
    // A packet sent from a callback earlier in the loop may already have carried this
    // acknowledgement and cleared the flag.
    if (!s->ack_owed) continue;
    s->ack_owed = false;
    send_ack(s);
  }
}
