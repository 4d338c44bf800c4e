// The envelope list as the wire carries it: the writer's exact bytes, round trips
// through the reader, and the reader's answer to each kind of malformed list a peer
// could send.
#include <gtest/gtest.h>

#include "sdk/sync/envelope/envelope.h"

namespace vesk::sync {
namespace {
namespace envelope_test {

CborValue t(const char* s) { return CborValue::text(s); }
// Gives n copies of one byte, 1 unless told otherwise, so b(3) is 01 01 01. The checks below
// compare with Bytes(n, 1) on the strength of that default.
CborValue b(size_t n, uint8_t v = 1) { return CborValue::bytes(Bytes(n, v)); }
// Takes 128 bits because CBOR integers reach down to -2^64, which no 64-bit type holds; one
// refused time below is exactly that value.
CborValue i(__int128 n) { return CborValue::integer(n); }
// Keeps the entries in the order given and keeps repeated keys, which the tests of key order and
// of duplicate fields depend on.
CborValue map(std::initializer_list<std::pair<CborValue, CborValue>> e) { return CborValue::map(CborValue::Map(e)); }
CborValue arr(std::initializer_list<CborValue> e) { return CborValue::array(CborValue::Array(e)); }

// A recognisable filler, not the hash of any data. The reader does not hash, so such envelopes
// still have to be accepted.
Hash hash_of(uint8_t v) {
  Hash h;
  h.bytes.fill(v);
  return h;
}

// Sets each optional field except "more", and carries one signature with both optional fields and
// one with neither, so one value covers the present and the absent form.
SignedEnvelope full() {
  SignedEnvelope e;
  e.hash = hash_of(0xab);
  e.data = {0xa1, 0x61, 0x61, 0x01};
  e.time = 1'700'000'000'000;
  e.receivedAt = 1'700'000'000'500;
  Signature s{Bytes(32, 2), "ed25519", Bytes(64, 3), Bytes(32, 4), Bytes{9, 9, 9, 9, 9}};
  Signature bare{Bytes(32, 5), "ed25519", Bytes(64, 6), std::nullopt, std::nullopt};
  e.signed_ = std::vector<Signature>{s, bare};
  return e;
}

// Uses EXPECT rather than ASSERT so that one run reports each field that differs, not just the
// first.
void expect_same(const SignedEnvelope& a, const SignedEnvelope& b) {
  EXPECT_EQ(a.hash, b.hash);
  EXPECT_EQ(a.data, b.data);
  EXPECT_EQ(a.time, b.time);
  EXPECT_EQ(a.receivedAt, b.receivedAt);
  EXPECT_EQ(a.signed_, b.signed_);
  EXPECT_EQ(a.more, b.more);
}

TEST(EncodeEnvelopes, WritesTheWireOrderAndLeavesAbsentFieldsOut) {
  SignedEnvelope bare;
  bare.hash = hash_of(1);
  bare.data = {0x80};
  // 24 is the smallest integer that no longer fits in CBOR's head byte: 23 would be the single
  // byte 17, while 24 takes 18 18.
  bare.time = 24;
  // a3 "hash" 5820.. "data" 41 80 "time" 18 18: three entries, shortest integer forms.
  Bytes expected = {0x81, 0xa3, 0x64, 'h', 'a', 's', 'h', 0x58, 0x20};
  // Count and value: the 32 hash bytes of 01 that follow the byte string head 58 20.
  expected.insert(expected.end(), 32, 1);
  const Bytes tail = {0x64, 'd', 'a', 't', 'a', 0x41, 0x80, 0x64, 't', 'i', 'm', 'e', 0x18, 0x18};
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(encode_value(encode_envelopes({bare})), expected);
  // No envelopes still gives an array, the single byte 80, rather than null or no output.
  EXPECT_EQ(encode_value(encode_envelopes({})), Bytes{0x80});

  // The list needs a name of its own: m and the references taken below point into it and would
  // dangle if it were a temporary.
  const CborValue list = encode_envelopes({full()});
  const auto& m = *(*list.as_array())[0].as_map();
  // Stops the test here on a wrong size, since the loop below indexes up to 4. The count is five
  // and not six because full() leaves "more" unset.
  ASSERT_EQ(m.size(), 5u);
  const char* keys[] = {"hash", "data", "time", "receivedAt", "signed"};
  for (size_t k = 0; k < 5; k++) EXPECT_EQ(m[k].first, t(keys[k]));
  const auto& sigs = *m[4].second.as_array();
  ASSERT_EQ(sigs.size(), 2u);
  const auto& first = *sigs[0].as_map();
  ASSERT_EQ(first.size(), 5u);
  const char* sig_keys[] = {"uid", "signerId", "algo", "sign", "claim"};
  for (size_t k = 0; k < 5; k++) EXPECT_EQ(first[k].first, t(sig_keys[k]));
  // Comparing the whole map shows that the absent signerId and claim leave no entry at all, not
  // even one holding null.
  EXPECT_EQ(sigs[1], map({{t("uid"), b(32, 5)}, {t("algo"), t("ed25519")}, {t("sign"), b(64, 6)}}));

  SignedEnvelope last = full();
  last.more = true;
  const CborValue last_list = encode_envelopes({last});
  const auto& with_more = *(*last_list.as_array())[0].as_map();
  ASSERT_EQ(with_more.size(), 6u);
  EXPECT_EQ(with_more[5], std::make_pair(t("more"), CborValue::boolean(true))) << "after the signatures";
}

TEST(DecodeEnvelopes, ReadsBackWhatTheWriterWrote) {
  SignedEnvelope bare;
  bare.hash = hash_of(7);
  // The top of the u64 range, to catch any narrowing or signed step on the way. The data of this
  // envelope stays empty, so an empty byte string makes the trip too.
  bare.time = UINT64_MAX;
  SignedEnvelope no_sigs = full();
  // A present but empty signature list must come back as present and empty, distinct from the
  // absent one in bare.
  no_sigs.signed_ = std::vector<Signature>{};
  SignedEnvelope not_last = full(), last = bare;
  not_last.more = false;
  last.more = true;
  const std::vector<SignedEnvelope> cases = {full(), bare, no_sigs, not_last, last};

  // Through the bytes, as a peer's reply arrives.
  auto value = decode_cbor(encode_value(encode_envelopes(cases)));
  ASSERT_TRUE(value);
  auto read = decode_envelopes(*value);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), cases.size());
  for (size_t k = 0; k < cases.size(); k++) expect_same((*read)[k], cases[k]);
}

TEST(DecodeEnvelopes, IsLenientWhereTheWriterIsStrict) {
  // The keys stand in another order than the writer's, "extra" must be skipped together with all
  // it nests, and the uid of three bytes passes because its length is not checked.
  const CborValue sig = map({{t("sign"), b(64)}, {t("extra"), arr({map({{t("x"), i(1)}})})}, {t("claim"), CborValue::null()},
                             {t("algo"), t("ed25519")}, {t("signerId"), CborValue::null()}, {t("uid"), b(3)}});
  // The time is a bignum of nine bytes, 00 seven times and then 01 00. Its leading zeros do not
  // count, so it reads as 0x0100 = 256 and fits u64 despite its length. The tag around the data is
  // looked through to the two bytes inside.
  const CborValue env = map({{t("luid"), map({{t("nested"), arr({})}})},
                             {t("time"), CborValue::tag(2, CborValue::bytes(Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0}))},
                             {t("signed"), arr({sig})},
                             {t("receivedAt"), CborValue::null()},
                             {t("more"), CborValue::null()},
                             {t("data"), CborValue::tag(24, b(2))},
                             {t("hash"), b(32, 9)}});
  // The list itself is wrapped in a tag, which the reader must also look through before it asks
  // for an array.
  auto read = decode_envelopes(CborValue::tag(55799, arr({env})));
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 1u);
  const SignedEnvelope& e = (*read)[0];
  EXPECT_EQ(e.hash, hash_of(9));
  EXPECT_EQ(e.data, Bytes(2, 1));
  EXPECT_EQ(e.time, 256u);
  EXPECT_FALSE(e.receivedAt);
  EXPECT_FALSE(e.more);
  ASSERT_TRUE(e.signed_);
  ASSERT_EQ(e.signed_->size(), 1u);
  EXPECT_EQ((*e.signed_)[0], (Signature{Bytes(3, 1), "ed25519", Bytes(64, 1), std::nullopt, std::nullopt}));

  // A null "signed" gives no list, not an empty one. Empty data and a time of 0 are valid values
  // and must not be taken for missing fields.
  auto null_signed = decode_envelopes(arr({map({{t("hash"), b(32)}, {t("data"), b(0)}, {t("time"), i(0)}, {t("signed"), CborValue::null()}})}));
  ASSERT_TRUE(null_signed) << null_signed.error();
  EXPECT_FALSE((*null_signed)[0].signed_);
}

