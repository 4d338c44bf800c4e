// Keying an encrypted database: the key statement, the provider SQLCipher reports,
// what an encrypted file looks like from outside, the fixed message for a key that
// does not read the file, the refusal of a library without the codec, and files that
// SQLCipher 4 with its stock OpenSSL provider reads and writes interchangeably.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>

#include "document-store/sqlite/key_statement.h"
#include "document-store/sqlite/sqlite.h"
#include "document-store/sqlite/tests/sqlite_test_support.h"

namespace vesk {
namespace {
namespace unlock_connection_test {

using test::key_of;
using test::read_file;
using test::rows;
using test::run_check;

struct KeyTextCase {
  std::array<uint8_t, 32> key;
  const char* text;
};

TEST(KeyStatementTest, LowercaseHexWithLeadingZerosInARawKeyLiteral) {
  std::array<uint8_t, 32> counting{}, high{}, zero{};
  for (int i = 0; i < 32; ++i) counting[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 32; ++i) high[i] = static_cast<uint8_t>(i % 2 ? 0xab : 0xf0);
  const KeyTextCase cases[] = {
      {counting, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
      {high, "f0abf0abf0abf0abf0abf0abf0abf0abf0abf0abf0abf0abf0abf0abf0abf0ab"},
      {zero, "0000000000000000000000000000000000000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    KeyStatement ks(c.key);
    EXPECT_STREQ(ks.text(), c.text);
    EXPECT_EQ(std::string(ks.statement()), std::string("PRAGMA key = \"x'") + c.text + "'\";");
    EXPECT_EQ(std::string(ks.statement()).size(), KeyStatement::kStatementLength);
  }
}

TEST(KeyStatementTest, WipeZeroesBothWholeBuffers) {
  KeyStatement ks(key_of(0x5c));
  ks.wipe();
  auto zero = [](std::span<const char> b) {
    return std::all_of(b.begin(), b.end(), [](char c) { return c == 0; });
  };
  EXPECT_TRUE(zero(ks.text_buffer()));
  EXPECT_TRUE(zero(ks.statement_buffer()));
}

class UnlockConnectionTest : public test::ScratchDir {
 protected:
  SqliteConnection open(const std::string& name) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path(name).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    return SqliteConnection(db);
  }
  // A keyed file holding one row with a text no encrypted file may show.
  void write_marked(const std::string& name, const std::array<uint8_t, 32>& key) {
    auto db = open(name);
    ASSERT_TRUE(unlock_connection(db.get(), key).has_value());
    EXPECT_EQ(rows(db.get(), "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('" + std::string(kMarker) + "');"),
              std::vector<std::string>{});
  }
  static constexpr const char* kMarker = "plaintext-marker-5f1c";
};

TEST_F(UnlockConnectionTest, ReportsOurProvider) {
  auto db = open("a.db");
  ASSERT_TRUE(unlock_connection(db.get(), key_of(1)).has_value());
  EXPECT_EQ(rows(db.get(), "PRAGMA cipher_provider;"),
            std::vector<std::string>{"vesk-cipher-provider"});
  EXPECT_EQ(rows(db.get(), "PRAGMA cipher_provider_version;"),
            std::vector<std::string>{"vesk-cipher-provider 0.1.0"});
  EXPECT_EQ(rows(db.get(), "PRAGMA cipher_version;"), std::vector<std::string>{"4.14.0 community"});
}

TEST_F(UnlockConnectionTest, EncryptedFileShowsNothingAndReopensWithItsKey) {
  write_marked("a.db", key_of(1));
  std::string bytes = read_file(path("a.db"));
  ASSERT_GE(bytes.size(), 4096u);
  EXPECT_EQ(bytes.find("SQLite format 3"), std::string::npos);
  EXPECT_EQ(bytes.find(kMarker), std::string::npos);
  EXPECT_EQ(bytes.find("CREATE TABLE"), std::string::npos);

  {
    auto plain = open("a.db");
    EXPECT_EQ(rows(plain.get(), "SELECT count(*) FROM sqlite_master;"),
              std::vector<std::string>{"error: file is not a database"});
  }
  auto db = open("a.db");
  ASSERT_TRUE(unlock_connection(db.get(), key_of(1)).has_value());
  EXPECT_EQ(rows(db.get(), "SELECT v FROM t;"), std::vector<std::string>{kMarker});
}

TEST_F(UnlockConnectionTest, UnreadableFileGivesTheFixedMessageAndStaysAsItWas) {
  write_marked("keyed.db", key_of(1));
  {
    auto plain = open("plain.db");
    rows(plain.get(), "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('x');");
  }
  struct Case {
    const char* what;
    const char* file;
    std::array<uint8_t, 32> key;
  } cases[] = {
      {"another key", "keyed.db", key_of(2)},
      {"a key one bit off", "keyed.db", [] { auto k = key_of(1); k[31] ^= 1; return k; }()},
      {"a plaintext file", "plain.db", key_of(1)},
  };
  for (const auto& c : cases) {
    std::string before = read_file(path(c.file));
    {
      auto db = open(c.file);
      auto r = unlock_connection(db.get(), c.key);
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().code, SQLITE_NOTADB) << c.what;
      EXPECT_EQ(r.error().extended_code & 0xff, SQLITE_NOTADB) << c.what;
      EXPECT_EQ(r.error().text(), kNotReadableMessage) << c.what;
    }
    EXPECT_EQ(read_file(path(c.file)), before) << c.what;
  }
  EXPECT_EQ(std::string(kNotReadableMessage).size(), 225u);
}

TEST_F(UnlockConnectionTest, NewFilePassesWithAnyKey) {
  auto db = open("new.db");
  EXPECT_TRUE(unlock_connection(db.get(), key_of(9)).has_value());
}

TEST_F(UnlockConnectionTest, LibraryWithoutTheCodecIsRefusedBeforeTheFileIsTouched) {
  std::string out = run_check("plain", path("p.db"), test::to_hex(key_of(1).data(), 32),
                              "CREATE TABLE t (v);");
  EXPECT_EQ(out, std::string("error 21 21 ") + kNoCipherMessage + "\n");
  EXPECT_EQ(std::string(kNoCipherMessage).size(), 79u);
  EXPECT_TRUE(!std::filesystem::exists(path("p.db")) || std::filesystem::file_size(path("p.db")) == 0);
}

TEST_F(UnlockConnectionTest, FilesAreReadableByStockSqlcipher) {
  const auto key = key_of(0x31);
  const std::string hex = test::to_hex(key.data(), 32);

  write_marked("ours.db", key);
  EXPECT_EQ(run_check("openssl", path("ours.db"), hex, "PRAGMA cipher_provider; SELECT v FROM t;"),
            std::string("openssl\n") + kMarker + "\n");
  EXPECT_EQ(run_check("openssl", path("ours.db"), test::to_hex(key_of(0x32).data(), 32), "SELECT v FROM t;"),
            std::string("error 26 26 ") + kNotReadableMessage + "\n");

  EXPECT_EQ(run_check("openssl", path("theirs.db"), hex,
                      "CREATE TABLE u (n INTEGER, s TEXT); "
                      "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 500) "
                      "INSERT INTO u SELECT n, printf('row %d', n) FROM c;"),
            "");
  auto db = open("theirs.db");
  ASSERT_TRUE(unlock_connection(db.get(), key).has_value());
  EXPECT_EQ(rows(db.get(), "SELECT count(*), max(s) FROM u WHERE s LIKE 'row %';"),
            std::vector<std::string>{"500|row 99"});
  EXPECT_EQ(rows(db.get(), "PRAGMA cipher_integrity_check;"), std::vector<std::string>{});
}

}  // namespace unlock_connection_test
}  // namespace
}  // namespace vesk
