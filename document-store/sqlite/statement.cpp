// Preparing, binding, stepping and typed column reads over SQLite's C interface.
#include "document-store/sqlite/statement.h"

#include <sqlite3.h>

namespace vesk {

namespace {

// Names a SQLite storage class for the messages of column_error; SQLITE_NULL falls to the default.
const char* class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

// Semicolons count as blank, so "SELECT 1;;" passes in prepare: the tail left after the first
// statement is just ";".
bool only_blank(const char* p) {
  for (; *p != '\0'; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') return false;
  return true;
}

}  // namespace

// Decodes each sequence to its code point and checks that too, since well-formed bit patterns
// alone can still spell forbidden values. E2 82 AC goes 0x02, 0x82, 0x20AC and is accepted. Empty
// input is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input fails here, before the loop below could read past
    // it. As i < n, the subtraction cannot wrap.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Smallest code point that needs each length, indexed by len. C0 80 decodes to 0 with len 2,
    // below 0x80, so it is refused as overlong. ED A0 80 decodes to 0xD800, a surrogate, and is
    // refused as well.
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

// Accepts exactly one statement; trailing blanks and semicolons are allowed.
std::expected<Statement, SqliteError> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(SqliteError::from_connection(db, rc));
  // Takes ownership before the checks below, so that the early return for a second statement still
  // finalizes this one through the destructor.
  Statement s(db, stmt);
  // SQLite reports SQLITE_OK with a null statement for empty or comment-only text, so rc alone
  // does not catch this.
  if (stmt == nullptr)
    return std::unexpected(SqliteError{SQLITE_MISUSE, SQLITE_MISUSE, "statement text holds no statement"});
  // The tail points into sql, which need not end in a NUL; the copy supplies the terminator that
  // only_blank stops at.
  std::string rest(tail, sql.data() + sql.size() - tail);
  if (!only_blank(rest.c_str()))
    return std::unexpected(SqliteError{SQLITE_MISUSE, SQLITE_MISUSE, "statement text holds more than one statement"});
  return s;
}

// Reuses an idle statement with the same text or prepares a new one. Either way cache_ and the key
// are set, which makes the destructor hand the statement back instead of finalizing it. The cache
// must therefore outlive the Statement.
std::expected<Statement, SqliteError> Statement::cached(sqlite3* db, StatementCache& cache, std::string_view sql) {
  if (sqlite3_stmt* kept = cache.take(sql)) {
    Statement s(db, kept);
    s.cache_ = &cache;
    s.cache_key_ = sql;
    return s;
  }
  auto made = prepare(db, sql);
  if (made) {
    made->cache_ = &cache;
    made->cache_key_ = sql;
  }
  return made;
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (cache_ == nullptr) {
    sqlite3_finalize(stmt_);
    return;
  }
  // Reset, it ends its read of the database and so frees the lock it took.
  sqlite3_reset(stmt_);
  // A reset keeps the bound values; without this the next user of the cached statement would
  // inherit them.
  sqlite3_clear_bindings(stmt_);
  cache_->give_back(std::move(cache_key_), stmt_);
}

StatementCache::~StatementCache() {
  // Covers idle statements only; those taken out belong to their Statement.
  for (auto& [sql, stmt] : idle_) sqlite3_finalize(stmt);
}

sqlite3_stmt* StatementCache::take(std::string_view sql) {
  auto it = idle_.find(sql);
  if (it == idle_.end()) return nullptr;
  sqlite3_stmt* stmt = it->second;
  // Removing the entry keeps two Statements from sharing one sqlite3_stmt. A second request for
  // the same text while the first is in use finds nothing and prepares its own.
  idle_.erase(it);
  return stmt;
}

void StatementCache::give_back(std::string sql, sqlite3_stmt* stmt) {
  // Finalizes the returned statement when the cache is full or already holds one for this text, as
  // happens when two with equal text were in use at once.
  if (idle_.size() >= kLimit || !idle_.emplace(std::move(sql), stmt).second) sqlite3_finalize(stmt);
}

// Binds values by position. The count must match exactly, because SQLite would silently treat an
// unbound parameter as NULL.
std::expected<void, SqliteError> Statement::bind(std::span<const SqlValue> values) {
  int want = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<std::size_t>(want) != values.size())
    return std::unexpected(SqliteError{SQLITE_RANGE, SQLITE_RANGE,
                                       "wrong number of parameters: the statement takes " + std::to_string(want) +
                                           ", " + std::to_string(values.size()) + " given"});
  for (int i = 0; i < want; ++i) {
    const SqlValue& v = values[i];
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(v)) {
      // SQLite numbers parameters from 1, so values[0] goes to parameter 1.
      rc = sqlite3_bind_null(stmt_, i + 1);
    } else if (auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt_, i + 1, *n);
    } else if (auto* t = std::get_if<std::string>(&v)) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's values may go away before
      // step.
      rc = sqlite3_bind_text64(stmt_, i + 1, t->data(), t->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      const Blob& b = std::get<Blob>(v);
      // A zero-length BLOB, never NULL, for an empty byte string.
      rc = b.empty() ? sqlite3_bind_zeroblob(stmt_, i + 1, 0)
                     : sqlite3_bind_blob64(stmt_, i + 1, b.data(), b.size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return std::unexpected(SqliteError::from_connection(db_, rc));
  }
  return {};
}