// One well-formed envelope with one entry replaced (or added when the key is new).
CborValue envelope_with(const char* key, std::optional<CborValue> value) {
  // The base is accepted as it stands, so a refusal can only come from the one entry that the
  // caller changes.
  CborValue::Map m = {{t("hash"), b(32)}, {t("data"), b(4)}, {t("time"), i(5)},
                      {t("signed"), arr({map({{t("uid"), b(32)}, {t("algo"), t("ed25519")}, {t("sign"), b(64)}})})}};
  bool replaced = false;
  for (auto it = m.begin(); it != m.end(); ++it)
    if (it->first == t(key)) {
      // A value replaces the entry in place, keeping its position; nullopt removes it, which is
      // how the missing field cases are made.
      if (value) it->second = *value;
      else m.erase(it);
      replaced = true;
      // The loop must end here, because erase has invalidated the iterator.
      break;
    }
  // A key the base lacks, such as "receivedAt" or "more", goes to the end. With nullopt for such a
  // key the envelope stays unchanged.
  if (!replaced && value) m.emplace_back(t(key), *value);
  return arr({CborValue::map(std::move(m))});
}

// The envelope around the signature is sound, so the error text has to come from the reading of
// the signature.
CborValue with_signature(CborValue sig) {
  return arr({map({{t("hash"), b(32)}, {t("data"), b(4)}, {t("time"), i(5)}, {t("signed"), arr({std::move(sig)})}})});
}

