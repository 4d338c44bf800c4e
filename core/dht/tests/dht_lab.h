// A private network for DHT tests with real cores: this test process (and every core it
// starts) moves into a network of its own whose loopback also carries 10.77.x.y
// addresses (the DHT never takes loopback peers); one shared clock offset, read through
// each core's monotonic-clock hook, moves their time; and raw nodes, sockets of the test
// on addresses of their own, answer a core's KRPC queries the way the test tells them.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/apps/tests/raw_app.h"
#include "core/crypto/vesk_crypto.h"
#include "core/dht/dht_message.h"
#include "core/dht/vesk_dht.h"
#include "core/platform/vesk_platform.h"
#include "core/tests/embedded_core.h"
#include "core/tests/wire_peer.h"

namespace dht_lab {

using raw_app::CborValue;

// Address k of the lab: 0 is where the cores are reached, the others are raw nodes'.
inline std::string lab_address(int k) { return "10.77." + std::to_string(k / 200) + "." + std::to_string(1 + k % 200); }
inline const std::string kLabAddress = lab_address(0);

// Moves this process into a network of its own where loopback carries lab addresses
// 0 to `addresses` - 1.
inline bool enter_lab_network(int addresses = 1) {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  strcpy(ifr.ifr_name, "lo");
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  for (int k = 0; ok && k < addresses; k++) {
    ifreq alias{};
    snprintf(alias.ifr_name, sizeof alias.ifr_name, "lo:%d", k + 1);
    auto* a = (sockaddr_in*)&alias.ifr_addr;
    a->sin_family = AF_INET;
    inet_pton(AF_INET, lab_address(k).c_str(), &a->sin_addr);
    ok = ioctl(s, SIOCSIFADDR, &alias) == 0;
  }
  close(s);
  return ok;
}

inline uint16_t free_udp_port() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  bind(s, (sockaddr*)&a, sizeof a);
  getsockname(s, (sockaddr*)&a, &len);
  close(s);
  return ntohs(a.sin_port);
}

// The clock offset every core adds to its monotonic clock, in memory shared with them.
inline int64_t* g_offset_ms = nullptr;
inline int64_t shifted_clock() { return vesk_default_monotonic_ms() + *g_offset_ms; }

inline std::string hex(const uint8_t* p, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; i++) snprintf(b, sizeof b, "%02x", p[i]), out += b;
  return out;
}

inline std::string presence_target(const uint8_t uid[32]) {
  uint8_t in[40], out[32];
  memcpy(in, uid, 32);
  memcpy(in + 32, "presence", 8);
  vesk_sha256(in, sizeof in, out);
  return std::string((const char*)out, 32);
}

