// ds.db and rendered.db as the application opens them: created and reopened with their
// keys, refused with the layered text when another key or a plaintext file is there,
// rendered.db in WAL mode with synchronous NORMAL and ds.db left in SQLite's default
// journal mode, and the store record without app and secrets.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app-base/databases.h"

namespace vesk::app_base {
namespace {
namespace databases_test {

namespace fs = std::filesystem;
using Key = std::array<uint8_t, 32>;

// Returns the first column of the first row as text, or an empty string when the statement fails
// or gives no row. The text is copied into out before finalize, which invalidates SQLite's
// pointer. Since st starts as null, finalize is a harmless no-op after a failed prepare.
std::string pragma(const std::shared_ptr<GuardedConnection>& c, const char* sql) {
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(c->db(), sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  return out;
}

class Databases : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vesk-dbs-XXXXXX";
    root = mkdtemp(tmpl);
    key.fill(0x11);
    other.fill(0x22);
  }
  void TearDown() override { fs::remove_all(root); }
  // The span points into the parameter k, so k must outlive the opening. Calling get() here waits
  // for the result before k goes out of scope. Without a key the span stays empty.
  std::expected<Services, std::string> open_ds(std::optional<Key> k, const fs::path& dir) {
    std::optional<std::span<const uint8_t, 32>> span;
    if (k) span.emplace(*k);
    return open_document_store(dir.string(), nullptr, nullptr, span).get();
  }
  fs::path root;
  Key key, other;
};

TEST_F(Databases, DocumentStoreOpensCreatesAndReopens) {
  // Neither "core" nor "nested" exists yet, so the opening has to create both levels.
  const fs::path dir = root / "core" / "nested";
  auto first = open_ds(key, dir);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(fs::is_regular_file(dir / "ds.db"));
  EXPECT_EQ(first->dir, dir.string());
  EXPECT_TRUE(first->store && first->persistence);
  EXPECT_EQ(first->store->persistence(), first->persistence);
  EXPECT_FALSE(first->app);
  EXPECT_FALSE(first->store->signer() || first->store->verifier());
  EXPECT_FALSE(first->secrets);
  ASSERT_TRUE(first->login);
  EXPECT_EQ(first->login->state, LoginState::normal());
  EXPECT_NE(pragma(first->persistence->connection(), "PRAGMA journal_mode"), "wal");
  *first = Services{};
  // The first record was replaced by an empty one just above, dropping its hold on the store
  // before the same file is opened again.
  auto again = open_ds(key, dir);
  ASSERT_TRUE(again) << again.error();
}

TEST_F(Databases, DocumentStoreWithoutKeyIsPlain) {
  auto plain = open_ds(std::nullopt, root);
  ASSERT_TRUE(plain) << plain.error();
  std::ifstream in(root / "ds.db", std::ios::binary);
  std::string head(16, '\0');
  in.read(head.data(), 16);
  // SQLite's plain header is 15 characters and a NUL. The explicit length 16 keeps that NUL, which
  // the constructor without a length would drop.
  EXPECT_EQ(head, std::string("SQLite format 3\0", 16));
}

TEST_F(Databases, DocumentStoreRefusesWhatItsKeyCannotRead) {
  struct Case {
    const char* name;
    std::optional<Key> written_with;
  };
  // The file is written with the other key or with none, then opened with key; both must give the
  // same text.
  for (const Case& c : {Case{"another key", other}, Case{"plaintext file", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root / "ds");
    // The returned services are a temporary that is gone once the check is done, so the file is
    // not held by this record when it is opened again.
    ASSERT_TRUE(open_ds(c.written_with, root / "ds"));
    // An unchanged size after the refusal shows that the existing file was not truncated or
    // recreated.
    const auto size = fs::file_size(root / "ds" / "ds.db");
    auto refused = open_ds(key, root / "ds");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::string("open ds: backend: open encrypted: ") + kNotReadableMessage);
    EXPECT_EQ(fs::file_size(root / "ds" / "ds.db"), size);
  }
}

TEST_F(Databases, DocumentStoreNamesAnUncreatableDirectory) {
  std::ofstream(root / "file") << "x";
  auto r = open_ds(key, root / "file" / "core");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("create state dir: ")) << r.error();
  // The message must not reveal the path, unlike the one init_app_secrets gives for the same
  // situation.
  EXPECT_EQ(r.error().find((root / "file").string()), std::string::npos);
}

TEST_F(Databases, RenderedDbIsWalAndRefusesAnotherKey) {
  const std::string path = (root / "rendered.db").string();
  auto opened = open_rendered_db(path, key).get();
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(pragma(opened->connection, "PRAGMA journal_mode"), "wal");
  // SQLite reports this setting as a number; 1 stands for NORMAL.
  EXPECT_EQ(pragma(opened->connection, "PRAGMA synchronous"), "1");
  EXPECT_EQ(opened->renderer->connection(), opened->connection);
  *opened = RenderedDb{};

  // The earlier handle has been replaced by an empty one, so this opening works on the file left
  // on disk, written under key.
  auto refused = open_rendered_db(path, other).get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::string("open rendered db: ") + kNotReadableMessage);
}

}  // namespace databases_test
}  // namespace
}  // namespace vesk::app_base
