// The DHT engine's working half: searches that walk the table towards a target (peer
// searches with get_peers and announce_peer, mutable searches with get_mutable and
// put_mutable), the peers and mutable items it stores for others, the token secrets,
// and the engine step that ties table, messages and searches together.
#include <algorithm>
#include <arpa/inet.h>

#include "core/dht/dht_state.h"

namespace vesk_dht_internal {

// All the engine's state between calls. The functions read its `now` instead of the clock, so a
// public entry point calls refresh_now before any work that depends on time. Both init and uninit
// replace the whole object.
Engine g_engine;
// Kept apart from g_engine, so the hooks outlive the resets in init and uninit.
vesk_dht_hooks g_hooks;

namespace {

// Picks between the IPv4 and IPv6 form of an event by the search's own family.
int event_for(const Search& s, int v4, int v6) { return s.af == AF_INET ? v4 : v6; }

// Ends a search with one closing event. A put reports PUT_DONE even if it also met an item; a get
// with an item delivers that item as its closing event; the rest report SEARCH_DONE.
void finish(Search& s, vesk_dht_callback* callback, void* closure) {
  s.done = true;
  if (callback) {
    if (s.has_put)
      callback(closure, VESK_DHT_EVENT_PUT_DONE, s.target, nullptr, 0);
    else if (s.is_mutable && !s.best.empty())
      callback(closure, event_for(s, VESK_DHT_EVENT_MUTABLE, VESK_DHT_EVENT_MUTABLE6), s.target, s.best.data(),
               s.best.size());
    else
      callback(closure, event_for(s, VESK_DHT_EVENT_SEARCH_DONE, VESK_DHT_EVENT_SEARCH_DONE6), s.target, nullptr, 0);
  }
  // From here on step_time is the finish time, which slot reuse and expire_searches measure the
  // 3720 seconds from.
  s.step_time = g_engine.now;
}

// Counts a request to a search node in the routing table too.
void count_request(const SearchNode& n, int af) {
  int b;
  // A search can hold nodes that the table doesn't, so a failed lookup is normal and changes
  // nothing.
  if (Node* node = find_node(n.id, af, &b)) note_request(*table_for(af), b, node);
}

// Sends the final write to one node with the token it gave during the walk. The two-letter prefix
// and search number in the transaction id let a reply be matched to its search through
// find_search.
void send_put_or_announce(Search& s, SearchNode& n) {
  uint8_t tid[4];
  if (s.is_mutable) {
    make_tid(tid, "pm", s.number);
    send_put_mutable(n.addr.sa(), n.addr.len, tid, 4, s.target, s.put_seq, s.put.data(), (int)s.put.size(), n.token,
                     n.token_len);
  } else {
    make_tid(tid, "ap", s.number);
    send_announce_peer(n.addr.sa(), n.addr.len, tid, 4, s.target, s.port, n.token, n.token_len);
  }
  // Unacknowledged writes count as tries: a reply had reset pinged to 0, so after three writes the
  // node leaves the live set and can't hold up the finish.
  n.pinged++;
  n.request_time = g_engine.now;
  count_request(n, s.af);
}

// Advances a search by one round. The walk lasts until the nearest eight live nodes have all
// replied; then an announce or put is sent until each has acknowledged it, and the search
// finishes.
void search_step(Search& s, vesk_dht_callback* callback, void* closure) {
  int64_t now = g_engine.now;
  std::vector<SearchNode*> live;
  for (SearchNode& n : s.nodes) {
    // Three unanswered requests rule a node out, and the next nearest takes its place among the
    // eight.
    if (n.pinged >= 3) continue;
    live.push_back(&n);
    if (live.size() == 8) break;
  }
  // With no live nodes this is true, and so is all_acked below, so a search that found nobody
  // finishes in this very call.
  bool all_replied = std::all_of(live.begin(), live.end(), [](SearchNode* n) { return n->replied; });
  if (!all_replied) {
    // Query rounds are at least 11 seconds apart: after a round at 100, a step at 110 returns here
    // and one at 111 sends.
    if (s.step_time + 10 >= now) return;
    int sent = 0;
    for (SearchNode& n : s.nodes) {
      if (sent >= 4) break;
      int before = n.pinged;
      send_search_query(s, &n);
      // send_search_query may decline a node, so the change in pinged tells whether a request
      // really went out. Only those count towards the four per round.
      if (n.pinged != before) sent++;
    }
    s.step_time = now;
    return;
  }
  bool announcing = s.is_mutable ? s.has_put : s.port != 0;
  if (announcing) {
    bool all_acked = true;
    for (SearchNode* n : live) {
      // A node that gave no token can't be written to, so it counts as acknowledged and doesn't
      // keep the search open.
      if (n->token_len == 0) n->acked = true;
      if (n->acked) continue;
      all_acked = false;
      send_put_or_announce(s, *n);
    }
    if (!all_acked) {
      s.step_time = now;
      return;
    }
  }
  finish(s, callback, closure);
}

// Peer searches use get_peers and may announce; both other kinds mark the search mutable, and only
// the put kind carries a value to write.
enum SearchKind { kPeerSearch, kGetSearch, kPutSearch };

// Starts or restarts the search for the target; null when no slot is free. *restarted_running
// tells a running search that was restarted.
Search* start_search(const uint8_t* target, int af, SearchKind kind, bool* restarted_running) {
  int64_t now = g_engine.now;
  *restarted_running = false;
  Search* s = nullptr;
  for (Search& c : g_engine.searches) {
    // A get or put joins only a mutable search for the same target and family.
    if (c.af == af && same_id(c.target, target) && (kind == kPeerSearch || c.is_mutable)) {
      s = &c;
      break;
    }
  }
  if (s) {
    *restarted_running = !s->done;
    s->done = false;
    // Nodes that proved useful last time seed the restart. Those with three unanswered requests,
    // or no reply in the last two hours, are dropped.
    std::erase_if(s->nodes, [&](const SearchNode& n) { return n.pinged >= 3 || now - n.reply_time > 7200; });
    for (SearchNode& n : s->nodes) {
      // Every kept node must be asked again, since a write needs a fresh token and the walk ends
      // only on replies from this run.
      n.pinged = 0;
      n.token_len = 0;
      n.replied = false;
      n.acked = false;
    }
    return s;
  }

  // Walks from the back of the newest-first list, so the oldest finished search comes first. A
  // reverse iterator's base is one past its element, hence the std::prev.
  auto oldest_finished = [&](bool stale_only) -> std::list<Search>::iterator {
    for (auto it = g_engine.searches.rbegin(); it != g_engine.searches.rend(); ++it)
      if (it->done && (!stale_only || now - it->step_time > 3720)) return std::prev(it.base());
    return g_engine.searches.end();
  };
  // Slots are sought in order: a search finished over 3720 seconds ago, a new entry while below
  // the limit, then any finished search. Running searches are never displaced.
  auto slot = oldest_finished(true);
  if (slot == g_engine.searches.end() && g_engine.searches.size() < VESK_DHT_MAX_SEARCHES) {
    g_engine.searches.emplace_front();
    slot = g_engine.searches.begin();
  }
  if (slot == g_engine.searches.end()) slot = oldest_finished(false);
  if (slot == g_engine.searches.end()) return nullptr;
  // Moving the slot to the front keeps the list newest first, which oldest_finished relies on.
  // Splicing copies nothing and leaves other searches' addresses unchanged.
  g_engine.searches.splice(g_engine.searches.begin(), g_engine.searches, slot);
  s = &g_engine.searches.front();
  *s = Search{};
  s->number = g_engine.next_search_number++;
  s->af = af;
  memcpy(s->target, target, kIdLen);
  s->is_mutable = kind != kPeerSearch;
  // A get starts from the item already held here, so its closing event can deliver that one if the
  // network offers nothing better. An item the application's check refuses isn't used.
  if (kind == kGetSearch) {
    const MutableItem* item = find_mutable(target);
    if (item && item_acceptable(target, item->seq, item->value.data(), item->value.size())) {
      s->best_seq = item->seq;
      s->best = item->value;
    }
  }
  return s;
}

// Seeds a search from the table: the target's bucket first, then both neighbours if there is room,
// then the bucket of this node's own id. offer_search_node sorts the nodes and removes duplicates.
void fill_search_nodes(Search& s) {
  Table* t = table_for(s.af);
  if (!t) return;
  auto offer_bucket = [&](int b) {
    // Neighbours of the first or last bucket fall outside the table and are skipped here.
    if (b < 0 || b >= (int)t->buckets.size()) return;
    for (const Node& n : t->buckets[b].nodes) offer_search_node(s, n.id, n.addr.sa(), n.addr.len, false, nullptr, 0);
  };
  int b = find_bucket(*t, s.target);
  offer_bucket(b);
  if (s.nodes.size() < VESK_DHT_SEARCH_NODES) {
    offer_bucket(b + 1);
    offer_bucket(b - 1);
  }
  if (s.nodes.size() < VESK_DHT_SEARCH_NODES) offer_bucket(find_bucket(*t, g_engine.myid));
}

// Starts a search of the kind and runs its first step; the engine's start result.
int run_new_search(const uint8_t* target, int af, SearchKind kind, int port, uint64_t put_seq, const uint8_t* put,
                   size_t put_len, vesk_dht_callback* callback, void* closure) {
  bool restarted_running;
  Search* s = start_search(target, af, kind, &restarted_running);
  if (!s) return -1;
  s->port = s->is_mutable ? 0 : (uint16_t)port;
  if (kind == kPutSearch) {
    s->has_put = true;
    s->put_seq = put_seq;
    s->put.assign(put, put + put_len);
  }
  fill_search_nodes(*s);
  search_step(*s, callback, closure);
  // Makes the next engine step visit the searches at once and work out the real deadline from
  // their step times.
  g_engine.search_time = g_engine.now;
  return restarted_running ? 0 : 1;
}

// Drops peers not announced for 32 minutes and mutable items not replaced for two hours, own items
// included.
void expire_storage() {
  int64_t now = g_engine.now;
  for (PeerStore& ps : g_engine.peer_store)
    std::erase_if(ps.peers, [&](const Peer& p) { return now - p.time > 1920; });
  // Runs after the peers are pruned, so hashes left empty free their place under kMaxHashes.
  std::erase_if(g_engine.peer_store, [](const PeerStore& ps) { return ps.peers.empty(); });
  g_engine.mutables.remove_if([&](const MutableItem& m) { return now - m.time > 7200; });
}

// Removes searches with no step for 3720 seconds. One still unfinished gets its SEARCH_DONE first,
// so its caller isn't left waiting.
void expire_searches(vesk_dht_callback* callback, void* closure) {
  int64_t now = g_engine.now;
  for (auto it = g_engine.searches.begin(); it != g_engine.searches.end();) {
    if (now - it->step_time <= 3720) {
      ++it;
      continue;
    }
    if (!it->done && callback)
      callback(closure, event_for(*it, VESK_DHT_EVENT_SEARCH_DONE, VESK_DHT_EVENT_SEARCH_DONE6), it->target, nullptr,
               0);
    it = g_engine.searches.erase(it);
  }
}

// Fills one token secret from the random hook and passes on the hook's result; init takes non-zero
// as failure.
int new_secret(uint8_t secret[8]) { return g_hooks.random_bytes(secret, 8); }

// The returned ip points into the caller's sockaddr and lives only as long as it. The port stays
// in network byte order. Any family but AF_INET is read as IPv6.
void address_bytes(const sockaddr* sa, const uint8_t** ip, int* ip_len, uint16_t* port_be) {
  if (sa->sa_family == AF_INET) {
    auto s = (const sockaddr_in*)sa;
    *ip = (const uint8_t*)&s->sin_addr;
    *ip_len = 4;
    *port_be = s->sin_port;
  } else {
    auto s = (const sockaddr_in6*)sa;
    *ip = (const uint8_t*)&s->sin6_addr;
    *ip_len = 16;
    *port_be = s->sin6_port;
  }
}

}  // namespace

// The number alone isn't enough for a match: the family must agree too.
Search* find_search(uint16_t number, int af) {
  for (Search& s : g_engine.searches)
    if (s.number == number && s.af == af) return &s;
  return nullptr;
}

// Inserts or updates a node in the distance-ordered list. An insertion or removal shifts entries,
// so pointers to a search's nodes from before the call may no longer be valid.
SearchNode* offer_search_node(Search& s, const uint8_t* id, const sockaddr* sa, socklen_t salen, bool replied,
                              const uint8_t* token, int token_len) {
  if (sa->sa_family != s.af) return nullptr;  // "Attempted to insert node in the wrong family."
  size_t i = 0;
  SearchNode* n = nullptr;
  for (; i < s.nodes.size(); i++) {
    if (same_id(s.nodes[i].id, id)) {
      n = &s.nodes[i];
      break;
    }
    // The first entry farther from the target than the new id marks the insertion point, which
    // keeps the list sorted.
    if (xor_compare(id, s.nodes[i].id, s.target) < 0) break;
  }
  if (!n) {
    // A full list takes only a node nearer than its last entry.
    if (i >= VESK_DHT_SEARCH_NODES) return nullptr;
    SearchNode fresh;
    memcpy(fresh.id, id, kIdLen);
    s.nodes.insert(s.nodes.begin() + (long)i, fresh);
    // The list briefly holds one entry too many and then loses its farthest. The check on i above
    // ensures the dropped entry isn't the new one.
    if (s.nodes.size() > VESK_DHT_SEARCH_NODES) s.nodes.pop_back();
    n = &s.nodes[i];
  }
  n->addr.set(sa, salen);
  if (replied) {
    n->replied = true;
    n->reply_time = g_engine.now;
    // Zero means nothing is outstanding, so asked_node won't accept a second reply to the same
    // request.
    n->request_time = 0;
    n->pinged = 0;
  }
  if (token) {
    // A token of up to 39 bytes is kept; a longer one leaves the previous token in place.
    if (token_len < kMaxSearchToken) {  // longer: "Eek!  Overlong token."
      memcpy(n->token, token, (size_t)token_len);
      n->token_len = token_len;
    }
  }
  return n;
}

// Lets nodes met in other traffic help searches that still have room, and asks each one taken
// straight away if it is eligible.
void offer_to_searches(const uint8_t* id, const sockaddr* sa, socklen_t salen) {
  for (Search& s : g_engine.searches) {
    if (s.af != sa->sa_family || s.nodes.size() >= VESK_DHT_SEARCH_NODES) continue;
    if (SearchNode* n = offer_search_node(s, id, sa, salen, false, nullptr, 0)) send_search_query(s, n);
  }
}

// Sends one get query to the given node, or to an eligible one of its own choosing when n is null.
// Does nothing if the node has replied, was asked within the last 10 seconds or has used up three
// tries.
void send_search_query(Search& s, SearchNode* n) {
  int64_t now = g_engine.now;
  auto eligible = [&](const SearchNode& c) { return c.pinged < 3 && !c.replied && c.request_time < now - 10; };
  if (!n) {
    for (SearchNode& c : s.nodes)
      if (eligible(c)) n = &c;
  }
  if (!n || !eligible(*n)) return;
  uint8_t tid[4];
  if (s.is_mutable) {
    make_tid(tid, "gm", s.number);
    send_get_mutable(n->addr.sa(), n->addr.len, tid, 4, s.target);
  } else {
    make_tid(tid, "gp", s.number);
    send_get_peers(n->addr.sa(), n->addr.len, tid, 4, s.target);
  }
  n->pinged++;
  n->request_time = now;
  count_request(*n, s.af);
}

// Removes the id from every search of that family, which invalidates pointers into their node
// lists.
void forget_search_node(const uint8_t* id, int af) {
  for (Search& s : g_engine.searches)
    if (s.af == af) std::erase_if(s.nodes, [&](const SearchNode& n) { return same_id(n.id, id); });
}

// Records a peer under the sender's address and the announced port, given in host byte order. The
// sender's own UDP port is ignored.
void store_peer(const uint8_t* info_hash, const sockaddr* sa, int port) {
  if (sa->sa_family != AF_INET && sa->sa_family != AF_INET6) return;
  const uint8_t* ip;
  int ip_len;
  uint16_t ignored;
  address_bytes(sa, &ip, &ip_len, &ignored);
  auto ps = std::find_if(g_engine.peer_store.begin(), g_engine.peer_store.end(),
                         [&](const PeerStore& p) { return same_id(p.info_hash, info_hash); });
  if (ps == g_engine.peer_store.end()) {
    if ((int)g_engine.peer_store.size() >= kMaxHashes) return;
    g_engine.peer_store.emplace_back();
    // Growing the vector may move its elements, so the iterator is taken afresh.
    ps = g_engine.peer_store.end() - 1;
    memcpy(ps->info_hash, info_hash, kIdLen);
  }
  // The same address and port only has its time renewed. This comes before the size check, so
  // known peers can still renew themselves when the hash is full.
  for (Peer& p : ps->peers) {
    if (p.port == port && p.ip_len == ip_len && memcmp(p.ip, ip, (size_t)ip_len) == 0) {
      p.time = g_engine.now;
      return;
    }
  }
  if ((int)ps->peers.size() >= kMaxPeersPerHash) return;
  Peer p{g_engine.now, {}, ip_len, (uint16_t)port};
  memcpy(p.ip, ip, (size_t)ip_len);
  ps->peers.push_back(p);
}

// Writes each peer as its address followed by a big-endian port: 6 bytes for IPv4, 18 for IPv6. A
// capacity of 100 thus holds 16 IPv4 peers in 96 bytes.
int peers_for(const uint8_t* info_hash, int af, uint8_t* out, int capacity, int* count) {
  *count = 0;
  int ip_len = af == AF_INET ? 4 : 16;
  auto ps = std::find_if(g_engine.peer_store.begin(), g_engine.peer_store.end(),
                         [&](const PeerStore& p) { return same_id(p.info_hash, info_hash); });
  if (ps == g_engine.peer_store.end() || ps->peers.empty()) return 0;
  int len = 0;
  size_t n = ps->peers.size();
  // A random start, wrapping round the list, gives different askers different peers when not all
  // fit. The empty check above keeps n from being zero here.
  size_t start = random_u32() % n;
  for (size_t k = 0; k < n && *count < 50; k++) {
    const Peer& p = ps->peers[(start + k) % n];
    if (p.ip_len != ip_len || len + ip_len + 2 > capacity) continue;
    memcpy(out + len, p.ip, (size_t)ip_len);
    out[len + ip_len] = (uint8_t)(p.port >> 8);
    out[len + ip_len + 1] = (uint8_t)p.port;
    len += ip_len + 2;
    ++*count;
  }
  return len;
}

// The pointer leads into the store itself, so it is good only until the item is removed, and a
// newer put changes what it shows.
const MutableItem* find_mutable(const uint8_t* target) {
  for (const MutableItem& m : g_engine.mutables)
    if (same_id(m.target, target)) return &m;
  return nullptr;
}

namespace {

// Same host: the family and the address, whatever the port.
bool same_host(const Address& a, const sockaddr* sa) {
  if (a.family() != sa->sa_family) return false;
  if (sa->sa_family == AF_INET)
    return ((const sockaddr_in*)a.sa())->sin_addr.s_addr == ((const sockaddr_in*)sa)->sin_addr.s_addr;
  return memcmp(&((const sockaddr_in6*)a.sa())->sin6_addr, &((const sockaddr_in6*)sa)->sin6_addr, 16) == 0;
}

}  // namespace

// Replaces the held item for the target or adds a new one. The storage bounds apply only when
// adding, so a known target can be updated even when the store is full.
int store_item(const uint8_t* target, uint64_t seq, const uint8_t* value, size_t len, bool own, const sockaddr* from,
               socklen_t fromlen) {
  if (len < 1 || len > VESK_DHT_MAX_BLOB) return -1;
  for (auto it = g_engine.mutables.begin(); it != g_engine.mutables.end(); ++it) {
    if (!same_id(it->target, target)) continue;
    // Set before the seq check, so even a refused put of our own takes the item out of the bounds
    // for others' items. A later put by someone else doesn't clear it.
    if (own) it->own = true;
    // A newer seq replaces the held item; so does any item in place of one that the
    // application's check refuses (kept before the target was known to it), which could
    // otherwise hold its place for ever with a seq nothing can pass.
    if (seq <= it->seq && (item_acceptable(it->target, it->seq, it->value.data(), it->value.size()) ||
                           !item_acceptable(target, seq, value, len)))
      return 0;  // "Mutable item rejected: seq <= stored seq"
    it->seq = seq;
    it->value.assign(value, value + len);
    it->time = g_engine.now;
    if (from) it->source.set(from, fromlen);
    g_engine.mutables.splice(g_engine.mutables.begin(), g_engine.mutables, it);
    return 1;
  }
  if (!own) {
    // Others' items share one bound, and one address takes only a part of it, so that
    // no stranger fills what the node needs for its own records or crowds out others.
    int kept = 0, from_source = 0;
    for (const MutableItem& m : g_engine.mutables) {
      if (m.own) continue;
      kept++;
      // Without a known sender only the total bound applies.
      if (from && same_host(m.source, from)) from_source++;
    }
    if (kept >= VESK_DHT_MAX_MUTABLE) return -1;  // "Mutable storage full."
    if (from_source >= VESK_DHT_MAX_MUTABLE_PER_SOURCE) return -1;
  }
  MutableItem item;
  memcpy(item.target, target, kIdLen);
  item.seq = seq;
  item.value.assign(value, value + len);
  item.time = g_engine.now;
  item.own = own;
  if (from) item.source.set(from, fromlen);
  g_engine.mutables.push_front(std::move(item));
  return 1;
}

bool item_acceptable(const uint8_t* target, uint64_t seq, const uint8_t* value, size_t len) {
  return !g_hooks.accept_item || g_hooks.accept_item(target, seq, value, len) != 0;
}

// Requiring the id, the address and an open request together keeps unasked replies from being
// taken as answers.
SearchNode* asked_node(Search& s, const uint8_t* id, const sockaddr* sa, socklen_t salen) {
  for (SearchNode& n : s.nodes)
    if (same_id(n.id, id) && n.request_time != 0 && n.addr.same(sa, salen)) return &n;
  return nullptr;
}

// The token is a hash of a secret with the sender's address and port, so nothing need be stored
// per sender; token_ok simply computes it again.
void make_token(const sockaddr* sa, bool old, uint8_t token[kTokenLen]) {
  const uint8_t* ip;
  int ip_len;
  uint16_t port_be;
  address_bytes(sa, &ip, &ip_len, &port_be);
  g_hooks.hash(token, kTokenLen, old ? g_engine.old_secret : g_engine.secret, 8, ip, ip_len, &port_be, 2);
}

// Accepts tokens made with the current or the previous secret, so one handed out just before a
// rotation still works until the next.
bool token_ok(const uint8_t* token, int token_len, const sockaddr* sa) {
  if (token_len != kTokenLen) return false;
  uint8_t t[kTokenLen];
  make_token(sa, false, t);
  if (memcmp(t, token, kTokenLen) == 0) return true;
  make_token(sa, true, t);
  return memcmp(t, token, kTokenLen) == 0;
}

}  // namespace vesk_dht_internal

