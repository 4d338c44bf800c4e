// "peer.send" from an app of a vesk-core process: its argument checks, delivery to an
// app of the same host, the core-to-core "send" request it writes to a raw node peer
// (up to the largest request a wire message carries), and the wait for writable when
// the connection's output is full, also when that connection is closed as a duplicate.
#include <gtest/gtest.h>

#include "core/rpc/tests/c2c_peer.h"

namespace {
namespace peer_send_test {

using namespace c2c;

const TestIdentity& alice() {
  static TestIdentity id("alice", 0xA1);
  return id;
}
const TestIdentity& bob() {
  static TestIdentity id("bob", 0xB2);
  return id;
}
const Bytes kRemoteService(32, 0x5E);

// The "send" requests among wire messages (a new app also makes the core ask the
// peer for its services again).
int sends_among(const std::vector<CborValue>& messages) {
  int n = 0;
  for (const CborValue& m : messages) n += text_of(m.map_get("op")) == "send" ? 1 : 0;
  return n;
}

// A core for alice (bob is her contact) with bob connected as a raw peer that offered
// one "chat" service; `sender` learnt the peer record from its online event.
struct PeerSend : ::testing::Test {
  Core core;
  std::unique_ptr<AppOn> sender;
  RpcPeer peer;
  CborValue record;  // the peer record of bob's service

  void SetUp() override {
    write_identity_db(core.dir, {{&alice(), true, {&bob()}, {}}, {&bob(), false, {}, {}}});
    ASSERT_NO_FATAL_FAILURE(core.start());
    sender = std::make_unique<AppOn>(core, "sender", 0x61, true);
    ASSERT_TRUE(peer.join(core.port, bob(), alice()));
    auto req = peer.next("req");
    ASSERT_TRUE(req);
    ASSERT_TRUE(peer.reply(map({{"data", map({{"rsid", bytes(kRemoteService)},
                                               {"protocol", text("chat")},
                                               {"online", CborValue::boolean(true)}})},
                                {"sig", *req->map_get("id")}})));
    auto event = next_event(sender->app, "peer");
    ASSERT_TRUE(event) << core.process.out;
    record = *event->map_get("peer");
  }

  // The record with one member replaced (or removed, with a null value).
  CborValue record_with(const char* key, std::optional<CborValue> value) const {
    CborValue::Map out;
    for (const auto& [k, v] : *record.as_map()) {
      if (*k.as_text() == "online") continue;
      if (*k.as_text() == key) {
        if (value) out.emplace_back(k, *value);
      } else {
        out.emplace_back(k, v);
      }
    }
    return CborValue::map(std::move(out));
  }

