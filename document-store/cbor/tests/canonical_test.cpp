// Canonical encoding: key order, shortest heads and floats, the size limit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "document-store/cbor/tests/cbor_helpers.h"

namespace vesk {
namespace {
namespace canonical_test {

using namespace vesk::test;

struct EncodeCase {
  const char* name;
  CborValue value;
  const char* expected;
};

class CanonicalEncoding : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(CanonicalEncoding, GivesTheseBytes) {
  const auto& c = GetParam();
  auto out = to_canonical_cbor(c.value);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(to_hex(*out), to_hex(hex(c.expected)));
}

const __int128 kTwo64 = static_cast<__int128>(1) << 64;

INSTANTIATE_TEST_SUITE_P(
    Values, CanonicalEncoding,
    ::testing::Values(
        EncodeCase{"keys_by_encoding",
                   M({{T("aa"), I(5)}, {T("b"), I(4)}, {B("00"), I(3)}, {I(-1), I(2)}, {I(1), I(1)}}),
                   "a5 01 01 20 02 41 00 03 61 62 04 62 61 61 05"},
        EncodeCase{"duplicate_keys_stay", M({{T("a"), I(1)}, {T("a"), I(2)}}), "a2 61 61 01 61 61 02"},
        EncodeCase{"maps_in_arrays", A({M({{T("b"), I(1)}, {T("a"), I(2)}})}), "81 a2 61 61 02 61 62 01"},
        EncodeCase{"arrays_keep_order", A({I(3), I(1), I(2)}), "83 03 01 02"},
        EncodeCase{"tag_content", CborValue::tag(1, M({{T("b"), I(1)}, {T("a"), I(2)}})),
                   "c1 a2 61 61 02 61 62 01"},
        EncodeCase{"map_keys_canonicalized_first",
                   M({{M({{T("b"), I(0)}, {T("a"), I(0)}}), I(1)}, {M({{T("a"), I(1)}}), I(2)}}),
                   "a2 a1 61 61 01 02 a2 61 61 00 61 62 00 01"},
        EncodeCase{"int_1000_before_text", M({{T("a"), I(1)}, {I(1000), I(2)}}), "a2 19 03 e8 02 61 61 01"},
        EncodeCase{"negatives_by_magnitude", M({{I(-2), I(0)}, {I(-1), I(0)}}), "a2 20 00 21 00"},
        EncodeCase{"zero", I(0), "00"},
        EncodeCase{"23", I(23), "17"},
        EncodeCase{"24", I(24), "18 18"},
        EncodeCase{"minus_one", I(-1), "20"},
        EncodeCase{"max", I(kTwo64 - 1), "1b ff ff ff ff ff ff ff ff"},
        EncodeCase{"min", I(-kTwo64), "3b ff ff ff ff ff ff ff ff"},
        EncodeCase{"f1", F(1.0), "f9 3c 00"},
        EncodeCase{"f1_5", F(1.5), "f9 3e 00"},
        EncodeCase{"f65504", F(65504.0), "f9 7b ff"},
        EncodeCase{"f65505", F(65505.0), "fa 47 7f e1 00"},
        EncodeCase{"f100000", F(100000.0), "fa 47 c3 50 00"},
        EncodeCase{"f0_1", F(0.1), "fb 3f b9 99 99 99 99 99 9a"},
        EncodeCase{"minus_zero", F(-0.0), "f9 80 00"},
        EncodeCase{"infinity", F(std::numeric_limits<double>::infinity()), "f9 7c 00"},
        EncodeCase{"quiet_nan", F(std::bit_cast<double>(uint64_t{0x7ff8000000000000})), "f9 7e 00"},
        EncodeCase{"nan_payload_needs_double", F(std::bit_cast<double>(uint64_t{0x7ff8000000000001})),
                   "fb 7f f8 00 00 00 00 00 01"},
        EncodeCase{"smallest_half_subnormal", F(5.960464477539063e-8), "f9 00 01"},
        EncodeCase{"single_subnormal", F(std::ldexp(1.0, -149)), "fa 00 00 00 01"},
        EncodeCase{"empty_map", M({}), "a0"},
        EncodeCase{"empty_array", A({}), "80"},
        EncodeCase{"empty_text", T(""), "60"},
        EncodeCase{"empty_bytes", B(""), "40"},
        EncodeCase{"null", CborValue::null(), "f6"},
        EncodeCase{"false_true", A({CborValue::boolean(false), CborValue::boolean(true)}), "82 f4 f5"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CanonicalCbor, TextKeyOf24BytesSortsAfterEveryShorterOne) {
  std::string k23(23, 'z'), k24(24, 'a');
  auto out = to_canonical_cbor(M({{CborValue::text(k24), I(1)}, {CborValue::text(k23), I(2)}}));
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)[1], 0x77);  // the 23-byte key comes first
  EXPECT_EQ((*out)[1 + 24 + 1], 0x78);
  EXPECT_EQ((*out)[1 + 24 + 2], 0x18);
}

TEST(CanonicalCbor, DoubleReadFromNineBytesIsWrittenShort) {
  auto v = decode_cbor(hex("fb 3f f0 00 00 00 00 00 00"));
  ASSERT_TRUE(v);
  EXPECT_EQ(to_hex(*to_canonical_cbor(*v)), "f93c00");
}

TEST(CanonicalCbor, CanonicalizeMatchesTheEncoderAndLeavesInputAlone) {
  CborValue v = M({{T("b"), A({M({{I(2), I(0)}, {I(1), I(0)}})})}, {T("a"), CborValue::tag(5, M({{T("y"), I(0)}, {T("x"), I(0)}}))}});
  CborValue before = v;
  auto enc = to_canonical_cbor(v);
  ASSERT_TRUE(enc);
  EXPECT_EQ(v, before);
  CborValue c = canonicalize(v);
  EXPECT_EQ(encode_value(c), *enc);
  EXPECT_EQ(*c.as_map()->front().first.as_text(), "a");
  // encode_value keeps the order as it stands.
  EXPECT_NE(encode_value(v), *enc);
}

TEST(CanonicalCbor, EncodedKeyLessIsBytewise) {
  EXPECT_TRUE(encoded_key_less(I(1), I(-1)));
  EXPECT_TRUE(encoded_key_less(T("b"), T("aa")));
  EXPECT_TRUE(encoded_key_less(I(1000), T("a")));
  EXPECT_FALSE(encoded_key_less(T("a"), T("a")));
  EXPECT_TRUE(encoded_key_less(A({}), A({I(0)})));
}

TEST(CanonicalCbor, SizeLimitIsExact) {
  // A byte string with a 5-byte head: 16777211 bytes of content make 16777216.
  CborValue at_limit = CborValue::bytes(Bytes(kCborMaxEncodedSize - 5, 0));
  auto ok = to_canonical_cbor(at_limit);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), kCborMaxEncodedSize);

