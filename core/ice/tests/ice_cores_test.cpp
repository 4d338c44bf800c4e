// Two vesk-core processes that reach each other only through the test relay: once
// their relayed connection runs, their ICE agents connect on loopback, uTP opens inside
// the agents, and the connection moves off the relay; apps on the two cores still
// reach each other afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "core/relay/tests/test_relay.h"
#include "core/rpc/tests/c2c_peer.h"

namespace {
namespace ice_cores_test {

using namespace c2c;

// Prepares an identity database for each core, starts the relay and both processes, and attaches
// one app to each core. The apps serve as probes: their "ice.list" calls are polled until each
// core's single entry reports READY, and the log lines of the processes confirm the swaps. Start
// order matters, as the core that is dialled must be registered at the relay before the other one
// starts. The last part marks a position in the relay's output, sends a payload between the apps
// and checks that no forwarding was logged after that mark.
std::string hex4(const uint8_t* b) {
  char s[9];
  snprintf(s, sizeof s, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
  return s;
}

// A core with ICE and the relay client on (no -n), approving apps at once (-Q).
struct RelayedCore {
  // A directory of its own for each core keeps the identity database and the app socket "s" apart.
  std::string dir = make_temp_dir();
  CoreProcess process;
  void start(const TestRelay& relay) {
    // Names under .invalid never resolve, so no STUN server can help and the agents have to
    // connect through their local addresses.
    process.start({vesk_core_path(), "-b", "-l", "-Q", "-p", "0", "-t", "unix:s"}, dir,
                  {"VESK_STUN_HOST=stun.test.invalid", "VESK_DEFAULT_RELAY=" + relay.address()});
  }
  std::string socket_path() const { return dir + "/s"; }
  std::string lines() {
    // The byte waited for is not expected in the output, so the call serves as a 100 ms pause in
    // which more output is collected.
    process.wait_for_output("\x01", 100);
    return process.out + process.err;
  }
  ~RelayedCore() {
    // The process is stopped first, so it cannot write into the directory while that is being
    // removed.
    process.kill_now();
    std::filesystem::remove_all(dir);
  }
};

struct App {
  raw_app::App app;
  App(const RelayedCore& core, const std::string& name, uint8_t seed)
      : app(connect_app(core.socket_path()), name, seed) {
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_TRUE(app.connect({"chat"}, true)) << name;
  }
};

// Gives nothing when the call fails, the reply has no "data" array, or the list does not hold
// exactly one entry, so a second entry also keeps callers waiting.
std::optional<CborValue> only_entry(raw_app::App& admin) {
  auto reply = admin.call("ice.list");
  if (!reply || !reply->map_get("data") || !reply->map_get("data")->as_array()) return std::nullopt;
  const auto& list = *reply->map_get("data")->as_array();
  if (list.size() != 1) return std::nullopt;
  return list[0];
}

// A missing key or a value that is not a bool reads as false.
bool flag(const CborValue& entry, const char* key) {
  const CborValue* v = entry.map_get(key);
  return v && v->as_bool() && *v->as_bool();
}

// Polls "ice.list" (every 50 ms) until the core's only entry is READY.
std::optional<CborValue> ready_entry(raw_app::App& admin, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    auto e = only_entry(admin);
    if (e && text_of(e->map_get("state")) == "READY") return e;
    // Polling zero descriptors is simply a 50 ms sleep.
    pollfd none{-1, 0, 0};
    poll(&none, 0, 50);
  }
  return std::nullopt;
}

TEST(IceCores, RelayedConnectionMovesOntoUtpInsideIceAndKeepsCarryingAppPayloads) {
  TestIdentity alice("alice", 0xA1), bob("bob", 0xB2);
  TestRelay relay;
  ASSERT_TRUE(relay.start({"-v"}));
  RelayedCore a, b;
  write_identity_db(b.dir, {{&bob, true, {&alice}, {}}, {&alice, false, {}, {}}});
  TestHost bob_host;
  memset(bob_host.host_id, 0xB0, 32);
  bob_host.transport = "relay://" + relay.address();
  // Only alice's database holds a host for bob, so core a is the one that dials; core b knows
  // alice's identity but no address for her.
  write_identity_db(a.dir, {{&alice, true, {&bob}, {}}, {&bob, false, {}, {bob_host}}});

  b.start(relay);
  // Core a starts only after the relay has registered bob, so its first attempt already finds him
  // there.
  ASSERT_FALSE(relay.line_after(0, "registered " + hex4(bob.uid), 10000).empty()) << b.lines();
  ASSERT_TRUE(b.process.wait_for_output("App transport: unix:s")) << b.lines();
  App on_b(b, "chat b", 0x72);
  a.start(relay);
  ASSERT_TRUE(a.process.wait_for_output("App transport: unix:s")) << a.lines();
  App on_a(a, "chat a", 0x71);
  ASSERT_FALSE(relay.line_after(0, "paired ", 10000).empty()) << relay.proc.out << a.lines() << b.lines();

  // The apps meet over the relay (before any call here could set their events aside).
  auto seen = next_event(on_a.app, "peer", 10000);
  ASSERT_TRUE(seen) << a.lines();
  CborValue::Map record;
  // "peer.send" is given the peer record from the event without its "online" key.
  for (const auto& [k, v] : *seen->map_get("peer")->as_map())
    if (*k.as_text() != "online") record.emplace_back(k, v);
  auto describe = [](raw_app::App& admin) {
    auto e = only_entry(admin);
    if (!e) return std::string("no single entry");
    return text_of(e->map_get("state")) + "/" + text_of(e->map_get("upgradeState")) +
           (flag(*e, "initiator") ? " initiator" : "") + (flag(*e, "hasUtpSocket") ? " utp" : "") +
           (flag(*e, "awaitingUtpAccept") ? " awaiting" : "");
  };
  std::string seen_states;
  {
    std::string last;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string now = describe(on_a.app) + " | " + describe(on_b.app);
      // Only changes are recorded, so a failure prints the sequence of states rather than one line
      // for each poll.
      if (now != last) seen_states += now + "\n";
      last = now;
      // The text begins with core a's state, so the loop ends when a is READY, whatever b reports.
      if (now.rfind("READY", 0) == 0) break;
    }
  }
  auto ready_a = ready_entry(on_a.app, 100);
  ASSERT_TRUE(ready_a) << seen_states << describe(on_a.app) << " | " << describe(on_b.app) << "\n" << a.lines() << b.lines();
  // Core a was already waited for above and needs only a short check. Core b gets 5 s, because the
  // two ends do not complete their swaps at the same moment.
  auto ready_b = ready_entry(on_b.app, 5000);
  ASSERT_TRUE(ready_b) << a.lines() << b.lines();
  for (const CborValue* e : {&*ready_a, &*ready_b}) {
    EXPECT_EQ(text_of(e->map_get("upgradeState")), "complete");
    EXPECT_TRUE(flag(*e, "outgoingSwapped"));
    EXPECT_TRUE(flag(*e, "incomingSwapped"));
    EXPECT_TRUE(flag(*e, "hasUtpSocket"));
    // No held uTP bytes may remain once the entry is READY and idle.
    EXPECT_EQ(e->map_get("pendingUtpBytes")->as_i64(), 0);
  }
  EXPECT_NE(flag(*ready_a, "initiator") || flag(*ready_b, "initiator"), false);
  EXPECT_NE(a.lines().find("ICE UPGRADE: outgoing-swap"), std::string::npos);
  EXPECT_NE(b.lines().find("ICE UPGRADE: incoming-swap"), std::string::npos);

  // A payload now travels over uTP.

  relay.proc.wait_for_output("\x01", 200);
  size_t relay_lines = relay.proc.out.size();
  Bytes payload(3000, 0x5C);
  auto ack = on_a.app.call("peer.send", array({CborValue::map(record), bytes(payload)}));
  ASSERT_TRUE(ack && ack->map_get("ack")) << a.lines();
  auto frame = next_event(on_b.app, "frame", 10000);
  ASSERT_TRUE(frame) << b.lines();
  EXPECT_EQ(bytes_of(frame->map_get("data")), payload);
  // Gives the relay time to log any forwarding before its output is searched.
  relay.proc.wait_for_output("\x01", 200);
  std::string after = relay.proc.out.substr(relay_lines);
  EXPECT_EQ(after.find("forward"), std::string::npos) << "nothing more goes through the relay:\n" << after;
}

}  // namespace ice_cores_test
}  // namespace
