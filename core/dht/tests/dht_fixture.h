// An engine started in the test process with a clock the test moves, a fixed random
// source and every datagram it sends captured instead of sent. Addresses are on
// 10.0.0.0/8 (the engine refuses loopback peers); nothing reaches the network.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "core/dht/dht_engine.h"
#include "core/dht/dht_message.h"
#include "core/dht/dht_state.h"
#include "core/crypto/vesk_crypto.h"

namespace dht_test {

// One captured datagram. The destination is kept as a sockaddr_in, so the fixture handles IPv4
// destinations only.
struct Sent {
  std::string bytes;
  sockaddr_in to;
};

// The hooks are plain functions without a closure, so what they share lives in these globals.
// SetUp resets all three; a test moves time by adding to g_now.
inline int64_t g_now = 1'700'000'000;
inline std::vector<Sent> g_sent;
inline uint32_t g_random_counter = 1;

// Returns len so that the engine sees a complete send. The address is copied because the caller's
// buffer need not outlive the call.
inline int capture_send(int, const void* buf, int len, const sockaddr* to, socklen_t) {
  g_sent.push_back({std::string((const char*)buf, (size_t)len), *(const sockaddr_in*)to});
  return len;
}
// SHA-256 over the three parts joined in order, cut to hash_len. A null or empty part adds
// nothing, and at most 32 bytes of out are written.
inline void hash3(void* out, int hash_len, const void* v1, int len1, const void* v2, int len2, const void* v3,
                  int len3) {
  std::string all;
  if (v1 && len1 > 0) all.append((const char*)v1, (size_t)len1);
  if (v2 && len2 > 0) all.append((const char*)v2, (size_t)len2);
  if (v3 && len3 > 0) all.append((const char*)v3, (size_t)len3);
  uint8_t digest[32];
  vesk_sha256(all.data(), all.size(), digest);
  memcpy(out, digest, (size_t)std::min(hash_len, 32));
}
// Each byte is the low eight bits of the counter times 131, so a fresh test gets 131, 6, 137 and
// so on. The counter runs on between calls, which keeps successive values different yet
// repeatable.
inline int counting_random(void* buf, size_t size) {
  for (size_t i = 0; i < size; i++) ((uint8_t*)buf)[i] = (uint8_t)(g_random_counter++ * 131);
  return 0;
}
inline int nobody_blacklisted(const sockaddr*, socklen_t) { return 0; }
inline int64_t fake_now() { return g_now; }

using Id = std::array<uint8_t, 32>;

// The head bytes come first and fill pads the rest: id_of({0x80, 0x42}, 0x11) is 80 42 followed by
// thirty bytes of 11. The head must not exceed 32 bytes.
inline Id id_of(std::initializer_list<uint8_t> head, uint8_t fill = 0) {
  Id id;
  id.fill(fill);
  size_t i = 0;
  for (uint8_t b : head) id[i++] = b;
  return id;
}

// Takes the host in host byte order: 0x0A000100 is 10.0.1.0.
inline sockaddr_in addr(uint32_t host, uint16_t port = 6881) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(host);
  a.sin_port = htons(port);
  return a;
}
inline sockaddr_in ip(const char* text, uint16_t port = 6881) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, text, &a.sin_addr);
  a.sin_port = htons(port);
  return a;
}
inline const sockaddr* sa(const sockaddr_in& a) { return (const sockaddr*)&a; }

// A bencoded string, length first, so zero bytes inside it survive: "aa" becomes 2:aa, and an Id
// starts with 32:.
inline std::string bstr(const void* p, size_t n) { return std::to_string(n) + ":" + std::string((const char*)p, n); }
inline std::string bstr(const std::string& s) { return bstr(s.data(), s.size()); }
inline std::string bstr(const Id& id) { return bstr(id.data(), 32); }

struct EventLog {
  struct Event {
    int event;
    std::string data;
  };
  std::vector<Event> events;
  static void record(void* closure, int event, const uint8_t*, const void* data, size_t len) {
    ((EventLog*)closure)->events.push_back({event, data ? std::string((const char*)data, len) : std::string()});
  }
};

class EngineTest : public ::testing::Test {
 protected:
  Id own = id_of({0x00, 0x01});

  void SetUp() override {
    g_now = 1'700'000'000;
    g_sent.clear();
    g_random_counter = 1;
    // The hooks go in before init so that the engine already starts on the fake clock and random
    // source. The uninit in between drops an engine that may still be up.
    vesk_dht_hooks h{capture_send, hash3, counting_random, nobody_blacklisted, fake_now, nullptr};
    vesk_dht_engine_set_hooks(&h);
    vesk_dht_engine_uninit();
    static const uint8_t version[4] = {'V', 'E', 0, 0};
    ASSERT_EQ(vesk_dht_engine_init(3, -1, own.data(), version), 1);
  }
  void TearDown() override { vesk_dht_engine_uninit(); }

  static vesk_dht_internal::Table& table() { return vesk_dht_internal::g_engine.t4; }

  // A datagram to the engine; the step's events go to log when given.
  static int deliver(const std::string& datagram, const sockaddr_in& from, EventLog* log = nullptr) {
    std::string copy = datagram;  // the engine reads the zero byte after it
    int64_t sleep = 0;
    return vesk_dht_engine_step((const uint8_t*)copy.c_str(), copy.size(), sa(from), sizeof from, &sleep,
                                log ? EventLog::record : nullptr, log);
  }
  // A turn without a datagram, which lets the engine do its timed work after a test has moved
  // g_now.
  static void step(EventLog* log = nullptr) {
    int64_t sleep = 0;
    vesk_dht_engine_step(nullptr, 0, nullptr, 0, &sleep, log ? EventLog::record : nullptr, log);
  }
  // Puts a node in the table directly, without an exchange of messages. The engine's time is
  // refreshed first because no step has done it since g_now last moved.
  static void admit(const Id& id, const sockaddr_in& from, int confirm) {
    vesk_dht_internal::refresh_now();
    vesk_dht_internal::admit_node(id.data(), sa(from), sizeof from, confirm);
  }
  // The last datagram sent, parsed.
  static vesk_dht_message last_sent() {
    vesk_dht_message m;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
    // hence the second check before back().
    EXPECT_FALSE(g_sent.empty());
    if (!g_sent.empty()) vesk_dht_parse_message((const uint8_t*)g_sent.back().bytes.data(), g_sent.back().bytes.size(), &m);
    return m;
  }
};

// Messages as another node would send them.
inline std::string query(const std::string& q, const std::string& args, const std::string& tid = "aa") {
  // args must already be bencoded with its keys in sorted order, since the reader refuses any
  // other order. The outer keys a, q, t, y are sorted for the same reason.
  return "d1:ad" + args + "e1:q" + bstr(q) + "1:t" + bstr(tid) + "1:y1:qe";
}
inline std::string reply(const std::string& body, const std::string& tid) {
  return "d1:rd" + body + "e1:t" + bstr(tid) + "1:y1:re";
}
inline std::string tid_of(const char prefix[2], uint16_t n) {
  // The number goes low byte first: prefix "pm" with 0x1234 gives p, m, 0x34, 0x12.
  return std::string{prefix[0], prefix[1], (char)(n & 0xFF), (char)(n >> 8)};
}

}  // namespace dht_test
