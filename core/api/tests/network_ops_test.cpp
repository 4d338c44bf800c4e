// The connection operations as an admin app reaches them: two real cores on loopback,
// one dialled from the other by connection.connect; what connection.list, .pool and
// .apps show of it, closing it by index, and the refusals of bad arguments and of apps
// without the admin flag. (The nearby operations are tested with local discovery.)
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/apps/tests/raw_app.h"
#include "core/tests/core_process.h"
#include "core/tests/wire_peer.h"

namespace {
namespace network_ops_test {

using raw_app::App;
using raw_app::CborValue;

// Passed to each core the tests start. The STUN host lies under .invalid, a reserved domain that
// does not resolve, so the cores depend on no outside server.
const std::vector<std::string> kEnv = {"VESK_KEYSTORE=off", "VESK_STUN_HOST=stun.test.invalid"};

CborValue args(std::initializer_list<CborValue> items) { return CborValue::array(CborValue::Array(items)); }
CborValue bytes(const uint8_t* b, size_t n = 32) { return CborValue::bytes(vesk::Bytes(b, b + n)); }

// Three outcomes stay apart: nullopt for no reply or one without "ack", a null value for an ack
// without data, otherwise the data. Comparing the result with boolean(true) or a map therefore
// fails on a refused call too.
std::optional<CborValue> ack(const std::optional<CborValue>& reply) {
  if (!reply || !reply->map_get("ack")) return std::nullopt;
  const CborValue* data = reply->map_get("data");
  return data ? *data : CborValue::null();
}

// Joins code and message as "403 Admin permission required", so one comparison checks both. A
// reply that is absent or no error gives "", which matches none of the expected refusals; a
// missing code reads as 0.
std::string err_text(const std::optional<CborValue>& reply) {
  if (!reply || !reply->map_get("err")) return "";
  const CborValue* data = reply->map_get("data");
  const CborValue* code = data ? data->map_get("code") : nullptr;
  const CborValue* msg = data ? data->map_get("msg") : nullptr;
  return std::to_string(code && code->as_i64() ? *code->as_i64() : 0) + " " +
         (msg && msg->as_text() ? *msg->as_text() : "");
}

// 99 stands for "no list at all", so that a failed call is not taken for an empty list when a test
// expects 0 or 1.
size_t length_of(const std::optional<CborValue>& list) {
  return list && list->as_array() ? list->as_array()->size() : 99;
}

std::string text_of(const CborValue& map, const char* key) {
  const CborValue* v = map.map_get(key);
  return v && v->as_text() ? *v->as_text() : "";
}

// One core process with its own directory and port. The port is chosen at construction, not in
// start(), because the database of one core has to name the port of the other before either runs.
struct Core {
  CoreProcess proc;
  std::string dir = make_temp_dir();
  uint16_t port = free_tcp_port();
  // Returns once the core has printed its "ICE off" line, so apps connect after that point. The
  // socket "unix:s" is the one app() reaches as dir + "/s". With -Q the core approves apps without
  // an admin's decision, so even the plain app gets in.
  void start() {
    proc.start({vesk_core_path(), "-n", "-b", "-l", "-Q", "-p", std::to_string(port), "-t", "unix:s"}, dir, kEnv);
    EXPECT_TRUE(proc.wait_for_output("ICE off (-n)\n")) << proc.out << proc.err;
  }
  // Apps on one core need different key bytes: the core refuses a second connection of an app it
  // already knows as connected.
  std::unique_ptr<App> app(const std::string& name, uint8_t key, bool admin) {
    auto a = std::make_unique<App>(raw_app::connect_unix(dir + "/s"), name, key);
    EXPECT_TRUE(a->connect({}, admin)) << name << "\n" << proc.out;
    return a;
  }
};

// The uTP pool of a core without ICE agents holds no slot; only admins may look.
TEST(UtpOps, TheListIsForAdminsAndEmptyWithoutSlots) {
  Core a;
  a.start();
  auto admin = a.app("admin", 1, true);
  auto plain = a.app("plain", 2, false);
  EXPECT_EQ(err_text(plain->call("utp.list")), "403 Admin permission required");
  auto list = ack(admin->call("utp.list"));
  ASSERT_TRUE(list) << a.proc.out;
  EXPECT_EQ(length_of(list), 0u);
}

TEST(ConnectionOps, AnAdminDialsListsAndClosesAConnection) {
  TestIdentity alice("alice", 0xA1), bob("bob", 0xB2);
  Core a, b;
  TestHost at_b;
  memset(at_b.host_id, 0xB0, 32);
  at_b.transport = "vesk://127.0.0.1:" + std::to_string(b.port);
  // Both databases are written before the cores start. Only a's entry for bob carries a host, b's
  // own address; b has none for alice, so the connection can only be dialled from a.
  write_identity_db(a.dir, {{&alice, true, {&bob}, {}}, {&bob, false, {}, {at_b}}});
  write_identity_db(b.dir, {{&bob, true, {&alice}, {}}, {&alice, false, {}, {}}});
  a.start();
  b.start();
  auto admin = a.app("admin", 1, true);
  auto plain = a.app("plain", 2, false);

  for (const char* op : {"connection.list", "connection.pool", "connection.check", "connection.disconnectAll"})
    EXPECT_EQ(err_text(plain->call(op)), "403 Admin permission required") << op;
  EXPECT_EQ(length_of(ack(admin->call("connection.list"))), 0u);

  // Refused arguments, in the order they are checked.
  uint8_t short_id[31] = {};
  // Each row breaks one rule and is right up to that point; short_id is one byte short of the 32
  // an id needs. The last row passes the argument checks and fails on the lookup, which is why the
  // table has to run before anything is dialled.
  struct Refusal {
    const char* op;
    CborValue arguments;
    std::string err;
  } refusals[] = {
      {"connection.connect", args({}), "343 Invalid argument. luid (Buffer of VESK_ID_LEN) required."},
      {"connection.connect", args({bytes(alice.uid), bytes(short_id, 31)}),
       "343 Invalid argument. ruid (Buffer of VESK_ID_LEN) required."},
      {"connection.connect", args({bytes(alice.uid), bytes(bob.uid), bytes(short_id, 31)}),
       "343 Invalid argument. rhid must be Buffer of VESK_VHID_LEN."},
      {"connection.disconnect", args({CborValue::text("0")}), "343 Invalid argument. Int index required."},
      {"connection.disconnect", args({CborValue::integer(100)}), "344 Invalid connection index"},
      {"connection.disconnect", args({CborValue::integer(-1)}), "344 Invalid connection index"},
      {"connection.apps", args({bytes(alice.uid)}), "307 Argument 0 not object."},
      {"connection.apps", args({raw_app::map({{"ruid", bytes(bob.uid)}})}), "307 Argument luid not Buffer."},
      {"connection.apps", args({raw_app::map({{"luid", bytes(alice.uid)}, {"ruid", bytes(short_id, 31)}})}),
       "307 Argument ruid not Buffer(32)."},
      {"connection.apps",
       args({raw_app::map({{"luid", bytes(alice.uid)}, {"ruid", bytes(bob.uid)}, {"rhid", bytes(at_b.host_id)}})}),
       "39 Connection not found."},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(err_text(admin->call(r.op, r.arguments)), r.err) << r.op;

  // The own identity has no other host to try; the contact has one.
  EXPECT_EQ(ack(admin->call("connection.connect", args({bytes(alice.uid), bytes(alice.uid)}))),
            raw_app::map({{"attempts", CborValue::integer(0)}}));
  EXPECT_EQ(ack(admin->call("connection.connect", args({bytes(alice.uid), bytes(bob.uid)}))),
            raw_app::map({{"attempts", CborValue::integer(1)}}));
  // The reply to connect gives only the number of attempts started, so the test waits for the log
  // line before it looks for the connection.
  ASSERT_TRUE(a.proc.wait_for_output("running with host", 10000)) << a.proc.out;

  auto list = ack(admin->call("connection.list"));
  // Must stop the test on failure, since the next line takes element 0. The reference running
  // points into list, which has to outlive it.
  ASSERT_EQ(length_of(list), 1u) << a.proc.out;
  const CborValue& running = (*list->as_array())[0];
  EXPECT_EQ(*running.map_get("luid"), bytes(alice.uid));
  EXPECT_EQ(*running.map_get("ruid"), bytes(bob.uid));
  // Seen from a, which dialled directly: outgoing, no relay, and b's listening port as the remote
  // address.
  EXPECT_EQ(*running.map_get("outgoing"), CborValue::boolean(true));
  EXPECT_EQ(*running.map_get("relay"), CborValue::boolean(false));
  EXPECT_EQ(text_of(running, "transport"), "tcp");
  EXPECT_EQ(text_of(running, "remoteAddress"), "127.0.0.1:" + std::to_string(b.port));
  EXPECT_EQ(text_of(running, "protocolState"), "vesk_running");
  EXPECT_EQ(*running.map_get("sendNull"), CborValue::boolean(false));
  // Kept for the later calls: cid has to match the pool's entry and is the index given to
  // disconnect, and rhid completes the key for connection.apps.
  const CborValue rhid = *running.map_get("rhid");
  const CborValue cid = *running.map_get("cid");

  auto pool = ack(admin->call("connection.pool"));
  ASSERT_EQ(length_of(pool), 1u);
  EXPECT_EQ(text_of((*pool->as_array())[0], "state"), "connected");
  EXPECT_EQ(*(*pool->as_array())[0].map_get("cid"), cid);

  // The peer core runs no apps: an empty list of its services.
  auto apps = ack(admin->call(
      "connection.apps", args({raw_app::map({{"luid", bytes(alice.uid)}, {"ruid", bytes(bob.uid)}, {"rhid", rhid}})})));
  EXPECT_EQ(length_of(apps), 0u);

  EXPECT_EQ(ack(admin->call("connection.disconnect", args({cid}))), CborValue::boolean(true));
  // The ack may come before the slot is free, so the pool is polled up to 50 times. The text
  // waited for is a control byte rather than a log line, which makes the call a short pause
  // between two polls.
  bool gone = false;
  for (int i = 0; i < 50 && !gone; i++) {
    gone = length_of(ack(admin->call("connection.pool"))) == 0;
    if (!gone) a.proc.wait_for_output("\x01", 20);
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(length_of(ack(admin->call("connection.list"))), 0u);
  // With no connection left, both operations still answer true instead of an error.
  EXPECT_EQ(ack(admin->call("connection.check")), CborValue::boolean(true));
  EXPECT_EQ(ack(admin->call("connection.disconnectAll")), CborValue::boolean(true));
}

}  // namespace network_ops_test
}  // namespace
