// What strangers and change do to a user's reachability, between real cores, the test
// relay and scripted attackers inside a network of their own: sessions stalled through
// the relay, requests through the relay, a request flood from a few addresses, spoofed
// local-network announcements, and a contact that moved while this core still holds
// its old address. Each attack ends with what the user keeps: a contact that gets
// through, a genuine request that is stored and answered (or whose sender is told),
// a pool that still serves both directions, a contact connected again.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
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

#include "core/connection/connection_manager.h"
#include "core/connection/vesk_context.h"
#include "core/connection/vesk_wire.h"
#include "core/dht/tests/dht_lab.h"
#include "core/discovery/vesk_nearby.h"
#include "core/relay/tests/test_relay.h"
#include "core/requests/tests/request_peers.h"
#include "core/requests/vesk_requests.h"
// After the request helpers, whose own calls name theirs.
#include "core/discovery/tests/announcement.h"

namespace {
namespace reachability_test {

using namespace request_peers;

// The test process and every core it starts live in a network of their own, whose
// loopback also carries the DHT lab's address (the DHT never takes loopback peers).
class OwnNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!suites_selected({"Reachability"}) || !private_network_available()) return;
    if (!dht_lab::enter_lab_network(1)) FAIL() << "cannot enter a private network";
    dht_lab::g_offset_ms =
        (int64_t*)mmap(nullptr, sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    *dht_lab::g_offset_ms = 0;
    ready = true;
  }
  static inline bool ready = false;
};
[[maybe_unused]] ::testing::Environment* const own_network = ::testing::AddGlobalTestEnvironment(new OwnNetwork);

const TestIdentity& alice() {  // the user under attack
  static TestIdentity id("alice", 0xA1);
  return id;
}
const TestIdentity& carol() {  // a contact of alice's
  static TestIdentity id("carol", 0xC3);
  return id;
}
const TestIdentity& dave() {  // a contact alice dials
  static TestIdentity id("dave", 0xD4);
  return id;
}
const TestIdentity& phone() {  // alice's new device, joining
  static TestIdentity id("phone", 0xA2);
  return id;
}
const TestIdentity& stranger() {
  static TestIdentity id("stranger", 0x5E);
  return id;
}

Bytes uid_of(const TestIdentity& who) { return Bytes(who.uid, who.uid + 32); }

