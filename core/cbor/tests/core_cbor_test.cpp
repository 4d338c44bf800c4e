// The core's CBOR layer: what its writer emits, how the latch behaves, and what
// the reader finds by path, copies and measures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/cbor/vesk_cbor.h"
#include "document-store/cbor/cbor.h"

namespace {
namespace core_cbor_test {

std::string hex_of(const uint8_t* p, size_t n) { return vesk::to_hex(std::span<const uint8_t>(p, n)); }
std::vector<uint8_t> hex(const char* h) {
  std::string s;
  for (const char* p = h; *p; ++p)
    if (*p != ' ') s += *p;
  return *vesk::from_hex(s);
}

TEST(CoreCborWriter, FlatMapIsIndefiniteWithShortestHeads) {
  uint8_t buf[64];
  vesk_cbor_writer w;
  ASSERT_EQ(vesk_cbor_writer_init_map(&w, buf, sizeof buf), 0);
  const uint8_t id[2] = {0xab, 0xcd};
  ASSERT_EQ(vesk_cbor_put_text(&w, "a", "x"), 0);
  ASSERT_EQ(vesk_cbor_put_int(&w, "n", -500), 0);
  ASSERT_EQ(vesk_cbor_put_bytes(&w, "id", id, 2), 0);
  size_t n = vesk_cbor_writer_finish(&w);
  EXPECT_EQ(hex_of(buf, n), "bf61616178616e3901f362696442abcdff");
  EXPECT_EQ(n, 17u);
  EXPECT_EQ(vesk_cbor_writer_buffer(&w), buf);
  auto v = vesk::decode_cbor(std::span<const uint8_t>(buf, n));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->map_get("a")->as_text(), "x");
}

TEST(CoreCborWriter, NestingArraysElementsAndValueKinds) {
  uint8_t buf[128];
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf, sizeof buf);
  ASSERT_EQ(vesk_cbor_put_array(&w, "hosts"), 0);
  ASSERT_EQ(vesk_cbor_put_map(&w, "ignored"), 0);  // inside an array: no key
  ASSERT_EQ(vesk_cbor_put_bool(&w, "ok", true), 0);
  ASSERT_EQ(vesk_cbor_writer_close(&w), 0);
  ASSERT_EQ(vesk_cbor_writer_open_map_element(&w), 0);
  ASSERT_EQ(vesk_cbor_put_int64(&w, "t", INT64_MIN), 0);
  ASSERT_EQ(vesk_cbor_writer_close(&w), 0);
  ASSERT_EQ(vesk_cbor_put_key(&w, "txt"), 0);
  const uint8_t raw[] = {0x82, 0x01, 0x02};
  ASSERT_EQ(vesk_cbor_add_raw(&w, raw, sizeof raw), 0);
  ASSERT_EQ(vesk_cbor_add_bytes(&w, raw, 1), 0);
  ASSERT_EQ(vesk_cbor_writer_close(&w), 0);
  ASSERT_EQ(vesk_cbor_put_raw(&w, "r", raw, sizeof raw), 0);
  size_t n = vesk_cbor_writer_finish(&w);
  ASSERT_GT(n, 0u);
  auto v = vesk::decode_cbor(std::span<const uint8_t>(buf, n), {.allow_trailing = false});
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(vesk::cbor_diagnostic(*v),
            "Map([(Text(\"hosts\"), Array([Map([(Text(\"ok\"), Bool(true))]), "
            "Map([(Text(\"t\"), Integer(-9223372036854775808))]), Text(\"txt\"), "
            "Array([Integer(1), Integer(2)]), Bytes(82)])), (Text(\"r\"), Array([Integer(1), Integer(2)]))])");
}

TEST(CoreCborWriter, FullBufferLatches) {
  uint8_t buf[16];
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf, sizeof buf);
  EXPECT_EQ(vesk_cbor_put_text(&w, "k", "twenty-byte-string!!"), -1);
  EXPECT_EQ(w.error, -1);
  EXPECT_EQ(vesk_cbor_put_int(&w, "a", 1), -1);
  EXPECT_EQ(vesk_cbor_put_map(&w, "m"), -1);
  EXPECT_EQ(vesk_cbor_writer_finish(&w), 0u);
}

