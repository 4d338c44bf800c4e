// Opening ds.db: the connection's flags and settings (its page cache among them), keying
// when a key is given, and the schema script that creates whatever of its four tables
// and six indexes is missing. The script never alters what exists; there is no schema
// version, and a file made before an index was added gets it on its next opening.
#include <sqlite3.h>

#include "document-store/sqlite/sqlite.h"
#include "document-store/sqlite/statement.h"
#include "platform/platform.h"

namespace vesk {

namespace {

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kBusyTimeoutMs = 5000;
// The page cache holds up to 32 MiB of (decrypted) pages, taken only as pages are read:
// the pages of 10,000 documents of up to about 1.5 KiB each, so that a working set that
// size is read without decrypting a page again. SQLite's own default is 2 MiB.
constexpr const char* kPageCache = "PRAGMA cache_size = -32768;";

constexpr const char* kSchemaScript =
    "CREATE TABLE IF NOT EXISTS _ds_documents ("
    "hash BLOB PRIMARY KEY, doc TEXT NOT NULL, luid BLOB NOT NULL, prev_edit BLOB);"
    "CREATE INDEX IF NOT EXISTS idx_documents_type"
    " ON _ds_documents (json_extract(doc, '$._type'));"
    "CREATE INDEX IF NOT EXISTS idx_documents_parent"
    " ON _ds_documents (json_extract(doc, '$.parent.__buf'));"
    "CREATE TABLE IF NOT EXISTS _ds_log ("
    "hash BLOB PRIMARY KEY, prev BLOB, root BLOB NOT NULL, doc_type TEXT,"
    " time INTEGER NOT NULL, received_at INTEGER NOT NULL, cbor BLOB NOT NULL, signed BLOB);"
    "CREATE INDEX IF NOT EXISTS idx_log_root_time ON _ds_log (root, time);"
    "CREATE INDEX IF NOT EXISTS idx_log_root_received ON _ds_log (root, received_at);"
    // The log in the order entries were received, which peers read it in.
    "CREATE INDEX IF NOT EXISTS idx_log_received ON _ds_log (received_at, hash);"
    "CREATE TABLE IF NOT EXISTS _ds_trash ("
    "root BLOB PRIMARY KEY, doc TEXT NOT NULL, luid BLOB NOT NULL, prev_edit BLOB,"
    " doc_type TEXT, deleted_by BLOB NOT NULL, deleted_at INTEGER NOT NULL, grp BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_trash_group ON _ds_trash (grp);"
    "CREATE TABLE IF NOT EXISTS _ds_bans (root BLOB PRIMARY KEY);";

std::expected<SqliteConnection, SqliteError> open_ds(const std::string& path,
                                                     const DatabaseKey* key) {
  if (path.find('\0') != std::string::npos)
    return std::unexpected(
        SqliteError{SQLITE_CANTOPEN, SQLITE_CANTOPEN, "path holds a NUL character"});
  if (!valid_utf8(path))
    return std::unexpected(
        SqliteError{SQLITE_CANTOPEN, SQLITE_CANTOPEN, "path is not valid UTF-8"});

  // The documents are the user's alone: the file is created 0600 (and an older, wider
  // one narrowed) before the library opens it.
  if (auto ready = platform::prepare_private_file(path); !ready)
    return std::unexpected(SqliteError{SQLITE_CANTOPEN, SQLITE_CANTOPEN, ready.error()});
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, kOpenFlags, nullptr);
  SqliteConnection db(raw);
  if (rc != SQLITE_OK) {
    SqliteError e = SqliteError::from_connection(raw, rc);
    if (e.code == SQLITE_CANTOPEN && e.message) *e.message += ": " + path;
    return std::unexpected(e);
  }
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);

  if (key != nullptr) {
    auto unlocked = unlock_connection(db.get(), *key);
    if (!unlocked) return std::unexpected(unlocked.error());
  }
  rc = sqlite3_exec(db.get(), kPageCache, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(SqliteError::from_connection(db.get(), rc));
  rc = sqlite3_exec(db.get(), kSchemaScript, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(SqliteError::from_connection(db.get(), rc));
  return db;
}

}  // namespace

std::expected<SqliteConnection, DsOpenError> open_ds_encrypted(const std::string& path,
                                                               DatabaseKey key) {
  auto db = open_ds(path, &key);
  if (!db) return std::unexpected(DsOpenError{"open encrypted: ", db.error()});
  return std::move(*db);
}

std::expected<SqliteConnection, DsOpenError> open_ds_plain(const std::string& path) {
  auto db = open_ds(path, nullptr);
  if (!db) return std::unexpected(DsOpenError{"open: ", db.error()});
  return std::move(*db);
}

}  // namespace vesk
