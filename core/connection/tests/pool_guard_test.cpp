// A running core against raw peers that try to take its pool of 100 connections:
// hellos that never finish, contact-request connections that idle once their
// handshake is done, and a relay that calls for sessions nobody uses. Whatever they
// hold, a contact's handshake and this node's own dial still get through; what they
// hold is bounded per source address, and goes 40 s after it was claimed however the
// peer trickles bytes. The core's time is its clock hook, moved a second at a time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/apps/tests/raw_app.h"
#include "core/connection/vesk_context.h"
#include "core/connection/vesk_wire.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"
#include "core/relay/tests/test_relay.h"
#include "core/tests/embedded_core.h"
#include "core/tests/wire_peer.h"

namespace {
namespace pool_guard_test {

using raw_app::CborValue;

// The core's monotonic clock, in memory the test shares with the core's process.
int64_t* g_clock_ms = nullptr;
int64_t test_clock() { return *g_clock_ms; }

const TestIdentity& alice() {  // the core's own identity
  static TestIdentity id("alice", 0xA1);
  return id;
}
const TestIdentity& carol() {  // a contact that connects to the core
  static TestIdentity id("carol", 0xC3);
  return id;
}
const TestIdentity& dave() {  // a contact the core dials
  static TestIdentity id("dave", 0xD4);
  return id;
}
const TestIdentity& stranger() {
  static TestIdentity id("stranger", 0x5E);
  return id;
}

Bytes uid_of(const TestIdentity& id) { return Bytes(id.uid, id.uid + 32); }

// Where the core dials dave: a plain listening socket that takes connections as they come.
struct DaveHost {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  DaveHost() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, (sockaddr*)&a, sizeof a) == 0 && listen(fd, 8) == 0 && getsockname(fd, (sockaddr*)&a, &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~DaveHost() { close(fd); }
  // A connection that arrives within the bound, or -1.
  int take(int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1 ? accept(fd, nullptr, nullptr) : -1;
  }
};

bool read_hello(int fd, Bytes& hello) {
  hello.assign(VESK_HELLO_SIZE, 0);
  size_t got = 0;
  while (got < hello.size()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return false;
    ssize_t n = recv(fd, hello.data() + got, hello.size() - got, 0);
    if (n <= 0) return false;
    got += (size_t)n;
  }
  return true;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The core for alice, who has the contacts carol and dave; dave's host is DaveHost.
struct GuardedCore {
  EmbeddedCore core;
  DaveHost dave_host;
  std::unique_ptr<raw_app::App> admin;
  uint16_t port = 0;

  void start(bool relay_client) {
    TestHost host;
    memset(host.host_id, 0xD0, 32);
    host.transport = "vesk://127.0.0.1:" + std::to_string(dave_host.port);
    write_identity_db(core.dir, {{&alice(), true, {&carol(), &dave()}, {}},
                                 {&carol(), false, {}, {}},
                                 {&dave(), false, {}, {host}}});
    std::vector<std::string> options{"-b", "-l", "-p", "0", "-t", "inproc"};
    if (!relay_client) options.insert(options.begin(), "-n");
    ASSERT_TRUE(core.start(options, [](vesk_core*) { vesk_platform_set_monotonic_clock(test_clock); }))
        << core.proc.out << core.proc.err;
    ASSERT_TRUE(core.proc.wait_for_output("Node port ")) << core.proc.out;
    port = (uint16_t)std::stoi(core.proc.out.substr(core.proc.out.find("Node port ") + 10));
    admin = std::make_unique<raw_app::App>(dup(core.app_fd), "guard-test", 0x5A);
    ASSERT_TRUE(admin->connect({}, true)) << core.proc.out;
  }

  // One second more on the core's clock; the call is answered in a later loop turn,
  // which has taken that second.
  void tick() {
    *g_clock_ms += 1000;
    admin->call("version");
  }
  void ticks(int n) {
    for (int i = 0; i < n; i++) tick();
  }

  // The contexts of the pool in that state, those for ruid only when given.
  int contexts(const std::string& state, const TestIdentity* ruid = nullptr) {
    auto reply = admin->call("connection.pool");
    const CborValue* data = reply ? reply->map_get("data") : nullptr;
    if (!data || !data->as_array()) return -1;
    int n = 0;
    for (const CborValue& c : *data->as_array()) {
      const CborValue* s = c.map_get("state");
      const CborValue* r = c.map_get("ruid");
      if (!s || !s->as_text() || *s->as_text() != state) continue;
      if (ruid && (!r || !r->as_bytes() || *r->as_bytes() != uid_of(*ruid))) continue;
      n++;
    }
    return n;
  }
  bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      core.proc.wait_for_output("\x01", 20);  // reads what the core printed meanwhile
    }
    return true;
  }
};

// What one flood left behind: its raw peers, and the relay when it used one.
struct Flood {
  std::vector<std::unique_ptr<WirePeer>> peers;
  TestRelay relay;
};

// Slow hellos: a connection that says "V" and no more, from the address given.
void slow_hello(Flood& f, uint16_t port, const std::string& from) {
  auto peer = std::make_unique<WirePeer>();
  ASSERT_TRUE(peer->connect_to(port, from.c_str()));
  peer->send_raw({'V'});
  f.peers.push_back(std::move(peer));
}

struct Case {
  const char* what;
  bool relay;
  std::function<void(GuardedCore&, Flood&)> flood;
  // How many unfinished connections the core keeps for the flood, and the line that
  // says it turned the rest away.
  int held;
  const char* refusal;
  std::function<void(Flood&)> trickle;  // more bytes from the flood, now and then
};

class PoolGuard : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    g_clock_ms = (int64_t*)mmap(nullptr, sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    *g_clock_ms = 10000000;
  }
};