std::string hex4(const uint8_t* b) {
  char s[9];
  snprintf(s, sizeof s, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
  return s;
}

// A core of alice's served through the relay (no -n: its relay client is on).
void start_behind_relay(Core& core, TestRelay& relay) {
  core.outside_off = false;
  core.env.push_back("VESK_DEFAULT_RELAY=" + relay.address());
  ASSERT_NO_FATAL_FAILURE(core.start());
  ASSERT_FALSE(relay.line_after(0, "registered " + hex4(alice().uid), 10000).empty())
      << core.process.out << core.process.err;
}

// A listening socket that takes connections and holds them without a word.
struct Listener {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  std::vector<int> taken;
  explicit Listener(const char* address) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    socklen_t len = sizeof a;
    if (bind(fd, (sockaddr*)&a, sizeof a) == 0 && listen(fd, 128) == 0 && getsockname(fd, (sockaddr*)&a, &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~Listener() {
    for (int t : taken) close(t);
    close(fd);
  }
  // Takes what arrives until nothing more comes within the bound; the number taken.
  int take_all(int quiet_ms) {
    int n = 0;
    while (take(quiet_ms) >= 0) n++;
    return n;
  }
  // One connection that arrives within the bound, or -1.
  int take(int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return -1;
    taken.push_back(accept(fd, nullptr, nullptr));
    return taken.back();
  }
};

// The requester's side of a contact or join request through the relay: the reply, and
// the peer, kept connected for the outcome.
std::optional<CborValue> ask_through(RpcPeer& peer, const TestRelay& relay, const TestIdentity& who,
                                     const Bytes& meta) {
  if (!peer.join(relay.port, who, alice(), true)) return std::nullopt;
  EXPECT_TRUE(peer.request(map({{"op", text("contactRequest")},
                                {"args", array({cert_value(who, document_of(who, 9), meta)})},
                                {"id", integer(1)}})));
  return peer.reply_to(1);
}

bool pending(const std::optional<CborValue>& reply) {
  const CborValue* data = ack_data(reply);
  return data && text_of(data->map_get("status")) == "pending";
}

// ---- the attacks ---------------------------------------------------------------------

// Strangers call alice through her relay, send a hello naming her and stall: the relay
// stands for all of them, and a contact calling through it still runs its handshake.
void stalled_relay_sessions() {
  TestRelay relay;
  ASSERT_TRUE(relay.start());
  Core core;
  write_identity_db(core.dir, {{&alice(), true, {&carol()}, {}}, {&carol(), false, {}, {}}});
  ASSERT_NO_FATAL_FAILURE(start_behind_relay(core, relay));

  const int stalled = VESK_UNPROVEN_PER_SOURCE + 4;
  std::vector<std::unique_ptr<WirePeer>> strangers;
  for (int i = 0; i < stalled; i++) {
    auto peer = std::make_unique<WirePeer>();
    ASSERT_TRUE(peer->connect_to(relay.port));
    // A contact-request hello, which anyone may send, and then nothing more.
    ASSERT_TRUE(peer->send_raw(peer->hello(stranger(), alice(), 0x13)));
    strangers.push_back(std::move(peer));
  }
  // The core answered every call with a session of its own.
  EXPECT_FALSE(relay.line_after(0, "paired " + std::to_string(stalled), 10000).empty())
      << relay.proc.out << core.process.out;
  EXPECT_TRUE(core.process.wait_for_output("sessions that have not authenticated: closing the oldest"))
      << core.process.out;

  WirePeer contact;
  ASSERT_TRUE(contact.connect_to(relay.port));
  std::string why;
  EXPECT_TRUE(contact.client_handshake(carol(), alice(), &why)) << why << "\n" << core.process.out;
}

// Strangers fill the relay's share of requests waiting for alice; her contact's request
// and her new device's join, both through the relay, are still stored, and once alice
// accepts them each requester is told over its connection.
void stranger_requests_through_the_relay() {
  TestRelay relay;
  ASSERT_TRUE(relay.start());
  Core core;
  write_identity_db(core.dir, {{&alice(), true, {}, {}}});
  ASSERT_NO_FATAL_FAILURE(start_behind_relay(core, relay));
  AppOn admin(core, "admin", 0x71, true);
  auto window = admin.app.call("identity.join.enable", array({bytes(uid_of(alice())), map({{"code", text("123456")}})}));
  ASSERT_TRUE(ack_data(window)) << err_msg(window);

  for (int i = 0; i < VESK_REQUEST_PER_SOURCE + 2; i++) {
    const TestIdentity s("s" + std::to_string(i), static_cast<uint8_t>(0x30 + i));
    RpcPeer peer;
    EXPECT_TRUE(pending(ask_through(peer, relay, s, contact_meta()))) << i << "\n" << core.process.out;
  }
  RpcPeer contact, device;
  EXPECT_TRUE(pending(ask_through(contact, relay, carol(), contact_meta()))) << core.process.out;
  EXPECT_TRUE(pending(ask_through(device, relay, phone(), join_meta("123456")))) << core.process.out;
  const CborValue::Array waiting = requests_of(admin.app);
  auto kind_of = [&](const TestIdentity& who) {
    for (const CborValue& r : waiting)
      if (bytes_of(r.map_get("ruid")) == uid_of(who)) return text_of(r.map_get("kind"));
    return std::string("none");
  };
  EXPECT_EQ(kind_of(carol()), "contact");
  EXPECT_EQ(kind_of(phone()), "join");

  for (auto [who, peer] : {std::pair{&carol(), &contact}, std::pair{&phone(), &device}}) {
    SCOPED_TRACE(who->name);
    auto accepted = admin.app.call("identity.contact.request.accept",
                                   array({bytes(uid_of(alice())), bytes(uid_of(*who))}));
    ASSERT_TRUE(ack_data(accepted)) << err_msg(accepted);
    auto told = peer->next("req");
    ASSERT_TRUE(told) << core.process.out;
    EXPECT_EQ(text_of(told->map_get("op")), "contactRequestResult");
  }
}

// A stranger's request with a large certificate and meta, from a loopback address.
CborValue bulky_cert(int n) {
  const TestIdentity s("flood" + std::to_string(n), static_cast<uint8_t>(0x10 + n));
  auto doc = vesk::decode_cbor(document_listing(s, {&s}, 5005));
  doc->as_map()->emplace_back(text("note"), bytes(Bytes(1700, 0x20)));
  const Bytes meta = vesk::encode_value(map({{"type", text("contact")}, {"note", bytes(Bytes(400, 0x21))}}));
  return cert_value(s, vesk::encode_value(*doc), meta);
}

std::optional<CborValue> ask_from(uint16_t port, const CborValue& cert, const std::string& from) {
  RpcPeer peer;
  if (!peer.join(port, stranger(), alice(), true, from)) return std::nullopt;
  EXPECT_TRUE(peer.request(map({{"op", text("contactRequest")}, {"args", array({cert})}, {"id", integer(1)}})));
  return peer.reply_to(1);
}

// A genuine request waits for alice when 28 bulky requests come from 7 addresses, more
// than the requests waiting may take together: those addresses' own requests make room,
// and a stranger whose request went is told so when it asks again.
void request_flood_from_a_few_addresses() {
  Core core, requester;
  write_identity_db(core.dir, {{&alice(), true, {}, {}}});
  write_identity_db(requester.dir, {{&carol(), true, {}, {}}});
  ASSERT_NO_FATAL_FAILURE(core.start());
  ASSERT_NO_FATAL_FAILURE(requester.start());
  Signals told(requester, 0x73);
  AppOn asker(requester, "admin", 0x72, true), admin(core, "admin", 0x71, true);
  auto sent = asker.app.call("identity.contact.request.send",
                             array({bytes(uid_of(carol())), bytes(cert_of(alice(), document_of(alice(), core.port))),
                                    bytes(contact_meta())}));
  ASSERT_TRUE(ack_data(sent)) << err_msg(sent);
  ASSERT_TRUE(told.wait("contactRequest.pending")) << core.process.out;

  for (int n = 0; n < 28; n++) {
    auto reply = ask_from(core.port, bulky_cert(n), "127.0.1." + std::to_string(1 + n % 7));
    EXPECT_TRUE(pending(reply)) << n << " " << err_msg(reply) << "\n" << core.process.out;
  }
  ASSERT_TRUE(core.process.wait_for_output("request db: dropping the oldest pending contact request from 127.0.1."))
      << core.process.out;
  int flood_kept = 0, dropped = -1;
  const CborValue::Array waiting = requests_of(admin.app);
  for (int n = 0; n < 28; n++) {
    const TestIdentity s("flood" + std::to_string(n), static_cast<uint8_t>(0x10 + n));
    bool kept = false;
    for (const CborValue& r : waiting) kept = kept || bytes_of(r.map_get("ruid")) == uid_of(s);
    flood_kept += kept;
    if (!kept && dropped < 0) dropped = n;
  }
  bool genuine_kept = false;
  for (const CborValue& r : waiting) genuine_kept = genuine_kept || bytes_of(r.map_get("ruid")) == uid_of(carol());
  EXPECT_TRUE(genuine_kept) << core.process.out;
  EXPECT_LT(flood_kept, 28);
  ASSERT_GE(dropped, 0);

  auto again = ask_from(core.port, bulky_cert(dropped), "127.0.1." + std::to_string(1 + dropped % 7));
  EXPECT_EQ(err_code(again), 429);
  EXPECT_EQ(err_msg(again), "Request dropped: too many requests were waiting");
}

// 200 spoofed announcements from one host name 110 of alice's contacts, each under a new
// host id, and hold every dial they bring: only a few dials are under way at once, and
// a contact still connects in while alice's own dial still goes out.
void spoofed_announcements() {
  std::vector<std::unique_ptr<TestIdentity>> named;
  std::vector<const TestIdentity*> contacts = {&carol(), &dave()};
  for (int i = 0; named.size() < 110; i++) {
    const uint8_t seed = static_cast<uint8_t>(0x01 + i);
    if (seed == 0xA1 || seed == 0xC3 || seed == 0xD4) continue;
    named.push_back(std::make_unique<TestIdentity>("n" + std::to_string(i), seed));
    contacts.push_back(named.back().get());
  }
  Listener spoofer("127.0.0.2"), dave_host("127.0.0.1");
  ASSERT_NE(spoofer.port, 0);
  ASSERT_NE(dave_host.port, 0);
  TestHost at_dave;
  memset(at_dave.host_id, 0xD0, 32);
  at_dave.transport = "vesk://127.0.0.1:" + std::to_string(dave_host.port);
  std::vector<TestDbEntry> db = {{&alice(), true, contacts, {}}};
  for (const TestIdentity* c : contacts) db.push_back({c, false, {}, c == &dave() ? std::vector<TestHost>{at_dave} : std::vector<TestHost>{}});
  Core core;
  write_identity_db(core.dir, db);
  // Local discovery listens here: no -l, and nothing is announced (-b).
  core.process.start({vesk_core_path(), "-n", "-b", "-Q", "-p", "0", "-t", "unix:s"}, core.dir, core.env);
  ASSERT_TRUE(core.process.wait_for_output("Node port ")) << core.process.out << core.process.err;
  core.port = static_cast<uint16_t>(std::stoi(core.process.out.substr(core.process.out.find("Node port ") + 10)));
  ASSERT_TRUE(core.process.wait_for_output("App transport: unix:s")) << core.process.out;
  AppOn admin(core, "admin", 0x71, true);

  // In batches the socket's buffer holds, each closed by a datagram the core refuses:
  // it reads them in order, so once it refused that one it has heard the batch.
  Datagram refused(stranger());
  refused.host_id.reset();
  size_t heard = 0;
  for (int i = 0; i < 200; i++) {
    Datagram d(*contacts[2 + i % 110]);
    Bytes host(32);
    vesk_os_random(host.data(), host.size());
    d.host_id = host;
    d.transport = "vesk://127.0.0.2:" + std::to_string(spoofer.port);
    ASSERT_TRUE(send_announcement(d.bytes(), "127.0.0.2"));
    if (i % 20 != 19) continue;
    ASSERT_TRUE(send_announcement(refused.bytes(), "127.0.0.2"));
    ASSERT_TRUE(core.process.wait_for_output_after(heard, "Malformed nearby message (no vhid)")) << core.process.out;
    heard = core.process.out.find("Malformed nearby message (no vhid)", heard) + 1;
  }
  const int dials = spoofer.take_all(300);
  EXPECT_GT(dials, 0);
  EXPECT_LE(dials, VESK_NEARBY_IN_FLIGHT) << core.process.out;

  WirePeer in;
  ASSERT_TRUE(in.connect_to(core.port, "127.0.0.7"));
  std::string why;
  EXPECT_TRUE(in.client_handshake(carol(), alice(), &why)) << why << "\n" << core.process.out;
  auto tried = admin.app.call("connection.connect", array({bytes(uid_of(alice())), bytes(uid_of(dave()))}));
  ASSERT_TRUE(ack_data(tried)) << err_msg(tried);
  const int dial = dave_host.take(5000);
  ASSERT_GE(dial, 0) << core.process.out;
  Bytes hello(VESK_HELLO_SIZE);
  size_t got = 0;
  for (pollfd p{dial, POLLIN, 0}; got < hello.size() && poll(&p, 1, 5000) == 1;) {
    ssize_t n = recv(p.fd, hello.data() + got, hello.size() - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ASSERT_EQ(got, hello.size());
  EXPECT_EQ(Bytes(hello.begin() + 3, hello.begin() + 35), uid_of(dave()));
}

// One second more on the cores' shared clock at a time, paced by a call to one of the
// cores in turn (a call is answered in a later loop turn, which has seen that second;
// the others' loops turn on their own), until the condition, checked every `every`
// seconds, holds; the seconds it took, or -1 when the simulated seconds were over.
int tick_until(const std::vector<dht_lab::DhtCore*>& cores, int seconds, int every, const std::function<bool()>& done) {
  for (int i = 0; i < seconds; i++) {
    if (i % every == 0 && done()) return i;
    *dht_lab::g_offset_ms += 1000;
    cores[i % cores.size()]->call("dht.status");
  }
  return done() ? seconds : -1;
}

// Alice's laptop changed networks: her old direct address refuses, and she is reachable
// through her relay only. Carol's core still holds the old address; the DHT, where
// alice's core publishes her presence, tells it where she is now.
void a_contact_that_moved() {
  using namespace dht_lab;
  TestRelay relay;
  ASSERT_TRUE(relay.start());
  DhtCore a, c, d, moved, holder;
  ASSERT_NO_FATAL_FAILURE(a.start(0));
  for (DhtCore* x : {&c, &d}) ASSERT_NO_FATAL_FAILURE(x->start(a.dht_port));
  write_identity_db(moved.core.dir, {{&alice(), true, {&carol()}, {}}, {&carol(), false, {}, {}}});
  setenv("VESK_DEFAULT_RELAY", relay.address().c_str(), 1);
  setenv("VESK_STUN_HOST", "stun.test.invalid", 1);
  ASSERT_TRUE(moved.core.start({"-b", "-l", "-p", "0", "-t", "inproc", "-d", std::to_string(moved.dht_port), "-B",
                                kLabAddress + ":" + std::to_string(a.dht_port)},
                               [](vesk_core*) { vesk_platform_set_monotonic_clock(shifted_clock); }))
      << moved.core.proc.out;
  unsetenv("VESK_DEFAULT_RELAY");
  unsetenv("VESK_STUN_HOST");
  moved.admin = std::make_unique<raw_app::App>(dup(moved.core.app_fd), "reach-test", 0x5A);
  ASSERT_TRUE(moved.admin->connect({}, true)) << moved.core.proc.out;
  ASSERT_FALSE(relay.line_after(0, "registered " + hex4(alice().uid), 10000).empty()) << moved.core.proc.out;
  auto host = moved.call("host.get");
  ASSERT_TRUE(host && host->map_get("hid") && host->map_get("hid")->as_bytes());

  TestHost old_address;
  memcpy(old_address.host_id, host->map_get("hid")->as_bytes()->data(), 32);
  old_address.transport = "vesk://" + kLabAddress + ":" + std::to_string(free_tcp_port());
  write_identity_db(holder.core.dir, {{&carol(), true, {&alice()}, {}}, {&alice(), false, {}, {old_address}}});
  ASSERT_NO_FATAL_FAILURE(holder.start(a.dht_port));
  std::vector<DhtCore*> all{&a, &c, &d, &moved, &holder};
  // The DHT settles: every core is ready and alice's presence is held by others.
  const std::string alice_target = hex((const uint8_t*)presence_target(alice().uid).data(), 32);
  ASSERT_GE(tick_until(all, 600, 10,
                       [&] {
                         for (DhtCore* x : all)
                           if (x->state() != "ready") return false;
                         return holds(a.stored_targets(), alice_target) || holds(c.stored_targets(), alice_target);
                       }),
            0)
      << holder.core.proc.out;

  // The holder keeps trying the old address, as its connect passes do, until it has
  // failed often enough to ask the DHT.
  const std::string refused = "vesk connection connect() failed: Connection refused";
  for (size_t i = 0, seen = 0; i < VESK_DIAL_FAILURES_BEFORE_LOOKUP; i++) {
    if (holder.core.proc.wait_for_output_after(seen, refused, 0)) {
      seen = holder.core.proc.out.find(refused, seen) + 1;
      continue;
    }
    auto tried = holder.call("connection.connect", array({bytes(uid_of(carol())), bytes(uid_of(alice()))}));
    ASSERT_TRUE(tried) << holder.core.proc.out;
    ASSERT_TRUE(holder.core.proc.wait_for_output_after(seen, refused)) << holder.core.proc.out;
    seen = holder.core.proc.out.find(refused, seen) + 1;
  }
  EXPECT_TRUE(holder.core.proc.wait_for_output("answered 3 dials in a row")) << holder.core.proc.out;
  auto reached = [&] {
    auto pool = holder.call("connection.pool");
    for (size_t i = 0; pool && pool->as_array() && i < pool->as_array()->size(); i++) {
      const CborValue& ctx = (*pool->as_array())[i];
      if (text_of(ctx.map_get("state")) == "connected" && bytes_of(ctx.map_get("ruid")) == uid_of(alice()))
        return true;
    }
    return false;
  };
  // Well within five minutes of the holder's time: through the relay its record names.
  const int took = tick_until({&holder, &moved}, 300, 1, reached);
  EXPECT_GE(took, 0) << holder.core.proc.out;
  EXPECT_LE(took, 60) << holder.core.proc.out;
  EXPECT_FALSE(relay.line_after(0, "paired ").empty()) << relay.proc.out;
}

struct Attack {
  const char* what;
  void (*run)();
};

class Reachability : public ::testing::TestWithParam<Attack> {
 protected:
  void SetUp() override {
    if (!OwnNetwork::ready) GTEST_SKIP() << "no private network namespace (needs CAP_SYS_ADMIN)";
  }
};

TEST_P(Reachability, TheUserStaysReachable) { GetParam().run(); }

const Attack kAttacks[] = {
    {"stalled sessions through the relay, then a contact calling through it", stalled_relay_sessions},
    {"stranger requests through the relay, then a contact request and a join through it",
     stranger_requests_through_the_relay},
    {"28 requests from 7 addresses after a genuine pending one", request_flood_from_a_few_addresses},
    {"200 spoofed announcements naming 110 contacts", spoofed_announcements},
    {"a contact that moved, known at its old address", a_contact_that_moved},
};

INSTANTIATE_TEST_SUITE_P(Attacks, Reachability, ::testing::ValuesIn(kAttacks), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.what; *p; p++) name += isalnum((unsigned char)*p) ? *p : '_';
  return name;
});

}  // namespace reachability_test
}  // namespace