inline Bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline bool holds(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A core with a DHT on a port of its own, on the shared clock, with an admin app.
struct DhtCore {
  EmbeddedCore core;
  uint16_t dht_port = free_udp_port();
  std::unique_ptr<raw_app::App> admin;

  void start(uint16_t bootstrap_port, std::function<void(vesk_core*)> extra = {},
             const std::string& bootstrap_host = kLabAddress) {
    std::vector<std::string> options{"-n", "-b", "-l", "-p", "0", "-t", "inproc", "-d", std::to_string(dht_port)};
    if (bootstrap_port) {
      options.push_back("-B");
      options.push_back(bootstrap_host + ":" + std::to_string(bootstrap_port));
    }
    ASSERT_TRUE(core.start(options, [extra](vesk_core* c) {
      vesk_platform_set_monotonic_clock(shifted_clock);
      if (extra) extra(c);
    })) << core.proc.out << core.proc.err;
    admin = std::make_unique<raw_app::App>(dup(core.app_fd), "dht-test", 0x5A);
    ASSERT_TRUE(admin->connect({}, true)) << core.proc.out;
  }
  std::optional<CborValue> call(const std::string& op, CborValue args = CborValue::array()) {
    auto reply = admin->call(op, std::move(args));
    if (!reply || !reply->map_get("ack")) return std::nullopt;
    const CborValue* data = reply->map_get("data");
    return data ? *data : CborValue::null();
  }
  std::string state() {
    auto s = call("dht.status");
    const CborValue* v = s ? s->map_get("state") : nullptr;
    return v && v->as_text() ? *v->as_text() : "";
  }
  int64_t good_nodes() {
    auto s = call("dht.status");
    const CborValue* v = s ? s->map_get("goodNodes") : nullptr;
    return v && v->as_i64() ? *v->as_i64() : -1;
  }
  // The mutable items this core stores: target (raw bytes) to seq.
  std::map<std::string, uint64_t> stored() {
    std::map<std::string, uint64_t> out;
    auto list = call("dht.mutable.list");
    const CborValue* items = list ? list->map_get("items") : nullptr;
    for (size_t i = 0; items && items->as_array() && i < items->as_array()->size(); i++) {
      const CborValue& item = (*items->as_array())[i];
      const CborValue* t = item.map_get("target");
      const CborValue* seq = item.map_get("seq");
      if (t && t->as_bytes() && seq && seq->as_i64())
        out[std::string(t->as_bytes()->begin(), t->as_bytes()->end())] = (uint64_t)*seq->as_i64();
    }
    return out;
  }
  // The targets of the mutable items this core stores, as hex.
  std::vector<std::string> stored_targets() {
    std::vector<std::string> out;
    for (const auto& [target, seq] : stored()) out.push_back(hex((const uint8_t*)target.data(), 32));
    return out;
  }
};

inline std::string bstr(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// One raw DHT node: a UDP socket on a lab address with an id of its own. It answers a
// core's queries with the other raw nodes it knows and a token, keeps what is put to
// it, and hands the test every get_mutable it is asked so the test can answer those
// itself when it wants to.
struct RawNode {
  int fd = -1;
  sockaddr_in addr{};
  std::string id;                                       // 32 bytes
  std::string nodes;                                    // compact infos it lists
  std::map<std::string, std::pair<uint64_t, std::string>> held;  // target: seq, blob
  std::vector<vesk_dht_message> puts;                   // put_mutable queries received
  std::vector<vesk_dht_message> gets;                   // get_mutable queries received
  // get_mutable queries for this target are left to the test (only recorded in gets).
  std::string hold_back;
  int replies = 0;  // replies received
  vesk_dht_message last_reply{};

  explicit RawNode(int lab_index) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, lab_address(lab_index).c_str(), &addr.sin_addr);
    EXPECT_EQ(bind(fd, (sockaddr*)&addr, sizeof addr), 0) << lab_address(lab_index);
    socklen_t len = sizeof addr;
    getsockname(fd, (sockaddr*)&addr, &len);
    id.resize(32);
    vesk_os_random(id.data(), 32);
  }
  ~RawNode() { close(fd); }
  RawNode(const RawNode&) = delete;
  RawNode& operator=(const RawNode&) = delete;

  std::string info() const {
    return id + std::string((const char*)&addr.sin_addr, 4) + std::string((const char*)&addr.sin_port, 2);
  }
  void send(const std::string& datagram, const sockaddr_in& to) const {
    sendto(fd, datagram.data(), datagram.size(), 0, (const sockaddr*)&to, sizeof to);
  }
  // A query of this node to a core.
  std::string query(const std::string& q, const std::string& args, const std::string& tid) const {
    return "d1:ad" + args + "e1:q" + bstr(q) + "1:t" + bstr(tid) + "1:y1:qe";
  }
  static std::string reply(const std::string& body, const uint8_t* tid, int tid_len) {
    return "d1:rd" + body + "e1:t" + bstr(std::string((const char*)tid, (size_t)tid_len)) + "1:y1:re";
  }
  std::string mutable_reply(const vesk_dht_message& q, const std::string& blob, uint64_t seq) const {
    std::string body;
    if (!blob.empty()) body += "4:blob" + bstr(blob);
    body += "2:id" + bstr(id);
    if (!nodes.empty()) body += "5:nodes" + bstr(nodes);
    if (!blob.empty()) body += "3:seqi" + std::to_string(seq) + "e";
    body += "5:token8:tokentok";
    return reply(body, q.tid, q.tid_len);
  }

  // Waits until `count` replies have come in all (answering queries meanwhile).
  bool await_replies(int count, int timeout_ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (replies < count && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 50);
      pump();
    }
    return replies >= count;
  }
  // Reads and answers what has come; the number of datagrams read.
  int pump() {
    int n = 0;
    char buf[2048];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t got = recvfrom(fd, buf, sizeof buf - 1, 0, (sockaddr*)&from, &len);
      if (got <= 0) return n;
      n++;
      buf[got] = 0;
      vesk_dht_message m;
      int kind = vesk_dht_parse_message((const uint8_t*)buf, (size_t)got, &m);
      const std::string own = "2:id" + bstr(id);
      const std::string listed = nodes.empty() ? "" : "5:nodes" + bstr(nodes);
      switch (kind) {
        case VESK_DHT_REPLY:
          replies++;
          last_reply = m;
          break;
        case VESK_DHT_PING:
        case VESK_DHT_ANNOUNCE_PEER:
          send(reply(own, m.tid, m.tid_len), from);
          break;
        case VESK_DHT_FIND_NODE:
          send(reply(own + listed, m.tid, m.tid_len), from);
          break;
        case VESK_DHT_GET_PEERS:
          send(reply(own + listed + "5:token8:tokentok", m.tid, m.tid_len), from);
          break;
        case VESK_DHT_GET_MUTABLE: {
          gets.push_back(m);
          if (hold_back == std::string((const char*)m.target, 32)) break;
          auto it = held.find(std::string((const char*)m.target, 32));
          send(it == held.end() ? mutable_reply(m, "", 0) : mutable_reply(m, it->second.second, it->second.first), from);
          break;
        }
        case VESK_DHT_PUT_MUTABLE:
          puts.push_back(m);
          held[std::string((const char*)m.target, 32)] = {m.seq, std::string((const char*)m.blob, (size_t)m.blob_len)};
          send(reply(own, m.tid, m.tid_len), from);
          break;
        default:
          break;
      }
    }
  }
};