TEST(CoreCborWriter, SixteenLevelsThenLatch) {
  uint8_t buf[256];
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf, sizeof buf);
  for (int level = 1; level <= 15; ++level) ASSERT_EQ(vesk_cbor_put_map(&w, "m"), 0) << level;
  EXPECT_EQ(w.depth, 15);
  EXPECT_EQ(vesk_cbor_put_array(&w, "x"), -1);
  EXPECT_EQ(w.error, -1);
  EXPECT_EQ(vesk_cbor_writer_finish(&w), 0u);

  // Fifteen levels close cleanly: finish closes all of them.
  vesk_cbor_writer_init_map(&w, buf, sizeof buf);
  for (int level = 1; level <= 14; ++level) ASSERT_EQ(vesk_cbor_put_array(&w, "a"), 0);
  size_t n = vesk_cbor_writer_finish(&w);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(vesk_cbor_item_length(buf, n), n);
}

TEST(CoreCborWriter, MisuseFailsWithOrWithoutLatch) {
  uint8_t buf[32];
  vesk_cbor_writer w;
  // Keyed and element calls with nothing open: -1, latch untouched.
  vesk_cbor_writer_init(&w, buf, sizeof buf);
  EXPECT_EQ(vesk_cbor_put_int(&w, "a", 1), -1);
  EXPECT_EQ(vesk_cbor_add_bytes(&w, buf, 1), -1);
  EXPECT_EQ(vesk_cbor_writer_close(&w), -1);
  EXPECT_EQ(w.error, 0);
  // Closing the top level is finish's job.
  vesk_cbor_writer_init_map(&w, buf, sizeof buf);
  EXPECT_EQ(vesk_cbor_writer_close(&w), -1);
  EXPECT_EQ(w.error, 0);
  // An unkeyed map element inside a map sets the latch.
  EXPECT_EQ(vesk_cbor_writer_open_map_element(&w), -1);
  EXPECT_EQ(w.error, -1);
  // Raw bytes that are not exactly one item set the latch.
  vesk_cbor_writer_init_map(&w, buf, sizeof buf);
  const uint8_t two_items[] = {0x01, 0x02};
  EXPECT_EQ(vesk_cbor_put_raw(&w, "r", two_items, 2), -1);
  EXPECT_EQ(w.error, -1);
}

TEST(CoreCborWriter, TopLevelValues) {
  uint8_t buf[16];
  vesk_cbor_writer w;
  vesk_cbor_writer_init(&w, buf, sizeof buf);
  ASSERT_EQ(vesk_cbor_writer_text(&w, "hi"), 0);
  EXPECT_EQ(hex_of(buf, vesk_cbor_writer_finish(&w)), "626869");
  vesk_cbor_writer_init(&w, buf, sizeof buf);
  ASSERT_EQ(vesk_cbor_writer_null(&w), 0);
  EXPECT_EQ(vesk_cbor_writer_bool(&w, true), -1);  // one top-level value per writer
  vesk_cbor_writer_init(&w, buf, sizeof buf);
  ASSERT_EQ(vesk_cbor_writer_array(&w), 0);
  ASSERT_EQ(vesk_cbor_put_key(&w, "e"), 0);
  EXPECT_EQ(vesk_cbor_writer_bool(&w, false), -1);  // something is open
  EXPECT_EQ(hex_of(buf, vesk_cbor_writer_finish(&w)), "9f6165ff");
}

// {"data": {"rsid": h'0102'}, "hosts": [{"transports": ["tcp"]}], "n": -3}
const char* kDoc = "a3" "6464617461" "a1" "6472736964" "420102"
                   "65686f737473" "81" "a1" "6a7472616e73706f727473" "81" "63746370"
                   "616e" "22";

