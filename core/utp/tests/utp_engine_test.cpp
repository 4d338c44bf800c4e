// The uTP engine between two contexts over a fake datagram path: the handshake and its
// connection ids, in-order delivery through loss and reordering, windows, timeouts on
// the test's clock, FIN and RESET, and the datagrams it must refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/utp/tests/utp_net.h"

namespace {
namespace utp_engine_test {

using namespace utp_test;

namespace {

// The first byte packs two fields, the packet type in its high half and the version in its low
// half: 0x42 gives type 4, version 2. The datagram must hold at least one byte.
uint8_t type_of(const Datagram& d) { return d.bytes[0] >> 4; }
// Each byte is widened before its shift, so a top byte of 0x80 or more does not land in the sign
// bit of an int. Four bytes must be readable at p.
uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }

// Bytes that follow from their position, so a lost, repeated or misplaced stretch shows in a
// comparison. The product alone would repeat every 256 bytes; adding i >> 9 shifts the values by
// one every 512, so byte 0 is 0 and byte 512 is 1. The whole repeats after 131072 bytes.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char)(i * 131 + (i >> 9));
  return s;
}

// Two endpoints on one network and, once connect() has run, a socket at each end. Tests that feed
// hand-built datagrams to an unconnected context skip connect(), and then both sockets stay null.
struct Pair {
  Net net;
  Endpoint* a;
  Endpoint* b;
  UTPSocket* client = nullptr;
  UTPSocket* server = nullptr;

  Pair() {
    a = net.add(10001);
    b = net.add(10002);
  }

  // Runs the whole handshake without moving the clock. A failed ASSERT returns from this function
  // but not from the calling test, and can leave server null.
  void connect() {
    client = utp_socket_create(a->ctx);
    ASSERT_EQ(UTP_Connect(client, reinterpret_cast<sockaddr*>(&b->addr), sizeof b->addr), 0);
    net.deliver();
    ASSERT_EQ(b->r.accepted.size(), 1u);
    server = b->r.accepted[0];
  }

