// "identity.get" and "schema.temporal": reads of the rendered tables straight from
// rendered.db, their stored JSON turned back into CBOR for the front end. Byte strings
// come back as hex text in the identity reads and as bytes in the temporal rows, which
// the front end shows as the store holds them.
#include <sqlite3.h>

#include "app-base/rpc/rpc.h"
#include "app-base/runtime/runtime.h"
#include "dashboard/lib/cbor_text.h"
#include "dashboard/lib/methods.h"
#include "dashboard/lib/rendered_read.h"
#include "document-store/sqlite/statement.h"

namespace vesk::dashboard {

namespace {

// The fallback stands in only for a missing key: a value stored under the key is copied as it is,
// whatever its type, so a stored null stays null.
CborValue copy_or(const CborValue& content, std::string_view key, CborValue fallback) {
  const CborValue* v = cbor_map_get(content, key);
  return v ? *v : std::move(fallback);
}

}  // namespace

namespace {

// Works depth first on the value itself. A map collapses only when "__buf" is its sole entry and
// holds text: {"id": {"__buf": "0aff"}} becomes {"id": "0aff"}, while {"__buf": "0aff", "n": 1}
// stays a map. The text is taken over without a check that it is hex, and map keys are never
// converted.
void unwrap_in_place(CborValue& value) {
  if (const Bytes* b = value.as_bytes()) {
    value = CborValue::text(to_hex(*b));
  } else if (CborValue::Array* a = value.as_array()) {
    for (CborValue& e : *a) unwrap_in_place(e);
  } else if (CborValue::Map* m = value.as_map()) {
    if (m->size() == 1 && m->front().first.as_text() && *m->front().first.as_text() == "__buf" &&
        m->front().second.as_text()) {
      // The text lives inside the map that value holds, so it is moved out before the assignment
      // replaces that map. From then on m points at nothing usable, hence the return.
      CborValue hex = std::move(m->front().second);
      value = std::move(hex);
      return;
    }
    for (auto& entry : *m) unwrap_in_place(entry.second);
  }
}

}  // namespace

CborValue unwrap_buf_values(const CborValue& value) {
  CborValue out = value;
  unwrap_in_place(out);
  return out;
}

// Any JSON that parses is accepted, a bare number or an array included, so a caller that needs a
// map has to check for one.
std::optional<CborValue> rendered_content(const std::string& json) {
  auto value = from_json_text(json);
  if (!value) return std::nullopt;
  unwrap_in_place(*value);
  return std::move(*value);
}

// A map here is a sequence of entries that does not itself rule out a repeated key, so the scan
// comes before the append. A replaced entry keeps its position.
void push_row_field(CborValue::Map& entries, const std::string& key, CborValue value) {
  for (auto& [k, v] : entries)
    if (const std::string* t = k.as_text(); t && *t == key) {
      v = std::move(value);
      return;
    }
  entries.emplace_back(CborValue::text(key), std::move(value));
}

std::vector<RenderedRow> read_rendered_rows(sqlite3* db, std::string_view sql, std::span<const SqlValue> values) {
  std::vector<RenderedRow> rows;
  auto st = Statement::prepare(db, sql);
  if (!st) return rows;
  if (!values.empty() && !st->bind(values)) return rows;
  for (;;) {
    auto more = st->step();
    // An error and the end of the rows leave the loop the same way, so the caller cannot tell a
    // shortened result from a full one.
    if (!more || !*more) break;
    auto hash = st->blob(0);
    auto content = st->text(1);
    if (hash && content) rows.push_back({std::move(*hash), std::move(*content)});
  }
  return rows;
}

std::optional<std::string> read_identity_content(sqlite3* db, const Bytes& hash) {
  auto st = Statement::prepare(db, "SELECT content FROM identity WHERE hash = ?1");
  if (!st) return std::nullopt;
  const SqlValue key[] = {Blob(hash)};
  if (!st->bind(key)) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto content = st->text(0);
  if (!content) return std::nullopt;
  return std::move(*content);
}

// ---------------------------------------------------------------------------

sdk::MethodHandler handle_identity_get(RenderedDb rendered) {
  return [rendered](sdk::MethodCall call, sdk::ReplyHandle handle) {
    // The task gets its state as parameters, not captures: a coroutine's frame keeps its
    // parameters, but the closure is a temporary that is gone once this statement ends, while the
    // task may still be suspended.
    app_base::spawn_task([](RenderedDb rendered, CborValue args, sdk::ReplyHandle reply) -> boost::asio::awaitable<void> {
      auto list = app_base::arg_list(args);
      if (!list) {
        sdk::reply_err(std::move(reply), 400, list.error());
        co_return;
      }
      auto uid = app_base::arg_bytes(*list, 0, "uid");
      if (!uid) {
        sdk::reply_err(std::move(reply), 400, uid.error());
        co_return;
      }
      // The uid is copied into the query function because the reply below still needs it after the
      // read.
      std::function<std::optional<std::string>(sqlite3*)> select = [uid = *uid](sqlite3* db) {
        return read_identity_content(db, uid);
      };
      auto read = read_rendered(rendered, std::move(select));
      auto stored = co_await std::move(read);
      std::optional<CborValue> content;
      // The outer optional-like layer tells whether the read ran, the inner one whether a row was
      // found. A failed read, an absent row and JSON that does not parse all end in the same 404.
      if (stored && *stored) content = rendered_content(**stored);
      if (!content) {
        sdk::reply_err(std::move(reply), 404, "Identity not found");
        co_return;
      }
      const std::string hex = to_hex(*uid);
      CborValue::Map out;
      out.emplace_back(text("hash"), CborValue::text(hex));
      out.emplace_back(text("uid"), CborValue::text(hex));
      out.emplace_back(text("name"), copy_or(*content, "name", CborValue::text("")));
      out.emplace_back(text("signers"), copy_or(*content, "signers", CborValue::array({})));
      out.emplace_back(text("hosts"), copy_or(*content, "hosts", CborValue::array({})));
      out.emplace_back(text("time"), copy_or(*content, "createdAt", CborValue::integer(0)));
      sdk::reply_ack(std::move(reply), CborValue::map(std::move(out)));
    }(rendered, std::move(call.args), std::move(handle)));
  };
}

// ---------------------------------------------------------------------------

namespace {

// One row lifted out of SQLite, so that its JSON can be parsed after the connection is no longer
// in use. The optional members are empty where the column is NULL.
struct TemporalRow {
  std::string row;
  Bytes doc_hash;
  int64_t added_at = 0;
  std::optional<Bytes> added_by;
  std::optional<int64_t> removed_at;
  std::optional<Bytes> removed_by;
};

// Whether name is a table of rendered.db, asked with the name bound as a value.
bool table_exists(sqlite3* db, const std::string& name) {
  auto st = Statement::prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!st) return false;
  const SqlValue values[] = {name};
  if (!st->bind(values)) return false;
  auto row = st->step();
  return row && *row;
}

// Every member row of the document, oldest first; nothing at all when any step fails.
std::vector<TemporalRow> read_temporal_rows(sqlite3* db, const std::string& table, const Bytes& doc_hash) {
  // A table name cannot be bound as a parameter, so the name is looked up first and then goes into
  // the SQL quoted. An unknown table gives an empty result.
  if (!table_exists(db, table)) return {};
  // The removal time is read as two columns, so the integer read never meets NULL and a stored 0
  // stays distinct from no removal: NULL gives 0 and 0, leaving removed_at empty, while a stored 0
  // gives 1 and 0, setting it to 0. Rows with equal added_at come in no fixed order.
  auto st = Statement::prepare(db,
                               "SELECT row, removed_at IS NOT NULL, IFNULL(removed_at, 0), removed_by, doc_hash, "
                               "added_at, added_by FROM " +
                                   quoted(table) + " WHERE doc_hash = ?1 ORDER BY added_at ASC");
  if (!st) return {};
  const SqlValue key[] = {Blob(doc_hash)};
  if (!st->bind(key)) return {};
  std::vector<TemporalRow> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return {};
    if (!*more) return rows;
    TemporalRow r;
    auto row = st->text(0);
    auto removed = st->integer(1);
    auto removed_at = st->integer(2);
    auto removed_by = st->optional_blob(3);
    auto hash = st->blob(4);
    auto added_at = st->integer(5);
    auto added_by = st->optional_blob(6);
    // For removed_by and added_by this tests only that the column could be read; a NULL there
    // passes and is kept as an empty optional.
    if (!row || !removed || !removed_at || !removed_by || !hash || !added_at || !added_by) return {};
    r.row = std::move(*row);
    if (*removed) r.removed_at = *removed_at;
    r.removed_by = std::move(*removed_by);
    r.doc_hash = std::move(*hash);
    r.added_at = *added_at;
    r.added_by = std::move(*added_by);
    rows.push_back(std::move(r));
  }
}

}  // namespace

