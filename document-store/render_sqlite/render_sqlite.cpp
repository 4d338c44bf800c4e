// Applying render batches to rendered.db. Each operation first makes sure its table
// exists (once per process and table), then runs its one statement on the blocking pool
// under the connection's lock; the first failure ends the batch with its step's prefix
// and what ran before it stays applied. Table and column names are quoted, and a table
// name is claimed by the first type or temporal field that renders into it: another
// name that sanitises to the same table is refused rather than mixed into it.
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

const std::string& table_of(const RenderOp& op) {
  return std::visit([](const auto& o) -> const std::string& { return o.table; }, op.v);
}

bool is_temporal(const RenderOp& op) {
  return std::holds_alternative<RenderOp::TemporalInsert>(op.v) ||
         std::holds_alternative<RenderOp::TemporalArchive>(op.v);
}

}  // namespace

std::string quoted(const std::string& sanitized) { return "\"" + sanitized + "\""; }

// One application of a batch, stepping through its operations one blocking task at a
// time; each step's completion starts the next.
struct BatchRun : std::enable_shared_from_this<BatchRun> {
  std::shared_ptr<SqliteRenderer> renderer;
  RenderBatch batch;
  std::size_t index = 0;
  Future<void, std::string>::Done done;

  void finish(std::optional<std::string> error) {
    if (error)
      done([e = *error]() -> Future<void, std::string>::Result { return std::unexpected(e); });
    else
      done([]() -> Future<void, std::string>::Result { return {}; });
  }

  // A claim on the table name for this operation's table: refused when another
  // requested name, or the other kind of table, holds it.
  std::optional<std::string> check_claim(const SqliteRenderer::TableClaim& claim, const std::string& requested,
                                         bool temporal, const std::string& name, const std::string& prefix) {
    if (claim.requested == requested && claim.temporal == temporal) return std::nullopt;
    return prefix + "\"" + requested + "\" renders into the table " + name + ", which already holds the " +
           (claim.temporal ? "temporal" : "flat") + " rows of \"" + claim.requested + "\"";
  }

  void next() {
    if (index == batch.size()) return finish(std::nullopt);
    const RenderOp& op = batch[index];
    const std::string& requested = table_of(op);
    const bool temporal = is_temporal(op);
    const std::string name = sanitize_identifier(requested);
    const std::string prefix = temporal ? "create temporal table: " : "create doc table: ";
    {
      std::lock_guard lock(renderer->tables_mutex_);
      auto it = renderer->created_tables_.find(name);
      if (it != renderer->created_tables_.end()) {
        if (auto err = check_claim(it->second, requested, temporal, name, prefix)) return finish(err);
        return run(name);
      }
    }
    if (name.empty()) return finish(prefix + "empty table name");
    auto self = shared_from_this();
    auto failed = std::make_shared<std::optional<SqliteError>>();
    std::string sql = temporal ? temporal_table_sql(name) : flat_table_sql(name);
    submit_locked(
        renderer->connection_,
        [failed, sql](GuardedConnection& c) {
          int rc = sqlite3_exec(c.db(), sql.c_str(), nullptr, nullptr, nullptr);
          if (rc != SQLITE_OK) *failed = SqliteError::from_connection(c.db(), rc);
        },
        [self, failed, name, requested, temporal, prefix](std::optional<std::string> failure) {
          if (failure) return self->finish("spawn_blocking: " + *failure);
          if (*failed) return self->finish(prefix + (*failed)->text());
          {
            std::lock_guard lock(self->renderer->tables_mutex_);
            auto [it, added] = self->renderer->created_tables_.emplace(name, SqliteRenderer::TableClaim{requested, temporal});
            if (!added)
              if (auto err = self->check_claim(it->second, requested, temporal, name, prefix)) return self->finish(err);
          }
          self->run(name);
        });
  }

  void run(const std::string& name) {
    auto prepared = prepare_op(batch[index], name);
    if (!prepared) return finish(prepared.error());
    auto self = shared_from_this();
    auto failed = std::make_shared<std::optional<SqliteError>>();
    auto p = std::make_shared<Prepared>(std::move(*prepared));
    submit_locked(
        renderer->connection_,
        [failed, p](GuardedConnection& c) {
          if (auto r = execute(c.db(), p->sql, p->values); !r) *failed = r.error();
        },
        [self, failed, p](std::optional<std::string> failure) {
          if (failure) return self->finish("spawn_blocking: " + *failure);
          if (*failed) return self->finish(p->prefix + (*failed)->text());
          ++self->index;
          self->next();
        });
  }
};

std::shared_ptr<SqliteRenderer> SqliteRenderer::create(std::shared_ptr<GuardedConnection> connection) {
  return std::shared_ptr<SqliteRenderer>(new SqliteRenderer(std::move(connection)));
}

Future<void, std::string> SqliteRenderer::apply_batch(const RenderBatch& batch) {
  // The run holds the renderer (always made by create(), so shared) and its own copy of
  // the batch until the last statement has finished.
  auto run = std::make_shared<BatchRun>();
  run->renderer = shared_from_this();
  run->batch = batch;
  return Future<void, std::string>([run](Future<void, std::string>::Done done) {
    run->done = std::move(done);
    run->next();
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
