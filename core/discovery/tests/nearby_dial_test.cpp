// A running core hearing local-discovery announcements that all claim one of its
// contacts, each under a host id never heard before and each naming an address of
// somebody else: the core dials at most one of them at a time, always at the address
// the datagrams came from, and after a dial that came to nothing it rests before the
// next. The test and the core share a network of their own, so port 9090 is theirs
// alone; the core's time is its clock hook, moved a second at a time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/apps/tests/raw_app.h"
#include "core/connection/vesk_wire.h"
#include "core/discovery/tests/announcement.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"
#include "core/tests/embedded_core.h"

namespace {
namespace nearby_dial_test {

using raw_app::CborValue;

int64_t* g_clock_ms = nullptr;
int64_t test_clock() { return *g_clock_ms; }

// Moves this test process (and the core it starts) into a network of its own with
// loopback up.
bool enter_own_network() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  strcpy(ifr.ifr_name, "lo");
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

// The spoofer's listener, on the address its datagrams come from.
struct Listener {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  explicit Listener(const char* address, uint16_t at_port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(at_port);
    inet_pton(AF_INET, address, &a.sin_addr);
    socklen_t len = sizeof a;
    if (bind(fd, (sockaddr*)&a, sizeof a) == 0 && listen(fd, 16) == 0 && getsockname(fd, (sockaddr*)&a, &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
  int take(int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1 ? accept(fd, nullptr, nullptr) : -1;
  }
};

class NearbyDial : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    own_network_ = enter_own_network();
    g_clock_ms = (int64_t*)mmap(nullptr, sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    *g_clock_ms = 10000000;
  }
  void SetUp() override {
    if (!own_network_) GTEST_SKIP() << "no private network namespace (needs CAP_SYS_ADMIN)";
  }
  static inline bool own_network_ = false;
};

TEST_F(NearbyDial, SpoofedHostIdsOfOneIdentityGiveOneDialAtTheSendersAddress) {
  TestIdentity alice("alice", 0xA1), carol("carol", 0xC3);
  EmbeddedCore core;
  write_identity_db(core.dir, {{&alice, true, {&carol}, {}}, {&carol, false, {}, {}}});
  // Local discovery listens (no -l); nothing is announced (-b).
  ASSERT_TRUE(core.start({"-n", "-b", "-p", "0", "-t", "inproc"},
                         [](vesk_core*) { vesk_platform_set_monotonic_clock(test_clock); }))
      << core.proc.out << core.proc.err;
  raw_app::App admin(dup(core.app_fd), "nearby-test", 0x5A);
  ASSERT_TRUE(admin.connect({}, true)) << core.proc.out;
  auto tick = [&](int seconds) {
    for (int i = 0; i < seconds; i++) {
      *g_clock_ms += 1000;
      admin.call("version");
    }
  };
  auto listed = [&] {
    auto r = admin.call("nearby.list");
    const CborValue* data = r ? r->map_get("data") : nullptr;
    return data && data->as_array() ? (int)data->as_array()->size() : -1;
  };
  auto carol_contexts = [&] {
    auto r = admin.call("connection.pool");
    const CborValue* data = r ? r->map_get("data") : nullptr;
    int n = 0;
    for (const CborValue& c : data && data->as_array() ? *data->as_array() : CborValue::Array{}) {
      const CborValue* ruid = c.map_get("ruid");
      n += ruid && ruid->as_bytes() && *ruid->as_bytes() == id_bytes(carol.uid);
    }
    return n;
  };

  // The spoofer speaks from 127.0.0.2 and names 127.0.0.9, the same port at both.
  Listener at_sender("127.0.0.2");
  ASSERT_NE(at_sender.port, 0);
  Listener named("127.0.0.9", at_sender.port);
  ASSERT_EQ(named.port, at_sender.port);
  int heard = 0;
  // Announcements of carol, each under a new host id; the table has taken them all when
  // nearby.list shows them, and every dial they cause has been started by then.
  auto announce = [&](int n) {
    for (int i = 0; i < n; i++) {
      Datagram d(carol);
      d.name = "carol";
      Bytes host(32);
      vesk_os_random(host.data(), host.size());
      d.host_id = host;
      d.transport = "vesk://127.0.0.9:" + std::to_string(at_sender.port);
      ASSERT_TRUE(send_announcement(d.bytes(), "127.0.0.2"));
    }
    heard += n;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (listed() != heard && std::chrono::steady_clock::now() < end) {
    }
    ASSERT_EQ(listed(), heard) << core.proc.out;
  };
  // The dials that reached the sender's address, each checked for the hello to carol.
  std::vector<int> dials;
  auto take_dials = [&] {
    int n = 0;
    for (int fd; (fd = at_sender.take(200)) >= 0; n++) {
      Bytes hello(VESK_HELLO_SIZE);
      size_t got = 0;
      while (got < hello.size()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) break;
        ssize_t r = recv(fd, hello.data() + got, hello.size() - got, 0);
        if (r <= 0) break;
        got += (size_t)r;
      }
      EXPECT_EQ(got, hello.size());
      EXPECT_EQ(Bytes(hello.begin() + 3, hello.begin() + 35), id_bytes(carol.uid));
      dials.push_back(fd);
    }
    return n;
  };
  auto fail_dials = [&] {
    for (int fd : dials) close(fd);
    dials.clear();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (carol_contexts() != 0 && std::chrono::steady_clock::now() < end) {
    }
    ASSERT_EQ(carol_contexts(), 0);
  };

  struct Step {
    const char* what;
    int seconds_before;
    bool fail_the_dial;
    int datagrams;
    int new_dials;
  } steps[] = {
      {"ten host ids at once", 0, false, 10, 1},
      {"ten more while that dial is held", 0, false, 10, 0},
      {"ten more after it failed: the core rests", 1, true, 10, 0},
      {"ten more once 10 s have passed", 10, false, 10, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.fail_the_dial) fail_dials();
    tick(s.seconds_before);
    announce(s.datagrams);
    EXPECT_EQ(take_dials(), s.new_dials) << core.proc.out;
  }
  EXPECT_EQ(named.take(0), -1) << "no dial went to the address the datagrams named";
  for (int fd : dials) close(fd);
}

}  // namespace nearby_dial_test
}  // namespace