  std::optional<CborValue> send(raw_app::App& app, const CborValue& peer_record, const CborValue& payload) {
    return app.call("peer.send", array({peer_record, payload}));
  }
};

void expect_err(const std::optional<CborValue>& reply, int code, const std::string& message) {
  ASSERT_TRUE(reply);
  EXPECT_EQ(at_path(*reply, {"data", "code"})->as_i64(), code) << message;
  EXPECT_EQ(text_of(at_path(*reply, {"data", "msg"})), message);
}

TEST_F(PeerSend, BadPeersAndPayloadsAreRefused) {
  const CborValue payload = bytes(Bytes(8, 0x11));
  struct Case {
    const char* key;
    std::optional<CborValue> value;
    const char* message;
  };
  const Case cases[] = {
      {"luid", std::nullopt, "Invalid peer. (luid not Buffer)"},
      {"luid", bytes(Bytes(31, 1)), "Invalid peer. (luid length)"},
      {"ruid", text("bob"), "Invalid peer. (ruid not Buffer)"},
      {"ruid", bytes(Bytes(33, 1)), "Invalid peer. (ruid length)"},
      {"rhid", std::nullopt, "Invalid peer. (rhid not Buffer)"},
      {"rhid", bytes(Bytes(1, 1)), "Invalid peer. (rhid length)"},
      {"rsid", CborValue::integer(3), "Invalid peer. (rsid not Buffer)"},
      {"rsid", bytes(Bytes(0)), "Invalid peer. (rsid length)"},
      {"protocol", std::nullopt, "Invalid peer. (protocol not String)"},
      {"protocol", text("elevenchars"), "Invalid peer. (protocol name length)"},
      {"rhid", bytes(Bytes(32, 0x99)), "No connection."},
  };
  for (const Case& c : cases) expect_err(send(sender->app, record_with(c.key, c.value), payload), 311, c.message);
  expect_err(send(sender->app, text("not a map"), payload), 311, "Invalid peer. (luid not Buffer)");
  expect_err(sender->app.call("peer.send", array({record_with("online", std::nullopt)})), 311, "Invalid payload.");
  expect_err(send(sender->app, record_with("online", std::nullopt), text("text")), 311, "Invalid payload.");

  // An app that may not act for alice.
  AppOn other(core, "other", 0x62, false);
  expect_err(send(other.app, record_with("online", std::nullopt), payload), 403, "Identity not granted");
  // Nothing of the above reached the peer.
  EXPECT_EQ(sends_among(peer.barrier()), 0);
}

TEST_F(PeerSend, RequestsUpToTheWireLimitGoOutAndLargerOnesAreRefused) {
  // The request's size beside its payload, from one that goes out.
  const CborValue to_bob = record_with("online", std::nullopt);
  auto ack = send(sender->app, to_bob, bytes(Bytes(1000, 0x22)));
  ASSERT_TRUE(ack && ack->map_get("ack")) << core.process.out;
  Bytes raw;
  auto req = peer.next("req", 5000, &raw);
  ASSERT_TRUE(req);
  EXPECT_EQ(text_of(req->map_get("op")), "send");
  EXPECT_EQ(req->map_get("id"), nullptr) << "a send expects no answer";
  const auto& args = *req->map_get("args")->as_array();
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(bytes_of(&args[0]), sender->app.app_id());
  EXPECT_EQ(bytes_of(&args[1]), kRemoteService);
  EXPECT_EQ(text_of(&args[2]), "chat");
  EXPECT_EQ(bytes_of(&args[3]), Bytes(1000, 0x22));
  const size_t overhead = raw.size() - 1000;

  const size_t largest = 16352 - overhead;
  ack = send(sender->app, to_bob, bytes(Bytes(largest, 0x33)));
  ASSERT_TRUE(ack && ack->map_get("ack")) << core.process.out;
  ASSERT_TRUE(peer.next("req", 5000, &raw));
  EXPECT_EQ(raw.size(), 16352u);

  size_t from = core.process.out.size();
  expect_err(send(sender->app, to_bob, bytes(Bytes(largest + 1, 0x44))), 500, "Send failed");
  EXPECT_TRUE(core.process.wait_for_output_after(from, "vesk_core_rpc_client_send: request too large\n"))
      << core.process.out;
  EXPECT_EQ(sends_among(peer.barrier()), 0);
}

TEST_F(PeerSend, ToThisHostTheFrameGoesToTheLocalAppWithTheSidesSwapped) {
  AppOn local(core, "local", 0x63, true);
  auto host = sender->app.call("host.get");
  ASSERT_TRUE(host);
  auto hid = bytes_of(at_path(*host, {"data", "hid"}));
  ASSERT_TRUE(hid);
  CborValue to_local = map({{"luid", bytes(id_bytes(alice().uid))},
                            {"ruid", bytes(id_bytes(bob().uid))},
                            {"rhid", bytes(*hid)},
                            {"rsid", bytes(local.app.app_id())},
                            {"protocol", text("chat")}});
  auto ack = send(sender->app, to_local, bytes(Bytes{1, 2, 3}));
  ASSERT_TRUE(ack && ack->map_get("ack"));
  auto frame = next_event(local.app, "frame");
  ASSERT_TRUE(frame);
  EXPECT_EQ(bytes_of(at_path(*frame, {"peer", "luid"})), id_bytes(bob().uid));
  EXPECT_EQ(bytes_of(at_path(*frame, {"peer", "ruid"})), id_bytes(alice().uid));
  EXPECT_EQ(bytes_of(at_path(*frame, {"peer", "rhid"})), *hid);
  EXPECT_EQ(bytes_of(at_path(*frame, {"peer", "rsid"})), sender->app.app_id());
  EXPECT_EQ(bytes_of(frame->map_get("data")), Bytes({1, 2, 3}));
  EXPECT_EQ(sends_among(peer.barrier()), 0);
}

TEST_F(PeerSend, AFullConnectionAsksTheAppToWaitAndWakesItWhenDrained) {
  // The peer reads nothing until the core's output to it is full.
  const CborValue to_bob = record_with("online", std::nullopt);
  const CborValue payload = bytes(Bytes(16000, 0x55));
  int sent = 0;
  std::optional<CborValue> reply;
  for (; sent < 20000; sent++) {
    reply = send(sender->app, to_bob, payload);
    ASSERT_TRUE(reply);
    if (!reply->map_get("ack")) break;
  }
  expect_err(reply, 507, "Out buffer full, wait for writable");
  // Draining the connection wakes the app, once.
  int received = 0;
  std::vector<CborValue> skipped;
  std::optional<CborValue> writable;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!writable) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no writable event after " << received << " requests";
    if (peer.next("req", 200)) {
      received++;
      continue;
    }
    writable = next_event(sender->app, "writable", 50, &skipped);
  }
  EXPECT_GT(received, 0);
  EXPECT_EQ(count_events(skipped, "writable"), 0);
  EXPECT_EQ(bytes_of(at_path(*writable, {"peer", "luid"})), id_bytes(alice().uid));
  EXPECT_EQ(bytes_of(at_path(*writable, {"peer", "ruid"})), id_bytes(bob().uid));
  EXPECT_EQ(bytes_of(at_path(*writable, {"peer", "rhid"})), bytes_of(record.map_get("rhid")));
  auto ack = send(sender->app, to_bob, payload);
  ASSERT_TRUE(ack && ack->map_get("ack")) << "the app may send again";
}

