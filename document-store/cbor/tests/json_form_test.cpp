// The JSON form: buffer objects, member order, numbers, depth and the error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>

#include "document-store/cbor/tests/cbor_helpers.h"

namespace vesk {
namespace {
namespace json_form_test {

using namespace vesk::test;

const __int128 kTwo64 = static_cast<__int128>(1) << 64;

std::string text_of(const CborValue& v) {
  auto t = cbor_to_json_text(v);
  EXPECT_TRUE(t) << t.error().message();
  return t ? *t : std::string();
}

CborValue read(std::string_view text) {
  auto v = json_text_to_cbor(text);
  EXPECT_TRUE(v) << text << ": " << v.error().message();
  return v ? *v : CborValue();
}

struct Written {
  const char* name;
  CborValue value;
  const char* text;
};

class JsonText : public ::testing::TestWithParam<Written> {};

TEST_P(JsonText, IsWrittenAs) { EXPECT_EQ(text_of(GetParam().value), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Values, JsonText,
    ::testing::Values(
        Written{"bytes", B("00ff10"), R"({"__buf":"00ff10"})"},
        Written{"empty_bytes", B(""), R"({"__buf":""})"},
        Written{"members_bytewise", M({{T("b"), I(1)}, {T("a"), I(2)}}), R"({"a":2,"b":1})"},
        Written{"prefix_first", M({{T("aa"), I(1)}, {T("a"), I(2)}, {T("B"), I(3)}}), R"({"B":3,"a":2,"aa":1})"},
        Written{"non_ascii_after_ascii", M({{T("\u00e9"), I(1)}, {T("z"), I(2)}}), "{\"z\":2,\"\u00e9\":1}"},
        Written{"later_duplicate_wins", M({{T("k"), I(1)}, {T("k"), I(2)}}), R"({"k":2})"},
        Written{"float_one", F(1.0), "1.0"},
        Written{"float_tenth", F(0.1), "0.1"},
        Written{"float_big", F(1e300), "1e+300"},
        Written{"integer_one", I(1), "1"},
        Written{"nan", F(std::numeric_limits<double>::quiet_NaN()), "null"},
        Written{"infinity", F(-std::numeric_limits<double>::infinity()), "null"},
        Written{"u64_max", I(kTwo64 - 1), "18446744073709551615"},
        Written{"i64_min", I(INT64_MIN), "-9223372036854775808"},
        Written{"below_i64", I(-kTwo64), "-1.8446744073709552e+19"},
        Written{"escapes", T("q\"\\\b\t\n\f\r\x01\x1f"), R"("q\"\\\b\t\n\f\r\u0001\u001f")"},
        Written{"utf8_unescaped", T("\u00e9"), "\"\u00e9\""},
        Written{"nested", A({M({}), A({}), CborValue::null(), CborValue::boolean(false)}), "[{},[],null,false]"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Read {
  const char* name;
  const char* text;
  CborValue value;
};

class JsonRead : public ::testing::TestWithParam<Read> {};

TEST_P(JsonRead, GivesValue) {
  CborValue v = read(GetParam().text);
  EXPECT_EQ(cbor_diagnostic(v), cbor_diagnostic(GetParam().value));
}

INSTANTIATE_TEST_SUITE_P(
    Values, JsonRead,
    ::testing::Values(
        Read{"upper_hex", R"({"__buf":"00FF"})", B("00ff")},
        Read{"empty_buf", R"({"__buf":""})", B("")},
        Read{"buf_not_string", R"({"__buf":5})", M({{T("__buf"), I(5)}})},
        Read{"buf_with_other_member", R"({"x":1,"__buf":"00"})", M({{T("__buf"), T("00")}, {T("x"), I(1)}})},
        Read{"members_sorted", R"({"b":1,"a":2})", M({{T("a"), I(2)}, {T("b"), I(1)}})},
        Read{"repeated_keeps_last", R"({"k":1,"j":0,"k":2})", M({{T("j"), I(0)}, {T("k"), I(2)}})},
        Read{"empty_object_in_spaces", " {} ", M({})},
        Read{"float_one", "1.0", F(1.0)},
        Read{"integer_one", "1", I(1)},
        Read{"exponent_is_float", "1e2", F(100.0)},
        Read{"u64_max", "18446744073709551615", I(kTwo64 - 1)},
        Read{"past_u64", "18446744073709551616", F(18446744073709551616.0)},
        Read{"i64_min", "-9223372036854775808", I(INT64_MIN)},
        Read{"below_i64", "-9223372036854775809", F(-9223372036854775809.0)},
        Read{"minus_zero", "-0", F(-0.0)},
        Read{"minus_zero_in_array", R"([0,-0,"-0",-0.0,-0e0,-1])", A({I(0), F(-0.0), T("-0"), F(-0.0), F(-0.0), I(-1)})},
        Read{"whitespace", " \t\r\n[1 , 2]\n", A({I(1), I(2)})},
        Read{"nested_buffer", R"({"a":[{"__buf":"0a"}]})", M({{T("a"), A({B("0a")})}})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonForm, MinusZeroStaysNegative) {
  CborValue v = read("-0");
  ASSERT_TRUE(v.is_float());
  EXPECT_TRUE(std::signbit(*v.as_float()));
}

TEST(JsonForm, RoundTripsChangeOnlyWhatTheFormCannotHold) {
  // A map that looks like a buffer object comes back as bytes.
  EXPECT_EQ(read(text_of(M({{T("__buf"), T("00ff")}}))), B("00ff"));
  // Members come back in bytewise order, unlike canonical CBOR's length-first one.
  EXPECT_EQ(read(text_of(M({{T("aa"), I(1)}, {T("b"), I(2)}}))), M({{T("aa"), I(1)}, {T("b"), I(2)}}));
  EXPECT_EQ(read(text_of(F(1.0))), F(1.0));
  EXPECT_EQ(read(text_of(I(kTwo64 - 1))), I(kTwo64 - 1));
  EXPECT_TRUE(read(text_of(I(-kTwo64))).is_float());
  for (double d : {0.1, 1.0 / 3.0, 5e-324, 1.7976931348623157e308, -2.5e-10, 123456789.125})
    EXPECT_EQ(read(text_of(F(d))), F(d)) << d;
}

struct Failure {
  const char* name;
  std::string text;  // JSON text to read; empty: the CBOR value below is written
  CborValue value;
  JsonConvertError::Kind kind;
  std::string message;
};

class JsonFormRefuses : public ::testing::TestWithParam<Failure> {};

TEST_P(JsonFormRefuses, WithItsError) {
  const auto& f = GetParam();
  auto err = f.text.empty() ? cbor_to_json_text(f.value).error() : json_text_to_cbor(f.text).error();
  EXPECT_EQ(err.kind(), f.kind);
  EXPECT_EQ(err.message(), f.message);
}

using K = JsonConvertError::Kind;

INSTANTIATE_TEST_SUITE_P(
    Errors, JsonFormRefuses,
    ::testing::Values(
        Failure{"odd_hex", R"({"__buf":"abc"})", {}, K::InvalidBufHex, "invalid __buf hex: odd length: 3"},
        Failure{"bad_char", R"({"__buf":"0g"})", {}, K::InvalidBufHex, "invalid __buf hex: invalid char 'g'"},
        Failure{"first_bad_char_wins", R"({"__buf":"zg"})", {}, K::InvalidBufHex, "invalid __buf hex: invalid char 'z'"},
        Failure{"non_ascii_odd", "{\"__buf\":\"\u00e9a\"}", {}, K::InvalidBufHex, "invalid __buf hex: odd length: 3"},
        Failure{"control_char", "{\"__buf\":\"0\\u0001\"}", {}, K::InvalidBufHex,
                "invalid __buf hex: invalid char '\\u{1}'"},
        Failure{"latin1_char", "{\"__buf\":\"\u00e9\"}", {}, K::InvalidBufHex,
                "invalid __buf hex: invalid char '\u00c3'"},
        Failure{"deep_buffer", R"([[{"a":{"__buf":"x0"}}]])", {}, K::InvalidBufHex,
                "invalid __buf hex: invalid char 'x'"},
        Failure{"integer_key", "", M({{I(1), T("v")}}), K::NonTextKey,
                "non-text map key encountered (path: Integer(1))"},
        Failure{"bytes_key", "", M({{T("ok"), I(0)}, {B("0a"), T("v")}}), K::NonTextKey,
                "non-text map key encountered (path: Bytes(0a))"},
        Failure{"map_key", "", A({M({{M({{T("a"), CborValue::null()}}), I(0)}})}), K::NonTextKey,
                "non-text map key encountered (path: Map([(Text(\"a\"), Null)]))"},
        Failure{"key_before_bad_value", "", M({{I(2), CborValue::tag(1, I(0))}}), K::NonTextKey,
                "non-text map key encountered (path: Integer(2))"},
        Failure{"tag", "", A({I(0), CborValue::tag(1, I(5))}), K::Unsupported, "unsupported value: tag 1"},
        Failure{"second_line", "[1,\n2,]", {}, K::Json,
                "json: syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal at line 2 column 3"},
        Failure{"invalid_utf8_text", "", T("\xff"), K::Json,
                "json: [json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonForm, TrailingCharactersGiveThePosition) {
  auto err = json_text_to_cbor("{} x");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind(), K::Json);
  const std::string msg = err.error().message();
  EXPECT_EQ(msg.rfind("json: syntax error", 0), 0u) << msg;
  EXPECT_TRUE(msg.ends_with("expected end of input at line 1 column 4")) << msg;
}

TEST(JsonForm, EmptyTextIsAReaderError) {
  auto err = json_text_to_cbor("");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind(), K::Json);
  EXPECT_EQ(err.error().message().rfind("json: ", 0), 0u);
}

TEST(JsonForm, NestingStopsAt127Levels) {
  std::string ok(127, '['), deep(128, '[');
  ok += std::string(127, ']');
  deep += std::string(128, ']');
  EXPECT_TRUE(json_text_to_cbor(ok));
  auto err = json_text_to_cbor(deep);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind(), K::Json);
  EXPECT_EQ(err.error().message(), "json: nesting deeper than 127 levels at line 1 column 128");
  // Objects count the same as arrays; brackets inside strings do not count.
  std::string mixed = "{\"[[[\":" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(json_text_to_cbor(mixed));
  std::string huge(100000, '[');
  EXPECT_FALSE(json_text_to_cbor(huge));
}

TEST(JsonForm, BufferLength) {
  using nlohmann::json;
  EXPECT_EQ(json_buffer_len(json::parse(R"({"__buf":"00ff"})")), 2u);
  EXPECT_EQ(json_buffer_len(json::parse(R"({"__buf":"AbCd01"})")), 3u);
  EXPECT_EQ(json_buffer_len(json::parse(R"({"__buf":""})")), 0u);
  for (const char* no : {R"({"__buf":"abc"})", R"({"__buf":"0g"})", R"({"__buf":5})", R"({"__buf":"00","x":1})",
                         R"({"buf":"00"})", R"(["__buf","00"])", R"("00")"})
    EXPECT_FALSE(json_buffer_len(json::parse(no))) << no;
}

TEST(JsonForm, ValueConversionsMatchTheTextOnes) {
  using nlohmann::json;
  auto j = cbor_to_json_value(M({{T("n"), I(-5)}, {T("u"), I(5)}, {T("b"), B("01")}, {T("f"), F(2.5)}}));
  ASSERT_TRUE(j);
  EXPECT_TRUE((*j)["n"].is_number_integer() && !(*j)["n"].is_number_unsigned());
  EXPECT_TRUE((*j)["u"].is_number_unsigned());
  EXPECT_EQ((*j)["b"], json::parse(R"({"__buf":"01"})"));
  EXPECT_EQ(j->dump(), R"({"b":{"__buf":"01"},"f":2.5,"n":-5,"u":5})");
  auto back = json_value_to_cbor(*j);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, M({{T("b"), B("01")}, {T("f"), F(2.5)}, {T("n"), I(-5)}, {T("u"), I(5)}}));
  EXPECT_EQ(*json_value_to_cbor(json::binary({1, 2})), B("0102"));
}

// Random values, each written by cbor_to_json_text and by nlohmann-json's own dump() of
// the value form: the same text, or the same error. Texts mix ASCII, escapes, control
// characters, multi-byte characters and now and then a byte that is not UTF-8; maps
// repeat and reorder names; now and then a key is not text or a value is a tag.
class RandomValues {
 public:
  explicit RandomValues(uint32_t seed) : rng_(seed) {}

  CborValue value(int depth) {
    switch (pick(depth > 3 ? 7 : 9)) {
      case 0: return CborValue::integer(integer());
      case 1: return CborValue::bytes(bytes());
      case 2: return CborValue::floating(floating());
      case 3: case 4: return CborValue::text(text());
      case 5: return pick(2) ? CborValue::boolean(pick(2) == 1) : CborValue::null();
      case 6: return pick(40) == 0 ? CborValue::tag(pick(100), CborValue::integer(1)) : CborValue::text(text());
      case 7: {
        CborValue::Array a;
        for (int n = pick(5); n > 0; --n) a.push_back(value(depth + 1));
        return CborValue::array(std::move(a));
      }
      default: {
        CborValue::Map m;
        for (int n = pick(6); n > 0; --n) {
          CborValue key = pick(60) == 0 ? CborValue::integer(pick(3)) : CborValue::text(pick(3) ? name() : text());
          m.emplace_back(std::move(key), value(depth + 1));
        }
        return CborValue::map(std::move(m));
      }
    }
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  __int128 integer() {
    static const __int128 edges[] = {0, 1, -1, INT64_MAX, INT64_MIN, -kTwo64, kTwo64 - 1, static_cast<__int128>(INT64_MIN) - 1};
    if (pick(4) == 0) return edges[pick(8)];
    return static_cast<__int128>(static_cast<int64_t>(rng_() << 16 ^ rng_())) >> pick(60);
  }
  double floating() {
    static const double edges[] = {0.0, -0.0, 1.0, 0.1, 1e300, 5e-324, 1e21, 1e-7, 123456789.125,
                                   std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
    if (pick(2) == 0) return edges[pick(11)];
    return std::ldexp(static_cast<double>(static_cast<int32_t>(rng_())), pick(200) - 100);
  }
  Bytes bytes() {
    Bytes b(static_cast<std::size_t>(pick(6)));
    for (auto& x : b) x = static_cast<uint8_t>(rng_());
    return b;
  }
  std::string name() { return std::string(1, static_cast<char>('a' + pick(4))); }
  std::string text() {
    static const char* pieces[] = {"a", "Z", " ", "\"", "\\", "/", "\b", "\t", "\n", "\f", "\r", "\x01", "\x1f", "\x7f",
                                   "\u00e9", "\u20ac", "\U0001F600", "__buf", "00", "\0"};
    std::string s;
    for (int n = pick(8); n > 0; --n) {
      if (pick(150) == 0) s += static_cast<char>(0x80 + pick(0x80));
      const char* piece = pieces[pick(20)];
      s += piece[0] == '\0' ? std::string(1, '\0') : std::string(piece);
    }
    return s;
  }

  std::mt19937 rng_;
};

TEST(JsonForm, TextIsWhatTheJsonLibraryWrites) {
  RandomValues values(20261219);
  int errors = 0;
  for (int i = 0; i < 20000; ++i) {
    const CborValue v = values.value(0);
    auto mine = cbor_to_json_text(v);
    std::string theirs;
    std::optional<JsonConvertError> their_error;
    if (auto j = cbor_to_json_value(v); !j) {
      their_error = j.error();
    } else {
      try {
        theirs = j->dump();
      } catch (const nlohmann::json::exception& e) {
        their_error = JsonConvertError(JsonConvertError::Kind::Json, e.what());
      }
    }
    if (their_error) {
      ++errors;
      ASSERT_FALSE(mine) << cbor_diagnostic(v);
      EXPECT_EQ(mine.error().kind(), their_error->kind()) << cbor_diagnostic(v);
      EXPECT_EQ(mine.error().message(), their_error->message()) << cbor_diagnostic(v);
    } else {
      ASSERT_TRUE(mine) << cbor_diagnostic(v) << ": " << mine.error().message();
      ASSERT_EQ(*mine, theirs) << cbor_diagnostic(v);
    }
  }
  EXPECT_GT(errors, 0) << "the values include some the JSON form refuses";
}

TEST(Hex, LowercaseBothWays) {
  EXPECT_EQ(to_hex(Bytes{0x00, 0xab, 0x10, 0xff}), "00ab10ff");
  EXPECT_EQ(to_hex(Bytes{}), "");
  EXPECT_EQ(from_hex("00AB10ff"), (Bytes{0x00, 0xab, 0x10, 0xff}));
  EXPECT_FALSE(from_hex("0"));
  EXPECT_FALSE(from_hex("0x"));
  EXPECT_EQ(from_hex(""), Bytes{});
}

}  // namespace json_form_test
}  // namespace
}  // namespace vesk