// Every node lists all the others.
inline void know_each_other(const std::vector<RawNode*>& nodes) {
  for (RawNode* n : nodes) {
    n->nodes.clear();
    for (RawNode* o : nodes)
      if (o != n && n->nodes.size() < 8 * 38) n->nodes += o->info();
  }
}

// The test process in the lab network, with the shared clock.
class Lab : public ::testing::Test {
 protected:
  static void enter(int addresses) {
    lab_ = enter_lab_network(addresses);
    g_offset_ms = (int64_t*)mmap(nullptr, sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    *g_offset_ms = 0;
  }
  void SetUp() override {
    if (!lab_) GTEST_SKIP() << "no private network namespace (needs CAP_SYS_ADMIN)";
  }

  // One second more on the shared clock, paced by one status call to one of the cores
  // in turn (the others' loops turn on their own poll timeout and take the step then);
  // then the raw nodes answer what came, until the cores have nothing more to say.
  static void tick(const std::vector<DhtCore*>& cores, const std::vector<RawNode*>& nodes = {}) {
    static size_t next = 0;
    *g_offset_ms += 1000;
    cores[next++ % cores.size()]->call("dht.status");
    pump(nodes);
  }
  static void pump(const std::vector<RawNode*>& nodes) {
    if (nodes.empty()) return;
    std::vector<pollfd> fds;
    for (RawNode* n : nodes) fds.push_back({n->fd, POLLIN, 0});
    // Quiet for 30 ms: the core has answered what it was sent.
    while (poll(fds.data(), fds.size(), 30) > 0)
      for (RawNode* n : nodes) n->pump();
  }
  // Ticks until the condition holds (checked every ten seconds), at most the given
  // simulated seconds and a real bound well above what that takes.
  static bool tick_until(const std::vector<DhtCore*>& cores, int seconds, const std::function<bool()>& done,
                         const std::vector<RawNode*>& nodes = {}) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (int i = 0; i < seconds && std::chrono::steady_clock::now() < end; i++) {
      if (i % 10 == 0 && done()) return true;
      tick(cores, nodes);
    }
    return done();
  }

  static inline bool lab_ = false;
};

}  // namespace dht_lab
