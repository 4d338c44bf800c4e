// Typed core calls: the requests "peer.send" and "identity.list" as the core receives
// them, the outcomes of peer.send, and the strict decoding of identity records.
#include <gtest/gtest.h>

#include <future>

#include "scripted_core.h"
#include "sdk/app.h"
#include "sdk/cbor_util.h"
#include "sdk_test_support.h"

namespace vesk::sdk {
namespace {
namespace core_calls_test {

using testing::SocketPair;

CborValue text(const char* s) { return make_text(s); }
CborValue bytes_of(size_t n, uint8_t b) { return CborValue::bytes(Bytes(n, b)); }
// Takes ready-made CborValue keys, so a test can build a map whose key is not text; key_not_text
// below needs that.
CborValue entries(std::initializer_list<std::pair<CborValue, CborValue>> list) {
  return CborValue::map(CborValue::Map(list));
}

// Runs call on a thread while the scripted core reads its request and answers reply.
template <class Call>
auto answered(SocketPair& pair, Call call, const CborValue& reply_without_id, CborValue* request_out) {
  // The call blocks until its reply arrives, so it needs a thread of its own while this one plays
  // the core. The async policy forces that thread: a deferred call would run only at
  // pending.get(), and read_frame before it would wait for a request nobody had sent.
  auto pending = std::async(std::launch::async, call);
  auto request = read_frame(pair.core);
  EXPECT_TRUE(request);
  if (request) {
    if (request_out) *request_out = *request;
    // The reply can be completed only now, because it must carry the id the app chose for this
    // request.
    CborValue reply = reply_without_id;
    auto& m = *reply.as_map();
    // The null under "ack" or "err" is a placeholder and becomes the request's id; "data" goes out
    // as the test gave it. With any other id the app could not match the reply to its pending
    // call.
    for (auto& [k, v] : m)
      if (k.as_text() && (*k.as_text() == "ack" || *k.as_text() == "err")) v = *request->map_get("id");
    EXPECT_TRUE(write_frame(pair.core, reply));
  }
  return pending.get();
}

// ack and err build the two reply shapes with a null where the id belongs, so they make usable
// replies only when sent through answered.
CborValue ack(CborValue data) { return make_map({{"ack", make_null()}, {"data", std::move(data)}}); }
CborValue err(int64_t code, const char* msg) {
  return make_map({{"err", make_null()}, {"data", make_map({{"code", make_int(code)}, {"msg", text(msg)}})}});
}

TEST(PeerSend, SendsThePeerAndPayloadAndReadsTheOutcome) {
  SocketPair pair;
  auto app = testing::connect_scripted(pair);
  ASSERT_TRUE(app);
  // Each id has its own fill byte, so two swapped fields would fail the comparison of args below.
  const Peer peer{Bytes(32, 1), Bytes(32, 2), Bytes(32, 3), Bytes(32, 4), "chat", true};
  const Bytes payload{9, 8, 7};
  auto send = [&] { return peer_send(*app, peer, payload); };

  CborValue request;
  auto sent = answered(pair, send, ack(CborValue::boolean(true)), &request);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, PeerSendOutcome::Sent);
  EXPECT_EQ(*request.map_get("op"), text("peer.send"));
  // The args are positional: the peer's map first, then the payload as a byte string rather than
  // as an array of numbers.
  const CborValue expected_args = make_array(
      {make_map({{"luid", bytes_of(32, 1)}, {"ruid", bytes_of(32, 2)}, {"rhid", bytes_of(32, 3)},
                 {"rsid", bytes_of(32, 4)}, {"protocol", text("chat")}}),
       CborValue::bytes(payload)});
  EXPECT_EQ(*request.map_get("args"), expected_args);  // no online flag, in this order

  // Code 507 is turned into a successful result with the value Blocked, so a caller tests the
  // outcome and not the error for a full buffer. The same app is used for all three sends, which
  // shows that an err reply leaves the link working.
  auto blocked = answered(pair, send, err(507, "Out buffer full, wait for writable"), nullptr);
  ASSERT_TRUE(blocked) << blocked.error().message();
  EXPECT_EQ(*blocked, PeerSendOutcome::Blocked);