using namespace vesk_dht_internal;

// Copies the struct. It must be called before init, which uses the clock and random hooks at once.
void vesk_dht_engine_set_hooks(const vesk_dht_hooks* hooks) { g_hooks = *hooks; }

void vesk_dht_engine_get_hooks(vesk_dht_hooks* hooks) { *hooks = g_hooks; }

bool vesk_dht_engine_running(void) { return g_engine.running; }

// Returns 1 on success, -1 if already running or if the random hook fails. A negative socket
// leaves that family without a table. running is set last, so a failed start leaves the other
// entry points refusing work.
int vesk_dht_engine_init(int s4, int s6, const uint8_t id[32], const uint8_t version[4]) {
  if (g_engine.running) return -1;
  g_engine = Engine{};
  refresh_now();
  int64_t now = g_engine.now;
  uint32_t seed;
  if (new_secret(g_engine.secret) != 0 || new_secret(g_engine.old_secret) != 0 ||
      g_hooks.random_bytes(&seed, sizeof seed) != 0)
    return -1;
  // Must come before the first random_u32, which draws from this generator.
  g_engine.rng.seed(seed);
  g_engine.s4 = s4;
  g_engine.s6 = s6;
  memcpy(g_engine.myid, id, kIdLen);
  if (version) {
    g_engine.have_version = true;
    memcpy(g_engine.version, version, 4);
  }
  auto open_table = [](Table& t, int af) {
    t.exists = true;
    // One bucket whose first id is zero covers the whole id space.
    t.buckets.emplace_back();
    t.buckets.back().af = af;
  };
  if (s4 >= 0) open_table(g_engine.t4, AF_INET);
  if (s6 >= 0) open_table(g_engine.t6, AF_INET6);
  g_engine.next_search_number = (uint16_t)random_u32();
  // Secrets last from 900 to 2699 seconds; the random part keeps nodes from rotating in step.
  g_engine.rotate_secrets_time = now + 900 + random_u32() % 1800;
  g_engine.confirm_nodes_time = now + random_u32() % 3;
  g_engine.token_bucket_time = now;
  g_engine.token_bucket_tokens = 400;
  for (Table* t : {&g_engine.t4, &g_engine.t6})
    if (t->exists) expire_buckets(*t);
  g_engine.expire_time = now + 120 + random_u32() % 240;
  g_engine.running = true;
  return 1;
}

