// Two vesk-core processes whose identity databases name each other connect on their
// first connect pass; the apps on each side learn of the other side's apps, send each
// other payloads through peer.send, and learn when an app leaves or a whole core dies.
#include <gtest/gtest.h>

#include "core/rpc/tests/c2c_peer.h"

namespace {
namespace two_cores_peers_test {

using namespace c2c;

// The first connect pass runs at the core's second 61; the cores' clocks gain the minute
// within seconds (VESK_CLOCK_LEAD).
constexpr int kConnectedMs = 30000;

TestHost host_at(uint8_t byte, uint16_t port) {
  TestHost h;
  memset(h.host_id, byte, 32);
  h.transport = "vesk://127.0.0.1:" + std::to_string(port);
  return h;
}

// The next peer event about service rsid with that online state.
std::optional<CborValue> peer_event_about(raw_app::App& app, const Bytes& rsid, bool online, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto event = next_event(app, "peer", static_cast<int>(left.count()) + 1);
    if (!event) return std::nullopt;
    if (bytes_of(at_path(*event, {"peer", "rsid"})) == rsid && at_path(*event, {"peer", "online"})->as_bool() == online)
      return event;
  }
  return std::nullopt;
}

TEST(TwoCoresPeers, AppsOnBothSidesMeetExchangePayloadsAndSeeEachOtherGo) {
  TestIdentity alice("alice", 0xA1), bob("bob", 0xB2);
  Core one, two;
  one.env.push_back("VESK_CLOCK_LEAD=60");
  two.env.push_back("VESK_CLOCK_LEAD=60");
  uint16_t port_one = free_tcp_port(), port_two = free_tcp_port();
  ASSERT_NE(port_one, port_two);
  write_identity_db(one.dir, {{&alice, true, {&bob}, {}}, {&bob, false, {}, {host_at(0xB0, port_two)}}});
  write_identity_db(two.dir, {{&bob, true, {&alice}, {}}, {&alice, false, {}, {host_at(0xA0, port_one)}}});
  ASSERT_NO_FATAL_FAILURE(one.start({}, std::to_string(port_one)));
  ASSERT_NO_FATAL_FAILURE(two.start({}, std::to_string(port_two)));

  AppOn a(one, "app a", 0x71, true);
  AppOn b(two, "app b", 0x72, true);
  AppOn c(two, "app c", 0x73, true);
  AppOn other_protocol(two, "app d", 0x74, true, {"files"});

  // Each side learns of the other side's apps of its protocol.
  auto b_seen = peer_event_about(a.app, b.app.app_id(), true, kConnectedMs);
  ASSERT_TRUE(b_seen) << one.process.out << two.process.out;
  const CborValue& to_b = *b_seen->map_get("peer");
  EXPECT_EQ(bytes_of(to_b.map_get("luid")), id_bytes(alice.uid));
  EXPECT_EQ(bytes_of(to_b.map_get("ruid")), id_bytes(bob.uid));
  EXPECT_EQ(text_of(to_b.map_get("protocol")), "chat");
  ASSERT_TRUE(peer_event_about(a.app, c.app.app_id(), true, 5000));
  auto a_seen = peer_event_about(b.app, a.app.app_id(), true, 5000);
  ASSERT_TRUE(a_seen) << two.process.out;
  EXPECT_EQ(bytes_of(at_path(*a_seen, {"peer", "luid"})), id_bytes(bob.uid));
  EXPECT_EQ(bytes_of(at_path(*a_seen, {"peer", "ruid"})), id_bytes(alice.uid));
  std::vector<CborValue> seen_by_d = drain_until_barrier(other_protocol.app);
  for (const CborValue& e : seen_by_d)
    EXPECT_NE(bytes_of(at_path(e, {"peer", "rsid"})), a.app.app_id()) << "app d speaks another protocol";

  // A payload from a to b, of the largest size one core-to-core request carries:
  // 93 bytes of request around the payload (its map, op, the two service ids, the
  // protocol and the payload's 3-byte head).
  CborValue::Map record;
  for (const auto& [k, v] : *to_b.as_map())
    if (*k.as_text() != "online") record.emplace_back(k, v);
  const CborValue peer_b = CborValue::map(record);
  for (size_t size : {size_t{5}, size_t{16352 - 93}}) {
    Bytes payload(size, 0x42);
    payload[0] = static_cast<uint8_t>(size);
    auto ack = a.app.call("peer.send", array({peer_b, bytes(payload)}));
    ASSERT_TRUE(ack && ack->map_get("ack")) << one.process.out;
    auto frame = next_event(b.app, "frame");
    ASSERT_TRUE(frame) << two.process.out;
    EXPECT_EQ(bytes_of(frame->map_get("data")), payload);
    EXPECT_EQ(bytes_of(at_path(*frame, {"peer", "rsid"})), a.app.app_id());
    EXPECT_EQ(bytes_of(at_path(*frame, {"peer", "luid"})), id_bytes(bob.uid));
    EXPECT_EQ(bytes_of(at_path(*frame, {"peer", "ruid"})), id_bytes(alice.uid));
    EXPECT_EQ(text_of(at_path(*frame, {"peer", "protocol"})), "chat");
  }
  size_t from = one.process.out.size();
  auto refused = a.app.call("peer.send", array({peer_b, bytes(Bytes(16352 - 93 + 1, 0x43))}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(at_path(*refused, {"data", "code"})->as_i64(), 500);
  EXPECT_TRUE(one.process.wait_for_output_after(from, "vesk_core_rpc_client_send: request too large\n"));
  EXPECT_EQ(count_events(drain_until_barrier(b.app), "frame"), 0);

  // b leaves: a is told; then core two dies: a is told that c is gone too.
  b.app.close_now();
  ASSERT_TRUE(peer_event_about(a.app, b.app.app_id(), false, 5000)) << one.process.out;
  two.process.kill_now();
  auto c_gone = peer_event_about(a.app, c.app.app_id(), false, 50000);
  ASSERT_TRUE(c_gone) << one.process.out;
  EXPECT_EQ(bytes_of(at_path(*c_gone, {"peer", "ruid"})), id_bytes(bob.uid));
}

}  // namespace two_cores_peers_test
}  // namespace
