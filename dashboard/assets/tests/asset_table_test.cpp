// The generated fixture table: every file of the folder comes back byte for byte
// through lookup and decode, keys that are not in the table are missing even when they
// land on an occupied entry, the scripts' hashes, and how stored streams decode.
#include <gtest/gtest.h>

#include "dashboard/assets/brotli_stream.h"
#include "dashboard/assets/generator/asset_builder.h"
#include "dashboard/assets/tests/fixture.h"

namespace vesk::assets {
namespace {
namespace asset_table_test {

using test::bytes;

TEST(FixtureTable, EveryFileRoundTrips) {
  const AssetTable table = fixture_assets();
  const auto files = test::fixture_files();
  ASSERT_EQ(table.iterate().size(), files.size());
  for (const auto& [key, content] : files) {
    auto got = table.get(key);
    ASSERT_TRUE(got.has_value()) << key;
    EXPECT_EQ(*got, content) << key;
  }
  // The main script spans several 4096-byte steps both compressed and decoded.
  const AssetEntry* big = table.find("/assets/main-4f2a.js");
  ASSERT_NE(big, nullptr);
  EXPECT_GT(big->stream.size(), 3 * 4096u);
}

TEST(FixtureTable, EachKeyHasItsOwnEntry) {
  const AssetTable table = fixture_assets();
  EXPECT_EQ(table.displacements.size(), (table.entries.size() + 4) / 5);
  for (size_t i = 0; i < table.entries.size(); i++) {
    const std::string_view key = table.entries[i].key;
    EXPECT_EQ(slot_of(key, table.hash_key, table.displacements, table.entries.size()), i) << key;
    EXPECT_EQ(table.find(key), &table.entries[i]) << key;
  }
}

// A key lands on some entry whatever it is; only the exact comparison tells it apart.
TEST(FixtureTable, KeysNotInTheTableAreMissing) {
  const AssetTable table = fixture_assets();
  std::vector<std::string> foreign = {
      "/nope.js", "/index.htm", "/index.html ", std::string("/index.html\0", 12), "index.html",
      "/INDEX.HTML", "/app.js/", "",
  };

  // A key that the hash sends to the very entry holding "/app.js".
  const auto app = slot_of("/app.js", table.hash_key, table.displacements, table.entries.size());
  ASSERT_TRUE(app.has_value());
  for (int i = 0;; i++) {
    const std::string k = "/colliding-" + std::to_string(i) + ".js";
    if (slot_of(k, table.hash_key, table.displacements, table.entries.size()) == app) {
      foreign.push_back(k);
      break;
    }
  }
  for (const std::string& k : foreign) {
    EXPECT_EQ(table.find(k), nullptr) << k;
    EXPECT_FALSE(table.get(k).has_value()) << k;
  }
}

TEST(FixtureTable, ScriptHashesForEveryPage) {
  const AssetTable table = fixture_assets();
  const std::vector<std::string_view> expected = {
      "'sha256-OHml2TCuGZmyeKOkmPfeP9g7qNrlkzD8+i2zHBA6wh0='",  // app.js
      "'sha256-woddHy/dqHLRjzdnVZ1JWFVLDhSqUFejplCzFTmKu3o='",  // assets/main-4f2a.js
  };
  EXPECT_EQ(std::vector<std::string_view>(table.script_hashes.begin(), table.script_hashes.end()), expected);
  EXPECT_EQ(table.page_hashes("/index.html"), expected);
  EXPECT_EQ(table.page_hashes("/about.html"), expected);
}

TEST(BrotliStream, WholeStreamsOnly) {
  const std::vector<uint8_t> text = bytes("a stream of text, a stream of text, a stream of text\n");
  const std::vector<uint8_t> good = build::brotli_compress(text);
  ASSERT_EQ(brotli_decode(good), text);

  const std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0);
  const struct {
    const char* name;
    std::vector<uint8_t> stream;
  } bad[] = {
      {"empty", {}},
      {"truncated", truncated},
      {"trailing byte", trailing},
      {"not brotli", bytes("<!doctype html>")},
      {"all ones", std::vector<uint8_t>(64, 0xff)},
  };
  for (const auto& c : bad) EXPECT_FALSE(brotli_decode(c.stream).has_value()) << c.name;

  // An empty file is a valid, non-empty stream.
  EXPECT_EQ(brotli_decode(build::brotli_compress({})), std::vector<uint8_t>{});
}

}  // namespace asset_table_test
}  // namespace
}  // namespace vesk::assets