struct PathCase {
  const char* path;
  int type;  // VESK_CBOR_TYPE_INVALID: the look-up fails
};

class CoreCborPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(CoreCborPath, FindsOrFails) {
  auto doc = hex(kDoc);
  vesk_cbor_value reader, v;
  int rc = vesk_cbor_get_path(&reader, doc.data(), doc.size(), GetParam().path, &v);
  if (GetParam().type == VESK_CBOR_TYPE_INVALID) {
    EXPECT_EQ(rc, -1);
  } else {
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(vesk_cbor_value_type(&v), GetParam().type);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, CoreCborPath,
                         ::testing::Values(PathCase{"data.rsid", VESK_CBOR_TYPE_BYTES},
                                           PathCase{"hosts.0.transports.0", VESK_CBOR_TYPE_TEXT},
                                           PathCase{"", VESK_CBOR_TYPE_MAP},
                                           PathCase{"hosts", VESK_CBOR_TYPE_ARRAY},
                                           PathCase{"n", VESK_CBOR_TYPE_INTEGER},
                                           PathCase{"hosts.1", VESK_CBOR_TYPE_INVALID},
                                           PathCase{"hosts.x", VESK_CBOR_TYPE_INVALID},
                                           PathCase{"hosts.-1", VESK_CBOR_TYPE_INVALID},
                                           PathCase{"hosts.01x", VESK_CBOR_TYPE_INVALID},
                                           PathCase{"hosts.", VESK_CBOR_TYPE_INVALID},
                                           PathCase{"hosts.99999999999999999999999", VESK_CBOR_TYPE_INVALID},
                                           PathCase{"data.rsid.0", VESK_CBOR_TYPE_INVALID},
                                           PathCase{"missing", VESK_CBOR_TYPE_INVALID}));

TEST(CoreCborReader, PathLengthLimit) {
  // {"aaa...": 1} with a 255-character key is reachable; 256 characters are refused.
  for (size_t len : {255u, 256u}) {
    std::string key(len, 'a');
    uint8_t buf[300];
    vesk_cbor_writer w;
    vesk_cbor_writer_init_map(&w, buf, sizeof buf);
    vesk_cbor_put_int(&w, key.c_str(), 1);
    size_t n = vesk_cbor_writer_finish(&w);
    vesk_cbor_value r, v;
    EXPECT_EQ(vesk_cbor_get_path(&r, buf, n, key.c_str(), &v), len == 255 ? 0 : -1);
  }
}

TEST(CoreCborReader, TopMustBeMapOrArray) {
  auto text = hex("6161");
  vesk_cbor_value r, v;
  EXPECT_EQ(vesk_cbor_reader_init(&r, text.data(), text.size()), -1);
  EXPECT_EQ(r.error, -1);
  EXPECT_EQ(vesk_cbor_get_path(&r, text.data(), text.size(), "", &v), -1);
  auto truncated = hex("a2616101");
  EXPECT_EQ(vesk_cbor_reader_init(&r, truncated.data(), truncated.size()), -1);
  auto map = hex("a0");
  EXPECT_EQ(vesk_cbor_reader_init(&r, map.data(), map.size()), 0);
}

TEST(CoreCborReader, CopiesFollowTheRoomRule) {
  std::vector<uint8_t> bytes(32, 0x5a);
  uint8_t buf[128];
  vesk_cbor_writer w;
  vesk_cbor_writer_init_map(&w, buf, sizeof buf);
  vesk_cbor_put_bytes(&w, "b", bytes.data(), bytes.size());
  vesk_cbor_put_text(&w, "t", "abc");
  size_t n = vesk_cbor_writer_finish(&w);
  vesk_cbor_value r, v;
  ASSERT_EQ(vesk_cbor_get_path(&r, buf, n, "b", &v), 0);

  uint8_t out[33];
  std::memset(out, 0xee, sizeof out);
  size_t len = 0;
  EXPECT_EQ(vesk_cbor_get_bytes(&v, out, 32, &len), 0);  // exact fit: no NUL written
  EXPECT_EQ(len, 32u);
  EXPECT_EQ(out[32], 0xee);
  EXPECT_EQ(vesk_cbor_get_bytes(&v, out, 31, &len), -1);
  EXPECT_EQ(vesk_cbor_get_text(&v, reinterpret_cast<char*>(out), 33, &len), -1);  // not a text
  EXPECT_EQ(vesk_cbor_get_bytes(&v, out, 33, nullptr), 0);
  EXPECT_EQ(out[32], 0);

  size_t blen = 0;
  EXPECT_EQ(vesk_cbor_get_bytes_length(&v, &blen), 0);
  EXPECT_EQ(blen, 32u);
  const uint8_t* p = vesk_cbor_get_bytes_ptr(&v, &blen);
  ASSERT_NE(p, nullptr);
  EXPECT_GE(p, buf);
  EXPECT_LT(p, buf + n);
  EXPECT_EQ(p[0], 0x5a);

  ASSERT_EQ(vesk_cbor_get_path(&r, buf, n, "t", &v), 0);
  char text[4];
  EXPECT_EQ(vesk_cbor_get_text(&v, text, sizeof text, &len), 0);
  EXPECT_STREQ(text, "abc");
  EXPECT_EQ(vesk_cbor_get_bytes_ptr(&v, &len), nullptr);
}

TEST(CoreCborReader, ChunkedStringsCopyWhole) {
  // {"k": (_ "ab", "c")} with a chunked key too: {(_ "k"): ...}
  auto doc = hex("a1 7f616bff 7f62616261 63ff");
  vesk_cbor_value r, v;
  ASSERT_EQ(vesk_cbor_get_path(&r, doc.data(), doc.size(), "k", &v), 0);
  char text[8];
  size_t len;
  ASSERT_EQ(vesk_cbor_get_text(&v, text, sizeof text, &len), 0);
  EXPECT_EQ(std::string(text, len), "abc");
  EXPECT_EQ(vesk_cbor_get_text(&v, text, 2, &len), -1);
}

// A text string is UTF-8: anything else is refused as a bad field, leaves no partial
// copy behind, and still lets the rest of the message be read.
struct Utf8Case {
  const char* name;
  const char* text;  // the string's bytes, in hex
  bool valid;
};

class CoreCborText : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(CoreCborText, OnlyUtf8IsHandedOut) {
  const Utf8Case& c = GetParam();
  std::vector<uint8_t> bytes = hex(c.text);
  ASSERT_LT(bytes.size(), 24u);
  // {"t": text, "n": 1}, the text's length in its initial byte.
  std::vector<uint8_t> doc = {0xa2, 0x61, 't', static_cast<uint8_t>(0x60 | bytes.size())};
  doc.insert(doc.end(), bytes.begin(), bytes.end());
  doc.insert(doc.end(), {0x61, 'n', 0x01});

