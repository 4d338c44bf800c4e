// One prepared statement on a connection: prepared afresh for every use, or taken from
// the connection's cache of statement texts and handed back reset, values bound
// by position, columns read as exactly one storage class each. A column of another
// class, text that is not UTF-8, a wrong number of values or a second statement in the
// text are failures of the SQL layer, like SQLite's own.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "document-store/sqlite/sqlite.h"

struct sqlite3_stmt;

namespace vesk {

using Blob = std::vector<uint8_t>;

// A value bound to a parameter: NULL, INTEGER, TEXT or BLOB.
using SqlValue = std::variant<std::monostate, int64_t, std::string, Blob>;

class StatementCache;

class Statement {
 public:
  static std::expected<Statement, SqliteError> prepare(sqlite3* db, std::string_view sql);
  // The same statement text prepared once per connection: taken from cache when it holds
  // it, handed back to it reset and unbound when this object goes. Used under the
  // connection's lock, like the connection itself.
  static std::expected<Statement, SqliteError> cached(sqlite3* db, StatementCache& cache, std::string_view sql);

  Statement(Statement&& other) noexcept
      : db_(other.db_), stmt_(other.stmt_), cache_(other.cache_), cache_key_(std::move(other.cache_key_)) {
    other.stmt_ = nullptr;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds values to parameters 1..n; n must be the statement's parameter count.
  std::expected<void, SqliteError> bind(std::span<const SqlValue> values);
  // true: a row is ready; false: the statement is done.
  std::expected<bool, SqliteError> step();
  // Runs a statement that must return no row.
  std::expected<void, SqliteError> execute();

  std::expected<Blob, SqliteError> blob(int column) const;
  std::expected<std::optional<Blob>, SqliteError> optional_blob(int column) const;
  std::expected<std::string, SqliteError> text(int column) const;
  std::expected<std::optional<std::string>, SqliteError> optional_text(int column) const;
  std::expected<int64_t, SqliteError> integer(int column) const;
  std::expected<std::optional<int64_t>, SqliteError> optional_integer(int column) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  SqliteError column_error(int column, const char* wanted) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  StatementCache* cache_ = nullptr;
  std::string cache_key_;
};

// Prepared statements of one connection by their text, each idle (reset, no values bound,
// so it holds no lock). At most kLimit texts are kept; one more is finalised after use.
// Destroy it before its connection is closed. A schema change needs nothing here: SQLite
// prepares a kept statement again when the schema it was made for has changed.
class StatementCache {
 public:
  static constexpr std::size_t kLimit = 64;
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache();

  // The idle statement of sql, taken out of the cache; null when it holds none.
  sqlite3_stmt* take(std::string_view sql);
  // Keeps stmt (reset and unbound by the caller) for sql, or finalises it when the cache
  // is full or already holds that text.
  void give_back(std::string sql, sqlite3_stmt* stmt);
  std::size_t size() const { return idle_.size(); }

 private:
  std::map<std::string, sqlite3_stmt*, std::less<>> idle_;
};

// Prepares sql, binds values and runs it for its effect.
std::expected<void, SqliteError> execute(sqlite3* db, std::string_view sql, std::span<const SqlValue> values);
// The same with the statement kept in cache.
std::expected<void, SqliteError> execute(sqlite3* db, StatementCache& cache, std::string_view sql,
                                         std::span<const SqlValue> values);

bool valid_utf8(std::string_view s);

}  // namespace vesk
