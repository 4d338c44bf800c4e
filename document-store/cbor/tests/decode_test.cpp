// The strict decoder: the examples of RFC 8949 Appendix A, and bad input that
// must end in a clear Decode error.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "document-store/cbor/tests/cbor_helpers.h"

namespace vesk {
namespace {
namespace decode_test {

using namespace vesk::test;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Example {
  const char* hex;
  CborValue value;
  bool canonical;  // re-encodes to the same bytes
};

// Floats compare by their bits here, so NaN matches NaN and -0.0 is not 0.0.
bool same(const CborValue& a, const CborValue& b) {
  if (a.is_float() && b.is_float())
    return std::bit_cast<uint64_t>(*a.as_float()) == std::bit_cast<uint64_t>(*b.as_float()) ||
           (std::isnan(*a.as_float()) && std::isnan(*b.as_float()));
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    if (a.as_array()->size() != b.as_array()->size()) return false;
    for (size_t i = 0; i < a.as_array()->size(); ++i)
      if (!same((*a.as_array())[i], (*b.as_array())[i])) return false;
    return true;
  }
  if (a.is_tag())
    return a.as_tag()->number == b.as_tag()->number && same(*a.as_tag()->content, *b.as_tag()->content);
  return a == b;
}

CborValue ints(int from, int to) {
  CborValue::Array a;
  for (int i = from; i <= to; ++i) a.push_back(I(i));
  return A(std::move(a));
}

const __int128 kTwo64 = static_cast<__int128>(1) << 64;

class RfcAppendixA : public ::testing::TestWithParam<Example> {};

TEST_P(RfcAppendixA, DecodesAndReencodes) {
  const auto& e = GetParam();
  Bytes in = hex(e.hex);
  auto v = decode_cbor(in, {.allow_trailing = false});
  ASSERT_TRUE(v) << e.hex << ": " << v.error().message();
  EXPECT_TRUE(same(*v, e.value)) << e.hex << " gave " << cbor_diagnostic(*v);
  if (e.canonical) {
    EXPECT_EQ(to_hex(encode_value(*v)), to_hex(in));
    EXPECT_EQ(to_hex(*to_canonical_cbor(*v)), to_hex(in));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Examples, RfcAppendixA,
    ::testing::Values(
        Example{"00", I(0), true}, Example{"01", I(1), true}, Example{"0a", I(10), true},
        Example{"17", I(23), true}, Example{"1818", I(24), true}, Example{"1819", I(25), true},
        Example{"1864", I(100), true}, Example{"1903e8", I(1000), true},
        Example{"1a000f4240", I(1000000), true}, Example{"1b000000e8d4a51000", I(1000000000000), true},
        Example{"1bffffffffffffffff", I(kTwo64 - 1), true},
        Example{"c249010000000000000000", CborValue::tag(2, B("010000000000000000")), true},
        Example{"3bffffffffffffffff", I(-kTwo64), true},
        Example{"c349010000000000000000", CborValue::tag(3, B("010000000000000000")), true},
        Example{"20", I(-1), true}, Example{"29", I(-10), true}, Example{"3863", I(-100), true},
        Example{"3903e7", I(-1000), true},
        Example{"f90000", F(0.0), true}, Example{"f98000", F(-0.0), true}, Example{"f93c00", F(1.0), true},
        Example{"fb3ff199999999999a", F(1.1), true}, Example{"f93e00", F(1.5), true},
        Example{"f97bff", F(65504.0), true}, Example{"fa47c35000", F(100000.0), true},
        Example{"fa7f7fffff", F(3.4028234663852886e+38), true},
        Example{"fb7e37e43c8800759c", F(1.0e+300), true},
        Example{"f90001", F(5.960464477539063e-8), true}, Example{"f90400", F(0.00006103515625), true},
        Example{"f9c400", F(-4.0), true}, Example{"fbc010666666666666", F(-4.1), true},
        Example{"f97c00", F(kInf), true}, Example{"f97e00", F(kNaN), true},
        Example{"f9fc00", F(-kInf), true},
        Example{"fa7f800000", F(kInf), false}, Example{"fa7fc00000", F(kNaN), false},
        Example{"faff800000", F(-kInf), false}, Example{"fb7ff0000000000000", F(kInf), false},
        Example{"fb7ff8000000000000", F(kNaN), false}, Example{"fbfff0000000000000", F(-kInf), false},
        Example{"f4", CborValue::boolean(false), true}, Example{"f5", CborValue::boolean(true), true},
        Example{"f6", CborValue::null(), true},
        Example{"c074323031332d30332d32315432303a30343a30305a", CborValue::tag(0, T("2013-03-21T20:04:00Z")), true},
        Example{"c11a514b67b0", CborValue::tag(1, I(1363896240)), true},
        Example{"c1fb41d452d9ec200000", CborValue::tag(1, F(1363896240.5)), true},
        Example{"d74401020304", CborValue::tag(23, B("01020304")), true},
        Example{"d818456449455446", CborValue::tag(24, B("6449455446")), true},
        Example{"d82076687474703a2f2f7777772e6578616d706c652e636f6d",
                CborValue::tag(32, T("http://www.example.com")), true},
        Example{"40", B(""), true}, Example{"4401020304", B("01020304"), true},
        Example{"60", T(""), true}, Example{"6161", T("a"), true}, Example{"6449455446", T("IETF"), true},
        Example{"62225c", T("\"\\"), true}, Example{"62c3bc", T("\u00fc"), true},
        Example{"63e6b0b4", T("\u6c34"), true}, Example{"64f0908591", T("\U00010151"), true},
        Example{"80", A({}), true}, Example{"83010203", A({I(1), I(2), I(3)}), true},
        Example{"8301820203820405", A({I(1), A({I(2), I(3)}), A({I(4), I(5)})}), true},
        Example{"98190102030405060708090a0b0c0d0e0f101112131415161718181819", ints(1, 25), true},
        Example{"a0", M({}), true}, Example{"a201020304", M({{I(1), I(2)}, {I(3), I(4)}}), true},
        Example{"a26161016162820203", M({{T("a"), I(1)}, {T("b"), A({I(2), I(3)})}}), true},
        Example{"826161a161626163", A({T("a"), M({{T("b"), T("c")}})}), true},
        Example{"a56161614161626142616361436164614461656145",
                M({{T("a"), T("A")}, {T("b"), T("B")}, {T("c"), T("C")}, {T("d"), T("D")}, {T("e"), T("E")}}),
                true},
        Example{"5f42010243030405ff", B("0102030405"), false},
        Example{"7f657374726561646d696e67ff", T("streaming"), false}, Example{"9fff", A({}), false},
        Example{"9f018202039f0405ffff", A({I(1), A({I(2), I(3)}), A({I(4), I(5)})}), false},
        Example{"9f01820203820405ff", A({I(1), A({I(2), I(3)}), A({I(4), I(5)})}), false},
        Example{"83018202039f0405ff", A({I(1), A({I(2), I(3)}), A({I(4), I(5)})}), false},
        Example{"83019f0203ff820405", A({I(1), A({I(2), I(3)}), A({I(4), I(5)})}), false},
        Example{"9f0102030405060708090a0b0c0d0e0f101112131415161718181819ff", ints(1, 25), false},
        Example{"bf61610161629f0203ffff", M({{T("a"), I(1)}, {T("b"), A({I(2), I(3)})}}), false},
        Example{"826161bf61626163ff", A({T("a"), M({{T("b"), T("c")}})}), false},
        Example{"bf6346756ef563416d7421ff", M({{T("Fun"), CborValue::boolean(true)}, {T("Amt"), I(-2)}}), false}));

// Undefined and other simple values have no kind in the value model.
TEST(CborDecode, SimpleValuesWithoutAKindAreRefused) {
  for (const char* h : {"f7", "f0", "f8ff", "e0"}) {
    auto v = decode_cbor(hex(h));
    ASSERT_FALSE(v) << h;
    EXPECT_EQ(v.error().kind(), CborError::Kind::Decode);
    EXPECT_NE(v.error().message().find("has no value kind"), std::string::npos) << v.error().message();
  }
}

struct BadInput {
  const char* name;
  Bytes bytes;
  const char* reason;  // a part of the message after "decode: "
};

Bytes nested_arrays(size_t levels) {
  Bytes b(levels, 0x81);
  b.push_back(0x00);
  return b;
}

class CborDecodeRefuses : public ::testing::TestWithParam<BadInput> {};

TEST_P(CborDecodeRefuses, WithAClearError) {
  auto v = decode_cbor(GetParam().bytes);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind(), CborError::Kind::Decode);
  const std::string msg = v.error().message();
  EXPECT_EQ(msg.rfind("decode: ", 0), 0u) << msg;
  EXPECT_NE(msg.find(GetParam().reason), std::string::npos) << msg;
}

INSTANTIATE_TEST_SUITE_P(
    Bad, CborDecodeRefuses,
    ::testing::Values(
        BadInput{"empty", {}, "empty input"},
        BadInput{"truncated_map", hex("a2 6161 01 6162"), "unexpected end of input at offset 6"},
        BadInput{"truncated_indefinite_map", hex("bf 6161 01"), "unexpected end of input"},
        BadInput{"map_key_without_value", hex("bf 6161 ff"), "between a key and its value"},
        BadInput{"truncated_head", hex("19 01"), "unexpected end of input at offset 0"},
        BadInput{"bytes_past_end", hex("5a ffffffff 00"), "unexpected end of input"},
        BadInput{"text_past_end", hex("7b 7fffffffffffffff 61"), "unexpected end of input"},
        BadInput{"array_count_past_end", hex("9b ffffffffffffffff 00"), "unexpected end of input"},
        BadInput{"map_count_past_end", hex("bb 0000000100000000 00 00"), "unexpected end of input"},
        BadInput{"nesting_257", nested_arrays(257), "nesting deeper than 256 levels at offset 256"},
        BadInput{"tags_count_as_levels", Bytes(300, 0xc1), "nesting deeper than 256 levels"},
        BadInput{"lone_break", hex("ff"), "unexpected break"},
        BadInput{"break_in_definite_array", hex("82 01 ff"), "unexpected break"},
        BadInput{"reserved_info", hex("1c"), "malformed initial byte"},
        BadInput{"indefinite_integer", hex("1f"), "malformed initial byte"},
        BadInput{"short_simple", hex("f8 10"), "malformed initial byte"},
        BadInput{"chunk_of_other_kind", hex("7f 4161 ff"), "invalid chunk"},
        BadInput{"nested_indefinite_chunk", hex("5f 5f ff ff"), "invalid chunk"},
        BadInput{"invalid_utf8", hex("62 c3 28"), "invalid UTF-8"},
        BadInput{"utf8_surrogate", hex("63 eda080"), "invalid UTF-8"},
        BadInput{"overlong_utf8", hex("62 c0 80"), "invalid UTF-8"},
        BadInput{"undefined_in_map", hex("a1 6161 f7"), "undefined"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CborDecode, NestingLimitCountsTheTopLevel) {
  auto ok = decode_cbor(nested_arrays(256));
  ASSERT_TRUE(ok) << ok.error().message();
  auto shallow = decode_cbor(nested_arrays(3), {.max_depth = 2});
  EXPECT_FALSE(shallow);
}

TEST(CborDecode, TrailingBytesAreIgnoredUnlessRefused) {
  Bytes in = hex("a1 6161 01 ff ff 00");
  size_t used = 0;
  auto v = decode_cbor_prefix(in, used);
  ASSERT_TRUE(v);
  EXPECT_EQ(used, 4u);
  EXPECT_EQ(*v, M({{T("a"), I(1)}}));
  auto strict = decode_cbor(in, {.allow_trailing = false});
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), "decode: trailing bytes after the item at offset 4");
}

TEST(CborDecode, DuplicateKeysAndOrderSurvive) {
  auto v = decode_cbor(hex("a3 6162 01 6161 02 6162 03"));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, M({{T("b"), I(1)}, {T("a"), I(2)}, {T("b"), I(3)}}));
  EXPECT_EQ(*v->map_get("b"), I(1));
}

TEST(CborDecode, ErrorTexts) {
  EXPECT_EQ(CborError::decode("x").message(), "decode: x");
  EXPECT_EQ(CborError::encode("x").message(), "encode: x");
  EXPECT_EQ(CborError::serialize("x").message(), "serialize: x");
  EXPECT_EQ(CborError::decode("bad \"q\"").diagnostic(), "Decode(\"bad \\\"q\\\"\")");
}

}  // namespace decode_test
}  // namespace
}  // namespace vesk