// Running searches vanish without a closing event, and the sockets aren't closed here.
void vesk_dht_engine_uninit(void) { g_engine = Engine{}; }

// One turn of the engine: handles the datagram if there is one (buf may be null for a timer tick),
// then whatever has fallen due. tosleep receives the seconds until the next call is needed.
int vesk_dht_engine_step(const uint8_t* buf, size_t buflen, const sockaddr* from, socklen_t fromlen,
                         int64_t* tosleep, vesk_dht_callback* callback, void* closure) {
  if (!g_engine.running) return -1;
  refresh_now();
  int64_t now = g_engine.now;
  if (buf) {
    // Reads one byte past the datagram, so the buffer must hold at least buflen + 1 bytes.
    if (buf[buflen] != 0) return -1;  // the caller terminates every datagram
    handle_datagram(buf, buflen, from, fromlen, callback, closure);
  }
  if (now >= g_engine.rotate_secrets_time) {
    // The current secret must be saved before it is overwritten, or tokens already handed out
    // would stop working at once.
    memcpy(g_engine.old_secret, g_engine.secret, 8);
    new_secret(g_engine.secret);
    g_engine.rotate_secrets_time = now + 900 + random_u32() % 1800;
  }
  if (now >= g_engine.expire_time) {
    for (Table* t : {&g_engine.t4, &g_engine.t6})
      if (t->exists) expire_buckets(*t);
    expire_storage();
    expire_searches(callback, closure);
    g_engine.expire_time = now + 120 + random_u32() % 240;
  }
  if (g_engine.search_time != 0 && now >= g_engine.search_time) {
    int64_t next = 0;
    for (Search& s : g_engine.searches) {
      if (s.done) continue;
      if (now - s.step_time >= 6) search_step(s, callback, closure);
      // Tested again because search_step may just have finished the search, which then needs no
      // deadline.
      if (s.done) continue;
      // A search stepped at 100 is due between 110 and 119; the earliest such time wins. With none
      // running, next stays 0 and search_time is unset.
      int64_t t = s.step_time + 10 + random_u32() % 10;
      if (next == 0 || t < next) next = t;
    }
    g_engine.search_time = next;
  }
  maintenance_check();
  if (tosleep) {
    // The nearer of the two deadlines, never negative: 5 seconds to maintenance and 2 to a search
    // gives 2. Expiry and secret rotation don't shorten the sleep; they run at the first step
    // after they fall due.
    int64_t sleep = std::max<int64_t>(g_engine.confirm_nodes_time - now, 0);
    if (g_engine.search_time != 0) sleep = std::min(sleep, std::max<int64_t>(g_engine.search_time - now, 0));
    *tosleep = sleep;
  }
  return 1;
}

