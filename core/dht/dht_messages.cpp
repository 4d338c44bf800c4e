// The DHT engine's messages: the bounded bencode reader for received datagrams, the
// writers for every message it sends, and how each received query and reply is
// handled. The table and the searches these handlers update live in dht_table.cpp and
// dht_search.cpp.
#include <arpa/inet.h>
#include <cinttypes>
#include <algorithm>
#include <cstdio>

#include "core/dht/dht_message.h"
#include "core/dht/dht_state.h"

namespace {

// ---- Reading ----

constexpr int kMaxDepth = 16;

struct Span {
  const uint8_t* p = nullptr;
  size_t n = 0;
  bool is(const char* text) const { return n == strlen(text) && memcmp(p, text, n) == 0; }
};

enum BType { kInt, kStr, kList, kDict };

struct BValue {
  BType type = kInt;
  Span raw;  // the whole encoding
  Span str;  // a string's bytes
  bool negative = false;
  uint64_t number = 0;
};

// Bencoded dictionaries keep their keys sorted as raw byte strings, each once.
bool key_before(const Span& a, const Span& b) {
  int c = memcmp(a.p, b.p, std::min(a.n, b.n));
  return c < 0 || (c == 0 && a.n < b.n);
}

struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  const char* refusal = nullptr;

  bool fail(const char* why) {
    if (!refusal) refusal = why;
    return false;
  }

  // Digits up to the terminator; no leading zeros, at most 20 digits.
  bool digits(char terminator, uint64_t* out) {
    const uint8_t* start = p;
    uint64_t v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
      if (p - start >= 20) return fail("number too long");
      uint64_t d = (uint64_t)(*p - '0');
      if (v > (UINT64_MAX - d) / 10) return fail("number too large");
      v = v * 10 + d;
      p++;
    }
    if (p == end) return fail("Truncated message.");
    if (p == start || *p != terminator) return fail("malformed number");
    if (p - start > 1 && *start == '0') return fail("number with leading zeros");
    p++;
    *out = v;
    return true;
  }

  bool value(BValue& v, int depth) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    if (p >= end) return fail("Truncated message.");
    const uint8_t* start = p;
    uint8_t c = *p;
    if (c == 'i') {
      p++;
      v.type = kInt;
      v.negative = p < end && *p == '-';
      if (v.negative) p++;
      if (!digits('e', &v.number)) return false;
      if (v.negative && v.number == 0) return fail("malformed number");
    } else if (c >= '0' && c <= '9') {
      uint64_t n;
      if (!digits(':', &n)) return false;
      if (n > (uint64_t)(end - p)) return fail("Truncated message.");
      v.type = kStr;
      v.str = {p, (size_t)n};
      p += n;
    } else if (c == 'l' || c == 'd') {
      p++;
      v.type = c == 'l' ? kList : kDict;
      Span last_key;
      for (;;) {
        if (p >= end) return fail("Truncated message.");
        if (*p == 'e') {
          p++;
          break;
        }
        BValue item;
        if (v.type == kDict) {
          if (*p < '0' || *p > '9') return fail("dictionary key is not a string");
          if (!value(item, depth + 1)) return false;
          if (last_key.p && !key_before(last_key, item.str)) return fail("dictionary keys out of order");
          last_key = item.str;
        }
        if (!value(item, depth + 1)) return false;
      }
    } else {
      return fail("not a bencoded value");
    }
    v.raw = {start, (size_t)(p - start)};
    return true;
  }
};

// Walks an already checked list or dictionary: for a dictionary each call gives a key
// and its value, for a list each item.
struct Walker {
  Reader r;
  explicit Walker(const BValue& container) : r{container.raw.p + 1, container.raw.p + container.raw.n - 1} {}
  bool next(BValue& item, Span* key = nullptr) {
    if (r.p >= r.end) return false;
    if (key) {
      BValue k;
      r.value(k, 0);
      *key = k.str;
    }
    return r.value(item, 0);
  }
};

