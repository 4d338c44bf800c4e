// The render handler over rendered.db: opening the database (keyed, checked, WAL) and
// SqliteRenderer, which creates a flat table per document type and a temporal table per
// temporal field on first use and applies each render batch in one transaction.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "document-store/render/render.h"
#include "document-store/sqlite/blocking.h"

namespace vesk {

class SqliteRenderer final : public RenderHandler, public std::enable_shared_from_this<SqliteRenderer> {
 public:
  // Does no database work and cannot fail.
  static std::shared_ptr<SqliteRenderer> create(std::shared_ptr<GuardedConnection> connection);

  Future<void, std::string> apply_batch(const RenderBatch& batch) override;

  const std::shared_ptr<GuardedConnection>& connection() const { return connection_; }

  // What a table name stands for in this process: the name it was asked for and its kind.
  struct TableClaim {
    std::string requested;
    bool temporal = false;
  };

 private:
  explicit SqliteRenderer(std::shared_ptr<GuardedConnection> c) : connection_(std::move(c)) {}
  // One operation of a batch: its table and its statement, made ready before the batch
  // takes the connection.
  struct BatchStep;
  // The batch in one transaction on db (its lock held): nothing, or the first failure,
  // after which nothing of the batch is left.
  std::optional<std::string> run_batch(sqlite3* db, const std::vector<BatchStep>& steps);

  std::shared_ptr<GuardedConnection> connection_;
  // Tables created (or found present) by batches that committed since this renderer was
  // built, by their sanitised name. Locked only for a look-up or an insertion, never
  // while SQL runs.
  std::mutex tables_mutex_;
  std::map<std::string, TableClaim> created_tables_;
};

// rendered.db and its renderer. The connection is the one the application's readers of
// the rendered tables share with the renderer.
struct RenderedDb {
  std::shared_ptr<GuardedConnection> connection;
  std::shared_ptr<SqliteRenderer> renderer;
};

// Opens (creating when missing) rendered.db at path, keyed with the 32-byte subkey
// "rendered" and checked like every database of the application, then switched to WAL
// with synchronous NORMAL. Failures: "open rendered db: " + SQLite's text, or
// "spawn_blocking: " + why the task did not complete.
Future<RenderedDb, std::string> open_rendered_db(std::string path, std::span<const uint8_t, 32> key);

// A sanitised name as an SQL identifier: in double quotes, so a name that is an SQL
// keyword or starts with a digit still names a table. Sanitised names hold no quote.
std::string quoted(const std::string& sanitized);

}  // namespace vesk