  CborValue over = CborValue::array({CborValue::bytes(Bytes(kCborMaxEncodedSize - 6, 0)), I(0)});
  auto err = to_canonical_cbor(over);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind(), CborError::Kind::Oversized);
  EXPECT_EQ(err.error().length(), kCborMaxEncodedSize + 1);
  EXPECT_EQ(err.error().message(), "encoded payload exceeds 16777216 bytes (16777217 bytes)");
  EXPECT_EQ(err.error().diagnostic(), "Oversized(16777217)");
}

TEST(CborValueModel, EqualityIsStructuralAndOrderSensitive) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(F(0.0), F(-0.0));
  EXPECT_NE(F(nan), F(nan));
  EXPECT_NE(I(1), F(1.0));
  EXPECT_NE(M({{T("a"), I(1)}, {T("b"), I(2)}}), M({{T("b"), I(2)}, {T("a"), I(1)}}));
  EXPECT_EQ(CborValue::tag(1, I(2)), CborValue::tag(1, I(2)));
  EXPECT_NE(CborValue::tag(1, I(2)), CborValue::tag(2, I(2)));
  EXPECT_EQ(CborValue::null(), CborValue::null());
}

TEST(CborValueModel, CopiesAreDeep) {
  CborValue v = CborValue::tag(7, A({M({{T("k"), T("v")}})}));
  CborValue copy = v;
  *copy.as_tag()->content->as_array()->front().map_get("k") = T("changed");
  EXPECT_EQ(*v.as_tag()->content->as_array()->front().map_get("k")->as_text(), "v");
}

TEST(CborValueModel, MapGetTakesTheFirstTextKey) {
  CborValue m = M({{I(1), T("int")}, {T("uid"), T("first")}, {T("uid"), T("second")}});
  ASSERT_NE(m.map_get("uid"), nullptr);
  EXPECT_EQ(*m.map_get("uid")->as_text(), "first");
  EXPECT_EQ(m.map_get("1"), nullptr);
  EXPECT_EQ(cbor_map_get(T("uid"), "uid"), nullptr);
  EXPECT_EQ(cbor_map_get(M({{T(""), I(0)}}), "")->as_u64(), 0u);
}