  // Another code, here 311, stays an error, and its text joins the code and the core's msg.
  auto failed = answered(pair, send, err(311, "No connection."), nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "rpc error 311: No connection.");
}

TEST(QueryIdentities, AsksWithAnEmptyArrayAndDecodesTheReply) {
  SocketPair pair;
  auto app = testing::connect_scripted(pair);
  ASSERT_TRUE(app);
  CborValue request;
  auto list = answered(pair, [&] { return query_identities(*app); },
                       ack(make_array({make_map({{"uid", bytes_of(32, 7)}, {"name", text("Ada")}})})), &request);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(*request.map_get("op"), text("identity.list"));
  // A call without parameters still sends "args", as an empty array.
  EXPECT_EQ(*request.map_get("args"), make_array({}));
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].uid, Bytes(32, 7));
  EXPECT_EQ((*list)[0].name, "Ada");
}

TEST(IdentityList, ReadsEveryFieldAndTheDefaults) {
  // The first host fills all its fields and the second only hostId, so one record covers both
  // values and defaults. The name sits inside tag 0, which the decoder must look through, and
  // "contacts" is a key it must skip without failing.
  const CborValue full = make_map({
      {"uid", bytes_of(32, 1)},
      {"name", CborValue::tag(0, text("Ada"))},
      {"privkey", CborValue::boolean(true)},
      {"contacts", make_array({text("skipped")})},
      {"hosts", make_array({make_map({{"hostId", bytes_of(32, 2)},
                                      {"name", text("laptop")},
                                      {"role", make_null()},
                                      {"transports", make_array({text("tcp://1.2.3.4:5")})},
                                      {"lastSeen", make_int(-5)},
                                      {"public", CborValue::boolean(true)}}),
                            make_map({{"hostId", bytes_of(32, 3)}})})},
      {"signers", make_array({make_map({{"signerId", bytes_of(32, 4)}, {"fingerprint", text("ab:cd")}})})},
      {"joinMode", CborValue::boolean(true)},
      {"joinCode", text("VESK1:x")},
      {"joinExpires", make_uint(1700000000000)},
  });
  // The second record has nothing but a uid of two bytes: the decoder does not insist on 32, and
  // every other field falls back to its default.
  auto list = decode_identity_list(make_array({full, make_map({{"uid", bytes_of(2, 9)}})}));
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  const IdentityRecord& a = (*list)[0];
  EXPECT_EQ(a.name, "Ada");
  EXPECT_TRUE(a.privkey);
  ASSERT_EQ(a.hosts.size(), 2u);
  // A null role reads like an absent one and gives nullopt. The -5 shows that lastSeen is signed,
  // unlike joinExpires, which refuses -1 in the cases below.
  EXPECT_EQ(a.hosts[0], (IdentityHost{Bytes(32, 2), "laptop", std::nullopt, {"tcp://1.2.3.4:5"}, -5, true}));
  // The core writes "public" for public hosts only: a host without it is not public.
  EXPECT_EQ(a.hosts[1], (IdentityHost{Bytes(32, 3), std::nullopt, std::nullopt, {}, 0, false}));
  // The signer has no name in the input, so the middle field is nullopt while the fingerprint
  // after it is still filled.
  EXPECT_EQ(a.signers, (std::vector<IdentitySigner>{{Bytes(32, 4), std::nullopt, "ab:cd"}}));
  EXPECT_TRUE(a.join_mode);
  EXPECT_EQ(a.join_code, "VESK1:x");
  EXPECT_EQ(a.join_expires, 1700000000000u);
  EXPECT_EQ((*list)[1], (IdentityRecord{Bytes(2, 9), std::nullopt, false, {}, {}, false, std::nullopt, std::nullopt}));
  // No identities is a valid answer: an empty list, not an error.
  EXPECT_EQ(decode_identity_list(make_array({}))->size(), 0u);
}