// The entry with the key (each key occurs once: the reader refused anything else).
bool dict_get(const BValue& dict, const char* key, BValue& out) {
  if (dict.type != kDict) return false;
  Walker w(dict);
  Span k;
  BValue v;
  while (w.next(v, &k)) {
    if (k.is(key)) {
      out = v;
      return true;
    }
  }
  return false;
}

bool get_string(const BValue& dict, const char* key, Span& out) {
  BValue v;
  if (!dict_get(dict, key, v) || v.type != kStr) return false;
  out = v.str;
  return true;
}

bool get_bytes(const BValue& dict, const char* key, uint8_t* out, int min, int max, int* len) {
  Span s;
  if (!get_string(dict, key, s) || (int)s.n < min || (int)s.n > max) return false;
  memcpy(out, s.p, s.n);
  *len = (int)s.n;
  return true;
}

int get_port(const BValue& dict, const char* key) {
  BValue v;
  if (!dict_get(dict, key, v) || v.type != kInt || v.negative || v.number < 1 || v.number > 65535) return 0;
  return (int)v.number;
}

}  // namespace

int vesk_dht_parse_message(const uint8_t* buf, size_t len, vesk_dht_message* m) {
  memset(m, 0, sizeof *m);
  m->want = -1;
  auto refuse = [&](const char* why) {
    m->kind = VESK_DHT_UNPARSEABLE;
    m->refusal = why;
    return VESK_DHT_UNPARSEABLE;
  };
  Reader r{buf, buf + len};
  BValue top;
  if (len == 0 || buf[0] != 'd') return refuse("not a bencoded dictionary");
  if (!r.value(top, 0)) return refuse(r.refusal);
  if (r.p != r.end) return refuse("bytes after the message");

  Span y, q, s;
  if (!get_string(top, "y", y)) return refuse("no message type");
  if (get_string(top, "t", s) && s.n >= 1 && s.n <= sizeof m->tid) {
    memcpy(m->tid, s.p, s.n);
    m->tid_len = (int)s.n;
  }
  if (get_string(top, "v", s) && s.n == 4) {
    memcpy(m->version, s.p, 4);
    m->has_version = true;
  }
  const char* body_key = "a";
  if (y.is("r")) {
    m->kind = VESK_DHT_REPLY;
    body_key = "r";
  } else if (y.is("e")) {
    return refuse("error message");
  } else if (y.is("q") && get_string(top, "q", q)) {
    static const struct {
      const char* name;
      int kind;
    } queries[] = {{"ping", VESK_DHT_PING},           {"find_node", VESK_DHT_FIND_NODE},
                   {"get_peers", VESK_DHT_GET_PEERS}, {"announce_peer", VESK_DHT_ANNOUNCE_PEER},
                   {"get_mutable", VESK_DHT_GET_MUTABLE}, {"put_mutable", VESK_DHT_PUT_MUTABLE}};
    for (const auto& e : queries)
      if (q.is(e.name)) m->kind = e.kind;
    if (m->kind == VESK_DHT_UNPARSEABLE) return refuse("unknown query");
  } else {
    return refuse("unknown message type");
  }

  BValue body;
  if (!dict_get(top, body_key, body)) body = BValue{};
  else if (body.type != kDict) return refuse("arguments are not a dictionary");

  int n = 0;
  if (get_string(body, "id", s) && s.n == 32) memcpy(m->id, s.p, 32);
  m->has_info_hash = get_bytes(body, "info_hash", m->info_hash, 32, 32, &n);
  m->has_target = get_bytes(body, "target", m->target, 32, 32, &n);
  m->port = get_port(body, "port");
  m->implied_port = get_port(body, "implied_port");
  get_bytes(body, "token", m->token, 1, sizeof m->token, &m->token_len);
  get_bytes(body, "nodes", m->nodes, 1, sizeof m->nodes, &m->nodes_len);
  get_bytes(body, "nodes6", m->nodes6, 1, sizeof m->nodes6, &m->nodes6_len);
  get_bytes(body, "blob", m->blob, 1, sizeof m->blob, &m->blob_len);

  BValue v;
  if (dict_get(body, "seq", v) && v.type == kInt && !v.negative) {
    m->has_seq = true;
    m->seq = v.number;
  }
  if (dict_get(body, "values", v) && v.type == kList) {
    Walker w(v);
    BValue item;
    while (w.next(item)) {
      if (item.type != kStr) continue;
      // Values of another length, and values past the room for their kind, are skipped.
      if (item.str.n == 6 && m->values_len + 6 <= (int)sizeof m->values) {
        memcpy(m->values + m->values_len, item.str.p, 6);
        m->values_len += 6;
      } else if (item.str.n == 18 && m->values6_len + 18 <= (int)sizeof m->values6) {
        memcpy(m->values6 + m->values6_len, item.str.p, 18);
        m->values6_len += 18;
      }
    }
  }
  if (dict_get(body, "want", v) && v.type == kList) {
    m->want = 0;
    Walker w(v);
    BValue item;
    while (w.next(item)) {
      if (item.type == kStr && item.str.is("n4")) m->want |= vesk_dht_internal::kWant4;
      if (item.type == kStr && item.str.is("n6")) m->want |= vesk_dht_internal::kWant6;
    }
  }
  static const uint8_t zeros[32] = {};
  if (memcmp(m->id, zeros, 32) == 0) return refuse("no sender id");
  return m->kind;
}