  vesk_cbor_value r, v;
  ASSERT_EQ(vesk_cbor_get_path(&r, doc.data(), doc.size(), "t", &v), 0);
  EXPECT_EQ(vesk_cbor_value_type(&v), VESK_CBOR_TYPE_TEXT);
  EXPECT_EQ(vesk_cbor_text_is_utf8(&v), c.valid);
  char out[32];
  std::memset(out, 'x', sizeof out);
  size_t len = 99;
  EXPECT_EQ(vesk_cbor_get_text(&v, out, sizeof out, &len), c.valid ? 0 : -1);
  if (c.valid) {
    EXPECT_EQ(std::string(out, len), std::string(bytes.begin(), bytes.end()));
  } else {
    EXPECT_EQ(len, 99u);
    EXPECT_EQ(out[0], 0) << "a refused text leaves an empty string";
  }
  int32_t n = 0;
  ASSERT_EQ(vesk_cbor_get_path(&r, doc.data(), doc.size(), "n", &v), 0);
  EXPECT_EQ(vesk_cbor_get_int(&v, &n), 0);
  EXPECT_EQ(n, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Utf8, CoreCborText,
    ::testing::Values(Utf8Case{"ascii", "616263", true}, Utf8Case{"empty", "", true},
                      Utf8Case{"two_three_and_four_bytes", "cea9 e282ac f09f9880", true},
                      Utf8Case{"highest_scalar", "f48fbfbf", true}, Utf8Case{"below_surrogates", "ed9fbf", true},
                      Utf8Case{"lone_continuation_byte", "61 80 62", false},
                      Utf8Case{"truncated_sequence", "61 e282", false},
                      Utf8Case{"lead_byte_before_ascii", "e2 61 62", false},
                      Utf8Case{"overlong_slash", "c0af", false}, Utf8Case{"overlong_three_bytes", "e080af", false},
                      Utf8Case{"overlong_four_bytes", "f08282ac", false},
                      Utf8Case{"high_surrogate", "eda080", false}, Utf8Case{"low_surrogate", "edbfbf", false},
                      Utf8Case{"above_u10ffff", "f4908080", false}, Utf8Case{"byte_ff", "ff", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CoreCborReader, EachChunkOfATextIsUtf8OnItsOwn) {
  // {"k": (_ "\xe2\x82", "\xac")}: the euro sign split between two chunks.
  auto split = hex("a1 616b 7f 62e282 61ac ff");
  // {"k": (_ "\xe2\x82\xac", "a")}
  auto whole = hex("a1 616b 7f 63e282ac 6161 ff");
  vesk_cbor_value r, v;
  char text[8];
  size_t len = 0;
  ASSERT_EQ(vesk_cbor_get_path(&r, split.data(), split.size(), "k", &v), 0);
  EXPECT_FALSE(vesk_cbor_text_is_utf8(&v));
  EXPECT_EQ(vesk_cbor_get_text(&v, text, sizeof text, &len), -1);
  ASSERT_EQ(vesk_cbor_get_path(&r, whole.data(), whole.size(), "k", &v), 0);
  EXPECT_TRUE(vesk_cbor_text_is_utf8(&v));
  ASSERT_EQ(vesk_cbor_get_text(&v, text, sizeof text, &len), 0);
  EXPECT_EQ(std::string(text, len), "\xe2\x82\xac" "a");
}

TEST(CoreCborReader, IntegersBoolsAndMapFind) {
  // {"i": 4294967296, "n": -2, "b": false, "x": 1, "x": 2}
  auto doc = hex("a5 6169 1b0000000100000000 616e 21 6162 f4 6178 01 6178 02");
  vesk_cbor_value r, v;
  int64_t i64;
  int32_t i32;
  bool b = true;
  ASSERT_EQ(vesk_cbor_get_path(&r, doc.data(), doc.size(), "i", &v), 0);
  EXPECT_EQ(vesk_cbor_get_int64(&v, &i64), 0);
  EXPECT_EQ(i64, 4294967296);
  EXPECT_EQ(vesk_cbor_get_int(&v, &i32), 0);
  EXPECT_EQ(i32, 0);  // truncated to 32 bits
  ASSERT_EQ(vesk_cbor_get_path(&r, doc.data(), doc.size(), "n", &v), 0);
  EXPECT_EQ(vesk_cbor_get_int(&v, &i32), 0);
  EXPECT_EQ(i32, -2);
  EXPECT_EQ(vesk_cbor_get_bool(&v, &b), -1);
  ASSERT_EQ(vesk_cbor_get_path(&r, doc.data(), doc.size(), "b", &v), 0);
  EXPECT_EQ(vesk_cbor_get_bool(&v, &b), 0);
  EXPECT_FALSE(b);
  EXPECT_EQ(vesk_cbor_get_int(&v, &i32), -1);

  vesk_cbor_value top, x;
  ASSERT_EQ(vesk_cbor_reader_init(&top, doc.data(), doc.size()), 0);
  ASSERT_EQ(vesk_cbor_map_find(&top, "x", &x), 0);
  EXPECT_EQ(vesk_cbor_get_int(&x, &i32), 0);
  EXPECT_EQ(i32, 1);  // the first entry
  EXPECT_EQ(vesk_cbor_map_find(&top, "y", &x), -1);
  EXPECT_EQ(vesk_cbor_map_find(&x, "x", &x), -1);  // not a map
}

TEST(CoreCborReader, IteratesArraysAndIndexesTopLevelArrays) {
  // [1, (_ 2, 3), "z"]
  auto arr = hex("83 01 9f0203ff 617a");
  vesk_cbor_value r, it, inner;
  ASSERT_EQ(vesk_cbor_reader_init(&r, arr.data(), arr.size()), 0);
  ASSERT_EQ(vesk_cbor_enter_array(&r, &it), 0);
  std::vector<int> types;
  for (; !vesk_cbor_at_end(&it); vesk_cbor_next(&it)) types.push_back(vesk_cbor_value_type(&it));
  EXPECT_EQ(types, (std::vector<int>{VESK_CBOR_TYPE_INTEGER, VESK_CBOR_TYPE_ARRAY, VESK_CBOR_TYPE_TEXT}));
  EXPECT_EQ(vesk_cbor_next(&it), -1);
  EXPECT_EQ(vesk_cbor_value_type(&it), VESK_CBOR_TYPE_INVALID);

  ASSERT_EQ(vesk_cbor_get_array_index(&r, arr.data(), arr.size(), 1, &inner), 0);
  ASSERT_EQ(vesk_cbor_enter_array(&inner, &it), 0);
  int32_t n = 0;
  ASSERT_EQ(vesk_cbor_next(&it), 0);
  EXPECT_EQ(vesk_cbor_get_int(&it, &n), 0);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(vesk_cbor_next(&it), 0);
  EXPECT_TRUE(vesk_cbor_at_end(&it));

  EXPECT_EQ(vesk_cbor_get_array_index(&r, arr.data(), arr.size(), 3, &inner), -1);
  auto map = hex("a0");
  EXPECT_EQ(vesk_cbor_get_array_index(&r, map.data(), map.size(), 0, &inner), -1);
  EXPECT_EQ(r.error, 0);
  auto num = hex("01");
  EXPECT_EQ(vesk_cbor_get_array_index(&r, num.data(), num.size(), 0, &inner), -1);
  EXPECT_EQ(r.error, -1);
  EXPECT_EQ(vesk_cbor_enter_array(&r, &it), -1);
}

TEST(CoreCborReader, ItemLength) {
  struct Case {
    const char* hex;
    size_t length;
  } cases[] = {
      {"a1616101 ffee00", 4},          // a map followed by garbage
      {"a2616101", 0},                  // truncated map
      {"bf616101ff 00", 5},             // indefinite map
      {"bf6161ff", 0},                  // key without value
      {"5a ffffffff 00", 0},            // length past the end
      {"9b ffffffffffffffff", 0},       // count past the end
      {"ff", 0},                        // a lone break
      {"1c", 0},                        // reserved additional information
      {"f818", 0},                      // two-byte simple value below 32
      {"7f 6161 4162 ff", 0},           // chunk of another string kind
      {"c1 c2 00", 3},
      {"", 0},
  };
  for (const auto& c : cases) {
    auto b = hex(c.hex);
    EXPECT_EQ(vesk_cbor_item_length(b.data(), b.size()), c.length) << c.hex;
  }
}

TEST(CoreCborReader, DeepNestingIsRefusedNotFollowed) {
  std::vector<uint8_t> deep(100000, 0x81);
  deep.push_back(0x00);
  vesk_cbor_value r;
  EXPECT_EQ(vesk_cbor_item_length(deep.data(), deep.size()), 0u);
  EXPECT_EQ(vesk_cbor_reader_init(&r, deep.data(), deep.size()), -1);
}

}  // namespace core_cbor_test
}  // namespace