// One input the decoder must refuse. The name becomes part of the test's name, so it must be
// unique and hold only letters, digits and underscores; text is compared with the whole message.
struct Refusal {
  const char* name;
  CborValue data;
  const char* text;
};

// A value of the wrong CBOR type gives "invalid type", while a number of the right kind but out of
// range, such as -1 for joinExpires, gives "invalid value". Null is refused for lastSeen although
// role accepts it, and the integer 1 does not pass for true. The two_names case relies on make_map
// keeping both entries of a repeated key.
std::vector<Refusal> refusals() {
  const CborValue uid = bytes_of(32, 1);
  return {
      {"not_an_array", make_map({}), "decode: invalid type: map, expected array"},
      {"element_not_a_map", make_array({text("x")}), "decode: invalid type: string \"x\", expected map"},
      {"missing_uid", make_array({make_map({{"name", text("a")}})}), "decode: missing field `uid`"},
      {"two_names", make_array({make_map({{"uid", uid}, {"name", text("a")}, {"name", text("b")}})}),
       "decode: duplicate field `name`"},
      {"key_not_text", make_array({entries({{make_int(1), text("a")}, {text("uid"), uid}})}),
       "decode: invalid type: integer `1`, expected str"},
      {"null_last_seen",
       make_array({make_map({{"uid", uid}, {"hosts", make_array({make_map({{"hostId", uid}, {"lastSeen", make_null()}})})}})}),
       "decode: invalid type: null, expected i64"},
      {"host_without_id", make_array({make_map({{"uid", uid}, {"hosts", make_array({make_map({})})}})}),
       "decode: missing field `hostId`"},
      {"hosts_not_an_array", make_array({make_map({{"uid", uid}, {"hosts", make_map({})}})}),
       "decode: invalid type: map, expected array"},
      {"negative_expiry", make_array({make_map({{"uid", uid}, {"joinExpires", make_int(-1)}})}),
       "decode: invalid value: integer `-1`, expected u64"},
      {"privkey_not_bool", make_array({make_map({{"uid", uid}, {"privkey", make_int(1)}})}),
       "decode: invalid type: integer `1`, expected a boolean"},
  };
}

class IdentityListRefused : public ::testing::TestWithParam<Refusal> {};

TEST_P(IdentityListRefused, WithTheDecodersText) {
  auto list = decode_identity_list(GetParam().data);
  ASSERT_FALSE(list);  // one faulty record fails the whole list
  EXPECT_EQ(list.error().message(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(IdentityList, IdentityListRefused, ::testing::ValuesIn(refusals()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PeerKey, NamesTheLinkWithoutTheOnlineFlag) {
  Peer p{Bytes(32, 0xAB), Bytes(32, 0x01), Bytes(32, 0x02), Bytes(32, 0x03), "dashboard", true};
  const std::string key = peer_key(p);
  // Repeats one byte's two hex digits 32 times, giving the 64 characters of a 32-byte id.
  auto hex32 = [](const char* two) {
    std::string s;
    for (int i = 0; i < 32; i++) s += two;
    return s;
  };
  EXPECT_EQ(key, hex32("ab") + ">" + hex32("01") + "@" + hex32("02") + "/" + hex32("03") + "/dashboard");
  // Four ids of 64 digits, the four separators ">", "@", "/" and "/", and the nine letters of
  // "dashboard" make 269.
  EXPECT_EQ(key.size(), 4u * 64 + 4 + 9);
  p.online = false;
  EXPECT_EQ(peer_key(p), key);
  // An empty rsid adds no digits, but the slashes on both sides of it stay, so they meet in front
  // of the protocol.
  p.rsid.clear();
  EXPECT_NE(peer_key(p).find("//dashboard"), std::string::npos);
}

}  // namespace core_calls_test
}  // namespace
}  // namespace vesk::sdk
