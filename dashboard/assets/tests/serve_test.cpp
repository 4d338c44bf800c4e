// Serving requests from the fixture table: request paths to keys, the fallback chain
// to the page, content types, the "asset not found" error, and that a request is only
// ever answered from the table, whatever path it names on this machine.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "dashboard/assets/generator/asset_builder.h"
#include "dashboard/assets/mime.h"
#include "dashboard/assets/serve.h"
#include "dashboard/assets/tests/fixture.h"

namespace vesk::assets {
namespace {
namespace serve_test {

using test::bytes;
using namespace std::string_view_literals;

TEST(Serve, RequestPaths) {
  const AssetTable table = fixture_assets();
  const struct {
    const char* request;
    const char* key;  // the entry that answers
    const char* type;
  } cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/app.js", "/app.js", "text/javascript"},
      {"/app.js/", "/app.js", "text/javascript"},
      {"app.js", "/app.js", "text/javascript"},
      {"/%61pp.js", "/app.js", "text/javascript"},
      {"/people", "/index.html", "text/html"},
      {"/people/", "/index.html", "text/html"},
      {"/people/42", "/index.html", "text/html"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/guide", "/guide.html", "text/html"},  // ".html" is tried before "/index.html"
      {"/guide/", "/guide.html", "text/html"},
      {"/guide/index", "/guide/index.html", "text/html"},
      {"/my%20file.txt", "/my file.txt", "text/plain"},
      {"/my file.txt", "/my file.txt", "text/plain"},
      {"/empty.txt", "/empty.txt", "text/plain"},
      {"/assets//style-9c1e.css", "/assets/style-9c1e.css", "text/css"},
      {"/assets/./style-9c1e.css", "/assets/style-9c1e.css", "text/css"},
      {"/assets/style-9c1e.css", "/assets/style-9c1e.css", "text/css"},
      {"/assets/main-4f2a.js", "/assets/main-4f2a.js", "text/javascript"},
      {"/assets/mark.svg", "/assets/mark.svg", "image/svg+xml"},
      {"/assets/icon.png", "/assets/icon.png", "image/png"},
      {"/assets/reader.wasm", "/assets/reader.wasm", "application/wasm"},
      {"/assets/inter-latin-400-normal.woff2", "/assets/inter-latin-400-normal.woff2", "application/font-woff"},
      // A file missing under a script's name still gets the page, typed as a page.
      {"/assets/missing.js", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto served = serve_asset(table, c.request);
    ASSERT_TRUE(served.has_value()) << c.request << ": " << served.error();
    EXPECT_EQ(served->key, c.key) << c.request;
    EXPECT_EQ(served->content_type, c.type) << c.request;
    EXPECT_EQ(served->bytes, *table.get(c.key)) << c.request;
  }
}

TEST(Serve, PercentDecoding) {
  const struct {
    const char* in;
    std::string out;
  } cases[] = {
      {"%20", " "},
      {"a%2Fb", "a/b"},
      {"%2", "%2"},
      {"%zz1", "%zz1"},
      {"100%", "100%"},
      {"%e2%82%ac", "\xe2\x82\xac"},
      {"%ff", "\xef\xbf\xbd"},
      {"%c3", "\xef\xbf\xbd"},
      {"%c3x", "\xef\xbf\xbdx"},
      {"%e2%82", "\xef\xbf\xbd"},                                // one replacement for a cut sequence
      {"%ed%a0%80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},     // no surrogates
      {"%c0%af", "\xef\xbf\xbd\xef\xbf\xbd"},                    // no overlong forms
      {"a%00b", std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

// Whatever a request names, the answer comes from the table: paths that climb out,
// absolute paths and NUL bytes make keys that no entry has, so they get the page,
// never a file of this machine, and without a page they fail.
// A folder with a file that is no asset, made the working directory for the test.
struct OutsideFile {
  std::filesystem::path dir, secret, cwd = std::filesystem::current_path();
  OutsideFile() {
    std::string t = (std::filesystem::path(testing::TempDir()) / "vesk-serve-XXXXXX").string();
    if (!mkdtemp(t.data())) return;
    dir = t;
    secret = dir / "secret.txt";
    std::ofstream(secret) << "not an asset\n";
    std::filesystem::create_directories(dir / "inner");
    std::filesystem::current_path(dir / "inner");
  }
  ~OutsideFile() {
    std::error_code ec;
    std::filesystem::current_path(cwd, ec);
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

TEST(Serve, AnswersOnlyFromTheTable) {
  OutsideFile outside;
  ASSERT_FALSE(outside.dir.empty());
  const std::string secret = outside.secret.string();
  const std::string requests[] = {
      "/secret.txt",
      "/../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E%2Fsecret.txt",
      "/assets/../../secret.txt",
      "..%2f..%2fsecret.txt",
      secret,
      "/" + secret,
      "//" + secret,
      "/%2F" + secret.substr(1),
      "file://" + secret,
      std::string("/app.js\0", 8),
      "/app.js%00",
      "/app.js%00.png",
      "/etc/passwd",
      "/../../../../../../etc/passwd",
  };
  const AssetTable table = fixture_assets();
  const auto page = *table.get("/index.html");
  build::BuiltTable empty = *build::assemble({}, {});
  for (const std::string& r : requests) {
    auto served = serve_asset(table, r);
    ASSERT_TRUE(served.has_value()) << r;
    EXPECT_EQ(served->key, "/index.html") << r;
    EXPECT_EQ(served->bytes, page) << r;
    auto none = serve_asset(empty.view(), r);
    ASSERT_FALSE(none.has_value()) << r;
    EXPECT_TRUE(none.error().starts_with("asset not found: /")) << none.error();
  }
}

TEST(Serve, NotFound) {
  const std::vector<uint8_t> page = bytes("<!doctype html><p>page</p>");
  const std::vector<uint8_t> corrupt = bytes("definitely not a brotli stream");
  const struct {
    const char* name;
    std::vector<build::BuiltTable::Entry> entries;
    const char* request;
    const char* result;  // the key served, or the error
  } cases[] = {
      {"corrupt stream, no page", {{"/x", corrupt}}, "/x", "asset not found: /x"},
      {"corrupt stream falls back to the page",
       {{"/x", corrupt}, {"/index.html", build::brotli_compress(page)}}, "/x", "/index.html"},
      {"corrupt page", {{"/index.html", corrupt}}, "/", "asset not found: /index.html"},
      {"empty table", {}, "", "asset not found: /index.html"},
      {"decoded request path in the error", {}, "/a%20b/", "asset not found: /a b"},
  };
  for (const auto& c : cases) {
    auto t = build::assemble(c.entries, {});
    ASSERT_TRUE(t.has_value()) << c.name;
    auto served = serve_asset(t->view(), c.request);
    EXPECT_EQ(served ? served->key : served.error(), c.result) << c.name;
  }
}

TEST(ContentType, SignatureThenExtension) {
  const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0};
  const std::vector<uint8_t> text = bytes("plain words");
  const struct {
    const char* path;
    std::vector<uint8_t> content;
    const char* type;
  } cases[] = {
      {"/icon.png", png, "image/png"},
      {"/icon.bin", png, "image/png"},                  // content first
      {"/picture.svg", png, "image/svg+xml"},           // an SVG is typed by its name
      {"/font.woff", bytes("wOFF\x00\x01"sv), "application/font-woff"},
      {"/font.woff2", bytes("wOF2\x00\x01"sv), "application/font-woff"},
      {"/m.wasm", {0, 'a', 's', 'm', 1, 0, 0, 0}, "application/wasm"},
      {"/p.webp", bytes("RIFF\x10\x00\x00\x00WEBPVP8 "sv), "image/webp"},
      {"/a.js", text, "text/javascript"},
      {"/a.mjs", text, "text/javascript"},
      {"/a.css", text, "text/css"},
      {"/a.json", text, "application/json"},
      {"/a.jsonld", text, "application/ld+json"},
      {"/a.csv", text, "text/csv"},
      {"/a.ico", text, "image/vnd.microsoft.icon"},
      {"/a.txt", text, "text/plain"},
      {"/a.bin", text, "application/octet-stream"},
      {"/a.unknown", text, "text/html"},
      {"/people", text, "text/html"},
      {"/a.js", {}, "text/javascript"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type(c.path, c.content), c.type) << c.path;
}

}  // namespace serve_test
}  // namespace
}  // namespace vesk::assets
