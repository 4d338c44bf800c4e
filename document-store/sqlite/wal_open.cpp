// Opening the application's keyed side databases (rendered.db, sync_progress.db): the
// file readied for this user alone, the connection keyed and checked, then write-ahead
// logging with synchronous NORMAL. What each database holds is its owner's business.
#include <sqlite3.h>

#include "document-store/sqlite/sqlite.h"
#include "platform/platform.h"

namespace vesk {

std::expected<SqliteConnection, SqliteError> open_with_wal(const std::string& path, DatabaseKey key) {
  if (auto ready = platform::prepare_private_file(path); !ready)
    return std::unexpected(SqliteError{SQLITE_CANTOPEN, SQLITE_CANTOPEN, ready.error()});
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  SqliteConnection db(raw);
  if (rc != SQLITE_OK) return std::unexpected(SqliteError::from_connection(raw, rc));
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), 5000);
  if (auto unlocked = unlock_connection(db.get(), key); !unlocked) return std::unexpected(unlocked.error());
  const int wal = sqlite3_exec(db.get(), "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr, nullptr,
                               nullptr);
  if (wal != SQLITE_OK) return std::unexpected(SqliteError::from_connection(db.get(), wal));
  return db;
}

}  // namespace vesk
