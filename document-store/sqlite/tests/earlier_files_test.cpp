// Files that the earlier build of the cipher provider wrote (tests/data/), opened by this
// one: with a raw key in write-ahead mode as rendered.db and the side databases open,
// with a passphrase under SQLCipher 3's settings (HMAC-SHA1, PBKDF2-HMAC-SHA1), and with
// SHA-256 for both. Every page's MAC is checked, the rows read back, a write made and
// read again by a fresh connection.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "document-store/sqlite/sqlite.h"
#include "document-store/sqlite/tests/sqlite_test_support.h"

namespace vesk {
namespace {
namespace earlier_files_test {

using test::rows;
using Rows = std::vector<std::string>;

struct EarlierFile {
  const char* name;
  const char* keying;  // null: the product's raw-key keying with 32 bytes of 0x41
};

const EarlierFile kFiles[] = {
    {"raw_key_wal.db", nullptr},
    {"passphrase_v3.db", "PRAGMA key = 'earlier provider v3'; PRAGMA cipher_compatibility = 3;"},
    {"passphrase_sha256.db",
     "PRAGMA key = 'earlier provider sha256'; PRAGMA cipher_kdf_algorithm = PBKDF2_HMAC_SHA256; "
     "PRAGMA cipher_hmac_algorithm = HMAC_SHA256; PRAGMA kdf_iter = 1000;"},
};

class EarlierFiles : public test::ScratchDir, public ::testing::WithParamInterface<EarlierFile> {
 protected:
  SqliteConnection open_keyed(const std::string& file) {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path(file).c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    SqliteConnection db(raw);
    if (GetParam().keying) {
      EXPECT_EQ(rows(db.get(), GetParam().keying), Rows{"ok"}) << "keying";
    } else {
      std::array<uint8_t, 32> key;
      key.fill(0x41);
      EXPECT_TRUE(unlock_connection(db.get(), key).has_value());
    }
    return db;
  }
};

TEST_P(EarlierFiles, OpenWithTheirMacsCheckedAndTakeWrites) {
  const std::string name = GetParam().name;
  std::filesystem::copy_file(std::string(VESK_SOURCE_DIR) + "/document-store/sqlite/tests/data/" + name, path(name));
  {
    auto db = open_keyed(name);
    EXPECT_EQ(rows(db.get(), "PRAGMA cipher_integrity_check;"), Rows{});
    EXPECT_EQ(rows(db.get(), "SELECT count(*), sum(length(s)), sum(length(b)), max(s) FROM t;"),
              Rows{"300|9192|903|row 99 of the earlier provider"});
    EXPECT_EQ(rows(db.get(), "SELECT s FROM t WHERE n = 257;"), Rows{"row 257 of the earlier provider"});
    EXPECT_EQ(rows(db.get(), "INSERT INTO t (n, s, b) SELECT n + 1000, 'again ' || s, b FROM t;"), Rows{});
  }
  auto db = open_keyed(name);
  EXPECT_EQ(rows(db.get(), "PRAGMA cipher_integrity_check;"), Rows{});
  EXPECT_EQ(rows(db.get(), "SELECT count(*), max(n) FROM t;"), Rows{"600|1300"});
}

INSTANTIATE_TEST_SUITE_P(Files, EarlierFiles, ::testing::ValuesIn(kFiles), [](const auto& info) {
  std::string n = info.param.name;
  return n.substr(0, n.find('.'));
});

}  // namespace earlier_files_test
}  // namespace
}  // namespace vesk