// Peers already stored here are reported first, one per event, before the network search starts. A
// port of 0 searches without announcing.
int vesk_dht_engine_search(const uint8_t id[32], int port, int af, vesk_dht_callback* callback, void* closure) {
  if (!g_engine.running || !table_for(af)) return -1;
  refresh_now();
  if (callback) {
    // Room for the larger form: a 16-byte IPv6 address and a 2-byte port.
    uint8_t values[18];
    int ip_len = af == AF_INET ? 4 : 16;
    for (const PeerStore& ps : g_engine.peer_store) {
      if (!same_id(ps.info_hash, id)) continue;
      for (const Peer& p : ps.peers) {
        if (p.ip_len != ip_len) continue;
        memcpy(values, p.ip, (size_t)ip_len);
        values[ip_len] = (uint8_t)(p.port >> 8);
        values[ip_len + 1] = (uint8_t)p.port;
        callback(closure, af == AF_INET ? VESK_DHT_EVENT_VALUES : VESK_DHT_EVENT_VALUES6, id, values,
                 (size_t)ip_len + 2);
      }
    }
  }
  return run_new_search(id, af, kPeerSearch, port, 0, nullptr, 0, callback, closure);
}

// Delivers the held item at once, then searches for a newer one, so the caller may get the same
// item twice.
int vesk_dht_engine_get_mutable(const uint8_t target[32], int af, vesk_dht_callback* callback, void* closure) {
  if (!g_engine.running || !table_for(af)) return -1;
  refresh_now();
  if (callback) {
    if (const MutableItem* item = find_mutable(target))
      callback(closure, af == AF_INET ? VESK_DHT_EVENT_MUTABLE : VESK_DHT_EVENT_MUTABLE6, target, item->value.data(),
               item->value.size());
  }
  return run_new_search(target, af, kGetSearch, 0, 0, nullptr, 0, callback, closure);
}

