// Two vesk-core processes on one local network find each other by their broadcast
// announcements alone (no host addresses are recorded) and connect directly. Each
// core runs in a network namespace of its own, joined by a veth pair, so the
// broadcasts stay between the two and never leave this machine. An admin app then reads
// the nearby table through nearby.list, clears it and announces again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <unistd.h>

#include "core/apps/tests/raw_app.h"
#include "core/tests/core_process.h"
#include "core/tests/wire_peer.h"

namespace {
namespace nearby_cores_test {

const std::vector<std::string> kEnv = {"VESK_KEYSTORE=off", "VESK_STUN_HOST=stun.test.invalid"};
// The first announcement goes at the core's fifth second; the handshake follows it.
constexpr int kDiscoveryMs = 20000;

bool run(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Two namespaces joined by a veth pair: 10.213.0.1 and 10.213.0.2, each with its
// default route on the veth so a limited broadcast has a way out.
struct LocalNetwork {
  std::string a, b;
  bool ready = false;

  LocalNetwork() {
    const std::string tag = "vnb" + std::to_string(getpid() % 100000);
    a = tag + "a";
    b = tag + "b";
    if (geteuid() != 0) return;
    ready = run("ip netns add " + a) && run("ip netns add " + b) &&
            run("ip link add " + a + " type veth peer name " + b) && run("ip link set " + a + " netns " + a) &&
            run("ip link set " + b + " netns " + b) && run("ip -n " + a + " addr add 10.213.0.1/24 brd + dev " + a) &&
            run("ip -n " + b + " addr add 10.213.0.2/24 brd + dev " + b) && run("ip -n " + a + " link set lo up") &&
            run("ip -n " + b + " link set lo up") && run("ip -n " + a + " link set " + a + " up") &&
            run("ip -n " + b + " link set " + b + " up") && run("ip -n " + a + " route add default dev " + a) &&
            run("ip -n " + b + " route add default dev " + b);
  }
  ~LocalNetwork() {
    run("ip netns del " + a);
    run("ip netns del " + b);
  }
};

// In the child before exec: joins the named namespace or ends the child.
void enter(const std::string& name) {
  int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(120);
  close(fd);
}

void start_core(CoreProcess& core, const std::string& dir, const std::string& netns) {
  core.start({vesk_core_path(), "-n", "-Q", "-p", "37009", "-t", "unix:s"}, dir, kEnv, [netns] { enter(netns); });
}

struct Pairing {
  const char* what;
  std::vector<TestDbEntry> a, b;
};

TEST(NearbyCores, CoresOnOneNetworkFindEachOtherAndConnectDirectly) {
  LocalNetwork net;
  if (!net.ready) GTEST_SKIP() << "network namespaces are not available here (needs root and ip netns)";
  TestIdentity alice("alice", 0xA1), bob("bob", 0xB2);
  const Pairing pairings[] = {
      {"contacts", {{&alice, true, {&bob}, {}}, {&bob, false, {}, {}}}, {{&bob, true, {&alice}, {}}, {&alice, false, {}, {}}}},
      {"two devices of one identity", {{&alice, true, {}, {}}}, {{&alice, true, {}, {}}}},
  };
  for (const Pairing& s : pairings) {
    SCOPED_TRACE(s.what);
    std::string dir_a = make_temp_dir(), dir_b = make_temp_dir();
    write_identity_db(dir_a, s.a);
    write_identity_db(dir_b, s.b);
    CoreProcess a, b;
    start_core(a, dir_a, net.a);
    start_core(b, dir_b, net.b);
    // Both reach the running state of the wire protocol with the other's host; the
    // surviving connection goes from one core's address to the other's.
    for (CoreProcess* core : {&a, &b})
      EXPECT_TRUE(core->wait_for_output("running with host", kDiscoveryMs)) << core->out << core->err;
    EXPECT_TRUE(a.out.find("(outgoing)") != std::string::npos || b.out.find("(outgoing)") != std::string::npos);
    // Neither dialled itself on hearing its own broadcast.
    for (CoreProcess* core : {&a, &b}) EXPECT_EQ(core->out.find("Cannot connect"), std::string::npos) << core->out;
    if (s.a[0].contacts.empty()) continue;

    // What core a heard: bob's host at b's address, and not its own announcement.
    raw_app::App admin(raw_app::connect_unix(dir_a + "/s"), "admin", 1);
    ASSERT_TRUE(admin.connect({}, true)) << a.out;
    // The connection may have come from b hearing a; a lists b once it hears b's own
    // announcement, which can come later on a busy machine.
    std::optional<raw_app::CborValue> listed;
    const raw_app::CborValue::Array* entries = nullptr;
    const auto heard_by = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDiscoveryMs);
    for (;;) {
      listed = admin.call("nearby.list");
      ASSERT_TRUE(listed && listed->map_get("ack")) << a.out;
      entries = listed->map_get("data")->as_array();
      ASSERT_TRUE(entries);
      if (!entries->empty() || std::chrono::steady_clock::now() > heard_by) break;
      a.wait_for_output("\x01", 50);  // reads what the core printed meanwhile
    }
    ASSERT_EQ(entries->size(), 1u);
    const raw_app::CborValue& entry = (*entries)[0];
    EXPECT_EQ(*entry.map_get("type")->as_text(), "local");
    EXPECT_EQ(*entry.map_get("name")->as_text(), "bob");
    EXPECT_EQ(*entry.map_get("ruid")->as_bytes(), raw_app::Bytes(bob.uid, bob.uid + 32));
    EXPECT_EQ(*entry.map_get("pubkey")->as_bytes(), raw_app::Bytes(bob.public_key, bob.public_key + 32));
    EXPECT_EQ(*(*entry.map_get("transports")->as_array())[0].as_text(), "vesk://10.213.0.2:37009");
    EXPECT_EQ(entry.map_get("claim"), nullptr);
    const int signals = admin.request("signals");
    ASSERT_TRUE(admin.reply(signals)) << a.out;
    EXPECT_EQ(admin.call("nearby.clear")->map_get("data")->as_bool(), true);
    EXPECT_EQ(admin.call("nearby.list")->map_get("data")->as_array()->size(), 0u);
    EXPECT_EQ(admin.call("nearby.announce")->map_get("data")->as_bool(), true);
    // b's next announcement puts bob back, and the admin app hears of each change (its
    // own announcement's entry among them, which the list leaves out).
    size_t listed_now = 0;
    for (int i = 0; i < 10 && listed_now == 0; i++) {
      auto r = admin.reply(signals, kDiscoveryMs / 2);
      if (!r) break;
      const raw_app::CborValue* data = r->map_get("data");
      const raw_app::CborValue::Array* items = data ? data->as_array() : nullptr;
      if (!items || items->empty() || !(*items)[0].as_text() || *(*items)[0].as_text() != "nearby") continue;
      listed_now = admin.call("nearby.list")->map_get("data")->as_array()->size();
    }
    EXPECT_EQ(listed_now, 1u) << a.out;
    a.kill_now();
    b.kill_now();
  }
}

}  // namespace nearby_cores_test
}  // namespace
