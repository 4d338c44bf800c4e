// The DHT engine's node table: one list of buckets per address family, which nodes
// are good, how newcomers are admitted, how the bucket holding the own id splits, and
// the maintenance queries that keep the table fresh. Sending is dht_messages.cpp's.
#include <algorithm>
#include <arpa/inet.h>

#include "core/dht/dht_state.h"

namespace vesk_dht_internal {

void Address::set(const sockaddr* sa, socklen_t salen) {
  ss = {};
  if (salen > (socklen_t)sizeof ss) salen = sizeof ss;
  memcpy(&ss, sa, salen);
  len = salen;
}

static bool same_endpoint(const sockaddr* a, const sockaddr* b) {
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET) {
    auto x = (const sockaddr_in*)a, y = (const sockaddr_in*)b;
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a->sa_family == AF_INET6) {
    auto x = (const sockaddr_in6*)a, y = (const sockaddr_in6*)b;
    return x->sin6_port == y->sin6_port && memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
  }
  return false;
}

bool Address::same(const sockaddr* sa, socklen_t salen) const {
  return len != 0 && salen == len && same_endpoint(this->sa(), sa);
}

Table* table_for(int af) {
  Table* t = af == AF_INET ? &g_engine.t4 : af == AF_INET6 ? &g_engine.t6 : nullptr;
  return t && t->exists ? t : nullptr;
}

bool same_id(const uint8_t* a, const uint8_t* b) { return memcmp(a, b, kIdLen) == 0; }

int xor_compare(const uint8_t* a, const uint8_t* b, const uint8_t* target) {
  for (int i = 0; i < kIdLen; i++) {
    if (a[i] == b[i]) continue;
    return (a[i] ^ target[i]) < (b[i] ^ target[i]) ? -1 : 1;
  }
  return 0;
}

bool address_usable(const sockaddr* sa, socklen_t salen) {
  if (sa->sa_family == AF_INET) {
    if (salen < (socklen_t)sizeof(sockaddr_in)) return false;
    auto s = (const sockaddr_in*)sa;
    const uint8_t* a = (const uint8_t*)&s->sin_addr;
    return s->sin_port != 0 && a[0] != 0 && a[0] != 127 && a[0] < 224;
  }
  if (sa->sa_family == AF_INET6) {
    if (salen < (socklen_t)sizeof(sockaddr_in6)) return false;
    auto s = (const sockaddr_in6*)sa;
    const uint8_t* a = (const uint8_t*)&s->sin6_addr;
    if (s->sin6_port == 0 || a[0] == 0xFF) return false;
    if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;
    static const uint8_t zeros[16] = {};
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (memcmp(a, zeros, 15) == 0 && (a[15] == 0 || a[15] == 1)) return false;
    return memcmp(a, mapped, 12) != 0;
  }
  return false;
}

// The lowest set bit among the first 160 bits, counted from the most significant bit
// (0); -1 when none is set.
static int lowbit(const uint8_t* id) {
  int i = 19;
  while (i >= 0 && id[i] == 0) i--;
  if (i < 0) return -1;
  for (int j = 7; j >= 0; j--)
    if (id[i] & (0x80 >> j)) return 8 * i + j;
  return -1;
}

int find_bucket(Table& t, const uint8_t* id) {
  int found = 0;
  for (int i = 0; i < (int)t.buckets.size(); i++) {
    if (memcmp(t.buckets[i].first, id, kIdLen) > 0) break;
    found = i;
  }
  return found;
}

bool in_bucket(const Table& t, int b, const uint8_t* id) {
  if (memcmp(t.buckets[b].first, id, kIdLen) > 0) return false;
  return b + 1 >= (int)t.buckets.size() || memcmp(id, t.buckets[b + 1].first, kIdLen) < 0;
}

// The bit at which the bucket would split: 1 + the larger of the lowest set bits of its
// first and of the next bucket's first.
static int split_bit(const Table& t, int b) {
  int bit1 = lowbit(t.buckets[b].first);
  int bit2 = b + 1 < (int)t.buckets.size() ? lowbit(t.buckets[b + 1].first) : -1;
  return std::max(bit1, bit2) + 1;
}

bool node_good(const Node& n) {
  int64_t now = g_engine.now;
  return n.pinged <= 2 && n.reply_time != 0 && now - n.reply_time <= 7200 && n.time != 0 && now - n.time <= 900;
}