// Keeps the value as an own item, then puts it to the network over IPv4 only.
int vesk_dht_engine_put_mutable(const uint8_t target[32], uint64_t seq, const uint8_t* value, size_t len,
                                vesk_dht_callback* callback, void* closure) {
  if (!g_engine.running || len < 1 || len > VESK_DHT_MAX_BLOB) return -1;
  refresh_now();
  // The result isn't needed: if a held item with an equal or higher seq stays, the search still
  // sends the value given here.
  store_item(target, seq, value, len, true, nullptr, 0);
  int rc = table_for(AF_INET) ? run_new_search(target, AF_INET, kPutSearch, 0, seq, value, len, callback, closure) : -1;
  // When no search could start, the caller still gets its PUT_DONE, before this function returns.
  if (rc < 0 && callback) callback(closure, VESK_DHT_EVENT_PUT_DONE, target, nullptr, 0);
  return rc;
}

int vesk_dht_engine_ping(const sockaddr* sa, socklen_t salen) {
  if (!g_engine.running) return -1;
  refresh_now();
  // A ping belongs to no search, so the number half of the id is zero.
  static const uint8_t tid[4] = {'p', 'n', 0, 0};
  return send_ping(sa, salen, tid, 4);
}

// Visits items newest first until fn returns non-zero. The item it stopped at isn't counted:
// stopping at the third gives 2. A null fn counts them all.
int vesk_dht_mutable_foreach(vesk_dht_mutable_fn* fn, void* user) {
  int n = 0;
  for (const MutableItem& m : g_engine.mutables) {
    if (fn && fn(user, m.target, m.seq, m.value.data(), m.value.size(), m.time) != 0) break;
    n++;
  }
  return n;
}

int vesk_dht_mutable_count(void) { return (int)g_engine.mutables.size(); }

// Stores as if for others with no known sender, so the shared bound applies but the per-source one
// doesn't. The result is store_item's.
int vesk_dht_store_mutable(const uint8_t target[32], uint64_t seq, const uint8_t* value, size_t len) {
  return store_item(target, seq, value, len, false, nullptr, 0);
}