  // Writes `data` from one side, moving the clock in 5 ms steps, until the other side has
  // read it all or `limit_ms` of test time passed.
  bool transfer(UTPSocket* from, Endpoint* to, const std::string& data, uint64_t limit_ms = 600000) {
    size_t sent = 0;
    uint64_t end = net.ms + limit_ms;
    // What was read before this call is left out of the count, so one connection can carry several
    // transfers.
    size_t before = to->r.read.size();
    while (net.ms < end) {
      // A write takes no more than the window allows and may take 0; the remainder is offered
      // again after the next delivery and clock step.
      if (sent < data.size()) sent += utp_socket_write(from, data.data() + sent, data.size() - sent);
      net.deliver();
      // This compares lengths alone; a caller that cares about the content compares the bytes
      // itself.
      if (to->r.read.size() - before >= data.size()) return true;
      net.advance(5);
    }
    return false;
  }
};

TEST(UtpEngine, HandshakeUsesTheSynIdsAndReportsBothEnds) {
  Pair p;
  // These must be set before connect(), which draws them: first the connection id, then the first
  // sequence number. The latter lies 16 below 2^32, so a few packets are enough to wrap it.
  p.net.forced_random = {0x1234, 0xfffffff0};
  p.connect();
  ASSERT_GE(p.net.sent_log.size(), 2u);
  const Datagram& syn = p.net.sent_log[0];
  const Datagram& ack = p.net.sent_log[1];
  // Type 4 (SYN) in the high half, version 2 in the low half; the reply's 0x22 is type 2 (STATE)
  // in the same version.
  EXPECT_EQ(syn.bytes[0], 0x42);
  EXPECT_EQ(syn.bytes.size(), 24u);
  EXPECT_EQ(be16(&syn.bytes[2]), 0x1234);  // the connecting side's receive id
  EXPECT_EQ(be32(&syn.bytes[16]), 0xfffffff0u);
  EXPECT_EQ(ack.bytes[0], 0x22);
  EXPECT_EQ(be16(&ack.bytes[2]), 0x1234);  // the accepting side sends on r
  EXPECT_EQ(be32(&ack.bytes[20]), 0xfffffff0u);

  utp_socket_stats cs, ss;
  utp_socket_get_stats(p.client, &cs);
  utp_socket_get_stats(p.server, &ss);
  // The ids cross over: each side sends with the id the other receives on, and the connecting
  // side's send id is its receive id plus one.
  EXPECT_EQ(cs.recv_id, 0x1234);
  EXPECT_EQ(cs.send_id, 0x1235);
  EXPECT_EQ(ss.recv_id, 0x1235);
  EXPECT_EQ(ss.send_id, 0x1234);
  EXPECT_EQ(utp_socket_state(p.client), UTP_CS_CONNECTED);
  EXPECT_EQ(p.a->r.states, std::vector<int>{UTP_STATE_CONNECT});
  EXPECT_EQ(utp_socket_state(p.server), UTP_CS_SYN_RECV);
  // A 1200-byte datagram less the 24-byte header leaves 1176 bytes of payload.
  EXPECT_EQ(cs.packet_size, 1176u);

  // The first data makes the accepting side connected; sequence numbers cross 2^32.
  std::string data = pattern(40000);
  ASSERT_TRUE(p.transfer(p.client, p.b, data));
  EXPECT_EQ(p.b->r.read, data);
  EXPECT_EQ(utp_socket_state(p.server), UTP_CS_CONNECTED);
  utp_socket_get_stats(p.client, &cs);
  // 40000 bytes need at least 35 packets of 1176, more than the 16 numbers left before the wrap,
  // so the counter must now be a small value.
  EXPECT_LT(cs.seq_nr, 0x100u);
}

TEST(UtpEngine, ConnectCallbackReplacesTheConnectState) {
  Pair p;
  // The callback has to be in place before connect(), because the handshake completes inside that
  // call. With it set, the connection is reported through it and no state change is reported.
  utp_context_set_callback(p.a->ctx, UTP_ON_CONNECT, Net::cb_connect);
  p.connect();
  EXPECT_EQ(p.a->r.connects, 1);
  EXPECT_TRUE(p.a->r.states.empty());
}

struct PathCase {
  const char* name;
  int drop_every;  // drop every n-th datagram (0: none)
  bool reorder;
  size_t bytes;
};

class UtpPath : public testing::TestWithParam<PathCase> {};

TEST_P(UtpPath, DeliversEveryByteInOrderBothWays) {
  const PathCase& c = GetParam();
  Pair p;
  p.connect();
  // Loss and reordering start after the handshake, so each case tests the data path and not the
  // connection set-up.
  p.net.hold_back_one = c.reorder;
  // Returning false drops the datagram. With drop_every 3, numbers 3, 6 and 9 are lost, whichever
  // side sent them, so acks go missing as well as data.
  if (c.drop_every) p.net.keep = [&](const Datagram&, uint64_t n) { return n % (uint64_t)c.drop_every != 0; };
  // The odd size makes the last packet a short one: 1000000 / 3 + 7 is 333340, not a multiple of
  // 1176. The upward transfer goes first because the accepting side leaves SYN_RECV when data
  // reaches it.
  std::string up = pattern(c.bytes), down = pattern(c.bytes / 3 + 7);
  ASSERT_TRUE(p.transfer(p.client, p.b, up)) << p.b->r.read.size() << " of " << up.size();
  // A plain truth check keeps a mismatch from printing up to a million bytes twice.
  EXPECT_TRUE(p.b->r.read == up);
  ASSERT_TRUE(p.transfer(p.server, p.a, down)) << p.a->r.read.size() << " of " << down.size();
  EXPECT_TRUE(p.a->r.read == down);
  EXPECT_TRUE(p.a->r.errors.empty());
  EXPECT_TRUE(p.b->r.errors.empty());
  for (const Datagram& d : p.net.sent_log) EXPECT_LE(d.bytes.size(), 1200u);
}

INSTANTIATE_TEST_SUITE_P(Paths, UtpPath,
                         testing::Values(PathCase{"clean", 0, false, 1000000}, PathCase{"reordered", 0, true, 300000},
                                         PathCase{"every_7th_lost", 7, false, 300000},
                                         PathCase{"every_3rd_lost_and_reordered", 3, true, 100000}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(UtpEngine, UnansweredSynIsSentThreeTimesAndTimesOutAt21Seconds) {
  Pair p;
  // Dropped datagrams still enter sent_log, which is how the attempts can be counted here.
  p.net.keep = [](const Datagram&, uint64_t) { return false; };
  uint64_t start = p.net.ms;
  UTPSocket* s = utp_socket_create(p.a->ctx);
  ASSERT_EQ(UTP_Connect(s, reinterpret_cast<sockaddr*>(&p.b->addr), sizeof p.b->addr), 0);
  std::vector<uint64_t> syn_times;
  size_t seen = 0;
  uint64_t failed_at = 0;
  while (p.net.ms - start < 30000 && !failed_at) {
    // The log is read before the clock moves, so the first SYN is stamped 0. One sent during a
    // step is picked up on the next pass, stamped with the time at which that step ended.
    for (; seen < p.net.sent_log.size(); seen++)
      if (type_of(p.net.sent_log[seen]) == UTP_ST_SYN) syn_times.push_back(p.net.ms - start);
    p.net.advance(500);
    if (!p.a->r.errors.empty()) failed_at = p.net.ms - start;
  }
  // The wait doubles from 3 s: resends at 3 s and at 3 + 6 = 9 s, then failure after 12 s more, at
  // 21 s.
  EXPECT_EQ(syn_times, (std::vector<uint64_t>{0, 3000, 9000}));
  EXPECT_EQ(failed_at, 21000u);
  EXPECT_EQ(p.a->r.errors, std::vector<int>{UTP_ETIMEDOUT});
  // The host closes it; the next timer run destroys it.
  utp_socket_close(s);
  p.net.advance(500);
  EXPECT_EQ(p.a->r.states.back(), UTP_STATE_DESTROYING);
  EXPECT_EQ(utp_context_socket_count(p.a->ctx), 0u);
}

TEST(UtpEngine, VanishedPeerFailsAfterTheEleventhTimeoutWithDoublingWaits) {
  Pair p;
  p.connect();
  std::string data = pattern(5000);
  ASSERT_TRUE(p.transfer(p.client, p.b, data));
  p.net.keep = [](const Datagram&, uint64_t) { return false; };
  ASSERT_GT(utp_socket_write(p.client, "hello", 5), 0u);
  std::vector<uint64_t> resend_times;
  // Taken after the write, so the first transmission of "hello" is not counted as a resend.
  size_t seen = p.net.sent_log.size();
  uint64_t start = p.net.ms;
  while (p.a->r.errors.empty() && p.net.ms - start < 3600000) {
    p.net.advance(500);
    for (; seen < p.net.sent_log.size(); seen++)
      if (type_of(p.net.sent_log[seen]) == UTP_ST_DATA) resend_times.push_back(p.net.ms - start);
  }
  EXPECT_EQ(p.a->r.errors, std::vector<int>{UTP_ETIMEDOUT});
  EXPECT_EQ(utp_socket_state(p.client), UTP_CS_RESET);
  // Ten timeouts each cause a resend; the eleventh gives up and sends no data.
  ASSERT_EQ(resend_times.size(), 10u);
  for (size_t i = 2; i < resend_times.size(); i++) {
    uint64_t gap = resend_times[i] - resend_times[i - 1], prev = resend_times[i - 1] - resend_times[i - 2];
    // The clock moves in 500 ms steps, so the measured times are rounded and need slack. After a
    // gap of 4000 ms, the next may be 7000 to 9000 ms.
    EXPECT_NEAR((double)gap, 2.0 * prev, 1000.0) << i;
  }
}

TEST(UtpEngine, ZeroWindowOpensToOneProbeAfter15Seconds) {
  Pair p;
  p.connect();
  // Without automatic read_done the held amount stays as set, and b's next ack advertises a window
  // of 0.
  p.b->r.auto_read_done = false;
  p.b->r.held = 2000000;  // the application on b holds more than its receive buffer
  ASSERT_TRUE(p.transfer(p.client, p.b, "fills"));
  utp_socket_stats st;
  utp_socket_get_stats(p.client, &st);
  ASSERT_EQ(st.max_window_user, 0u);
  EXPECT_EQ(utp_socket_write(p.client, "more", 4), 0u);
  // 29 steps make 14.5 s, just short of the limit; the two steps after the check reach 15.5 s and
  // pass it.
  for (int i = 0; i < 29; i++) p.net.advance(500);
  utp_socket_get_stats(p.client, &st);
  EXPECT_EQ(st.max_window_user, 0u);
  for (int i = 0; i < 2; i++) p.net.advance(500);
  utp_socket_get_stats(p.client, &st);
  EXPECT_EQ(st.max_window_user, 1435u);
  // The application drains: read_done reopens the window with an immediate ack.
  p.b->r.held = 0;
  size_t sent = p.net.sent_log.size();
  utp_socket_read_done(p.server);
  // Neither the clock nor the path has moved since the count was taken, so the extra datagram came
  // from read_done itself.
  ASSERT_EQ(p.net.sent_log.size(), sent + 1);
  p.net.deliver();
  utp_socket_get_stats(p.client, &st);
  // With nothing held, the full 1048576-byte receive buffer is on offer again; the 2000000 held
  // before exceeded it, hence the zero window.
  EXPECT_EQ(st.max_window_user, 1048576u);
}

TEST(UtpEngine, FinDeliversTheStreamEndAndBothSocketsAreDestroyed) {
  Pair p;
  p.connect();
  std::string data = pattern(30000);
  ASSERT_TRUE(p.transfer(p.client, p.b, data));
  utp_socket_close(p.client);
  EXPECT_EQ(utp_socket_state(p.client), UTP_CS_FIN_SENT);
  p.net.deliver();
  EXPECT_EQ(p.b->r.states.back(), UTP_STATE_EOF);
  EXPECT_EQ(utp_socket_state(p.server), UTP_CS_GOT_FIN);
  // Once the peer's FIN has been taken in, the socket accepts no more data, even though its own
  // side is not yet closed.
  EXPECT_EQ(utp_socket_write(p.server, "late", 4), 0u);
  utp_socket_close(p.server);
  // Closing does not remove the sockets at once; they go after the FINs are exchanged and the
  // timers have run, so the clock moves before the final checks.
  p.net.advance(500);
  p.net.deliver();
  EXPECT_EQ(p.a->r.states.back(), UTP_STATE_DESTROYING);
  EXPECT_EQ(p.b->r.states.back(), UTP_STATE_DESTROYING);
  EXPECT_EQ(utp_context_socket_count(p.a->ctx), 0u);
  EXPECT_EQ(utp_context_socket_count(p.b->ctx), 0u);
  EXPECT_TRUE(p.a->r.errors.empty());
}

TEST(UtpEngine, FinArrivingBeforeTheLastDataWaitsForIt) {
  Pair p;
  p.connect();
  ASSERT_TRUE(p.transfer(p.client, p.b, "x"));
  // Set just before the last two datagrams, so that the FIN overtakes "tail". The engine must keep
  // the stream end back until the bytes before it have been read.
  p.net.hold_back_one = true;
  utp_socket_write(p.client, "tail", 4);
  utp_socket_close(p.client);
  p.net.deliver();
  p.net.advance(500);
  p.net.deliver();
  EXPECT_EQ(p.b->r.read, "xtail");
  EXPECT_EQ(p.b->r.states.back(), UTP_STATE_EOF);
}

// A RESET as the peer's engine writes it for connection id `id`.
std::vector<uint8_t> reset_packet(uint16_t id) {
  std::vector<uint8_t> r(24, 0);
  // Type 3 (RESET), version 2. The window, sequence and ack fields stay zero; the connection id is
  // what ties the packet to a socket.
  r[0] = 0x32;
  r[2] = (uint8_t)(id >> 8);
  r[3] = (uint8_t)id;
  return r;
}

TEST(UtpEngine, ResetRefusesAConnectAndResetsAConnection) {
  Pair p;
  p.net.keep = [](const Datagram&, uint64_t) { return false; };
  UTPSocket* s = utp_socket_create(p.a->ctx);
  UTP_Connect(s, reinterpret_cast<sockaddr*>(&p.b->addr), sizeof p.b->addr);
  utp_socket_stats st;
  utp_socket_get_stats(s, &st);
  // A SYN carries its sender's own receive id, so a RESET that answers it echoes recv_id. Later
  // packets carry send_id, which is why the connected case below builds its RESET from that. The
  // error differs too: refused while connecting, reset once connected.
  auto r = reset_packet(st.recv_id);
  EXPECT_EQ(utp_input_datagram(p.a->ctx, r.data(), r.size(), reinterpret_cast<sockaddr*>(&p.b->addr), sizeof p.b->addr), 1);
  EXPECT_EQ(p.a->r.errors, std::vector<int>{UTP_ECONNREFUSED});
  EXPECT_EQ(utp_socket_state(s), UTP_CS_RESET);

  Pair q;
  q.connect();
  utp_socket_get_stats(q.client, &st);
  r = reset_packet(st.send_id);  // the peer's packets carry our send id... their RESET echoes it
  utp_input_datagram(q.a->ctx, r.data(), r.size(), reinterpret_cast<sockaddr*>(&q.b->addr), sizeof q.b->addr);
  EXPECT_EQ(q.a->r.errors, std::vector<int>{UTP_ECONNRESET});
  EXPECT_EQ(utp_socket_write(q.client, "x", 1), 0u);
}

TEST(UtpEngine, UnknownConnectionGetsOneResetPerSequenceNumberFor10Seconds) {
  Pair p;
  std::vector<uint8_t> data(30, 0);
  // Type 0 (data), version 2, for connection id 77, which no socket on b has.
  data[0] = 0x02;
  data[3] = 77;
  data[19] = 5;  // seq_nr 5
  auto send = [&] {
    utp_input_datagram(p.b->ctx, data.data(), data.size(), reinterpret_cast<sockaddr*>(&p.a->addr), sizeof p.a->addr);
  };
  for (int i = 0; i < 3; i++) send();
  ASSERT_EQ(p.net.sent_log.size(), 1u);
  const Datagram& r = p.net.sent_log[0];
  EXPECT_EQ(r.bytes.size(), 24u);
  EXPECT_EQ(r.bytes[0], 0x32);
  EXPECT_EQ(be16(&r.bytes[2]), 77);
  EXPECT_EQ(be32(&r.bytes[12]), 0u);  // window 0
  EXPECT_EQ(be32(&r.bytes[20]), 5u);  // ack_nr = the packet's seq_nr
  // Each repeat refreshes the record; 10 s of silence forgets it.
  p.net.advance(9000);
  send();
  EXPECT_EQ(p.net.sent_log.size(), 1u);
  // The repeat at 9 s fell inside the 10 s and drew no reply, but restarted them. This step ends
  // at 19 s, exactly 10 s later, and that already counts as expired.
  p.net.advance(10000);
  send();
  EXPECT_EQ(p.net.sent_log.size(), 2u);
}

struct Malformed {
  const char* name;
  std::vector<uint8_t> bytes;
  const char* line;  // the log line's start
};

// A header with zeros in every field but the first two bytes: type with version, and the type of
// the first extension. A total above 24 leaves room for extension bytes or payload.
std::vector<uint8_t> header(uint8_t first, uint8_t ext, size_t total = 24) {
  std::vector<uint8_t> h(total, 0);
  h[0] = first;
  h[1] = ext;
  return h;
}

class UtpMalformed : public testing::TestWithParam<Malformed> {};

TEST_P(UtpMalformed, IsIgnoredWithALine) {
  Pair p;
  p.connect();
  const Malformed& m = GetParam();
  std::vector<uint8_t> bytes = m.bytes;
  utp_socket_stats st;
  utp_socket_get_stats(p.server, &st);
  // The 23-byte case is left as it is: it has no complete header, and the ack field below would
  // end past its last byte.
  if (bytes.size() >= 24) {  // address the accepting side's connection
    bytes[2] = (uint8_t)(st.recv_id >> 8);
    bytes[3] = (uint8_t)st.recv_id;
    // The next expected sequence number and an ack for the latest packet sent make the datagram
    // plausible in other respects, so the malformed field is what gets it refused.
    uint32_t seq = st.ack_nr + 1, ack = st.seq_nr - 1;
    for (int i = 0; i < 4; i++) bytes[16 + i] = (uint8_t)(seq >> (24 - 8 * i)), bytes[20 + i] = (uint8_t)(ack >> (24 - 8 * i));
  }
  size_t sent = p.net.sent_log.size();
  EXPECT_EQ(utp_input_datagram(p.b->ctx, bytes.data(), bytes.size(), reinterpret_cast<sockaddr*>(&p.a->addr),
                               sizeof p.a->addr),
            0);
  ASSERT_FALSE(p.b->r.logs.empty());
  // rfind with start 0 can match at the beginning alone, so this is a prefix test; the rest of the
  // log text may change freely.
  EXPECT_EQ(p.b->r.logs.back().rfind(m.line, 0), 0u) << p.b->r.logs.back();
  EXPECT_EQ(p.net.sent_log.size(), sent);  // no reply
  EXPECT_TRUE(p.b->r.read.empty());
  // The connection still works.
  ASSERT_TRUE(p.transfer(p.client, p.b, "still fine"));
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, UtpMalformed,
    testing::Values(Malformed{"short_23", std::vector<uint8_t>(23, 0x02), "uTP: datagram of 23 bytes"},
                    Malformed{"type_5", header(0x52, 0), "uTP: datagram with version 2, type 5"},
                    Malformed{"first_extension_3", header(0x02, 3, 30), "uTP: datagram with version 2, type 0, extension 3"},
                    Malformed{"version_1", header(0x01, 0), "uTP: datagram with version 1"},
                    Malformed{"extension_past_end", [] {
                                auto h = header(0x02, 1, 28);
                                // Next extension none, length 10: it would end at 24 + 2 + 10 =
                                // 36, but the datagram has 28 bytes.
                                h[24] = 0, h[25] = 10;
                                return h;
                              }(),
                              "uTP: extension runs past"},
                    Malformed{"extension_2_not_8", [] {
                                auto h = header(0x02, 2, 30);
                                // The extension fits exactly, 24 + 2 + 4 = 30, so its length is
                                // the sole ground for refusal: extension 2 must have 8 bytes.
                                h[24] = 0, h[25] = 4;
                                return h;
                              }(),
                              "uTP: extension 2 of 4 bytes"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(UtpEngine, AckOutsideTheWindowIsIgnored) {
  Pair p;
  p.connect();
  utp_socket_stats st;
  utp_socket_get_stats(p.server, &st);
  // The four bytes after the header are payload. With a valid sequence number they would be
  // delivered, so the empty read below shows that a bad ack discards the whole packet.
  auto d = header(0x02, 0, 28);
  d[2] = (uint8_t)(st.recv_id >> 8), d[3] = (uint8_t)st.recv_id;
  // This acknowledges packets about 100 numbers beyond those sent so far.
  uint32_t seq = st.ack_nr + 1, ack = st.seq_nr + 100;
  for (int i = 0; i < 4; i++) d[16 + i] = (uint8_t)(seq >> (24 - 8 * i)), d[20 + i] = (uint8_t)(ack >> (24 - 8 * i));
  EXPECT_EQ(utp_input_datagram(p.b->ctx, d.data(), d.size(), reinterpret_cast<sockaddr*>(&p.a->addr), sizeof p.a->addr), 0);
  EXPECT_TRUE(p.b->r.read.empty());
  EXPECT_NE(p.b->r.logs.back().find("outside the window"), std::string::npos);
}

TEST(UtpEngine, DuplicateSynIsIgnoredAndSynsWithoutAcceptAreIgnored) {
  Pair p;
  p.connect();
  // Copied out of the log, since the same SYN is replayed here and again on a second network.
  const Datagram syn = p.net.sent_log[0];
  size_t sent = p.net.sent_log.size();
  EXPECT_EQ(utp_input_datagram(p.b->ctx, syn.bytes.data(), syn.bytes.size(), reinterpret_cast<sockaddr*>(&p.a->addr),
                               sizeof p.a->addr),
            0);
  EXPECT_EQ(p.b->r.accepted.size(), 1u);
  EXPECT_EQ(p.net.sent_log.size(), sent);

  Net n;
  // This endpoint is added without an accept callback, so an incoming SYN must create no socket
  // and draw no RESET.
  Endpoint* x = n.add(1, false);
  Endpoint* y = n.add(2);
  EXPECT_EQ(utp_input_datagram(x->ctx, syn.bytes.data(), syn.bytes.size(), reinterpret_cast<sockaddr*>(&y->addr),
                               sizeof y->addr),
            0);
  EXPECT_EQ(utp_context_socket_count(x->ctx), 0u);
  EXPECT_TRUE(n.sent_log.empty());
}

TEST(UtpEngine, ConnectOnAUsedSocketFailsAndDestroysIt) {
  Pair p;
  p.connect();
  EXPECT_EQ(UTP_Connect(p.client, reinterpret_cast<sockaddr*>(&p.b->addr), sizeof p.b->addr), -1);
  // The failed call has given the socket up: it is still counted until the next timer run, after
  // which the pointer must not be used.
  EXPECT_EQ(utp_socket_state(p.client), UTP_CS_DESTROY);
  p.net.advance(500);
  EXPECT_EQ(utp_context_socket_count(p.a->ctx), 0u);
}

TEST(UtpEngine, WriteStopsAtTheWindowAndReportsWritableWhenItOpens) {
  Pair p;
  p.connect();
  std::string big = pattern(200000);
  size_t n = utp_socket_write(p.client, big.data(), big.size());
  EXPECT_LT(n, big.size());
  EXPECT_EQ(utp_socket_state(p.client), UTP_CS_CONNECTED_FULL);
  EXPECT_EQ(utp_socket_write(p.client, big.data(), big.size()), 0u);
  // Delivery brings back the acks, which free window space; that ends the full state and tells the
  // writer to try again.
  p.net.deliver();
  EXPECT_EQ(utp_socket_state(p.client), UTP_CS_CONNECTED);
  EXPECT_EQ(p.a->r.states.back(), UTP_STATE_WRITABLE);
}

TEST(UtpEngine, KeepAliveAfter29SecondsOfSilence) {
  Pair p;
  p.connect();
  ASSERT_TRUE(p.transfer(p.client, p.b, "x"));
  size_t sent = p.net.sent_log.size();
  // 60 steps make 30 s, one more than the keep-alive interval.
  for (int i = 0; i < 60; i++) p.net.advance(500);
  bool keep_alive = false;
  // Just a's datagrams since the transfer count, because b may send keep-alives of its own and
  // earlier acks have the same type.
  for (size_t i = sent; i < p.net.sent_log.size(); i++)
    if (p.net.sent_log[i].from == p.a->index && type_of(p.net.sent_log[i]) == UTP_ST_STATE) keep_alive = true;
  EXPECT_TRUE(keep_alive);
  p.net.deliver();
  EXPECT_TRUE(p.a->r.errors.empty());
  EXPECT_TRUE(p.b->r.errors.empty());
}

}  // namespace

namespace {

TEST(UtpEngine, LostPacketIsReportedBySelectiveAckAndResentBeforeAnyTimeout) {
  Pair p;
  p.connect();
  ASSERT_TRUE(p.transfer(p.client, p.b, pattern(200000)));  // grows the window
  // Drops the warm-up bytes so that the comparison below sees the second write alone.
  p.b->r.read.clear();
  size_t first = p.net.sent_log.size();
  bool dropped = false;
  p.net.keep = [&](const Datagram& d, uint64_t) {
    // The assignment yields true and the negation turns it into false, so a's first data packet is
    // dropped and remembered in one step; its resend passes.
    if (!dropped && d.from == p.a->index && type_of(d) == UTP_ST_DATA) return !(dropped = true);
    return true;
  };
  // Eight full packets, 9408 bytes. With the first one lost, the packets behind it are what the
  // selective acks report. The window must already hold them together, hence the larger transfer
  // first.
  std::string data = pattern(8 * 1176);
  ASSERT_EQ(utp_socket_write(p.client, data.data(), data.size()), data.size());
  p.net.deliver();
  EXPECT_EQ(p.b->r.read, data);
  // The receiver's acks carried the selective-ack extension for what came after the hole.
  bool sack_seen = false;
  for (size_t i = first; i < p.net.sent_log.size(); i++) {
    const Datagram& d = p.net.sent_log[i];
    if (d.from != p.b->index || type_of(d) != UTP_ST_STATE || d.bytes[1] != 1) continue;
    // 24 bytes of header, 2 of extension type and length, and a 4-byte mask.
    ASSERT_EQ(d.bytes.size(), 30u);
    EXPECT_EQ(d.bytes[24], 0);  // no further extension
    EXPECT_EQ(d.bytes[25], 4);
    sack_seen = true;
  }
  EXPECT_TRUE(sack_seen);
  // No clock moved: the resend came from the selective acks, not from a timeout.
  utp_socket_stats st;
  utp_socket_get_stats(p.client, &st);
  EXPECT_EQ(st.retransmit_count, 0u);
  EXPECT_EQ(st.packets_in_flight, 0u);
}

TEST(UtpEngine, SynsBeyondThreeThousandSocketsAreRefused) {
  Net n;
  Endpoint* x = n.add(1);
  Endpoint* y = n.add(2);
  std::vector<uint8_t> syn(24, 0);
  syn[0] = 0x42;
  int accepted = 0;
  for (int id = 0; id < 3005; id++) {
    // Ids go up in twos because a connection uses a pair: SYN id 6 takes 6 and 7. The largest,
    // 6008, fits the 16-bit field.
    syn[2] = (uint8_t)(id * 2 >> 8), syn[3] = (uint8_t)(id * 2);
    accepted += utp_input_datagram(x->ctx, syn.data(), syn.size(), reinterpret_cast<sockaddr*>(&y->addr), sizeof y->addr);
  }
  // A SYN is refused once the table holds more than 3000 sockets: the 3001st still finds 3000 and
  // gets in, and the last four are refused.
  EXPECT_EQ(accepted, 3001);
  EXPECT_EQ(utp_context_socket_count(x->ctx), 3001u);
  EXPECT_EQ(x->r.logs.back(), "uTP: socket table full, SYN refused");
}

}  // namespace

namespace {

TEST(UtpEngine, WindowGrowsInSlowStartAndShrinksWhenTheDelayPassesTheTarget) {
  Pair p;
  p.connect();
  utp_socket_stats st;
  utp_socket_get_stats(p.client, &st);
  size_t initial = st.max_window;
  // Besides growing the window, this run shows the engine the path's low delay, the base against
  // which the later 150 ms counts as queueing.
  ASSERT_TRUE(p.transfer(p.client, p.b, pattern(300000)));
  utp_socket_get_stats(p.client, &st);
  EXPECT_TRUE(st.slow_start);
  size_t grown = st.max_window;
  EXPECT_GT(grown, 20 * initial);
  // From now on every datagram takes 150 ms: to the engine a queue of one and a half
  // times its 100 ms target, so it leaves slow start and gives way.
  p.net.latency_ms = 150;
  // The result is ignored on purpose: the transfer need not finish in its 30 s, since it is there
  // to keep packets flowing while the window shrinks.
  p.transfer(p.client, p.b, pattern(3000000), 30000);
  utp_socket_get_stats(p.client, &st);
  EXPECT_FALSE(st.slow_start);
  EXPECT_LT(st.max_window, grown / 4);
  EXPECT_TRUE(p.a->r.errors.empty());
}

}  // namespace

}  // namespace utp_engine_test
}  // namespace
