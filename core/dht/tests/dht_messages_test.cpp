// The DHT's messages: what the engine sends byte for byte, what its reader accepts and
// refuses, and how each query and reply is answered.
#include "core/dht/tests/dht_fixture.h"

namespace {
namespace dht_messages_test {

using namespace dht_test;

// The version entry that the engine adds to what it sends, matching the four bytes SetUp passes to
// init. The zeros are appended one by one because a literal would end at the first. It stands
// between t and y, where sorted keys put it.
const std::string kV = std::string("1:v4:VE") + '\0' + '\0';

class Messages : public EngineTest {
 protected:
  Id peer = id_of({0x80, 0x42}, 0x11);
  sockaddr_in from = ip("10.0.0.7", 7000);

  // Gets a write token the way a real node does, by sending get_peers from the address that will
  // use it. It clears g_sent, so a test must look at earlier datagrams before calling this.
  std::string token_for(const sockaddr_in& who) {
    g_sent.clear();
    deliver(query("get_peers", "2:id" + bstr(peer) + "9:info_hash" + bstr(id_of({0x99}))), who);
    vesk_dht_message m = last_sent();
    return std::string((const char*)m.token, (size_t)m.token_len);
  }
};

std::string ownid(const Id& id) { return bstr(id); }

TEST_F(Messages, PingAndPlainReplyAreSentByteForByte) {
  sockaddr_in to = ip("10.0.0.9", 6000);
  ASSERT_GT(vesk_dht_engine_ping(sa(to), sizeof to), 0);
  // The engine's own transaction ids are four bytes, a two-letter prefix and a 16-bit number. The
  // number is zero for a ping.
  std::string tid = std::string("pn") + '\0' + '\0';
  EXPECT_EQ(g_sent.back().bytes, "d1:ad2:id" + ownid(own) + "e1:q4:ping1:t4:" + tid + kV + "1:y1:qe");

  // The reply must echo the asker's id "xy", whose length differs from the engine's own four
  // bytes, and go back to the port the query came from.
  deliver(query("ping", "2:id" + bstr(peer), "xy"), from);
  EXPECT_EQ(g_sent.back().bytes, "d1:rd2:id" + ownid(own) + "e1:t2:xy" + kV + "1:y1:re");
  EXPECT_EQ(g_sent.back().to.sin_port, from.sin_port);
}

// With no t key in the query the reply still carries one, as the empty string 1:t0:.
TEST_F(Messages, AQueryWithoutTransactionIdIsAnsweredWithAnEmptyOne) {
  deliver("d1:ad2:id" + bstr(peer) + "e1:q4:ping1:y1:qe", from);
  EXPECT_EQ(g_sent.back().bytes, "d1:rd2:id" + ownid(own) + "e1:t0:" + kV + "1:y1:re");
}

// Calls the engine's senders directly and parses the captured bytes, so writer and reader are
// checked against each other without any search or table being involved.
TEST_F(Messages, EverySentMessageReadsBackWithItsFields) {
  using namespace vesk_dht_internal;
  sockaddr_in to = ip("10.0.0.9", 6000);
  Id target = id_of({0x33}, 0x44);
  uint8_t tid[4];
  make_tid(tid, "pm", 0x1234);
  // 1152 bytes is the largest blob a put may carry; the error test below has 1153 refused.
  std::string blob(1152, 'b');
  uint8_t token[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* name;
    std::function<void()> send;
    int kind;
  } cases[] = {
      {"find_node", [&] { send_find_node(sa(to), sizeof to, tid, 4, target.data(), kWant4 | kWant6); },
       VESK_DHT_FIND_NODE},
      {"get_peers", [&] { send_get_peers(sa(to), sizeof to, tid, 4, target.data()); }, VESK_DHT_GET_PEERS},
      {"announce_peer",
       [&] { send_announce_peer(sa(to), sizeof to, tid, 4, target.data(), 4321, token, 8); }, VESK_DHT_ANNOUNCE_PEER},
      {"get_mutable", [&] { send_get_mutable(sa(to), sizeof to, tid, 4, target.data()); }, VESK_DHT_GET_MUTABLE},
      {"put_mutable",
       [&] {
         // A seq of 2^40 does not fit in 32 bits, so a cut anywhere on the way would show.
         send_put_mutable(sa(to), sizeof to, tid, 4, target.data(), 1ull << 40, (const uint8_t*)blob.data(),
                          (int)blob.size(), token, 8);
       },
       VESK_DHT_PUT_MUTABLE},
  };
  for (const Case& c : cases) {
    g_sent.clear();
    c.send();
    ASSERT_EQ(g_sent.size(), 1u) << c.name;
    vesk_dht_message m = last_sent();
    EXPECT_EQ(m.kind, c.kind) << c.name << ": " << (m.refusal ? m.refusal : "");
    EXPECT_EQ(memcmp(m.id, own.data(), 32), 0) << c.name;
    EXPECT_EQ(std::string((char*)m.tid, (size_t)m.tid_len), std::string((char*)tid, 4)) << c.name;
    EXPECT_TRUE(m.has_version) << c.name;
    if (c.kind == VESK_DHT_FIND_NODE) { EXPECT_EQ(m.want, kWant4 | kWant6); }
    if (c.kind == VESK_DHT_ANNOUNCE_PEER) {
      EXPECT_EQ(m.port, 4321);
      EXPECT_EQ(m.token_len, 8);
    }
    if (c.kind == VESK_DHT_PUT_MUTABLE) {
      EXPECT_TRUE(m.has_seq);
      EXPECT_EQ(m.seq, 1ull << 40);
      EXPECT_EQ(std::string((char*)m.blob, (size_t)m.blob_len), blob);
    }
    // The same 32 bytes travel under a different key depending on the query: info_hash for the two
    // peer queries, target for the others.
    if (c.kind == VESK_DHT_GET_PEERS || c.kind == VESK_DHT_ANNOUNCE_PEER)
      EXPECT_EQ(memcmp(m.info_hash, target.data(), 32), 0) << c.name;
    else
      EXPECT_EQ(memcmp(m.target, target.data(), 32), 0) << c.name;
  }
}

// Most cases take a valid ping and spoil one thing. Keys must strictly increase, so a repeated key
// gets the same refusal as a swapped pair. The two oversized integers test separate limits: 21
// digits is refused for its length, while 2^64 has 20 digits, passes that check and is refused for
// its value.
TEST_F(Messages, TheReaderRefusesMalformedDatagrams) {
  std::string id = "2:id" + bstr(peer);
  struct Case {
    const char* name;
    std::string datagram;
    const char* refusal;
  } cases[] = {
      {"empty", "", "not a bencoded dictionary"},
      {"a list", "le", "not a bencoded dictionary"},
      {"string runs past the end", "d1:ad2:id99:abce1:q4:ping1:y1:qe", "Truncated message."},
      {"unclosed dictionary", "d1:ad" + id + "e1:q4:ping1:y1:q", "Truncated message."},
      {"bytes after the message", query("ping", id) + "x", "bytes after the message"},
      {"keys out of order", "d1:q4:ping1:ad" + id + "e1:y1:qe", "dictionary keys out of order"},
      {"a key twice", "d1:ad" + id + "e1:ad" + id + "e1:q4:ping1:y1:qe", "dictionary keys out of order"},
      {"integer key", "di1ei2ee", "dictionary key is not a string"},
      {"leading zeros", "d1:ad" + id + "4:porti007ee1:q4:ping1:y1:qe", "number with leading zeros"},
      {"negative zero", "d1:ad" + id + "4:porti-0ee1:q4:ping1:y1:qe", "malformed number"},
      {"integer too long", "d1:ad" + id + "3:seqi123456789012345678901ee1:q4:ping1:y1:qe", "number too long"},
      {"integer past 64 bits", "d1:ad" + id + "3:seqi18446744073709551616ee1:q4:ping1:y1:qe", "number too large"},
      {"no type", "d1:ad" + id + "e1:q4:pinge", "no message type"},
      {"an error message", "d1:eli203e3:bade1:t2:aa1:y1:ee", "error message"},
      {"unknown query", query("vote", id), "unknown query"},
      {"unknown type", "d1:ad" + id + "e1:q4:ping1:y1:xe", "unknown message type"},
      {"arguments not a dictionary", "d1:ali1ee1:q4:ping1:y1:qe", "arguments are not a dictionary"},
      {"no id", query("ping", ""), "no sender id"},
      {"a short id", query("ping", "2:id3:abc"), "no sender id"},
      {"nested too deep", "d1:ad" + id + "1:x" + std::string(40, 'l') + std::string(40, 'e') + "e1:q4:ping1:y1:qe",
       "nesting too deep"},
  };
  for (const Case& c : cases) {
    vesk_dht_message m;
    EXPECT_EQ(vesk_dht_parse_message((const uint8_t*)c.datagram.data(), c.datagram.size(), &m), VESK_DHT_UNPARSEABLE)
        << c.name;
    // The reason is compared as well as the result, so a datagram turned down by some other check
    // than the intended one fails the test.
    EXPECT_STREQ(m.refusal, c.refusal) << c.name;
  }
}

// Unlike a malformed datagram, a well-formed one with an oversized field is still accepted as a
// reply; only that field reads as empty or zero. The values used lie just past each limit: 609,
// 65536, 128 and 16.
TEST_F(Messages, FieldsOutsideTheirLimitsAreLeftOut) {
  std::string id = "2:id" + bstr(peer);
  // Peer values are told apart by length: 6 bytes is an IPv4 address and port (4 + 2), 18 an IPv6
  // one (16 + 2).
  std::string weird_values = "6:valuesl" + bstr(std::string(6, 'a')) + bstr(std::string(7, 'b')) + "i5e" +
                             bstr(std::string(18, 'c')) + "e";
  // 608 bytes is sixteen compact infos of 38 bytes each: a 32-byte id, a 4-byte address and a
  // 2-byte port.
  std::string datagram = "d1:rd" + id + "5:nodes" + bstr(std::string(609, 'n')) + "4:porti65536e" + "5:token" +
                         bstr(std::string(128, 't')) + weird_values + "e1:t16:" + std::string(16, 'x') + "1:y1:re";
  vesk_dht_message m;
  ASSERT_EQ(vesk_dht_parse_message((const uint8_t*)datagram.data(), datagram.size(), &m), VESK_DHT_REPLY);
  EXPECT_EQ(m.nodes_len, 0) << "more than 608 bytes";
  EXPECT_EQ(m.port, 0);
  EXPECT_EQ(m.token_len, 0) << "more than 127 bytes";
  EXPECT_EQ(m.tid_len, 0) << "more than 15 bytes";
  EXPECT_EQ(m.values_len, 6) << "the 7-byte value and the integer are skipped";
  EXPECT_EQ(m.values6_len, 18);
}

TEST_F(Messages, QueriesWithMissingOrWrongArgumentsGetTheirErrors) {
  std::string id = "2:id" + bstr(peer);
  std::string token = token_for(from);
  Id target = id_of({0x77});
  // Eight bytes, the length of a real token, so that it is the content that gets refused.
  std::string wrong_token = "5:token" + bstr(std::string(8, 'w'));
  std::string good_token = "5:token" + bstr(token);
  // Each query has one fault and is otherwise complete, including a good token where the token is
  // not the fault, so the error can only come from the check being tested. Arguments are written
  // in key order (blob, id, seq, target, token), or the reader would refuse the datagram before
  // any of these checks.
  struct Case {
    const char* name;
    std::string datagram;
    const char* error;
  } cases[] = {
      {"get_peers", query("get_peers", id), "Get_peers with no info_hash"},
      {"announce no hash", query("announce_peer", id + "4:porti80e" + good_token), "Announce_peer with no info_hash"},
      {"announce token", query("announce_peer", id + "9:info_hash" + bstr(target) + "4:porti80e" + wrong_token),
       "Announce_peer with wrong token"},
      {"announce port", query("announce_peer", id + "9:info_hash" + bstr(target) + good_token),
       "Announce_peer with forbidden port number"},
      {"get_mutable", query("get_mutable", id), "Get_mutable with no target"},
      {"put no target", query("put_mutable", "4:blob1:x" + id + "3:seqi1e" + good_token), "Put_mutable with no target"},
      {"put no seq", query("put_mutable", "4:blob1:x" + id + "6:target" + bstr(target) + good_token),
       "Put_mutable with no seq"},
      {"put no blob", query("put_mutable", id + "3:seqi1e6:target" + bstr(target) + good_token),
       "Put_mutable with invalid blob size"},
      {"put long blob",
       query("put_mutable", "4:blob" + bstr(std::string(1153, 'x')) + id + "3:seqi1e6:target" + bstr(target) +
                                good_token),
       "Put_mutable with invalid blob size"},
      {"put token", query("put_mutable", "4:blob1:x" + id + "3:seqi1e6:target" + bstr(target) + wrong_token),
       "Put_mutable with wrong token"},
  };
  for (const Case& c : cases) {
    g_sent.clear();
    deliver(c.datagram, from);
    ASSERT_EQ(g_sent.size(), 1u) << c.name;
    // An error is a list of the code 203 and the text, under the key e, with the query's
    // transaction id "aa" echoed.
    std::string e = std::string("d1:eli203e") + bstr(std::string(c.error)) + "e1:t2:aa" + kV + "1:y1:ee";
    EXPECT_EQ(g_sent.back().bytes, e) << c.name;
  }
}

TEST_F(Messages, AnnouncedPeersComeBackInGetPeersWithTheImpliedPort) {
  Id hash = id_of({0x99});
  std::string token = token_for(from);
  // implied_port 1 tells the engine to take the port from the datagram's source, so the port 0
  // given here, otherwise forbidden, does no harm.
  std::string args = "2:id" + bstr(peer) + "12:implied_porti1e9:info_hash" + bstr(hash) + "4:porti0e5:token" + bstr(token);
  g_sent.clear();
  deliver(query("announce_peer", args), from);
  EXPECT_EQ(g_sent.back().bytes, "d1:rd2:id" + ownid(own) + "e1:t2:aa" + kV + "1:y1:re");

  // A different node asks, from another address and with another id, so the peer it gets back
  // comes from the store and is not its own.
  sockaddr_in other = ip("10.0.0.8", 7001);
  deliver(query("get_peers", "2:id" + bstr(id_of({0x81})) + "9:info_hash" + bstr(hash)), other);
  vesk_dht_message m = last_sent();
  ASSERT_EQ(m.values_len, 6);
  EXPECT_EQ(memcmp(m.values, &from.sin_addr, 4), 0);
  // The port is in network order: 27 * 256 + 88 = 7000.
  EXPECT_EQ(m.values[4] * 256 + m.values[5], 7000) << "the datagram's source port";
  EXPECT_EQ(m.token_len, 8);
}

TEST_F(Messages, AnOlderPutIsAcknowledgedButKeepsTheNewerItem) {
  Id target = id_of({0x55});
  // The token was issued in answer to a get_peers for another hash, and it is accepted here for
  // this target too.
  std::string token = "5:token" + bstr(token_for(from));
  auto put = [&](int seq, const std::string& blob) {
    deliver(query("put_mutable", "4:blob" + bstr(blob) + "2:id" + bstr(peer) + "3:seqi" + std::to_string(seq) +
                                     "e6:target" + bstr(target) + token),
            from);
    return g_sent.back().bytes;
  };
  // Both puts get this same plain reply, so the sender is not told that its older item was passed
  // over; only the get below shows that seq 7 stayed.
  std::string plain = "d1:rd2:id" + ownid(own) + "e1:t2:aa" + kV + "1:y1:re";
  EXPECT_EQ(put(7, "seven"), plain);
  EXPECT_EQ(put(5, "five"), plain);

  deliver(query("get_mutable", "2:id" + bstr(peer) + "6:target" + bstr(target)), from);
  vesk_dht_message m = last_sent();
  EXPECT_TRUE(m.has_seq);
  EXPECT_EQ(m.seq, 7u);
  EXPECT_EQ(std::string((char*)m.blob, (size_t)m.blob_len), "seven");

  // For a target with nothing stored the reply has neither seq nor blob but still brings a token,
  // which the asker needs in order to put an item there.
  deliver(query("get_mutable", "2:id" + bstr(peer) + "6:target" + bstr(id_of({0x56}))), from);
  m = last_sent();
  EXPECT_FALSE(m.has_seq);
  EXPECT_EQ(m.blob_len, 0);
  EXPECT_EQ(m.token_len, 8);
}

TEST_F(Messages, TheTokenOfThePreviousSecretStillCounts) {
  std::string token = token_for(from);
  Id target = id_of({0x55});
  auto put = [&](int seq) {
    // Cleared so that the search below sees the answer to this put and not an earlier reply.
    g_sent.clear();
    deliver(query("put_mutable", "4:blob1:x2:id" + bstr(peer) + "3:seqi" + std::to_string(seq) + "e6:target" +
                                     bstr(target) + "5:token" + bstr(token)),
            from);
    // A message of type r is a reply; a refused put gets type e instead.
    return g_sent.back().bytes.find("1:y1:re") != std::string::npos;
  };
  g_now += 2700;  // one rotation at most: the token was made with the secret now previous
  // The clock alone changes nothing: the engine has to take a step to notice the time and rotate
  // its secret before the put arrives.
  step();
  EXPECT_TRUE(put(1));
  g_now += 2700;
  step();
  EXPECT_FALSE(put(2)) << "two rotations later the token is refused";
  // A fresh token works at once, which shows that the refusal came from the token's age and not
  // from the address or the target.
  token = token_for(from);
  EXPECT_TRUE(put(3));
}

TEST_F(Messages, The401stQueryOfTheSameSecondIsDropped) {
  std::string ping = query("ping", "2:id" + bstr(peer));
  g_sent.clear();
  // The clock stands still during the loop, so nothing is refilled: the full bucket of a fresh
  // engine pays for 400 replies and the last ping gets none.
  for (int i = 0; i < 401; i++) deliver(ping, from);
  EXPECT_EQ(g_sent.size(), 400u);
  g_now += 1;
  deliver(ping, from);
  EXPECT_EQ(g_sent.size(), 401u) << "a second later the bucket holds 100 again";
}

TEST_F(Messages, AReplyWithATruncatedTransactionIdBlacklistsItsSender) {
  // Three bytes where the engine's own ids have four. The length is passed explicitly because the
  // literal contains a zero.
  deliver(reply("2:id" + bstr(peer), std::string("pn\0", 3)), from);
  g_sent.clear();
  deliver(query("ping", "2:id" + bstr(peer)), from);
  EXPECT_TRUE(g_sent.empty()) << "datagrams from a blacklisted address are ignored";
  // The same node id from another address is still answered, so the ban is on the address and not
  // on the id. It is the engine's own list at work here, since the blacklist hook returns 0 for
  // everybody.
  sockaddr_in other = ip("10.0.0.8", 7000);
  deliver(query("ping", "2:id" + bstr(peer)), other);
  EXPECT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(vesk_dht_engine_ping(sa(from), sizeof from), -1) << "nothing is sent to it either";
}

TEST_F(Messages, DatagramsFromSelfLoopbackOrUnterminatedAreDropped) {
  std::string ping = query("ping", "2:id" + bstr(peer));
  deliver(query("ping", "2:id" + bstr(own)), from);
  deliver(ping, ip("127.0.0.1", 7000));
  EXPECT_TRUE(g_sent.empty());
  // The byte after the message is X instead of the zero the engine requires. deliver() cannot be
  // used for this, as its copy is always terminated.
  std::string buf = ping + "X";
  int64_t sleep;
  EXPECT_EQ(vesk_dht_engine_step((const uint8_t*)buf.data(), ping.size(), sa(from), sizeof from, &sleep, nullptr,
                                 nullptr),
            -1);
}

TEST_F(Messages, FindNodeAnswersTheClosestGoodNodesOfTheAskedFamilies) {
  for (int i = 0; i < 3; i++) admit(id_of({(uint8_t)(0x90 + i)}), addr(0x0A000100 + i), vesk_dht_internal::kReplied);
  deliver(query("find_node", "2:id" + bstr(peer) + "6:target" + bstr(id_of({0x91}))), from);
  vesk_dht_message m = last_sent();
  ASSERT_EQ(m.nodes_len, 3 * 38);
  // Closest first by XOR with the target's first byte 0x91: 0x91 is at distance 0, 0x90 at 1 and
  // 0x92 at 3.
  EXPECT_EQ(m.nodes[0], 0x91);
  EXPECT_EQ(m.nodes6_len, 0);
  EXPECT_EQ(m.token_len, 0);
  // Without a want list the query above, which came over IPv4, was answered with IPv4 nodes. This
  // one names n6 alone, which replaces that default.
  deliver(query("find_node", "2:id" + bstr(peer) + "6:target" + bstr(id_of({0x91})) + "4:wantl2:n6e"), from);
  m = last_sent();
  EXPECT_EQ(m.nodes_len, 0) << "only IPv6 was asked for, and there is no IPv6 table";
}

}  // namespace dht_messages_test
}  // namespace
