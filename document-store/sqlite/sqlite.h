// ds.db and the SQLCipher databases' shared opening: the SQLite error value, an owning
// connection handle, the keying and readability check every encrypted database goes
// through (unlock_connection), and the two openings of ds.db that create its schema.
// These calls block; the document store runs them on its blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

struct sqlite3;

namespace vesk {

// A failure of the SQL layer: primary and extended result code and, when SQLite gave
// one, its message. The printed text is the message, else SQLite's text for the code.
struct SqliteError {
  int code = 0;
  int extended_code = 0;
  std::optional<std::string> message;

  std::string text() const;
  // The error SQLite holds on db after rc (primary code taken from rc).
  static SqliteError from_connection(sqlite3* db, int rc);
};

// The message of a database the given key cannot read (wrong key, a plaintext file or
// another application's file).
extern const char* const kNotReadableMessage;
// The message when the SQLite library in use has no SQLCipher codec.
extern const char* const kNoCipherMessage;

// Owns one open connection; closes it when destroyed.
class SqliteConnection {
 public:
  SqliteConnection() = default;
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  SqliteConnection(SqliteConnection&& other) noexcept : db_(other.release()) {}
  SqliteConnection& operator=(SqliteConnection&& other) noexcept;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  ~SqliteConnection();

  sqlite3* get() const { return db_; }
  sqlite3* release() {
    sqlite3* db = db_;
    db_ = nullptr;
    return db;
  }

 private:
  sqlite3* db_ = nullptr;
};

using DatabaseKey = std::span<const uint8_t, 32>;

// Keys a freshly opened connection with the raw 256-bit key, makes sure the library is
// SQLCipher and that the key reads the file. Runs before any other statement on db.
// The connection stays open on failure; the caller closes it.
std::expected<void, SqliteError> unlock_connection(sqlite3* db, DatabaseKey key);

// Opens (creating when missing) a keyed side database of the application at path:
// the file is made this user's alone (mode 0600, see platform::prepare_private_file),
// the connection is keyed with unlock_connection, then switched to write-ahead logging
// with synchronous NORMAL. rendered.db and sync_progress.db open this way, each on the
// blocking pool. The connection is closed on failure (the file may have been created).
std::expected<SqliteConnection, SqliteError> open_with_wal(const std::string& path, DatabaseKey key);

// A failed opening of ds.db: the step's prefix ("open encrypted: " or "open: ") and
// the SQLite error behind it.
struct DsOpenError {
  std::string prefix;
  SqliteError error;

  std::string text() const { return prefix + error.text(); }
};

// Open (creating when missing) ds.db at path, keyed with key or plain, and create its
// tables and indexes where missing. Nothing is retried; on failure the connection is
// closed (the file may have been created).
std::expected<SqliteConnection, DsOpenError> open_ds_encrypted(const std::string& path,
                                                               DatabaseKey key);
std::expected<SqliteConnection, DsOpenError> open_ds_plain(const std::string& path);

}  // namespace vesk