Node* find_node(const uint8_t* id, int af, int* bucket_out) {
  Table* t = table_for(af);
  if (!t) return nullptr;
  int b = find_bucket(*t, id);
  if (bucket_out) *bucket_out = b;
  for (Node& n : t->buckets[b].nodes)
    if (same_id(n.id, id)) return &n;
  return nullptr;
}

static uint8_t kPingTid[4] = {'p', 'n', 0, 0};

void ping_cached(Bucket& b) {
  if (b.cached.len == 0) return;
  send_ping(b.cached.sa(), b.cached.len, kPingTid, 4);
  b.cached.clear();
}

void note_request(Table& t, int bucket, Node* node) {
  node->pinged++;
  node->pinged_time = g_engine.now;
  if (node->pinged >= 3) ping_cached(t.buckets[bucket]);
}

static bool is_my_bucket(const Table& t, int b) { return in_bucket(t, b, g_engine.myid); }

static void cache_candidate(Bucket& b, const sockaddr* sa, socklen_t salen, int confirm) {
  if (confirm >= kQueried || b.cached.len == 0) b.cached.set(sa, salen);
}

static Node fresh_node(const uint8_t* id, const sockaddr* sa, socklen_t salen, int confirm) {
  Node n;
  memcpy(n.id, id, kIdLen);
  n.addr.set(sa, salen);
  n.time = confirm >= kQueried ? g_engine.now : 0;
  n.reply_time = confirm >= kReplied ? g_engine.now : 0;
  return n;
}

static bool split_bucket(Table& t, int b);

void admit_node(const uint8_t* id, const sockaddr* sa, socklen_t salen, int confirm) {
  Table* t = table_for(sa->sa_family);
  if (!t || same_id(id, g_engine.myid) || !address_usable(sa, salen) || is_blacklisted(sa, salen)) return;
  int64_t now = g_engine.now;
  for (;;) {
    int bi = find_bucket(*t, id);
    Bucket& b = t->buckets[bi];
    if (confirm == kReplied) b.time = now;

    for (Node& n : b.nodes) {
      if (!same_id(n.id, id)) continue;
      if (confirm >= kQueried || now - n.time > 900) {
        n.addr.set(sa, salen);
        if (confirm >= kQueried) n.time = now;
      }
      if (confirm == kReplied) {
        n.reply_time = now;
        n.pinged = 0;
        n.pinged_time = 0;
        offer_to_searches(id, sa, salen);
      }
      return;
    }

    bool mine = is_my_bucket(*t, bi);
    if (mine) t->mybucket_grow_time = now;

    for (Node& n : b.nodes) {
      if (n.pinged < 3 || now - n.pinged_time <= 15) continue;
      n = fresh_node(id, sa, salen, confirm);
      if (confirm == kReplied) offer_to_searches(id, sa, salen);
      return;
    }

    if ((int)b.nodes.size() >= b.capacity) {
      bool dubious = false;
      for (Node& n : b.nodes) {
        if (node_good(n)) continue;
        dubious = true;
        if (now - n.pinged_time > 15) {
          send_ping(n.addr.sa(), n.addr.len, kPingTid, 4);
          n.pinged++;
          n.pinged_time = now;
          break;
        }
      }
      if (dubious || !mine) {
        cache_candidate(b, sa, salen, confirm);
        if (confirm == kReplied) offer_to_searches(id, sa, salen);
        return;
      }
      if (!split_bucket(*t, bi)) return;
      continue;  // admit again into the halves
    }

    b.nodes.insert(b.nodes.begin(), fresh_node(id, sa, salen, confirm));
    if (confirm == kReplied) offer_to_searches(id, sa, salen);
    return;
  }
}

// Divides bucket b at the bit: the upper half follows it in the list; the half with the
// own id gets half the capacity (8 at least), the other keeps it. Returns the nodes
// taken out of the old bucket for re-admission.
static std::vector<Node> divide_bucket(Table& t, int b, int bit) {
  Bucket upper;
  upper.af = t.buckets[b].af;
  upper.time = t.buckets[b].time;
  memcpy(upper.first, t.buckets[b].first, kIdLen);
  upper.first[bit / 8] |= (uint8_t)(0x80 >> (bit % 8));
  ping_cached(t.buckets[b]);
  std::vector<Node> taken = std::move(t.buckets[b].nodes);
  t.buckets[b].nodes.clear();
  int capacity = t.buckets[b].capacity;
  t.buckets.insert(t.buckets.begin() + b + 1, std::move(upper));
  int near = capacity < 16 ? 8 : capacity / 2;
  bool lower_is_mine = in_bucket(t, b, g_engine.myid);
  t.buckets[b].capacity = lower_is_mine ? near : capacity;
  t.buckets[b + 1].capacity = lower_is_mine ? capacity : near;
  return taken;
}

