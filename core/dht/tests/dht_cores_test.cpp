// Several cores as real processes, their DHTs talking UDP inside one private network
// where the cores reach each other on 10.77.0.1 (the DHT never takes loopback peers).
// The first core starts alone; the others bootstrap from it with -B. One shared clock
// offset, read through each core's monotonic-clock hook, moves their time forward a
// second at a time: they find each other, become ready, publish their identities'
// presence records into each other's stores, and a core that joins later finds a
// record whose publisher is gone, through the others.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/apps/tests/raw_app.h"
#include "core/crypto/vesk_crypto.h"
#include "core/dht/vesk_dht.h"
#include "core/events/vesk_events.h"
#include "core/main/vesk_core.h"
#include "core/platform/vesk_platform.h"
#include "core/tests/embedded_core.h"
#include "core/tests/wire_peer.h"

namespace {

using raw_app::CborValue;

const char* kLabAddress = "10.77.0.1";

// Moves this test process (and so every core it starts) into a network of its own
// where loopback also carries 10.77.0.1.
bool enter_lab_network() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  strcpy(ifr.ifr_name, "lo");
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ifreq alias{};
  strcpy(alias.ifr_name, "lo:1");
  sockaddr_in* a = (sockaddr_in*)&alias.ifr_addr;
  a->sin_family = AF_INET;
  inet_pton(AF_INET, kLabAddress, &a->sin_addr);
  ok = ok && ioctl(s, SIOCSIFADDR, &alias) == 0;
  close(s);
  return ok;
}

uint16_t free_udp_port() {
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
int64_t* g_offset_ms = nullptr;
int64_t shifted_clock() { return vesk_default_monotonic_ms() + *g_offset_ms; }

// In a core: looks the contact's presence up once a second (throttled to every 120 s,
// as the connection manager does) and prints what each lookup reports.
uint8_t g_watched_uid[32];
void print_presence(vesk_core*, const uint8_t*, const vesk_presence_result* r, void*) {
  if (!r) {
    vesk_platform_printf("presence lookup: none\n");
    return;
  }
  char hid[65] = {};
  for (int i = 0; i < 32; i++) snprintf(hid + 2 * i, 3, "%02x", r->hosts[0].host_id[i]);
  vesk_platform_printf("presence lookup: %d host(s), first %s\n", r->count, r->count > 0 ? hid : "-");
}
void watch_presence(vesk_core* core, void*) {
  vesk_dht_lookup_presence_throttled(core, g_watched_uid, print_presence, nullptr, 120);
}

std::string hex(const uint8_t* p, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; i++) snprintf(b, sizeof b, "%02x", p[i]), out += b;
  return out;
}

struct DhtCore {
  EmbeddedCore core;
  uint16_t dht_port = free_udp_port();
  std::unique_ptr<raw_app::App> admin;

