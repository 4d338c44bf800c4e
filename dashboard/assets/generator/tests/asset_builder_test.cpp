// Building tables: the displacement search places every key on its own entry for
// tables of any size, deterministically; duplicate keys are refused; and the
// vesk-embed-assets step embeds the placeholder page when the build output is missing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "dashboard/assets/generator/asset_builder.h"

namespace vesk::assets::build {
namespace {
namespace asset_builder_test {

namespace fs = std::filesystem;

// The hash and table tests call the builder in process, while the EmbedStep tests run the built
// tool through a shell and read back the two files it wrote. The hash tests compare the slots the
// builder reports with what the runtime's slot_of computes from the same hash key and pairs, so
// both sides have to agree. The tool's output lives in temporary folders that go away with their
// objects, so its text is held in strings for the checks.
std::vector<std::string> keys(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; i++) out.push_back("/assets/file-" + std::to_string(i) + ".js");
  return out;
}

TEST(PerfectHash, EveryKeyOnItsOwnEntry) {
  // The sizes straddle a step in the pair count: 5 keys take one pair, 6 take two, and 51 take (51
  // + 4) / 5 = 11.
  for (size_t n : {1u, 2u, 5u, 6u, 51u, 300u, 2000u}) {
    const auto k = keys(n);
    auto ph = build_perfect_hash(k);
    // The streamed error() is evaluated only when the assertion fails; calling it on a result that
    // holds a value is not allowed.
    ASSERT_TRUE(ph.has_value()) << n << ": " << ph.error();
    EXPECT_EQ(ph->pairs.size(), (n + kKeysPerPair - 1) / kKeysPerPair) << n;
    std::set<size_t> used;
    for (size_t i = 0; i < n; i++) {
      // slot_of returns an optional, so a lookup that finds no slot fails this comparison too.
      EXPECT_EQ(slot_of(k[i], ph->hash_key, ph->pairs, n), ph->slots[i]) << n << " " << k[i];
      used.insert(ph->slots[i]);
    }
    // Together with the bound below, n distinct slots that are all less than n make a permutation:
    // no entry is shared and none is left free.
    EXPECT_EQ(used.size(), n) << n;
    EXPECT_LT(*used.rbegin(), n) << n;
  }
}

TEST(PerfectHash, SameKeysSameTable) {
  const auto k = keys(51);
  auto a = build_perfect_hash(k), b = build_perfect_hash(k), c = build_perfect_hash(k, 1);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->hash_key, b->hash_key);
  EXPECT_EQ(a->slots, b->slots);
  // A different seed has to reach the hash key; the slots of the two tables are not compared.
  EXPECT_NE(a->hash_key, c->hash_key);
}

TEST(PerfectHash, EdgeCases) {
  auto empty = build_perfect_hash({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->pairs.empty());
  // With no entries, slot_of has to return before it takes a remainder by zero.
  EXPECT_FALSE(slot_of("/index.html", empty->hash_key, empty->pairs, 0).has_value());

  // The equal keys are not neighbours, so comparing adjacent input keys would miss them. They hash
  // alike under every hash key, so no pair could separate them.
  const std::vector<std::string> dup = {"/a", "/b", "/a"};
  auto refused = build_perfect_hash(dup);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "duplicate key /a");
}

TEST(BuildTable, KeepsTheFilesAndHashesTheScripts) {
  const std::vector<SourceFile> files = {
      {"/index.html", {'<', 'p', '>'}},
      {"/b.js", {'2'}},
      {"/a.mjs", {'1'}},
      {"/style.css", {'*'}},
  };
  auto t = build_table(files);
  ASSERT_TRUE(t.has_value()) << t.error();
  const AssetTable view = t->view();
  for (const SourceFile& f : files) EXPECT_EQ(view.get(f.key), f.content) << f.key;
  ASSERT_EQ(t->script_hashes.size(), 2u);
  // The order is that of the hash text, not of the keys: the digest of "2" begins with "1" in
  // Base64 and that of "1" with "a", and digits sort before letters.
  EXPECT_EQ(t->script_hashes, (std::vector<std::string>{csp_hash(std::vector<uint8_t>{'2'}),
                                                        csp_hash(std::vector<uint8_t>{'1'})}));
  // "'sha256-" + 44 Base64 characters + "'".
  EXPECT_EQ(csp_hash({}), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

// A fresh folder of its own under the temporary directory, removed afterwards.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::path(testing::TempDir()) / "vesk-embed-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in t, so it needs the writable buffer. On
    // failure the path stays empty, which the tests assert against before using it.
    path = mkdtemp(t.data()) ? fs::path(t) : fs::path();
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code reports failure without throwing a filesystem error out of
    // the destructor.
    fs::remove_all(path, ec);
  }
};

// Runs the build step as the build does, writing into its own folder.
struct Embed {
  TempDir out;
  int status = -1;
  std::string source, deps;