sdk::MethodHandler handle_schema_temporal(RenderedDb rendered) {
  return [rendered](sdk::MethodCall call, sdk::ReplyHandle handle) {
    app_base::spawn_task([](RenderedDb rendered, CborValue args, sdk::ReplyHandle reply) -> boost::asio::awaitable<void> {
      auto list = app_base::arg_list(args);
      if (!list) {
        sdk::reply_err(std::move(reply), 400, list.error());
        co_return;
      }
      auto table = app_base::arg_str(*list, 0, "table");
      if (!table) {
        sdk::reply_err(std::move(reply), 400, table.error());
        co_return;
      }
      auto doc_hash = app_base::arg_bytes(*list, 1, "docHash");
      if (!doc_hash) {
        sdk::reply_err(std::move(reply), 400, doc_hash.error());
        co_return;
      }
      std::function<std::vector<TemporalRow>(sqlite3*)> select = [table = sanitize_identifier(*table),
                                                                   doc_hash = *doc_hash](sqlite3* db) {
        return read_temporal_rows(db, table, doc_hash);
      };
      auto read = read_rendered(rendered, std::move(select));
      auto rows = co_await std::move(read);
      CborValue::Array out;
      // A failed read is answered with an empty array, just like a document without rows; this
      // method sends errors only for bad arguments.
      if (rows) {
        for (TemporalRow& r : *rows) {
          auto value = from_json_text(r.row);
          if (!value) continue;
          // The table's columns win over fields of the same name in the row's JSON. A row that is
          // not a map is passed on without them.
          if (CborValue::Map* m = value->as_map()) {
            push_row_field(*m, "docHash", CborValue::bytes(std::move(r.doc_hash)));
            push_row_field(*m, "addedAt", CborValue::integer(r.added_at));
            push_row_field(*m, "addedBy", r.added_by ? CborValue::bytes(std::move(*r.added_by)) : CborValue::null());
            // An absent addedBy is sent as null, but absent removal fields are not written at all,
            // so any such field already in the row's JSON remains.
            if (r.removed_at) push_row_field(*m, "removedAt", CborValue::integer(*r.removed_at));
            if (r.removed_by) push_row_field(*m, "removedBy", CborValue::bytes(std::move(*r.removed_by)));
          }
          out.push_back(std::move(*value));
        }
      }
      sdk::reply_ack(std::move(reply), CborValue::array(std::move(out)));
    }(rendered, std::move(call.args), std::move(handle)));
  };
}

}  // namespace vesk::dashboard
