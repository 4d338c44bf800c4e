// Opening ds.db keyed and plain: the schema after repeated opens, the connection's
// settings, and the texts a failed opening gives.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "document-store/sqlite/sqlite.h"
#include "document-store/sqlite/tests/sqlite_test_support.h"

namespace vesk {
namespace {
namespace ds_open_test {

using test::key_of;
using test::rows;
using Rows = std::vector<std::string>;

// Fixture for opening databases inside a scratch directory, whose path() turns a bare file name
// into a path there. The connection is handed back by value, so the block that holds it decides
// when the file closes. Tests that reopen a file rely on that.
class DsOpenTest : public test::ScratchDir {
 protected:
  // key_seed selects the key only when encrypted is true; a plain open ignores it. With the
  // default seed, two encrypted opens of one name use the same key.
  std::expected<SqliteConnection, DsOpenError> open(bool encrypted, const std::string& name,
                                                    uint8_t key_seed = 1) {
    auto key = key_of(key_seed);
    return encrypted ? open_ds_encrypted(path(name), key) : open_ds_plain(path(name));
  }
};

// Listed in the order kObjectsQuery sorts them, by type and then name, because the comparison is
// on the whole list. A new table or index must be inserted at its sorted place.
const Rows kSchemaObjects = {
    "index|idx_documents_parent|_ds_documents", "index|idx_documents_type|_ds_documents",
    "index|idx_log_received|_ds_log",           "index|idx_log_root_received|_ds_log",
    "index|idx_log_root_time|_ds_log",          "index|idx_trash_group|_ds_trash",
    "table|_ds_bans|_ds_bans",
    "table|_ds_documents|_ds_documents",        "table|_ds_log|_ds_log",
    "table|_ds_trash|_ds_trash",
};

struct TableColumns {
  const char* table;
  Rows columns;  // name|type|notnull|pk
};
const TableColumns kColumns[] = {
    {"_ds_documents", {"hash|BLOB|0|1", "doc|TEXT|1|0", "luid|BLOB|1|0", "prev_edit|BLOB|0|0"}},
    {"_ds_log",
     {"hash|BLOB|0|1", "prev|BLOB|0|0", "root|BLOB|1|0", "doc_type|TEXT|0|0", "time|INTEGER|1|0",
      "received_at|INTEGER|1|0", "cbor|BLOB|1|0", "signed|BLOB|0|0"}},
    {"_ds_trash",
     {"root|BLOB|0|1", "doc|TEXT|1|0", "luid|BLOB|1|0", "prev_edit|BLOB|0|0", "doc_type|TEXT|0|0",
      "deleted_by|BLOB|1|0", "deleted_at|INTEGER|1|0", "grp|BLOB|1|0"}},
    {"_ds_bans", {"root|BLOB|0|1"}},
};

// The name filter leaves out SQLite's own objects, such as the automatic indexes behind primary
// keys that are not rowids.
const char* kObjectsQuery =
    "SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name;";

TEST_F(DsOpenTest, SchemaIsCompleteAfterTwoOpensAndKeepsRows) {
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    const std::string name = encrypted ? "enc.db" : "plain.db";
    {
      // The inner block closes the first connection, so the second open meets a finished file with
      // a row in it. Schema setup that failed on existing objects or recreated them would show up
      // below.
      auto db = open(encrypted, name);
      ASSERT_TRUE(db) << db.error().text();
      EXPECT_EQ(rows(db->get(), "INSERT INTO _ds_bans VALUES (x'01');"), Rows{});
    }
    auto db = open(encrypted, name);
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ(rows(db->get(), kObjectsQuery), kSchemaObjects);
    // "notnull" is quoted in the query because NOTNULL is an SQLite keyword.
    for (const auto& t : kColumns)
      EXPECT_EQ(rows(db->get(), std::string("SELECT name, type, \"notnull\", pk FROM pragma_table_info('") + t.table + "');"),
                t.columns) << t.table;
    EXPECT_EQ(rows(db->get(), "SELECT name FROM pragma_index_info('idx_log_root_time');"), (Rows{"root", "time"}));
    EXPECT_EQ(rows(db->get(), "SELECT name FROM pragma_index_info('idx_log_root_received');"), (Rows{"root", "received_at"}));
    EXPECT_EQ(rows(db->get(), "SELECT name FROM pragma_index_info('idx_log_received');"), (Rows{"received_at", "hash"}));
    EXPECT_EQ(rows(db->get(), "SELECT name FROM pragma_index_info('idx_trash_group');"), Rows{"grp"});
    EXPECT_EQ(rows(db->get(), "SELECT hex(root) FROM _ds_bans;"), Rows{"01"});
  }
}

TEST_F(DsOpenTest, ConnectionSettings) {
  auto db = open(true, "a.db");
  ASSERT_TRUE(db);
  EXPECT_EQ(rows(db->get(), "PRAGMA busy_timeout;"), Rows{"5000"});
  EXPECT_EQ(rows(db->get(), "PRAGMA journal_mode;"), Rows{"delete"});
  // Extended result codes are on: a duplicate key names the primary-key constraint.
  rows(db->get(), "INSERT INTO _ds_bans VALUES (x'02');");
  // Called directly because the result code itself is under test. SQLITE_CONSTRAINT_PRIMARYKEY is
  // 1555, which is 19 (SQLITE_CONSTRAINT) plus 6 * 256; without extended codes the call would
  // return plain 19.
  EXPECT_EQ(sqlite3_exec(db->get(), "INSERT INTO _ds_bans VALUES (x'02');", nullptr, nullptr, nullptr),
            SQLITE_CONSTRAINT_PRIMARYKEY);
}

// A fresh connection reads 10,000 documents of 1.4 KiB once; reading them all again
// takes no page from the file (none is decrypted again): ds.db's page cache holds them.
TEST_F(DsOpenTest, AWorkingSetOf10000DocumentsIsReadAgainFromThePageCache) {
  // Must agree with the literal 9999 in the insert below, which makes the rows 0 to 9999.
  constexpr int kDocuments = 10000;
  {
    auto db = open(true, "a.db");
    ASSERT_TRUE(db) << db.error().text();
    // Each hash is the row number padded to 32 digits and cast to 32 bytes. In SQLite's printf,
    // %.1400c repeats the character 1400 times, so document 0 is 15 + 1400 + 2 = 1417 characters
    // long.
    EXPECT_EQ(rows(db->get(),
                   "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
                   "INSERT INTO _ds_documents (hash, doc, luid) "
                   "SELECT CAST(printf('%032d', i) AS BLOB), printf('{\"n\":%d,\"body\":\"%.1400c\"}', i, 'x'), "
                   "zeroblob(32) FROM n;"),
              Rows{});
  }
  // A new connection starts with an empty page cache, so the pages the insert left in memory
  // cannot serve the first pass.
  auto db = open(true, "a.db");
  ASSERT_TRUE(db) << db.error().text();
  sqlite3_stmt* st = nullptr;
  // Builds the key with the same printf and cast as the insert; a different padding would find no
  // row.
  ASSERT_EQ(sqlite3_prepare_v2(db->get(), "SELECT length(doc) FROM _ds_documents WHERE hash = CAST(printf('%032d', ?1) AS BLOB);",
                               -1, &st, nullptr),
            SQLITE_OK);
  auto read_all = [&] {
    for (int i = 0; i < kDocuments; ++i) {
      sqlite3_bind_int(st, 1, i);
      ASSERT_EQ(sqlite3_step(st), SQLITE_ROW) << i;
      ASSERT_GT(sqlite3_column_int(st, 0), 1400);
      // A statement that has been stepped must be reset before its parameter can be bound again.
      sqlite3_reset(st);
    }
  };
  int misses = 0, unused = 0;
  read_all();
  // The last argument, 1, sets the counter back to zero after reading it, so the next reading
  // counts the second pass alone.
  sqlite3_db_status(db->get(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &unused, 1);
  // Documents can share a page, so misses may be fewer than documents; the bound is a loose 2500.
  EXPECT_GT(misses, kDocuments / 4);  // the first pass read the file
  read_all();
  sqlite3_db_status(db->get(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &unused, 0);
  EXPECT_EQ(misses, 0);
  // A statement left unfinalized would keep the connection from closing fully when db is
  // destroyed.
  sqlite3_finalize(st);
}

TEST_F(DsOpenTest, ExpressionIndexesServeTypeAndParentQueries) {
  auto db = open(true, "a.db");
  ASSERT_TRUE(db);
  const std::string parent(64, 'a');
  // The second row's parent is the number 7, so '$.parent.__buf' extracts NULL from it. The row is
  // still accepted by the index and never equals the searched text.
  rows(db->get(), "INSERT INTO _ds_documents VALUES (x'01', '{\"_type\":\"note\",\"parent\":{\"__buf\":\"" + parent +
                      "\"}}', x'', NULL), (x'02', '{\"_type\":\"note\",\"parent\":7}', x'', NULL);");
  EXPECT_EQ(rows(db->get(), "SELECT hex(hash) FROM _ds_documents WHERE json_extract(doc, '$.parent.__buf') = '" + parent + "';"),
            Rows{"01"});
  // SQLite uses an expression index only when the query writes the same expression as the index,
  // so the json_extract paths here must match the schema's.
  Rows plan = rows(db->get(), "EXPLAIN QUERY PLAN SELECT hash FROM _ds_documents WHERE json_extract(doc, '$.parent.__buf') = 'x';");
  ASSERT_FALSE(plan.empty());
  EXPECT_NE(plan[0].find("idx_documents_parent"), std::string::npos) << plan[0];
  plan = rows(db->get(), "EXPLAIN QUERY PLAN SELECT hash FROM _ds_documents WHERE json_extract(doc, '$._type') = 'note';");
  ASSERT_FALSE(plan.empty());
  EXPECT_NE(plan[0].find("idx_documents_type"), std::string::npos) << plan[0];
}

// A file made before the log had its index in received order gets it when opened, its
// rows kept, and a read of the log in that order goes through it.
TEST_F(DsOpenTest, AFileWithoutTheReceivedOrderIndexGetsIt) {
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    const std::string name = encrypted ? "enc.db" : "plain.db";
    {
      auto db = open(encrypted, name);
      ASSERT_TRUE(db) << db.error().text();
      EXPECT_EQ(rows(db->get(), "DROP INDEX idx_log_received; INSERT INTO _ds_log (hash, root, time, received_at, cbor) "
                                "VALUES (x'01', x'02', 3, 4, x'a0');"),
                Rows{});
    }
    auto db = open(encrypted, name);
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ(rows(db->get(), kObjectsQuery), kSchemaObjects);
    EXPECT_EQ(rows(db->get(), "SELECT hex(hash), received_at FROM _ds_log;"), Rows{"01|4"});
    // The index holds (received_at, hash), so it serves both the range condition and the ordering.
    Rows plan = rows(db->get(), "EXPLAIN QUERY PLAN SELECT hash FROM _ds_log WHERE received_at > 3 ORDER BY received_at, hash;");
    ASSERT_FALSE(plan.empty());
    EXPECT_NE(plan[0].find("idx_log_received"), std::string::npos) << plan[0];
  }
}

TEST_F(DsOpenTest, ExistingTableIsLeftAsItIs) {
  {
    // Opened through SQLite directly, so that the odd _ds_bans table exists before the schema
    // setup first runs on this file.
    sqlite3* raw = nullptr;
    sqlite3_open(path("a.db").c_str(), &raw);
    SqliteConnection db(raw);
    rows(db.get(), "CREATE TABLE _ds_bans (other TEXT); INSERT INTO _ds_bans VALUES ('kept');");
  }
  auto db = open(false, "a.db");
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(rows(db->get(), "SELECT * FROM _ds_bans;"), Rows{"kept"});
  // Four is the existing _ds_bans plus the three tables the open added.
  EXPECT_EQ(rows(db->get(), "SELECT count(*) FROM sqlite_master WHERE type = 'table';"), Rows{"4"});
}

TEST_F(DsOpenTest, FailedOpeningsNameTheirStep) {
  // Each connection is a temporary that closes at the end of its statement, leaving finished files
  // for the cases below.
  ASSERT_TRUE(open(true, "enc.db", 1));
  ASSERT_TRUE(open(false, "plain.db"));
  const std::string readability = std::string("open encrypted: ") + kNotReadableMessage;
  // In the third case key is unused, since encrypted is false. All three share one result code, so
  // the text is what tells the failing step apart.
  struct Case {
    const char* what;
    bool encrypted;
    const char* file;
    uint8_t key;
    int code;
    std::string text;
  } cases[] = {
      {"encrypted file, other key", true, "enc.db", 2, SQLITE_NOTADB, readability},
      {"plaintext file, a key", true, "plain.db", 1, SQLITE_NOTADB, readability},
      {"encrypted file, no key", false, "enc.db", 0, SQLITE_NOTADB, "open: file is not a database"},
  };
  for (const auto& c : cases) {
    auto db = open(c.encrypted, c.file, c.key);
    ASSERT_FALSE(db) << c.what;
    EXPECT_EQ(db.error().error.code, c.code) << c.what;
    EXPECT_EQ(db.error().text(), c.text) << c.what;
  }
  // The files are still readable with their own keys.
  EXPECT_TRUE(open(true, "enc.db", 1));
  EXPECT_TRUE(open(false, "plain.db"));
}

TEST_F(DsOpenTest, PathsSqliteCannotUse) {
  // SQLite creates a missing file but not a missing directory.
  const std::string missing_dir = path("no-such-dir/ds.db");
  auto db = open_ds_encrypted(missing_dir, key_of(1));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().error.code, SQLITE_CANTOPEN);
  EXPECT_EQ(db.error().text(), "open encrypted: unable to open database file: " + missing_dir);

  // The path is a std::string because a C string would end at the NUL, leaving just "a". The other
  // cases are bytes UTF-8 forbids: ff appears in no sequence, c0 af is an overlong "/", and ed a0
  // 80 encodes the surrogate U+D800.
  struct Case {
    std::string path;
    std::string text;
  } cases[] = {
      {path("a") + std::string(1, '\0') + "b.db", "open: path holds a NUL character"},
      {path("bad-\xff.db"), "open: path is not valid UTF-8"},
      {path("bad-\xc0\xaf.db"), "open: path is not valid UTF-8"},
      {path("bad-\xed\xa0\x80.db"), "open: path is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = open_ds_plain(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
  }
  // Has to come before the next open, which does create a file.
  EXPECT_TRUE(std::filesystem::is_empty(dir_)) << "no file may be created for a refused path";
  // Valid two-byte and four-byte sequences pass, so the check refuses malformed bytes and not
  // every non-ASCII name.
  EXPECT_TRUE(open_ds_plain(path("caf\xc3\xa9-\xf0\x9f\x93\x84.db")));
}

}  // namespace ds_open_test
}  // namespace
}  // namespace vesk
