// Several cores as real processes, their DHTs talking UDP inside one private network
// where the cores reach each other on 10.77.0.1 (the DHT never takes loopback peers).
// The first core starts alone; the others bootstrap from it with -B. One shared clock
// offset, read through each core's monotonic-clock hook, moves their time forward a
// second at a time: they find each other, become ready, publish their identities'
// presence records into each other's stores, and a core that joins later finds a
// record whose publisher is gone, through the others. Two devices of one identity are
// two nodes of the DHT.
#include <gtest/gtest.h>

#include "core/dht/tests/dht_lab.h"
#include "core/events/vesk_events.h"
#include "core/main/vesk_core.h"

namespace {
namespace dht_cores_test {

using namespace dht_lab;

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

std::string presence_target(const TestIdentity& id) {
  const std::string t = dht_lab::presence_target(id.uid);
  return hex((const uint8_t*)t.data(), 32);
}

class DhtCores : public Lab {
 protected:
  static void SetUpTestSuite() { enter(1); }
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
    EXPECT_TRUE(x->core.proc.wait_for_output("DHT bootstrap initiated from " + kLabAddress + ":" +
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

// Two devices that act for one identity are two places in the DHT: each of five cores,
// two of them alice's, counts the other four as good nodes and becomes ready (with a
// node id taken from the identity, alice's devices would drop each other's messages as
// their own and never reach four). Each keeps its node id in its vesk.conf.
TEST_F(DhtCores, TwoDevicesOfOneIdentitySeeEachOther) {
  TestIdentity alice("alice", 0xA1);
  DhtCore a, b, c, d, e;
  write_identity_db(b.core.dir, {{&alice, true, {}, {}}});
  write_identity_db(c.core.dir, {{&alice, true, {}, {}}});
  ASSERT_NO_FATAL_FAILURE(a.start(0));
  for (DhtCore* x : {&b, &c, &d, &e}) ASSERT_NO_FATAL_FAILURE(x->start(a.dht_port));
  std::vector<DhtCore*> all{&a, &b, &c, &d, &e};
  EXPECT_TRUE(tick_until(all, 900, [&] {
    for (DhtCore* x : all)
      if (x->good_nodes() < 4) return false;
    return true;
  })) << "good nodes: " << a.good_nodes() << " " << b.good_nodes() << " " << c.good_nodes() << " " << d.good_nodes()
      << " " << e.good_nodes();
  EXPECT_EQ(b.state(), "ready");
  EXPECT_EQ(c.state(), "ready");

  auto node_id = [](DhtCore& x) {
    auto conf = vesk::decode_cbor(file_bytes(x.core.dir + "/vesk.conf"));
    const CborValue* id = conf ? conf->map_get("dhtId") : nullptr;
    return id && id->as_bytes() ? *id->as_bytes() : Bytes{};
  };
  EXPECT_EQ(node_id(b).size(), 32u);
  EXPECT_NE(node_id(b), node_id(c));
  EXPECT_NE(node_id(b), Bytes(alice.uid, alice.uid + 32));
}

}  // namespace dht_cores_test
}  // namespace