TEST_P(PoolGuard, AFloodNeverStopsAContactsHandshakeOrAnOwnDialAndGoesAfterFortySeconds) {
  const Case& c = GetParam();
  Flood flood;
  GuardedCore g;
  if (c.relay) {
    ASSERT_TRUE(flood.relay.start());
    setenv("VESK_DEFAULT_RELAY", flood.relay.address().c_str(), 1);
  }
  g.start(c.relay);
  unsetenv("VESK_DEFAULT_RELAY");
  if (::testing::Test::HasFatalFailure()) return;
  if (c.relay) {
    // Registering with the relay runs a connect pass, which dials dave at once: that
    // dial is let go, so the one below is the core's answer to the call made then.
    int first = g.dave_host.take(10000);
    ASSERT_GE(first, 0) << g.core.proc.out << flood.relay.proc.out;
    close(first);
    ASSERT_TRUE(g.wait_until([&] { return g.contexts("in_making", &dave()) == 0; })) << g.core.proc.out;
  }

  c.flood(g, flood);
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_TRUE(g.wait_until([&] { return g.contexts("in_making") == c.held; }))
      << g.contexts("in_making") << "\n" << g.core.proc.out;
  EXPECT_TRUE(g.core.proc.wait_for_output(c.refusal)) << g.core.proc.out;

  // A contact connects and runs its handshake to the end.
  WirePeer contact;
  ASSERT_TRUE(contact.connect_to(g.port, "127.0.0.7"));
  std::string why;
  EXPECT_TRUE(contact.client_handshake(carol(), alice(), &why)) << why << "\n" << g.core.proc.out;
  EXPECT_TRUE(g.wait_until([&] { return g.contexts("connected", &carol()) == 1; })) << g.core.proc.out;

  // This node dials a contact of its own.
  auto tried = g.admin->call("connection.connect", CborValue::array(CborValue::Array{
                                                        raw_app::bytes(uid_of(alice())), raw_app::bytes(uid_of(dave()))}));
  ASSERT_TRUE(tried && tried->map_get("ack")) << g.core.proc.out;
  int dial = g.dave_host.take(5000);
  ASSERT_GE(dial, 0) << g.core.proc.out;
  Bytes hello;
  EXPECT_TRUE(read_hello(dial, hello));
  EXPECT_EQ(Bytes(hello.begin() + 3, hello.begin() + 35), uid_of(dave()));
  EXPECT_EQ(Bytes(hello.begin() + 67, hello.begin() + 99), uid_of(alice()));
  close(dial);

  // Bytes now and then do not keep an unfinished connection: 40 s after its claim it
  // is closed, while by its last byte it would still have 36 s to go.
  g.ticks(20);
  c.trickle(flood);
  g.ticks(18);
  c.trickle(flood);
  EXPECT_GT(g.contexts("in_making"), 0) << "nothing is closed before its 40 s";
  g.ticks(4);
  EXPECT_TRUE(g.wait_until([&] { return g.contexts("in_making") == 0; }))
      << g.contexts("in_making") << "\n" << g.core.proc.out;
  for (auto& p : flood.peers) EXPECT_TRUE(p->closed_by_peer(2000));
  if (c.relay) {
    // Each call beyond the relay's share closed the oldest session, so every session
    // the relay held is closed by now.
    EXPECT_TRUE(g.wait_until([&] {
      flood.relay.proc.wait_for_output("\x01", 10);  // reads what the relay printed meanwhile
      const size_t held = count_of(flood.relay.proc.out, "\nheld session ");
      return held >= (size_t)c.held && count_of(flood.relay.proc.out, "closed held session") == held;
    })) << flood.relay.proc.out << g.core.proc.out;
  }
  EXPECT_TRUE(g.core.proc.wait_for_output("Connection setup timeout (IN_MAKING 40s)")) << g.core.proc.out;
}

