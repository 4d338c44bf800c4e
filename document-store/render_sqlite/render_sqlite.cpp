// Applying render batches to rendered.db: each batch one transaction, its tables made on
// first use, the first failure rolling the whole batch back; a short batch runs on the
// caller's thread when the connection is free, any other on one blocking task.
// Names are quoted, and a table name belongs to the first type or temporal field that
// renders into it: another name that sanitises to the same table is refused.
#include "document-store/render_sqlite/render_sqlite.h"

#include <sqlite3.h>

#include "document-store/sqlite/statement.h"

namespace vesk {

namespace {

std::string flat_table_sql(const std::string& name) {
  return "CREATE TABLE IF NOT EXISTS " + quoted(name) +
         " (\"hash\" BLOB PRIMARY KEY, \"uid\" BLOB, \"luid\" BLOB, \"parent\" BLOB, \"createdAt\" INTEGER,"
         " \"updatedAt\" INTEGER, \"content\" TEXT NOT NULL);";
}

std::string temporal_table_sql(const std::string& name) {
  return "CREATE TABLE IF NOT EXISTS " + quoted(name) +
         " (\"doc_hash\" BLOB NOT NULL, \"key\" TEXT NOT NULL, \"added_at\" INTEGER NOT NULL, \"added_by\" BLOB,"
         " \"removed_at\" INTEGER, \"removed_by\" BLOB, \"row\" TEXT NOT NULL);"
         " CREATE INDEX IF NOT EXISTS " +
         quoted("idx_" + name + "_active") + " ON " + quoted(name) + " (\"doc_hash\", \"key\", \"removed_at\");";
}

SqlValue bytes_or_null(const CborValue& row, std::string_view key) {
  const CborValue* v = row.map_get(key);
  if (v && v->is_bytes()) return Blob(*v->as_bytes());
  return std::monostate{};
}

SqlValue i64_or_null(const CborValue& row, std::string_view key) {
  const CborValue* v = row.map_get(key);
  if (v)
    if (auto n = v->as_i64()) return *n;
  return std::monostate{};
}

// An integer from 0 to 2^64 - 1 as the signed value with the same 64 bits, else 0.
int64_t added_at_of(const CborValue& row) {
  const CborValue* v = row.map_get("addedAt");
  if (v)
    if (auto n = v->as_u64()) return static_cast<int64_t>(*n);
  return 0;
}

Blob blob_of(const Hash& h) { return Blob(h.bytes.begin(), h.bytes.end()); }

// One operation's statement: its text, values and the prefix of its SQLite failure.
struct Prepared {
  std::string sql;
  std::vector<SqlValue> values;
  std::string prefix;
};

std::expected<Prepared, std::string> prepare_op(const RenderOp& op, const std::string& name) {
  const std::string table = quoted(name);
  if (const auto* u = std::get_if<RenderOp::Upsert>(&op.v)) {
    auto content = to_json_text(u->row);
    if (!content) return std::unexpected("encode json: " + content.error().message());
    return Prepared{"INSERT OR REPLACE INTO " + table +
                        " (\"hash\", \"uid\", \"luid\", \"parent\", \"createdAt\", \"updatedAt\", \"content\")"
                        " VALUES (?, ?, ?, ?, ?, ?, ?)",
                    {blob_of(u->hash), bytes_or_null(u->row, "uid"), bytes_or_null(u->row, "luid"),
                     bytes_or_null(u->row, "parent"), i64_or_null(u->row, "createdAt"),
                     i64_or_null(u->row, "updatedAt"), std::move(*content)},
                    "upsert: "};
  }
  if (const auto* d = std::get_if<RenderOp::Delete>(&op.v))
    return Prepared{"DELETE FROM " + table + " WHERE \"hash\" = ?", {blob_of(d->hash)}, "delete: "};
  if (const auto* t = std::get_if<RenderOp::TemporalInsert>(&op.v)) {
    auto row_text = to_json_text(t->row);
    if (!row_text) return std::unexpected("encode temporal row: " + row_text.error().message());
    const CborValue* doc_hash = t->row.map_get("docHash");
    if (doc_hash == nullptr || !doc_hash->is_bytes()) return std::unexpected(std::string("temporal row missing docHash"));
    const CborValue* key = t->row.map_get("key");
    auto key_text = to_json_text(key ? *key : CborValue::null());
    if (!key_text) return std::unexpected("encode temporal key: " + key_text.error().message());
    return Prepared{"INSERT INTO " + table +
                        " (\"doc_hash\", \"key\", \"added_at\", \"added_by\", \"row\") VALUES (?, ?, ?, ?, ?)",
                    {Blob(*doc_hash->as_bytes()), std::move(*key_text), added_at_of(t->row),
                     bytes_or_null(t->row, "addedBy"), std::move(*row_text)},
                    "temporal insert: "};
  }
  const auto& a = std::get<RenderOp::TemporalArchive>(op.v);
  std::string head = "UPDATE " + table +
                     " SET \"removed_at\" = ?1, \"removed_by\" = ?2 WHERE \"doc_hash\" = ?3 AND \"removed_at\" IS NULL";
  SqlValue removed_by = a.removed_by ? SqlValue(Blob(*a.removed_by)) : SqlValue(std::monostate{});
  if (a.key.is_text())
    return Prepared{head + " AND json_extract(\"row\", ?4) = ?5",
                    {a.removed_at, removed_by, blob_of(a.doc_hash), "$." + a.key_field, *a.key.as_text()},
                    "temporal archive: "};
  if (a.key.is_bytes())
    return Prepared{head + " AND json_extract(\"row\", ?4) = ?5",
                    {a.removed_at, removed_by, blob_of(a.doc_hash), "$." + a.key_field + ".__buf",
                     to_hex(*a.key.as_bytes())},
                    "temporal archive: "};
  // Any other key (a number, a boolean, null, an array or a map): the item's member and
  // the key's own JSON text are read by the same JSON reader, so they compare as the same
  // SQL value of the same kind; IS lets a null key match a null member.
  auto key_text = to_json_text(a.key);
  if (!key_text) return std::unexpected("encode key: " + key_text.error().message());
  return Prepared{head + " AND json_extract(\"row\", ?4) IS json_extract(?5, '$')",
                  {a.removed_at, removed_by, blob_of(a.doc_hash), "$." + a.key_field, std::move(*key_text)},
                  "temporal archive: "};
}

// A batch this small runs on the caller's thread when rendered.db's connection is free:
// one or a few documents' writes, a millisecond or two, over sooner than the trip to
// the blocking pool and back. A larger one (a sync's many documents) never holds the
// caller's thread, which may be an event loop's.
constexpr std::size_t kShortBatchOps = 128;
constexpr std::size_t kShortBatchBytes = 256 * 1024;

std::size_t bytes_of(const std::vector<SqlValue>& values) {
  std::size_t n = 0;
  for (const SqlValue& v : values) {
    if (const auto* text = std::get_if<std::string>(&v)) n += text->size();
    if (const auto* blob = std::get_if<Blob>(&v)) n += blob->size();
  }
  return n;
}

const std::string& table_of(const RenderOp& op) {
  return std::visit([](const auto& o) -> const std::string& { return o.table; }, op.v);
}

bool is_temporal(const RenderOp& op) {
  return std::holds_alternative<RenderOp::TemporalInsert>(op.v) ||
         std::holds_alternative<RenderOp::TemporalArchive>(op.v);
}

}  // namespace

std::string quoted(const std::string& sanitized) { return "\"" + sanitized + "\""; }
namespace {

// Rolls the open transaction back unless it was committed, also when the batch's work
// ends by an exception: the connection never stays inside a batch's transaction.
class BatchTransaction {
 public:
  explicit BatchTransaction(sqlite3* db) : db_(db) {}
  ~BatchTransaction() {
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  std::optional<std::string> begin() { return run("BEGIN IMMEDIATE", "begin: "); }
  std::optional<std::string> commit() { return run("COMMIT", "commit: "); }

 private:
  std::optional<std::string> run(const char* sql, const char* prefix) {
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return prefix + SqliteError::from_connection(db_, rc).text();
    open_ = std::string_view(sql) != "COMMIT";
    return std::nullopt;
  }

  sqlite3* db_;
  bool open_ = false;
};

// The statements of one batch, each text prepared once and run as often as the batch
// asks: a batch's operations share a few texts per table. Finalised with the batch,
// while the connection's lock is still held.
class BatchStatements {
 public:
  explicit BatchStatements(sqlite3* db) : db_(db) {}
  ~BatchStatements() {
    for (auto& [sql, stmt] : prepared_) sqlite3_finalize(stmt);
  }
  BatchStatements(const BatchStatements&) = delete;
  BatchStatements& operator=(const BatchStatements&) = delete;