  explicit Embed(const fs::path& dist) {
    const fs::path tool = fs::path(VESK_BINARY_DIR) / "dashboard/assets/vesk-embed-assets";
    const fs::path placeholder = fs::path(VESK_SOURCE_DIR) / "dashboard/assets/placeholder";
    const std::string cmd = "'" + tool.string() + "' '" + dist.string() + "' '" + placeholder.string() + "' '" +
                            (out.path / "out.cpp").string() + "' the_assets '" + (out.path / "out.d").string() +
                            "' 2>/dev/null";
    const int rc = std::system(cmd.c_str());
    // The exit code means something only after a normal exit; a tool ended by a signal leaves -1,
    // which no test accepts.
    status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    source = read(out.path / "out.cpp");
    deps = read(out.path / "out.d");
  }
  // Each dependency stands on a line of its own, escaped as make wants it.
  bool depends_on(const std::string& escaped) const {
    // The leading spaces and the line ending pin the whole path, so "/t/dist" is not found inside
    // "/t/dist/assets". The last dependency has no continuation backslash, hence the second form.
    return deps.find("  " + escaped + " \\\n") != std::string::npos || deps.ends_with("  " + escaped + "\n");
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

TEST(EmbedStep, MissingBuildOutputEmbedsThePlaceholder) {
  TempDir web;
  ASSERT_FALSE(web.path.empty());
  Embed e(web.path / "dist");
  ASSERT_EQ(e.status, 0);
  EXPECT_NE(e.source.find("vesk::assets {\n\nAssetTable the_assets()"), std::string::npos);
  EXPECT_NE(e.source.find("\"/index.html\""), std::string::npos);
  EXPECT_NE(e.source.find("dashboard/assets/placeholder"), std::string::npos);
  // Generated again once the output folder appears in the folder above it.
  EXPECT_TRUE(e.depends_on(web.path.string())) << e.deps;
}

TEST(EmbedStep, DependsOnEveryFileAndFolder) {
  TempDir top;
  ASSERT_FALSE(top.path.empty());
  const fs::path dist = top.path / "dist";
  fs::create_directories(dist / "assets");
  // Each temporary stream closes at the end of its statement, so the content is on disk before the
  // tool runs.
  std::ofstream(dist / "index.html") << "<p>page</p>";
  std::ofstream(dist / "assets" / "a b.js") << "1";
  Embed e(dist);
  ASSERT_EQ(e.status, 0);
  EXPECT_NE(e.source.find("\"/assets/a b.js\""), std::string::npos);
  EXPECT_EQ(e.source.find("placeholder"), std::string::npos);
  for (const std::string& dep : {dist.string(), (dist / "assets").string(), (dist / "index.html").string(),
                                 (dist / "assets").string() + "/a\\ b.js"})
    EXPECT_TRUE(e.depends_on(dep)) << dep << "\n" << e.deps;
}

}  // namespace asset_builder_test
}  // namespace
}  // namespace vesk::assets::build