namespace vesk_dht_internal {

// ---- Writing ----

namespace {

struct Writer {
  uint8_t* buf;
  int cap;
  int len = 0;
  bool ok = true;

  Writer& raw(const void* p, int n) {
    if (!ok || n < 0 || len + n > cap) {
      ok = false;
      return *this;
    }
    memcpy(buf + len, p, n);
    len += n;
    return *this;
  }
  Writer& text(const char* s) { return raw(s, (int)strlen(s)); }
  Writer& fmt(const char* f, unsigned long long v) {
    char tmp[32];
    int n = snprintf(tmp, sizeof tmp, f, v);
    return raw(tmp, n);
  }
  // A bencoded string: its length, a colon, its bytes.
  Writer& str(const void* p, int n) { return fmt("%llu:", (unsigned long long)n).raw(p, n); }
  Writer& tid(const uint8_t* t, int n) {
    text("1:t").str(t, n);
    if (g_engine.have_version) text("1:v").str(g_engine.version, 4);
    return *this;
  }
};

int send_message(const Writer& w, const sockaddr* sa, socklen_t salen) {
  if (!w.ok) return -1;
  if (is_blacklisted(sa, salen)) return -1;  // "Attempting to send to blacklisted node."
  int fd = sa->sa_family == AF_INET ? g_engine.s4 : sa->sa_family == AF_INET6 ? g_engine.s6 : -1;
  if (fd < 0) return -1;
  return g_hooks.sendto(fd, w.buf, w.len, sa, salen);
}

}  // namespace

void make_tid(uint8_t tid[4], const char prefix[2], uint16_t seqno) {
  tid[0] = (uint8_t)prefix[0];
  tid[1] = (uint8_t)prefix[1];
  tid[2] = (uint8_t)(seqno & 0xFF);
  tid[3] = (uint8_t)(seqno >> 8);
}

int send_ping(const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len) {
  uint8_t buf[512];
  Writer w{buf, sizeof buf};
  w.text("d1:ad2:id").str(g_engine.myid, kIdLen).text("e1:q4:ping").tid(tid, tid_len).text("1:y1:qe");
  return send_message(w, sa, salen);
}

int send_find_node(const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len, const uint8_t* target,
                   int want) {
  uint8_t buf[512];
  Writer w{buf, sizeof buf};
  w.text("d1:ad2:id").str(g_engine.myid, kIdLen).text("6:target").str(target, kIdLen);
  if (want > 0) {
    w.text("4:wantl");
    if (want & kWant4) w.text("2:n4");
    if (want & kWant6) w.text("2:n6");
    w.text("e");
  }
  w.text("e1:q9:find_node").tid(tid, tid_len).text("1:y1:qe");
  return send_message(w, sa, salen);
}

int send_get_peers(const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len, const uint8_t* info_hash) {
  uint8_t buf[512];
  Writer w{buf, sizeof buf};
  w.text("d1:ad2:id").str(g_engine.myid, kIdLen).text("9:info_hash").str(info_hash, kIdLen);
  w.text("e1:q9:get_peers").tid(tid, tid_len).text("1:y1:qe");
  return send_message(w, sa, salen);
}

int send_announce_peer(const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len,
                       const uint8_t* info_hash, int port, const uint8_t* token, int token_len) {
  uint8_t buf[512];
  Writer w{buf, sizeof buf};
  w.text("d1:ad2:id").str(g_engine.myid, kIdLen).text("9:info_hash").str(info_hash, kIdLen);
  w.fmt("4:porti%llue", (unsigned long long)port).text("5:token").str(token, token_len);
  w.text("e1:q13:announce_peer").tid(tid, tid_len).text("1:y1:qe");
  return send_message(w, sa, salen);
}

int send_get_mutable(const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len, const uint8_t* target) {
  uint8_t buf[512];
  Writer w{buf, sizeof buf};
  w.text("d1:ad2:id").str(g_engine.myid, kIdLen).text("6:target").str(target, kIdLen);
  w.text("e1:q11:get_mutable").tid(tid, tid_len).text("1:y1:qe");
  return send_message(w, sa, salen);
}

int send_put_mutable(const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len, const uint8_t* target,
                     uint64_t seq, const uint8_t* blob, int blob_len, const uint8_t* token, int token_len) {
  uint8_t buf[2048];
  Writer w{buf, sizeof buf};
  w.text("d1:ad4:blob").str(blob, blob_len).text("2:id").str(g_engine.myid, kIdLen);
  w.fmt("3:seqi%llue", (unsigned long long)seq).text("6:target").str(target, kIdLen);
  w.text("5:token").str(token, token_len);
  w.text("e1:q11:put_mutable").tid(tid, tid_len).text("1:y1:qe");
  return send_message(w, sa, salen);
}

namespace {

int send_plain_reply(const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len) {
  uint8_t buf[512];
  Writer w{buf, sizeof buf};
  w.text("d1:rd2:id").str(g_engine.myid, kIdLen).text("e").tid(tid, tid_len).text("1:y1:re");
  return send_message(w, sa, salen);
}

void write_nodes(Writer& w, const uint8_t* nodes, int nodes_len, const uint8_t* nodes6, int nodes6_len) {
  if (nodes_len > 0) w.text("5:nodes").str(nodes, nodes_len);
  if (nodes6_len > 0) w.text("6:nodes6").str(nodes6, nodes6_len);
}

int send_nodes_reply(const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len, const uint8_t* nodes,
                     int nodes_len, const uint8_t* nodes6, int nodes6_len, const uint8_t* token, int token_len,
                     const uint8_t* values, int values_len, int value_size) {
  uint8_t buf[2048];
  Writer w{buf, sizeof buf};
  w.text("d1:rd2:id").str(g_engine.myid, kIdLen);
  write_nodes(w, nodes, nodes_len, nodes6, nodes6_len);
  if (token_len > 0) w.text("5:token").str(token, token_len);
  if (values_len > 0) {
    w.text("6:valuesl");
    for (int i = 0; i + value_size <= values_len; i += value_size) w.str(values + i, value_size);
    w.text("e");
  }
  w.text("e").tid(tid, tid_len).text("1:y1:re");
  return send_message(w, sa, salen);
}

int send_mutable_reply(const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len, const uint8_t* nodes,
                       int nodes_len, const uint8_t* nodes6, int nodes6_len, const MutableItem* item,
                       const uint8_t* token) {
  uint8_t buf[2048];
  Writer w{buf, sizeof buf};
  w.text("d1:rd");
  if (item) w.text("4:blob").str(item->value.data(), (int)item->value.size());
  w.text("2:id").str(g_engine.myid, kIdLen);
  write_nodes(w, nodes, nodes_len, nodes6, nodes6_len);
  if (item) w.fmt("3:seqi%llue", (unsigned long long)item->seq);
  w.text("5:token").str(token, kTokenLen);
  w.text("e").tid(tid, tid_len).text("1:y1:re");
  return send_message(w, sa, salen);
}

int send_error(const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len, const char* text) {
  uint8_t buf[512];
  Writer w{buf, sizeof buf};
  w.text("d1:eli203e").str(text, (int)strlen(text)).text("e").tid(tid, tid_len).text("1:y1:ee");
  return send_message(w, sa, salen);
}

// The closest nodes of each family the requester asked for (without "want": its own).
void nodes_for(const vesk_dht_message& m, int from_af, const uint8_t* target, uint8_t* n4, int* n4_len, uint8_t* n6,
               int* n6_len) {
  int want = m.want > 0 ? m.want : (from_af == AF_INET ? kWant4 : kWant6);
  *n4_len = want & kWant4 ? closest_nodes(target, AF_INET, n4) : 0;
  *n6_len = want & kWant6 ? closest_nodes(target, AF_INET6, n6) : 0;
}

bool rate_limit_allows() {
  int64_t now = g_engine.now;
  if (g_engine.token_bucket_tokens == 0) {
    int64_t refill = 100 * (now - g_engine.token_bucket_time);
    g_engine.token_bucket_tokens = (int)std::min<int64_t>(400, std::max<int64_t>(refill, 0));
    g_engine.token_bucket_time = now;
  }
  if (g_engine.token_bucket_tokens == 0) return false;
  g_engine.token_bucket_tokens--;
  return true;
}

bool tid_is(const vesk_dht_message& m, const char* prefix, uint16_t* number) {
  if (m.tid_len != 4 || m.tid[0] != (uint8_t)prefix[0] || m.tid[1] != (uint8_t)prefix[1]) return false;
  if (number) *number = (uint16_t)(m.tid[2] | (m.tid[3] << 8));
  return true;
}

// Admits every node listed in a reply and offers it to the search when given.
void take_listed_nodes(const vesk_dht_message& m, Search* s) {
  for (int i = 0; i + kNodeInfo4 <= m.nodes_len; i += kNodeInfo4) {
    const uint8_t* ni = m.nodes + i;
    if (same_id(ni, g_engine.myid)) continue;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    memcpy(&sin.sin_addr, ni + kIdLen, 4);
    memcpy(&sin.sin_port, ni + kIdLen + 4, 2);
    admit_node(ni, (sockaddr*)&sin, sizeof sin, kMentioned);
    if (s && s->af == AF_INET) offer_search_node(*s, ni, (sockaddr*)&sin, sizeof sin, false, nullptr, 0);
  }
  for (int i = 0; i + kNodeInfo6 <= m.nodes6_len; i += kNodeInfo6) {
    const uint8_t* ni = m.nodes6 + i;
    if (same_id(ni, g_engine.myid)) continue;
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    memcpy(&sin6.sin6_addr, ni + kIdLen, 16);
    memcpy(&sin6.sin6_port, ni + kIdLen + 16, 2);
    admit_node(ni, (sockaddr*)&sin6, sizeof sin6, kMentioned);
    if (s && s->af == AF_INET6) offer_search_node(*s, ni, (sockaddr*)&sin6, sizeof sin6, false, nullptr, 0);
  }
}

void mark_acknowledged(Search& s, const uint8_t* id) {
  for (SearchNode& n : s.nodes) {
    if (!same_id(n.id, id)) continue;
    n.reply_time = g_engine.now;
    n.pinged = 0;
    n.request_time = 0;
    n.acked = true;
  }
}

// Replies to a search count only from a node the search asked and that has not
// answered yet: the search number is easy to guess, and anyone could otherwise hand a
// search nodes, values or an item.
void handle_reply(const vesk_dht_message& m, const sockaddr* from, socklen_t fromlen, vesk_dht_callback* callback,
                  void* closure) {
  uint16_t number = 0;
  int af = from->sa_family;
  auto asked_by = [&](Search* s) { return s && asked_node(*s, m.id, from, fromlen) ? s : nullptr; };
  if (tid_is(m, "pn", nullptr)) {
    admit_node(m.id, from, fromlen, kReplied);
  } else if (tid_is(m, "fn", nullptr) || tid_is(m, "gp", &number)) {
    bool gp = tid_is(m, "gp", nullptr);
    Search* s = gp ? asked_by(find_search(number, af)) : nullptr;
    if (m.nodes_len % kNodeInfo4 != 0 || m.nodes6_len % kNodeInfo6 != 0) {
      blacklist_node(m.id, from, fromlen);  // "Unexpected length for node info!"
    } else if (gp && !s) {
      admit_node(m.id, from, fromlen, kQueried);  // "Unknown search!"
    } else {
      admit_node(m.id, from, fromlen, kReplied);
      take_listed_nodes(m, s);
      if (s) send_search_query(*s, nullptr);
    }
    if (s) {
      offer_search_node(*s, m.id, from, fromlen, true, m.token, m.token_len);
      if (callback && m.values_len > 0)
        callback(closure, VESK_DHT_EVENT_VALUES, s->target, m.values, (size_t)m.values_len);
      if (callback && m.values6_len > 0)
        callback(closure, VESK_DHT_EVENT_VALUES6, s->target, m.values6, (size_t)m.values6_len);
    }
  } else if (tid_is(m, "ap", &number)) {
    Search* s = asked_by(find_search(number, af));
    if (!s) {
      admit_node(m.id, from, fromlen, kQueried);  // "Unknown search!"
      return;
    }
    admit_node(m.id, from, fromlen, kReplied);
    mark_acknowledged(*s, m.id);
    send_search_query(*s, nullptr);
  } else if (tid_is(m, "gm", &number)) {
    Search* s = find_search(number, af);
    if (s && !s->is_mutable) s = nullptr;
    s = asked_by(s);
    if (!s) {
      admit_node(m.id, from, fromlen, kQueried);  // "Unknown mutable search!"
      return;
    }
    admit_node(m.id, from, fromlen, kReplied);
    take_listed_nodes(m, s);
    offer_search_node(*s, m.id, from, fromlen, true, m.token, m.token_len);
    if (m.blob_len > 0 && m.has_seq && (s->best.empty() || m.seq > s->best_seq) &&
        item_acceptable(s->target, m.seq, m.blob, (size_t)m.blob_len)) {
      s->best_seq = m.seq;
      s->best.assign(m.blob, m.blob + m.blob_len);
      store_item(s->target, m.seq, m.blob, (size_t)m.blob_len, true, from, fromlen);
    }
    send_search_query(*s, nullptr);
  } else if (tid_is(m, "pm", &number)) {
    Search* s = find_search(number, af);
    if (s && !s->is_mutable) s = nullptr;
    s = asked_by(s);
    if (!s) {
      admit_node(m.id, from, fromlen, kQueried);  // "Unknown mutable search!"
      return;
    }
    admit_node(m.id, from, fromlen, kReplied);
    mark_acknowledged(*s, m.id);
  }
  // Any other transaction id: "Unexpected reply", dropped.
}

void handle_query(const vesk_dht_message& m, const sockaddr* from, socklen_t fromlen) {
  admit_node(m.id, from, fromlen, kQueried);
  int af = from->sa_family;
  uint8_t n4[8 * kNodeInfo4], n6[8 * kNodeInfo6];
  int n4_len = 0, n6_len = 0;
  uint8_t token[kTokenLen];
  switch (m.kind) {
    case VESK_DHT_PING:
      send_plain_reply(from, fromlen, m.tid, m.tid_len);
      break;
    case VESK_DHT_FIND_NODE:
      nodes_for(m, af, m.target, n4, &n4_len, n6, &n6_len);
      send_nodes_reply(from, fromlen, m.tid, m.tid_len, n4, n4_len, n6, n6_len, nullptr, 0, nullptr, 0, 0);
      break;
    case VESK_DHT_GET_PEERS: {
      if (!m.has_info_hash) {
        send_error(from, fromlen, m.tid, m.tid_len, "Get_peers with no info_hash");
        break;
      }
      make_token(from, false, token);
      nodes_for(m, af, m.info_hash, n4, &n4_len, n6, &n6_len);
      uint8_t values[50 * 18];
      int count = 0;
      int values_len = peers_for(m.info_hash, af, values, sizeof values, &count);
      send_nodes_reply(from, fromlen, m.tid, m.tid_len, n4, n4_len, n6, n6_len, token, kTokenLen, values,
                       values_len, af == AF_INET ? 6 : 18);
      break;
    }
    case VESK_DHT_ANNOUNCE_PEER: {
      if (!m.has_info_hash) {
        send_error(from, fromlen, m.tid, m.tid_len, "Announce_peer with no info_hash");
        break;
      }
      if (!token_ok(m.token, m.token_len, from)) {
        send_error(from, fromlen, m.tid, m.tid_len, "Announce_peer with wrong token");
        break;
      }
      int port = m.port;
      if (m.implied_port) port = ntohs(af == AF_INET ? ((const sockaddr_in*)from)->sin_port
                                                     : ((const sockaddr_in6*)from)->sin6_port);
      if (port == 0) {
        send_error(from, fromlen, m.tid, m.tid_len, "Announce_peer with forbidden port number");
        break;
      }
      store_peer(m.info_hash, from, port);
      send_plain_reply(from, fromlen, m.tid, m.tid_len);
      break;
    }
    case VESK_DHT_GET_MUTABLE:
      if (!m.has_target) {
        send_error(from, fromlen, m.tid, m.tid_len, "Get_mutable with no target");
        break;
      }
      make_token(from, false, token);
      nodes_for(m, af, m.target, n4, &n4_len, n6, &n6_len);
      send_mutable_reply(from, fromlen, m.tid, m.tid_len, n4, n4_len, n6, n6_len, find_mutable(m.target), token);
      break;
    case VESK_DHT_PUT_MUTABLE:
      if (!m.has_target) {
        send_error(from, fromlen, m.tid, m.tid_len, "Put_mutable with no target");
      } else if (!m.has_seq) {
        send_error(from, fromlen, m.tid, m.tid_len, "Put_mutable with no seq");
      } else if (m.blob_len < 1) {
        send_error(from, fromlen, m.tid, m.tid_len, "Put_mutable with invalid blob size");
      } else if (!token_ok(m.token, m.token_len, from)) {
        send_error(from, fromlen, m.tid, m.tid_len, "Put_mutable with wrong token");
      } else {
        // A refused item (old seq, no room, or one the application knows to be false)
        // is not reported to the sender.
        if (item_acceptable(m.target, m.seq, m.blob, (size_t)m.blob_len))
          store_item(m.target, m.seq, m.blob, (size_t)m.blob_len, false, from, fromlen);
        send_plain_reply(from, fromlen, m.tid, m.tid_len);
      }
      break;
  }
}

}  // namespace

void handle_datagram(const uint8_t* buf, size_t len, const sockaddr* from, socklen_t fromlen,
                     vesk_dht_callback* callback, void* closure) {
  if (!address_usable(from, fromlen) || is_blacklisted(from, fromlen)) return;
  static vesk_dht_message m;  // large; the engine is single-threaded
  if (vesk_dht_parse_message(buf, len, &m) == VESK_DHT_UNPARSEABLE) return;
  if (same_id(m.id, g_engine.myid)) return;  // "Received message from self."
  if (m.kind != VESK_DHT_REPLY) {
    if (!rate_limit_allows()) return;  // "Dropping request due to rate limiting."
    handle_query(m, from, fromlen);
    return;
  }
  if (m.tid_len != 4) {
    blacklist_node(m.id, from, fromlen);  // "Broken node truncates transaction ids"
    return;
  }
  handle_reply(m, from, fromlen, callback, closure);
}

}  // namespace vesk_dht_internal