  // Runs sql once with values bound by position; it must return no row.
  std::optional<SqliteError> run(const std::string& sql, const std::vector<SqlValue>& values) {
    sqlite3_stmt*& stmt = prepared_[sql];
    if (stmt == nullptr) {
      int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                  nullptr);
      if (rc != SQLITE_OK) {
        prepared_.erase(sql);
        return SqliteError::from_connection(db_, rc);
      }
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    for (std::size_t i = 0; i < values.size(); ++i) {
      const int at = static_cast<int>(i) + 1;
      const SqlValue& v = values[i];
      int rc = SQLITE_OK;
      if (const auto* n = std::get_if<int64_t>(&v)) {
        rc = sqlite3_bind_int64(stmt, at, *n);
      } else if (const auto* text = std::get_if<std::string>(&v)) {
        rc = sqlite3_bind_text64(stmt, at, text->data(), text->size(), SQLITE_STATIC, SQLITE_UTF8);
      } else if (const auto* blob = std::get_if<Blob>(&v)) {
        // A zero-length BLOB, never NULL, for an empty byte string.
        rc = blob->empty() ? sqlite3_bind_zeroblob(stmt, at, 0)
                           : sqlite3_bind_blob64(stmt, at, blob->data(), blob->size(), SQLITE_STATIC);
      }
      if (rc != SQLITE_OK) return SqliteError::from_connection(db_, rc);
    }
    int rc = sqlite3_step(stmt);
    // The bound values are the caller's: nothing of them stays behind.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc == SQLITE_ROW) return SqliteError{SQLITE_MISUSE, SQLITE_MISUSE, "statement returned a row where none was expected"};
    return SqliteError::from_connection(db_, rc);
  }