static bool split_bucket(Table& t, int bi) {
  if (!is_my_bucket(t, bi)) return false;
  int bit = split_bit(t, bi);
  if (bit >= 160) return false;
  std::vector<Node> pending = divide_bucket(t, bi, bit);
  // Re-admission: nodes go back into their halves; a full half that holds the own id
  // splits again, anything else that does not fit is dropped.
  while (!pending.empty()) {
    Node n = pending.back();
    pending.pop_back();
    int b = find_bucket(t, n.id);
    if ((int)t.buckets[b].nodes.size() < t.buckets[b].capacity) {
      t.buckets[b].nodes.push_back(n);
      continue;
    }
    int again = split_bit(t, b);
    if (!is_my_bucket(t, b) || again >= 160) continue;
    std::vector<Node> more = divide_bucket(t, b, again);
    pending.insert(pending.begin(), more.begin(), more.end());
    pending.push_back(n);
  }
  return true;
}

bool is_blacklisted(const sockaddr* sa, socklen_t salen) {
  if (g_hooks.blacklisted && g_hooks.blacklisted(sa, salen)) return true;
  for (const Address& a : g_engine.blacklist)
    if (a.same(sa, salen)) return true;
  return false;
}

void blacklist_node(const uint8_t* id, const sockaddr* sa, socklen_t salen) {
  if (id) {
    int b;
    if (Node* n = find_node(id, sa->sa_family, &b)) {
      n->pinged = 4;
      n->pinged_time = g_engine.now;
      ping_cached(table_for(sa->sa_family)->buckets[b]);
    }
    forget_search_node(id, sa->sa_family);
  }
  g_engine.blacklist[g_engine.next_blacklisted].set(sa, salen);
  g_engine.next_blacklisted = (g_engine.next_blacklisted + 1) % 10;
}

static void write_node_info(const Node& n, uint8_t* out) {
  memcpy(out, n.id, kIdLen);
  if (n.addr.family() == AF_INET) {
    auto s = (const sockaddr_in*)n.addr.sa();
    memcpy(out + kIdLen, &s->sin_addr, 4);
    memcpy(out + kIdLen + 4, &s->sin_port, 2);
  } else {
    auto s = (const sockaddr_in6*)n.addr.sa();
    memcpy(out + kIdLen, &s->sin6_addr, 16);
    memcpy(out + kIdLen + 16, &s->sin6_port, 2);
  }
}

int closest_nodes(const uint8_t* target, int af, uint8_t* out) {
  Table* t = table_for(af);
  if (!t) return 0;
  std::vector<const Node*> best;
  auto consider = [&](int b) {
    if (b < 0 || b >= (int)t->buckets.size()) return;
    for (const Node& n : t->buckets[b].nodes) {
      if (!node_good(n)) continue;
      auto at = std::find_if(best.begin(), best.end(),
                             [&](const Node* m) { return xor_compare(n.id, m->id, target) < 0; });
      best.insert(at, &n);
      if (best.size() > 8) best.pop_back();
    }
  };
  int b = find_bucket(*t, target);
  consider(b);
  consider(b + 1);
  consider(b - 1);
  int size = af == AF_INET ? kNodeInfo4 : kNodeInfo6;
  for (size_t i = 0; i < best.size(); i++) write_node_info(*best[i], out + i * size);
  return (int)best.size() * size;
}

void expire_buckets(Table& t) {
  for (Bucket& b : t.buckets) {
    size_t before = b.nodes.size();
    std::erase_if(b.nodes, [](const Node& n) { return n.pinged >= 4; });
    if (b.nodes.size() != before) ping_cached(b);
  }
}

void table_reset(Table& t) {
  t.buckets.clear();
  t.exists = false;
  t.mybucket_grow_time = 0;
}