TEST(CborValueModel, IntegerRangeIsEnforced) {
  EXPECT_THROW(CborValue::integer(kTwo64), std::out_of_range);
  EXPECT_THROW(CborValue::integer(-kTwo64 - 1), std::out_of_range);
  EXPECT_EQ(I(kTwo64 - 1).as_u64(), UINT64_MAX);
  EXPECT_FALSE(I(-1).as_u64());
  EXPECT_FALSE(I(static_cast<__int128>(INT64_MAX) + 1).as_i64());
}

}  // namespace canonical_test
}  // namespace
}  // namespace vesk

namespace vesk {
namespace {
namespace canonical_test {

using namespace vesk::test;

// Large maps take the fast ordering paths (packed key prefixes, radix passes,
// the top-level map reordered on the way out); they must give exactly what
// sorting the full key encodings gives.
TEST(CanonicalCbor, LargeMapsOrderAsTheirKeyEncodings) {
  std::mt19937_64 rng(11);
  auto key = [&](int i) -> CborValue {
    switch (rng() % 6) {
      case 0: return I(static_cast<int64_t>(rng() % 100000) - 50000);
      case 1: return T(("field-" + std::to_string(rng() % 5000)).c_str());
      case 2: return CborValue::text(std::string(14 + rng() % 6, 'p') + std::to_string(rng() % 50));
      case 3: return CborValue::bytes(Bytes(rng() % 20, static_cast<uint8_t>(rng() % 3)));
      case 4: return CborValue::text(std::string(rng() % 3, '\0'));
      default: return A({I(i % 7)});
    }
  };
  for (int shape = 0; shape < 4; ++shape) {
    CborValue::Map big;
    for (int i = 0; i < 3000; ++i) big.emplace_back(key(i), I(i));
    if (shape == 1)  // one family of keys that differ only in a few bytes
      for (auto& [k, v] : big) k = T(("field-" + std::to_string(100000 + rng() % 900000)).c_str());
    if (shape == 2) {  // repeated keys keep their stored order
      big.resize(200);
      for (auto& [k, v] : big) k = T(("k" + std::to_string(rng() % 10)).c_str());
    }
    CborValue top = M(big);
    CborValue nested = A({M(big), M({{T("inner"), M(big)}})});
    for (const CborValue* v : {&top, &nested}) {
      auto fast = to_canonical_cbor(*v);
      ASSERT_TRUE(fast);
      EXPECT_EQ(*fast, encode_value(canonicalize(*v))) << "shape " << shape;
    }
  }
}

// Maps of up to 64 entries whose keys are all texts are ordered by the keys
// themselves before anything is written, and with_canonical_map leaves entries
// out on the way; both must give what sorting the full key encodings of the
// remaining entries gives: at every key length the prefixes are read in, with
// bytes above 0x7f, repeated keys, nested maps, a key that is not a text, and
// entries left out on either side of the 64th.
TEST(CanonicalCbor, SmallMapsAndLeftOutEntriesOrderAsTheirKeyEncodings) {
  std::mt19937_64 rng(5);
  const char* stems[] = {"", "a", "ab", "field_", "field_1", "\xc3\xa9t\xc3\xa9", "pppppppppppppppp",
                         "ppppppppppppppppppppppp", "pppppppppppppppppppppppppppppppp"};
  auto text_key = [&] {
    std::string t = stems[rng() % std::size(stems)];
    for (std::size_t i = rng() % 5; i > 0; --i) t.push_back(static_cast<char>('0' + rng() % 3));
    return CborValue::text(t);
  };
  auto leave_out = [](const CborValue& k) { return k.is_text() && !k.as_text()->empty() && k.as_text()->front() == 'a'; };
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = 2 + rng() % 70;
    CborValue::Map m;
    for (std::size_t i = 0; i < n; ++i) {
      CborValue value = rng() % 5 == 0 ? M({{text_key(), I(1)}, {text_key(), I(2)}, {text_key(), I(3)}}) : I(static_cast<int64_t>(i));
      m.emplace_back(text_key(), std::move(value));
    }
    if (round % 4 == 0) m[rng() % n].first = I(static_cast<int64_t>(rng() % 100));
    const CborValue v = M(m);
    auto fast = to_canonical_cbor(v);
    ASSERT_TRUE(fast);
    EXPECT_EQ(*fast, encode_value(canonicalize(v))) << "round " << round;

    CborValue::Map kept;
    for (const auto& entry : m)
      if (!leave_out(entry.first)) kept.push_back(entry);
    Bytes without;
    auto done = with_canonical_map(m, leave_out, [&](std::span<const uint8_t> b) { without.assign(b.begin(), b.end()); });
    ASSERT_TRUE(done);
    EXPECT_EQ(without, encode_value(canonicalize(M(kept)))) << "round " << round;
  }
}

}  // namespace canonical_test
}  // namespace
}  // namespace vesk