  void start(uint16_t bootstrap_port, std::function<void(vesk_core*)> extra = {}) {
    std::vector<std::string> options{"-n", "-b", "-l", "-p", "0", "-t", "inproc", "-d", std::to_string(dht_port)};
    if (bootstrap_port) {
      options.push_back("-B");
      options.push_back(std::string(kLabAddress) + ":" + std::to_string(bootstrap_port));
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
  // The targets of the mutable items this core stores, as hex.
  std::vector<std::string> stored_targets() {
    std::vector<std::string> out;
    auto list = call("dht.mutable.list");
    const CborValue* items = list ? list->map_get("items") : nullptr;
    if (items && items->as_array())
      for (const CborValue& item : *items->as_array()) {
        const CborValue* t = item.map_get("target");
        if (t && t->as_bytes()) out.push_back(hex(t->as_bytes()->data(), t->as_bytes()->size()));
      }
    return out;
  }
};

std::string presence_target(const TestIdentity& id) {
  uint8_t in[40], out[32];
  memcpy(in, id.uid, 32);
  memcpy(in + 32, "presence", 8);
  vesk_sha256(in, sizeof in, out);
  return hex(out, 32);
}

bool holds(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class DhtCores : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lab_ = enter_lab_network();
    g_offset_ms = (int64_t*)mmap(nullptr, sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    *g_offset_ms = 0;
  }
  void SetUp() override {
    if (!lab_) GTEST_SKIP() << "no private network namespace (needs CAP_SYS_ADMIN)";
  }

  // One second more on the shared clock, paced by one status call to one of the cores
  // in turn (the others' loops turn on their own poll timeout and take the step then).
  static void tick(const std::vector<DhtCore*>& cores) {
    static size_t next = 0;
    *g_offset_ms += 1000;
    cores[next++ % cores.size()]->call("dht.status");
  }
  // Ticks until the condition holds (checked every ten seconds), at most the given
  // simulated seconds and a real bound well above what that takes.
  static bool tick_until(const std::vector<DhtCore*>& cores, int seconds, const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (int i = 0; i < seconds && std::chrono::steady_clock::now() < end; i++) {
      if (i % 10 == 0 && done()) return true;
      tick(cores);
    }
    return done();
  }

  static inline bool lab_ = false;
};

// A core started without -d: the DHT operations answer their errors, and dht.bootstrap
// starts the DHT on a port the system chooses.
TEST_F(DhtCores, TheDhtOperationsBeforeAndAfterBootstrap) {
  DhtCore solo;
  EmbeddedCore& ec = solo.core;
  ASSERT_TRUE(ec.start({"-n", "-b", "-l", "-p", "0", "-t", "inproc"}));
  solo.admin = std::make_unique<raw_app::App>(dup(ec.app_fd), "dht-test", 0x5A);
  ASSERT_TRUE(solo.admin->connect({}, true));
  auto error_of = [&](const std::string& op, CborValue args) {
    auto reply = solo.admin->call(op, std::move(args));
    const CborValue* data = reply && reply->map_get("err") ? reply->map_get("data") : nullptr;
    if (!data) return std::string("no error");
    return std::to_string(*data->map_get("code")->as_i64()) + " " + *data->map_get("msg")->as_text();
  };
  auto args = [](std::initializer_list<CborValue> items) { return CborValue::array(CborValue::Array(items)); };

  auto status = solo.call("dht.status");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status->map_get("state")->as_text(), "uninit");
  EXPECT_EQ(*status->map_get("goodNodes")->as_i64(), 0);
  struct Case {
    const char* op;
    CborValue args;
    const char* error;
  } cases[] = {
      {"dht.announce", args({}), "500 DHT not initialized."},
      {"dht.search", args({raw_app::bytes(std::vector<uint8_t>(32, 1))}), "500 DHT not initialized."},
      {"dht.bootstrap", args({CborValue::integer(5)}), "307 Argument 0 (host) must be string."},
      {"dht.bootstrap", args({CborValue::text(kLabAddress)}), "307 Argument 1 (port) must be int."},
      {"dht.bootstrap", args({CborValue::text(kLabAddress), CborValue::integer(0)}), "307 Invalid port number."},
      {"dht.bootstrap", args({CborValue::text(kLabAddress), CborValue::integer(65536)}), "307 Invalid port number."},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.op, c.args), c.error) << c.op;

  auto started = solo.call("dht.bootstrap", args({CborValue::text(kLabAddress), CborValue::integer(9)}));
  ASSERT_TRUE(started);
  EXPECT_TRUE(*started->map_get("success")->as_bool()) << "the ping was sent";
  EXPECT_EQ(solo.state(), "bootstrapping");
  EXPECT_EQ(error_of("dht.announce", args({})), "500 DHT not ready.");
  EXPECT_EQ(error_of("dht.search", args({raw_app::bytes(std::vector<uint8_t>(32, 1))})), "500 DHT not ready.");
  auto failed = solo.call("dht.bootstrap", args({CborValue::text("host.invalid"), CborValue::integer(9)}));
  ASSERT_TRUE(failed);
  EXPECT_FALSE(*failed->map_get("success")->as_bool());
}