 private:
  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*> prepared_;
};

// A claim on the table name for an operation's table: refused when another requested
// name, or the other kind of table, holds it.
std::optional<std::string> claim_refusal(const SqliteRenderer::TableClaim& claim, const std::string& requested,
                                         bool temporal, const std::string& name, const std::string& prefix) {
  if (claim.requested == requested && claim.temporal == temporal) return std::nullopt;
  return prefix + "\"" + requested + "\" renders into the table " + name + ", which already holds the " +
         (claim.temporal ? "temporal" : "flat") + " rows of \"" + claim.requested + "\"";
}

}  // namespace

struct SqliteRenderer::BatchStep {
  std::string requested;
  bool temporal = false;
  std::string name;
  // The statement, its values and the prefix of its SQLite failure; or the failure of
  // turning the operation's values into its parameters.
  std::string sql;
  std::vector<SqlValue> values;
  std::string prefix;
  std::optional<std::string> failure;
};

std::optional<std::string> SqliteRenderer::run_batch(sqlite3* db, const std::vector<BatchStep>& steps) {
  BatchTransaction transaction(db);
  if (auto failed = transaction.begin()) return failed;
  BatchStatements statements(db);
  // Tables this batch made: they count as made only once the batch has committed.
  std::map<std::string, TableClaim> made;
  for (const BatchStep& step : steps) {
    const std::string prefix = step.temporal ? "create temporal table: " : "create doc table: ";
    std::optional<TableClaim> claim;
    {
      std::lock_guard lock(tables_mutex_);
      if (auto it = created_tables_.find(step.name); it != created_tables_.end()) claim = it->second;
    }
    if (auto it = made.find(step.name); !claim && it != made.end()) claim = it->second;
    if (claim) {
      if (auto refused = claim_refusal(*claim, step.requested, step.temporal, step.name, prefix)) return refused;
    } else {
      if (step.name.empty()) return prefix + "empty table name";
      const std::string sql = step.temporal ? temporal_table_sql(step.name) : flat_table_sql(step.name);
      if (int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); rc != SQLITE_OK)
        return prefix + SqliteError::from_connection(db, rc).text();
      made.emplace(step.name, TableClaim{step.requested, step.temporal});
    }
    if (step.failure) return step.failure;
    if (auto failed = statements.run(step.sql, step.values)) return step.prefix + failed->text();
  }
  if (auto failed = transaction.commit()) return failed;
  std::lock_guard lock(tables_mutex_);
  created_tables_.merge(made);
  return std::nullopt;
}

std::shared_ptr<SqliteRenderer> SqliteRenderer::create(std::shared_ptr<GuardedConnection> connection) {
  return std::shared_ptr<SqliteRenderer>(new SqliteRenderer(std::move(connection)));
}

Future<void, std::string> SqliteRenderer::apply_batch(const RenderBatch& batch) {
  using Result = Future<void, std::string>::Result;
  if (batch.empty()) return Future<void, std::string>::ready({});
  // The values each statement needs are taken out of the batch here, on the caller's
  // side, so that the connection's lock is held for the statements alone. A failure
  // found here is reported in its operation's turn.
  auto steps = std::make_shared<std::vector<BatchStep>>();
  steps->reserve(batch.size());
  std::size_t bytes = 0;
  for (const RenderOp& op : batch) {
    BatchStep step;
    step.requested = table_of(op);
    step.temporal = is_temporal(op);
    step.name = sanitize_identifier(step.requested);
    if (auto prepared = prepare_op(op, step.name)) {
      step.sql = std::move(prepared->sql);
      step.values = std::move(prepared->values);
      step.prefix = std::move(prepared->prefix);
      bytes += bytes_of(step.values);
    } else {
      step.failure = std::move(prepared.error());
    }
    steps->push_back(std::move(step));
  }
  // The run holds the renderer (always made by create(), so shared) until the batch has
  // committed or rolled back. Either way the batch takes its place in the connection's
  // line when it starts, so batches are applied in the order they were started: one
  // started while another waits for its turn waits behind it.
  auto self = shared_from_this();
  const bool short_batch = steps->size() <= kShortBatchOps && bytes <= kShortBatchBytes;
  return Future<void, std::string>([self, steps, short_batch](Future<void, std::string>::Done done) {
    auto failed = std::make_shared<std::optional<std::string>>();
    (short_batch ? run_locked_here_when_free : submit_locked)(
        self->connection_, [self, steps, failed](GuardedConnection& c) { *failed = self->run_batch(c.db(), *steps); },
        [done, failed](std::optional<std::string> failure) {
          if (failure) return done([f = *failure]() -> Result { return std::unexpected("spawn_blocking: " + f); });
          if (*failed) return done([e = **failed]() -> Result { return std::unexpected(e); });
          done([]() -> Result { return {}; });
        });
  });
}

Future<RenderedDb, std::string> open_rendered_db(std::string path, std::span<const uint8_t, 32> key) {
  // The task's copy of the key is wiped once it is used, and again when released, also
  // when the task never ran.
  struct KeyCopy {
    std::array<uint8_t, 32> bytes;
    ~KeyCopy() { explicit_bzero(bytes.data(), bytes.size()); }
  };
  auto copy = std::make_shared<KeyCopy>();
  std::copy(key.begin(), key.end(), copy->bytes.begin());
  std::shared_ptr<std::array<uint8_t, 32>> k(copy, &copy->bytes);
  return Future<RenderedDb, std::string>([path, k](Future<RenderedDb, std::string>::Done done) {
    auto out = std::make_shared<std::expected<SqliteConnection, SqliteError>>(std::unexpected(SqliteError{}));
    submit_blocking(
        [path, k, out] {
          auto opened = open_with_wal(path, *k);
          std::optional<SqliteError> err;
          if (!opened) {
            err = opened.error();
          } else {
            // Double-quoted names stay names: a column that is missing is an error, never
            // silently read as a string.
            sqlite3_db_config(opened->get(), SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
            sqlite3_db_config(opened->get(), SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
          }
          explicit_bzero(k->data(), k->size());
          if (err)
            *out = std::unexpected(*err);
          else
            *out = std::move(*opened);
        },
        [out, done](std::optional<std::string> failure) {
          using Result = Future<RenderedDb, std::string>::Result;
          if (failure) return done([f = *failure]() -> Result { return std::unexpected("spawn_blocking: " + f); });
          if (!*out) return done([t = out->error().text()]() -> Result { return std::unexpected("open rendered db: " + t); });
          auto conn = std::make_shared<GuardedConnection>(std::move(**out));
          RenderedDb db{conn, SqliteRenderer::create(conn)};
          done([db]() -> Result { return db; });
        });
  });
}

}  // namespace vesk