// True means a row is ready for the column readers, false that the statement has finished.
std::expected<bool, SqliteError> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(SqliteError::from_connection(db_, rc));
}

std::expected<void, SqliteError> Statement::execute() {
  auto r = step();
  if (!r) return std::unexpected(r.error());
  if (*r)
    return std::unexpected(SqliteError{SQLITE_MISUSE, SQLITE_MISUSE, "statement returned a row where none was expected"});
  return {};
}

// Call it before any converting column read, since a conversion can change the type SQLite
// reports.
SqliteError Statement::column_error(int column, const char* wanted) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return SqliteError{SQLITE_MISMATCH, SQLITE_MISMATCH,
                     "column " + std::to_string(column) + " (" + (name ? name : "?") + ") holds " +
                         class_name(sqlite3_column_type(stmt_, column)) + ", read as " + wanted};
}

// Readers check the storage class first because SQLite would otherwise convert quietly, for
// instance text to a blob.
std::expected<Blob, SqliteError> Statement::blob(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_BLOB) return std::unexpected(column_error(column, "BLOB"));
  auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  // SQLite returns a null pointer for a zero-length BLOB, which becomes an empty Blob rather than
  // an error.
  return p ? Blob(p, p + n) : Blob{};
}

std::expected<std::optional<Blob>, SqliteError> Statement::optional_blob(int column) const {
  // Only NULL gives an empty optional; any other class goes through blob() and fails there unless
  // it is a BLOB.
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<Blob>{};
  auto b = blob(column);
  if (!b) return std::unexpected(b.error());
  return std::optional<Blob>(std::move(*b));
}

std::expected<std::string, SqliteError> Statement::text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::unexpected(column_error(column, "TEXT"));
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Asked after sqlite3_column_text, so the count is that of the UTF-8 form. Using it rather than
  // a terminator keeps embedded NULs.
  int n = sqlite3_column_bytes(stmt_, column);
  std::string s = p ? std::string(p, n) : std::string();
  // SQLite does not verify the encoding of stored TEXT, so it is checked on reading.
  if (!valid_utf8(s))
    return std::unexpected(SqliteError{SQLITE_MISMATCH, SQLITE_MISMATCH,
                                       "column " + std::to_string(column) + " holds text that is not UTF-8"});
  return s;
}

std::expected<std::optional<std::string>, SqliteError> Statement::optional_text(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>{};
  auto t = text(column);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

std::expected<int64_t, SqliteError> Statement::integer(int column) const {
  // No numeric conversion: a REAL 3.0 is an error, not 3.
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::unexpected(column_error(column, "INTEGER"));
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, column));
}

std::expected<std::optional<int64_t>, SqliteError> Statement::optional_integer(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<int64_t>{};
  auto n = integer(column);
  if (!n) return std::unexpected(n.error());
  return std::optional<int64_t>(*n);
}

std::expected<void, SqliteError> execute(sqlite3* db, std::string_view sql, std::span<const SqlValue> values) {
  auto st = Statement::prepare(db, sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(values); !b) return b;
  return st->execute();
}

// On every path after a successful lookup, failed binds and steps included, st's destructor resets
// the statement and offers it back to the cache.
std::expected<void, SqliteError> execute(sqlite3* db, StatementCache& cache, std::string_view sql,
                                         std::span<const SqlValue> values) {
  auto st = Statement::cached(db, cache, sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(values); !b) return b;
  return st->execute();
}

}  // namespace vesk