TEST_F(DhtCores, BootstrappedCoresBecomeReadyAndStoreEachOthersPresence) {
  TestIdentity alice("alice", 0xA1), bob("bob", 0xB2);
  DhtCore a, b, c, d, e;
  write_identity_db(b.core.dir, {{&alice, true, {}, {}}});
  write_identity_db(c.core.dir, {{&bob, true, {}, {}}});
  ASSERT_NO_FATAL_FAILURE(a.start(0));
  EXPECT_TRUE(a.core.proc.wait_for_output("DHT initialized on port " + std::to_string(a.dht_port) + "\n"));
  for (DhtCore* x : {&b, &c, &d, &e}) {
    ASSERT_NO_FATAL_FAILURE(x->start(a.dht_port));
    EXPECT_TRUE(x->core.proc.wait_for_output("DHT bootstrap initiated from " + std::string(kLabAddress) + ":" +
                                             std::to_string(a.dht_port) + "\n"))
        << x->core.proc.out;
  }
  std::vector<DhtCore*> all{&a, &b, &c, &d, &e};
  EXPECT_EQ(b.state(), "bootstrapping");
  auto err = b.admin->call("dht.announce");
  ASSERT_TRUE(err && err->map_get("err"));

  // Four good nodes each make every core ready.
  ASSERT_TRUE(tick_until(all, 900, [&] {
    for (DhtCore* x : all)
      if (x->state() != "ready") return false;
    return true;
  })) << "states: " << a.state() << " " << b.state() << " " << c.state() << " " << d.state() << " " << e.state();
  auto status = c.call("dht.status");
  ASSERT_TRUE(status);
  EXPECT_GE(*status->map_get("goodNodes")->as_i64(), 4);

  // Each core with an identity published on becoming ready; the others store the
  // records once the puts are acknowledged.
  std::string alice_target = presence_target(alice), bob_target = presence_target(bob);
  EXPECT_TRUE(tick_until(all, 120, [&] {
    for (DhtCore* x : {&a, &c, &d, &e})
      if (!holds(x->stored_targets(), alice_target)) return false;
    for (DhtCore* x : {&a, &b, &d, &e})
      if (!holds(x->stored_targets(), bob_target)) return false;
    return true;
  }));
  EXPECT_FALSE(holds(a.stored_targets(), presence_target(TestIdentity("carol", 0xC3))));

  auto announced = b.call("dht.announce");
  ASSERT_TRUE(announced);
  EXPECT_EQ(*announced->map_get("announced")->as_i64(), 1);
  auto none = d.call("dht.announce");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none->map_get("announced")->as_i64(), 0) << "no local identity";
  auto search = e.call("dht.search", CborValue::array(CborValue::Array{raw_app::bytes(std::vector<uint8_t>(32, 0x42))}));
  ASSERT_TRUE(search);
  EXPECT_TRUE(search->map_get("success")->as_bool() && *search->map_get("success")->as_bool());
}

TEST_F(DhtCores, ALaterCoreFindsAPresenceRecordThroughOthersAfterItsPublisherLeft) {
  TestIdentity alice("alice", 0xA1);
  DhtCore a, b, c, d, e, f;
  write_identity_db(b.core.dir, {{&alice, true, {}, {}}});
  write_identity_db(f.core.dir, {{&alice, false, {}, {}}});
  ASSERT_NO_FATAL_FAILURE(a.start(0));
  for (DhtCore* x : {&b, &c, &d, &e}) ASSERT_NO_FATAL_FAILURE(x->start(a.dht_port));
  std::vector<DhtCore*> first{&a, &b, &c, &d, &e};
  std::string target = presence_target(alice);
  ASSERT_TRUE(tick_until(first, 900, [&] {
    for (DhtCore* x : {&a, &c, &d, &e})
      if (!holds(x->stored_targets(), target)) return false;
    return true;
  }));
  auto host = b.call("host.get");
  ASSERT_TRUE(host && host->map_get("hid") && host->map_get("hid")->as_bytes());
  std::string alice_host = hex(host->map_get("hid")->as_bytes()->data(), 32);
  b.core.proc.kill_now();

  memcpy(g_watched_uid, alice.uid, 32);
  ASSERT_NO_FATAL_FAILURE(f.start(a.dht_port, [](vesk_core* core) { vesk_timer_add(core, watch_presence, nullptr, 1); }));
  std::vector<DhtCore*> now{&a, &c, &d, &e, &f};
  // The first lookup finds nothing held and reports nothing; its search brings the
  // record in, and the lookup two minutes later reports it.
  ASSERT_TRUE(tick_until(now, 900, [&] {
    f.core.proc.wait_for_output("presence lookup: 1", 5);
    return f.core.proc.out.find("presence lookup: 1 host(s)") != std::string::npos;
  })) << f.core.proc.out;
  EXPECT_NE(f.core.proc.out.find("presence lookup: 1 host(s), first " + alice_host + "\n"), std::string::npos)
      << f.core.proc.out;
  EXPECT_EQ(f.core.proc.out.find("presence lookup: none"), std::string::npos) << f.core.proc.out;
  EXPECT_TRUE(holds(f.stored_targets(), target));
}

}  // namespace