// A random id inside the bucket's range.
static void random_id_in(const Table& t, int b, uint8_t* id) {
  const uint8_t* first = t.buckets[b].first;
  int bit = split_bit(t, b);
  if (bit >= 160) {
    memcpy(id, first, kIdLen);
    return;
  }
  memcpy(id, first, bit / 8);
  id[bit / 8] = first[bit / 8] & (uint8_t)(0xFF00 >> (bit % 8));
  id[bit / 8] |= (uint8_t)(random_u32() & (0xFF >> (bit % 8)));
  for (int i = bit / 8 + 1; i < kIdLen; i++) id[i] = (uint8_t)random_u32();
}

// Where a maintenance query goes: the bucket, sometimes its successor, sometimes the
// bucket before.
static int query_source(const Table& t, int b) {
  int q = b;
  if (q + 1 < (int)t.buckets.size() && (t.buckets[q].nodes.empty() || random_u32() % 8 == 0)) q++;
  if (t.buckets[q].nodes.empty() || random_u32() % 8 == 0) {
    if (q > 0 && !t.buckets[q - 1].nodes.empty()) q--;
  }
  return q;
}

static uint8_t kFindTid[4] = {'f', 'n', 0, 0};

static void query_random_node(Table& t, int q, const uint8_t* target, int want) {
  Bucket& b = t.buckets[q];
  Node& n = b.nodes[random_u32() % b.nodes.size()];
  send_find_node(n.addr.sa(), n.addr.len, kFindTid, 4, target, want);
  note_request(t, q, &n);
}

static int both_families_want(int af, const uint8_t* target) {
  if (g_engine.s4 < 0 || g_engine.s6 < 0) return -1;
  Table* other = table_for(af == AF_INET ? AF_INET6 : AF_INET);
  if (!other) return -1;
  const Bucket& ob = other->buckets[find_bucket(*other, target)];
  if ((int)ob.nodes.size() < ob.capacity || random_u32() % 37 == 0) return kWant4 | kWant6;
  return -1;
}

static bool bucket_maintenance(int af) {
  Table* t = table_for(af);
  if (!t) return false;
  for (int b = 0; b < (int)t->buckets.size(); b++) {
    int64_t idle = std::max<int64_t>(600 / std::max(t->buckets[b].capacity / 8, 1), 30);
    if (t->buckets[b].time >= g_engine.now - idle) continue;
    uint8_t target[kIdLen];
    random_id_in(*t, b, target);
    int q = query_source(*t, b);
    if (t->buckets[q].nodes.empty()) continue;
    query_random_node(*t, q, target, both_families_want(af, target));
    return true;
  }
  return false;
}

static bool neighbourhood_maintenance(int af) {
  Table* t = table_for(af);
  if (!t) return false;
  uint8_t target[kIdLen];
  memcpy(target, g_engine.myid, kIdLen);
  target[19] = (uint8_t)random_u32();
  int q = query_source(*t, find_bucket(*t, g_engine.myid));
  if (!t->buckets[q].nodes.empty())
    query_random_node(*t, q, target, g_engine.s4 >= 0 && g_engine.s6 >= 0 ? (kWant4 | kWant6) : -1);
  return true;
}

void maintenance_check() {
  int64_t now = g_engine.now;
  if (now < g_engine.confirm_nodes_time) return;
  bool sent = bucket_maintenance(AF_INET) || bucket_maintenance(AF_INET6);
  if (!sent) {
    for (int af : {AF_INET, AF_INET6}) {
      Table* t = table_for(af);
      if (t && t->mybucket_grow_time >= now - 150) sent = neighbourhood_maintenance(af) || sent;
    }
  }
  g_engine.confirm_nodes_time = now + (sent ? 5 + random_u32() % 10 : 60 + random_u32() % 120);
}

}  // namespace vesk_dht_internal

using namespace vesk_dht_internal;

int vesk_dht_engine_nodes(int af, int* good_out, int* dubious_out, int* cached_out, int* incoming_out) {
  int good = 0, dubious = 0, cached = 0, incoming = 0;
  if (Table* t = table_for(af)) {
    refresh_now();
    for (const Bucket& b : t->buckets) {
      for (const Node& n : b.nodes) {
        if (node_good(n)) {
          good++;
          if (n.time > n.reply_time) incoming++;
        } else {
          dubious++;
        }
      }
      if (b.cached.len != 0) cached++;
    }
  }
  if (good_out) *good_out = good;
  if (dubious_out) *dubious_out = dubious;
  if (cached_out) *cached_out = cached;
  if (incoming_out) *incoming_out = incoming;
  return good + dubious;
}