// The name only labels a failure; the error is compared as a whole, so any change of wording in
// the reader shows up here.
struct Malformed {
  const char* name;
  CborValue value;
  const char* error;
};

TEST(DecodeEnvelopes, RefusesMalformedListsWithOneClearText) {
  // Both entries hold 5: a repeated key is refused even when the values agree.
  const CborValue dup_time = arr({map({{t("hash"), b(32)}, {t("data"), b(1)}, {t("time"), i(5)}, {t("time"), i(5)}})});
  // The first entry is null and leaves the field empty, so the reader has to remember that it saw
  // the key apart from whether it holds a value.
  const CborValue dup_null = arr({map({{t("hash"), b(32)}, {t("data"), b(1)}, {t("time"), i(5)},
                                       {t("receivedAt"), CborValue::null()}, {t("receivedAt"), i(1)}})});
  // Several cases sit on a boundary. Hashes of 31 and 33 bytes lie on either side of 32. The
  // bignum 01 with eight zero bytes is 2^64, one above the largest u64, while 17 bytes exceed the
  // 16 a bignum may have and get their own text. An integer of -2^64 is reported as large instead
  // of by its digits. A tagged null is not an absent field: the tag is looked through, and the
  // null inside is then refused as not being bytes.
  const std::vector<Malformed> cases = {
      {"a map at the top", map({}), "invalid type: map, expected array"},
      {"an envelope that is text", arr({t("x")}), "invalid type: string \"x\", expected map"},
      {"an envelope that is an array", arr({arr({})}), "invalid type: sequence, expected map"},
      {"a key that is not text", arr({map({{i(1), i(2)}})}), "invalid type: integer `1`, expected str"},
      {"no hash", envelope_with("hash", std::nullopt), "missing field `hash`"},
      {"no data", envelope_with("data", std::nullopt), "missing field `data`"},
      {"no time", envelope_with("time", std::nullopt), "missing field `time`"},
      {"empty map reports hash first", arr({map({})}), "missing field `hash`"},
      {"a 31-byte hash", envelope_with("hash", b(31)), "Hash must be 32 bytes, got 31"},
      {"a 33-byte hash", envelope_with("hash", b(33)), "Hash must be 32 bytes, got 33"},
      {"a hash as hex text", envelope_with("hash", t("abab")), "invalid type: string \"abab\", expected bytes"},
      {"data as text", envelope_with("data", t("q\"\n")), "invalid type: string \"q\\\"\\n\", expected bytes"},
      {"a negative time", envelope_with("time", i(-1)), "invalid type: integer `-1`, expected u64"},
      {"a very negative time", envelope_with("time", i(-(static_cast<__int128>(1) << 64))),
       "invalid type: large integer, expected u64"},
      {"a float time", envelope_with("time", CborValue::floating(1.5)),
       "invalid type: floating point `1.5`, expected (big)int"},
      {"a tagged time", envelope_with("time", CborValue::tag(1, i(5))), "invalid type: tag, expected (big)int"},
      {"a bignum over 64 bits", envelope_with("time", CborValue::tag(2, CborValue::bytes(Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0}))),
       "invalid type: tag, expected u64"},
      {"a bignum over 16 bytes", envelope_with("time", CborValue::tag(2, b(17))), "bigint too large"},
      {"a negative bignum", envelope_with("time", CborValue::tag(3, b(1))), "invalid type: tag, expected u64"},
      {"a bignum of text", envelope_with("time", CborValue::tag(2, t("1"))), "invalid type: string \"1\", expected bytes"},
      {"receivedAt negative", envelope_with("receivedAt", i(-1)), "invalid type: integer `-1`, expected u64"},
      {"time twice", dup_time, "duplicate field `time`"},
      {"a null counts as seen", dup_null, "duplicate field `receivedAt`"},
      {"more as a number", envelope_with("more", i(1)), "invalid type: integer `1`, expected a boolean"},
      {"more twice", arr({map({{t("hash"), b(32)}, {t("data"), b(1)}, {t("time"), i(5)},
                               {t("more"), CborValue::boolean(true)}, {t("more"), CborValue::boolean(false)}})}),
       "duplicate field `more`"},
      {"signed as a map", envelope_with("signed", map({})), "invalid type: map, expected array"},
      {"signed holding a boolean", envelope_with("signed", arr({CborValue::boolean(true)})),
       "invalid type: boolean `true`, expected map"},
      {"a signature without algo", with_signature(map({{t("uid"), b(32)}, {t("sign"), b(64)}})), "missing field `algo`"},
      {"a signature without uid", with_signature(map({{t("algo"), t("x")}, {t("sign"), b(64)}})), "missing field `uid`"},
      {"a signature without sign", with_signature(map({{t("uid"), b(1)}, {t("algo"), t("x")}})), "missing field `sign`"},
      {"algo as bytes", with_signature(map({{t("uid"), b(1)}, {t("algo"), b(1)}, {t("sign"), b(1)}})),
       "invalid type: byte array, expected str"},
      {"a tagged null signerId", with_signature(map({{t("uid"), b(1)}, {t("algo"), t("x")}, {t("sign"), b(1)},
                                                     {t("signerId"), CborValue::tag(6, CborValue::null())}})),
       "invalid type: null, expected bytes"},
      {"claim twice", with_signature(map({{t("uid"), b(1)}, {t("algo"), t("x")}, {t("sign"), b(1)},
                                          {t("claim"), b(5)}, {t("claim"), b(5)}})),
       "duplicate field `claim`"},
  };
  for (const auto& c : cases) {
    auto read = decode_envelopes(c.value);
    // Must come before the comparison, since error() may not be called on a result that holds a
    // list.
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name;
  }
}

TEST(DecodeEnvelopes, AFaultInALaterEnvelopeGivesNoPartialList) {
  // Copies the envelope out of the one-element list, which is a temporary and is gone after this
  // statement.
  const CborValue good = (*envelope_with("time", i(1)).as_array())[0];
  // Two sound envelopes come before the broken one, yet the result holds only the error. The third
  // has just a hash, so "data" is the first field found missing, ahead of "time".
  auto read = decode_envelopes(arr({good, good, map({{t("hash"), b(32)}})}));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "missing field `data`");
}

}  // namespace envelope_test
}  // namespace
}  // namespace vesk::sync