void ping_each(Flood& f) {
  for (auto& p : f.peers)
    if (p->running()) p->send_encrypted(cbor_map_bool("ping", true));
}

void byte_each(Flood& f) {
  for (auto& p : f.peers) p->send_raw({'.'});
}

const Case kCases[] = {
    {"slow hellos from one address", false,
     [](GuardedCore& g, Flood& f) {
       for (int i = 0; i < 110; i++) slow_hello(f, g.port, "127.0.0.2");
     },
     VESK_UNPROVEN_PER_SOURCE, "Refusing a connection from 127.0.0.2: 8 of its connections have not authenticated yet",
     byte_each},
    // Eight from each of fourteen addresses would take 112 contexts: the last 16 stay
    // for this node's own dials, and each hello beyond closes the oldest unfinished one.
    {"slow hellos from fourteen addresses", false,
     [](GuardedCore& g, Flood& f) {
       for (int source = 10; source < 24; source++)
         for (int i = 0; i < 8; i++) slow_hello(f, g.port, "127.0.0." + std::to_string(source));
     },
     VESK_POOL_SIZE - VESK_OUTGOING_RESERVE, "Connection pool nearly full: closing connection", byte_each},
    {"contact-request connections idling after their handshake", false,
     [](GuardedCore& g, Flood& f) {
       int ran = 0;
       for (int i = 0; i < 12; i++) {
         auto peer = std::make_unique<WirePeer>();
         ASSERT_TRUE(peer->connect_to(g.port, "127.0.0.3"));
         if (peer->client_handshake(stranger(), alice(), nullptr, false, 0x13)) ran++;
         f.peers.push_back(std::move(peer));
       }
       EXPECT_EQ(ran, VESK_UNPROVEN_PER_SOURCE);
     },
     VESK_UNPROVEN_PER_SOURCE, "Refusing a connection from 127.0.0.3: 8 of its connections have not authenticated yet",
     ping_each},
    {"a relay calling for sessions nobody uses", true,
     [](GuardedCore&, Flood& f) { ASSERT_TRUE(f.relay.command("flood 120")); },
     VESK_UNPROVEN_PER_SOURCE, "sessions that have not authenticated: closing the oldest, connection", [](Flood&) {}},
};

INSTANTIATE_TEST_SUITE_P(Floods, PoolGuard, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.what; *p; p++) name += isalnum((unsigned char)*p) ? *p : '_';
  return name;
});

}  // namespace pool_guard_test
}  // namespace