TEST_F(PeerSend, AnAppWaitingOnAConnectionThatClosesIsWokenAndToldThereIsNone) {
  const CborValue to_bob = record_with("online", std::nullopt);
  const CborValue payload = bytes(Bytes(16000, 0x55));
  std::optional<CborValue> reply;
  for (int sent = 0; sent < 20000; sent++) {
    reply = send(sender->app, to_bob, payload);
    ASSERT_TRUE(reply);
    if (!reply->map_get("ack")) break;
  }
  expect_err(reply, 507, "Out buffer full, wait for writable");
  peer.drop();
  std::vector<CborValue> seen;
  ASSERT_TRUE(next_event(sender->app, "writable", 5000, &seen)) << core.process.out;
  ASSERT_EQ(count_events(seen, "peer"), 1);
  EXPECT_FALSE(at_path(seen[0], {"peer", "online"})->as_bool().value_or(true));
  expect_err(send(sender->app, to_bob, payload), 311, "No connection.");
}

// The core dials bob's host while bob's same host also dials in: the incoming
// connection is running first and carries the app's frames until its output is full;
// then the core's own dial completes and, the core's host id being the smaller,
// duplicate resolution closes the incoming one. The app hears that its frames may be
// lost and is woken, and sends again over the connection kept.
TEST(PeerSendDuplicate, ClosingTheConnectionAnAppSentOnTellsItAndWakesIt) {
  uint8_t host[32];
  memset(host, 0xFF, 32);
  RpcPeer dialled, dialling;
  dialled.as_host(host);
  dialling.as_host(host);
  TestHost bob_host;
  memcpy(bob_host.host_id, host, 32);
  bob_host.transport = "vesk://127.0.0.1:" + std::to_string(dialled.listen());
  Core core;
  write_identity_db(core.dir, {{&alice(), true, {&bob()}, {}}, {&bob(), false, {}, {bob_host}}});
  ASSERT_NO_FATAL_FAILURE(core.start());
  AppOn sender(core, "sender", 0x61, true);
  // The core's dial stays in its handshake until `dialled` answers it.
  auto attempts = sender.app.call("connection.connect", array({bytes(id_bytes(alice().uid)),
                                                               bytes(id_bytes(bob().uid)), bytes(Bytes(host, host + 32))}));
  ASSERT_TRUE(attempts && attempts->map_get("data")) << core.process.out;
  ASSERT_EQ(at_path(*attempts, {"data", "attempts"})->as_i64(), 1);

  ASSERT_TRUE(dialling.join(core.port, bob(), alice()));
  auto req = dialling.next("req");
  ASSERT_TRUE(req);
  ASSERT_TRUE(dialling.reply(map({{"data", map({{"rsid", bytes(kRemoteService)},
                                                 {"protocol", text("chat")},
                                                 {"online", CborValue::boolean(true)}})},
                                  {"sig", *req->map_get("id")}})));
  auto online = next_event(sender.app, "peer");
  ASSERT_TRUE(online) << core.process.out;
  CborValue::Map to_bob;
  for (const auto& [k, v] : *online->map_get("peer")->as_map())
    if (*k.as_text() != "online") to_bob.emplace_back(k, v);
  const CborValue record = CborValue::map(std::move(to_bob));
  const CborValue payload = bytes(Bytes(16000, 0x55));
  std::optional<CborValue> reply;
  for (int sent = 0; sent < 20000; sent++) {
    reply = sender.app.call("peer.send", array({record, payload}));
    ASSERT_TRUE(reply);
    if (!reply->map_get("ack")) break;
  }
  expect_err(reply, 507, "Out buffer full, wait for writable");

  ASSERT_TRUE(dialled.serve(bob())) << core.process.out;
  std::vector<CborValue> seen;
  auto writable = next_event(sender.app, "writable", 5000, &seen);
  ASSERT_TRUE(writable) << "the app still waits on the closed connection\n" << core.process.out;
  ASSERT_EQ(count_events(seen, "peer"), 1) << "the app was not told its frames may be lost";
  EXPECT_EQ(text_of(at_path(seen[0], {"peer", "protocol"})), "chat");
  EXPECT_FALSE(at_path(seen[0], {"peer", "online"})->as_bool().value_or(true));
  EXPECT_EQ(bytes_of(at_path(*writable, {"peer", "rhid"})), Bytes(host, host + 32));

  // The connection kept learns bob's service and carries the app's frames.
  req = dialled.next("req");
  ASSERT_TRUE(req);
  ASSERT_TRUE(dialled.reply(map({{"data", map({{"rsid", bytes(kRemoteService)},
                                                {"protocol", text("chat")},
                                                {"online", CborValue::boolean(true)}})},
                                 {"sig", *req->map_get("id")}})));
  auto back = next_event(sender.app, "peer");
  ASSERT_TRUE(back);
  EXPECT_TRUE(at_path(*back, {"peer", "online"})->as_bool().value_or(false));
  auto ack = sender.app.call("peer.send", array({record, bytes(Bytes({7, 7}))}));
  ASSERT_TRUE(ack && ack->map_get("ack")) << "the app may send again";
  EXPECT_EQ(sends_among(dialled.barrier()), 1);
}

}  // namespace peer_send_test
}  // namespace
