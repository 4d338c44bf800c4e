// SqlitePersistence: the opening of ds.db as an asynchronous operation and the
// document, edit-log, trash, ban and query operations. Each operation copies what its
// statement needs on the caller's side, runs one statement under the connection's lock
// on the blocking pool (a read by key on the caller's thread when the connection is
// free), its text prepared once and kept with the connection, and turns the plain column
// values into records after the lock is free; a row that fails its checks fails the
// whole operation.
#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <limits>

#include "document-store/sqlite/persistence.h"

// g++ 12 takes the error member of a std::expected that holds a value for uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace vesk {

namespace {

using PE = PersistenceError;

Blob blob_of(const Hash& h) { return Blob(h.bytes.begin(), h.bytes.end()); }
SqlValue optional_blob_of(const std::optional<Hash>& h) {
  return h ? SqlValue(blob_of(*h)) : SqlValue(std::monostate{});
}
SqlValue optional_text_of(const std::optional<std::string>& t) {
  return t ? SqlValue(*t) : SqlValue(std::monostate{});
}

std::expected<Hash, PE> hash_from_blob(const Blob& b) {
  if (auto h = Hash::from_bytes(b)) return *h;
  return std::unexpected(PE::backend("hash blob wrong length: " + std::to_string(b.size())));
}

std::expected<std::optional<Hash>, PE> optional_hash_from_blob(const std::optional<Blob>& b) {
  if (!b) return std::optional<Hash>{};
  auto h = hash_from_blob(*b);
  if (!h) return std::unexpected(h.error());
  return std::optional<Hash>(*h);
}

// The document of a stored JSON text. get_document names a text that does not read
// back "doc json decode: "; the queries and the trash name both failures alike.
std::expected<Document, PE> document_from_text(const std::string& text, const std::string& decode_prefix,
                                               const std::string& shape_prefix) {
  auto value = from_json_text(text);
  if (!value) return std::unexpected(PE::backend(decode_prefix + value.error().message()));
  auto doc = Document::from_value(std::move(*value));
  if (!doc) return std::unexpected(PE::backend(shape_prefix + doc.error().message()));
  return std::move(*doc);
}

// ---------------------------------------------------------------------------
// Document rows.

constexpr const char* kPutDocument =
    "INSERT INTO _ds_documents (hash, doc, luid, prev_edit) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(hash) DO UPDATE SET doc = excluded.doc, luid = excluded.luid, prev_edit = excluded.prev_edit";
constexpr const char* kGetDocument = "SELECT doc, luid, prev_edit FROM _ds_documents WHERE hash = ?1";
constexpr const char* kDeleteDocument = "DELETE FROM _ds_documents WHERE hash = ?1";

struct RawDocument {
  std::string doc;
  Blob luid;
  std::optional<Blob> prev_edit;
};

struct RawDocumentRow {
  Blob hash;
  RawDocument row;
};

// ---------------------------------------------------------------------------
// Edit log rows.

constexpr const char* kLogColumns = "SELECT hash, prev, root, doc_type, time, received_at, cbor, signed FROM _ds_log";

struct LogRow {
  Blob hash;
  std::optional<Blob> prev;
  Blob root;
  std::optional<std::string> doc_type;
  int64_t time = 0;
  int64_t received_at = 0;
  Blob cbor;
  std::optional<Blob> signed_;
};

std::expected<LogRow, SqliteError> map_log_row(const Statement& st) {
  LogRow r;
  auto hash = st.blob(0);
  if (!hash) return std::unexpected(hash.error());
  auto prev = st.optional_blob(1);
  if (!prev) return std::unexpected(prev.error());
  auto root = st.blob(2);
  if (!root) return std::unexpected(root.error());
  auto doc_type = st.optional_text(3);
  if (!doc_type) return std::unexpected(doc_type.error());
  auto time = st.integer(4);
  if (!time) return std::unexpected(time.error());
  auto received_at = st.integer(5);
  if (!received_at) return std::unexpected(received_at.error());
  auto cbor = st.blob(6);
  if (!cbor) return std::unexpected(cbor.error());
  auto sig = st.optional_blob(7);
  if (!sig) return std::unexpected(sig.error());
  return LogRow{std::move(*hash), std::move(*prev),  std::move(*root), std::move(*doc_type),
                *time,            *received_at,      std::move(*cbor), std::move(*sig)};
}

std::expected<LogEntry, PE> decode_signed(LogRow row) {
  LogEntry e;
  auto hash = hash_from_blob(row.hash);
  if (!hash) return std::unexpected(hash.error());
  auto prev = optional_hash_from_blob(row.prev);
  if (!prev) return std::unexpected(prev.error());
  auto root = hash_from_blob(row.root);
  if (!root) return std::unexpected(root.error());
  e.hash = *hash;
  e.prev = *prev;
  e.root = *root;
  e.doc_type = std::move(row.doc_type);
  e.time = row.time;
  e.received_at = row.received_at;
  e.cbor = std::move(row.cbor);
  if (row.signed_) {
    auto list = decode_signed_blob(*row.signed_);
    if (!list) return std::unexpected(PE::backend(list.error()));
    e.signed_ = std::move(*list);
  }
  return e;
}

// Converts every row with `convert`; the first row that fails fails the whole list.
template <class Entry, class Row, class Convert>
std::expected<std::vector<Entry>, PE> convert_rows(std::vector<Row> rows, Convert convert) {
  std::vector<Entry> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    auto e = convert(std::move(r));
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Trash rows.

constexpr const char* kTrashColumns =
    "SELECT root, doc, luid, prev_edit, doc_type, deleted_by, deleted_at, grp FROM _ds_trash";

struct TrashRow {
  Blob root;
  std::string doc;
  Blob luid;
  std::optional<Blob> prev_edit;
  std::optional<std::string> doc_type;
  Blob deleted_by;
  int64_t deleted_at = 0;
  Blob grp;
};

// The trash columns in kTrashColumns' order, from column `first` on.
std::expected<TrashRow, SqliteError> map_trash_row(const Statement& st, int first = 0) {
  auto root = st.blob(first);
  if (!root) return std::unexpected(root.error());
  auto doc = st.text(first + 1);
  if (!doc) return std::unexpected(doc.error());
  auto luid = st.blob(first + 2);
  if (!luid) return std::unexpected(luid.error());
  auto prev = st.optional_blob(first + 3);
  if (!prev) return std::unexpected(prev.error());
  auto doc_type = st.optional_text(first + 4);
  if (!doc_type) return std::unexpected(doc_type.error());
  auto by = st.blob(first + 5);
  if (!by) return std::unexpected(by.error());
  auto at = st.integer(first + 6);
  if (!at) return std::unexpected(at.error());
  auto grp = st.blob(first + 7);
  if (!grp) return std::unexpected(grp.error());
  return TrashRow{std::move(*root),     std::move(*doc), std::move(*luid), std::move(*prev),
                  std::move(*doc_type), std::move(*by),  *at,              std::move(*grp)};
}

std::expected<TrashEntry, PE> trash_from_row(TrashRow row) {
  auto doc = document_from_text(row.doc, "trash doc: ", "trash doc: ");
  if (!doc) return std::unexpected(doc.error());
  auto prev = optional_hash_from_blob(row.prev_edit);
  if (!prev) return std::unexpected(prev.error());
  auto root = hash_from_blob(row.root);
  if (!root) return std::unexpected(root.error());
  auto grp = hash_from_blob(row.grp);
  if (!grp) return std::unexpected(grp.error());
  return TrashEntry{*root, std::move(*doc), std::move(row.luid), *prev, std::move(row.doc_type),
                    std::move(row.deleted_by), row.deleted_at, *grp};
}

// ---------------------------------------------------------------------------
// Statement runners used under the lock.

template <class Row, class Map>
std::expected<std::vector<Row>, SqliteError> rows_of(std::expected<Statement, SqliteError> st,
                                                     const std::vector<SqlValue>& values, Map map) {
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(values); !b) return std::unexpected(b.error());
  std::vector<Row> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return rows;
    auto row = map(*st);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
}

template <class Row, class Map>
std::expected<std::optional<Row>, SqliteError> row_of(std::expected<Statement, SqliteError> st,
                                                      const std::vector<SqlValue>& values, Map map) {
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(values); !b) return std::unexpected(b.error());
  auto more = st->step();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::optional<Row>{};
  auto row = map(*st);
  if (!row) return std::unexpected(row.error());
  return std::optional<Row>(std::move(*row));
}

template <class Row, class Map>
std::expected<std::vector<Row>, SqliteError> all_rows(sqlite3* db, const std::string& sql,
                                                      const std::vector<SqlValue>& values, Map map) {
  return rows_of<Row>(Statement::prepare(db, sql), values, map);
}

template <class Row, class Map>
std::expected<std::optional<Row>, SqliteError> first_row(sqlite3* db, const std::string& sql,
                                                         const std::vector<SqlValue>& values, Map map) {
  return row_of<Row>(Statement::prepare(db, sql), values, map);
}

// The same with the statement kept in the connection's cache, for texts that recur.
template <class Row, class Map>
std::expected<std::vector<Row>, SqliteError> all_rows(GuardedConnection& c, const std::string& sql,
                                                      const std::vector<SqlValue>& values, Map map) {
  return rows_of<Row>(Statement::cached(c.db(), c.statements, sql), values, map);
}

template <class Row, class Map>
std::expected<std::optional<Row>, SqliteError> first_row(GuardedConnection& c, const std::string& sql,
                                                         const std::vector<SqlValue>& values, Map map) {
  return row_of<Row>(Statement::cached(c.db(), c.statements, sql), values, map);
}

std::expected<RawDocumentRow, SqliteError> map_document_row(const Statement& st) {
  auto hash = st.blob(0);
  if (!hash) return std::unexpected(hash.error());
  auto doc = st.text(1);
  if (!doc) return std::unexpected(doc.error());
  auto luid = st.blob(2);
  if (!luid) return std::unexpected(luid.error());
  auto prev = st.optional_blob(3);
  if (!prev) return std::unexpected(prev.error());
  return RawDocumentRow{std::move(*hash), {std::move(*doc), std::move(*luid), std::move(*prev)}};
}

std::expected<DocumentRow, PE> document_from_row(RawDocumentRow r) {
  auto hash = hash_from_blob(r.hash);
  if (!hash) return std::unexpected(hash.error());
  auto doc = document_from_text(r.row.doc, "doc: ", "doc: ");
  if (!doc) return std::unexpected(doc.error());
  auto prev = optional_hash_from_blob(r.row.prev_edit);
  if (!prev) return std::unexpected(prev.error());
  return DocumentRow(*hash, StoredDocument{std::move(*doc), std::move(r.row.luid), *prev});
}

// Hashes as one JSON array of hex texts, bound as one value whatever their number and
// read back in SQL with json_each and unhex.
std::string hex_list(const std::vector<Hash>& hashes) {
  std::string list = "[";
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (i) list += ',';
    list += '"' + hashes[i].hex() + '"';
  }
  list += ']';
  return list;
}

int64_t capped(uint64_t n) {
  return n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                        : static_cast<int64_t>(n);
}

}  // namespace

// ---------------------------------------------------------------------------
// The interface's own operation.

Future<std::optional<Document>> Persistence::get_document_only(const Hash& hash) {
  return get_document(hash).then<std::optional<Document>>(
      [](Future<std::optional<StoredDocument>>::Result r) -> Future<std::optional<Document>>::Result {
        if (!r) return std::unexpected(r.error());
        if (!*r) return std::optional<Document>{};
        return std::optional<Document>(std::move((*r)->doc));
      });
}

// ---------------------------------------------------------------------------
// Opening.

Future<SqlitePersistence> SqlitePersistence::open_encrypted(std::string path, std::span<const uint8_t, 32> key) {
  std::array<uint8_t, 32> copy;
  std::copy(key.begin(), key.end(), copy.begin());
  auto f = open_with(std::move(path), copy);
  explicit_bzero(copy.data(), copy.size());
  return f;
}

Future<SqlitePersistence> SqlitePersistence::open(std::string path) { return open_with(std::move(path), std::nullopt); }

Future<SqlitePersistence> SqlitePersistence::open_with(std::string path, std::optional<std::array<uint8_t, 32>> key) {
  // The key copy lives in one shared buffer that is zeroed when the last holder goes.
  struct KeyBox {
    std::optional<std::array<uint8_t, 32>> key;
    ~KeyBox() {
      if (key) explicit_bzero(key->data(), key->size());
    }
  };
  auto box = std::make_shared<KeyBox>();
  box->key = key;
  if (key) explicit_bzero(key->data(), key->size());
  return Future<SqlitePersistence>([path, box](Future<SqlitePersistence>::Done done) {
    struct Opened {
      std::expected<SqliteConnection, DsOpenError> db = std::unexpected(DsOpenError{});
      int64_t last_received_at = std::numeric_limits<int64_t>::min();
    };
    auto out = std::make_shared<Opened>();
    submit_blocking(
        [path, box, out] {
          const bool encrypted = box->key.has_value();
          out->db = box->key ? open_ds_encrypted(path, *box->key) : open_ds_plain(path);
          // The key is done with: its bytes go before the optional lets go of them.
          if (box->key) explicit_bzero(box->key->data(), box->key->size());
          box->key.reset();
          if (!out->db) return;
          // The edit log's largest received_at, from which the next one counts on.
          auto last = first_row<std::optional<int64_t>>(
              out->db->get(), "SELECT MAX(received_at) FROM _ds_log", {},
              [](const Statement& st) -> std::expected<std::optional<int64_t>, SqliteError> {
                auto t = st.optional_blob(0);  // NULL for an empty log
                if (t && !*t) return std::optional<int64_t>{};
                auto n = st.integer(0);
                if (!n) return std::unexpected(n.error());
                return std::optional<int64_t>(*n);
              });
          if (!last) {
            out->db = std::unexpected(DsOpenError{encrypted ? "open encrypted: " : "open: ", last.error()});
            return;
          }
          if (*last && **last) out->last_received_at = ***last;
        },
        [out, done](std::optional<std::string> failure) {
          using Result = Future<SqlitePersistence>::Result;
          if (failure) {
            done([f = *failure]() -> Result { return std::unexpected(PE::backend("spawn_blocking: " + f)); });
            return;
          }
          if (!out->db) {
            std::string text = out->db.error().text();
            done([text]() -> Result { return std::unexpected(PE::backend(text)); });
            return;
          }
          auto conn = std::make_shared<GuardedConnection>(std::move(*out->db));
          conn->last_received_at = out->last_received_at;
          SqlitePersistence p(conn);
          done([p]() -> Result { return p; });
        });
  });
}

// ---------------------------------------------------------------------------
// Document rows.

Future<void> SqlitePersistence::change_with(
    std::function<std::expected<void, SqliteError>(GuardedConnection&)> work) const {
  return with_connection<void>([work = std::move(work)](GuardedConnection& c) {
    auto done = work(c);
    ++c.changes;
    return done;
  });
}

Future<void> SqlitePersistence::put_document(Hash hash, StoredDocument stored) {
  auto json = document_json_text(stored.doc);
  if (!json) return Future<void>::failed("doc to json: " + json.error());
  std::vector<SqlValue> values{blob_of(hash), std::move(*json), std::move(stored.luid),
                               optional_blob_of(stored.prev_edit)};
  return change_with([values = std::move(values)](GuardedConnection& c) {
    return execute(c.db(), kPutDocument, values);
  });
}

Future<std::optional<StoredDocument>> SqlitePersistence::get_document(const Hash& hash) {
  std::vector<SqlValue> values{blob_of(hash)};
  return with_connection<std::optional<RawDocument>>(
             [values](GuardedConnection& c) {
               return first_row<RawDocument>(c, kGetDocument, values,
                                             [](const Statement& st) -> std::expected<RawDocument, SqliteError> {
                                               auto doc = st.text(0);
                                               if (!doc) return std::unexpected(doc.error());
                                               auto luid = st.blob(1);
                                               if (!luid) return std::unexpected(luid.error());
                                               auto prev = st.optional_blob(2);
                                               if (!prev) return std::unexpected(prev.error());
                                               return RawDocument{std::move(*doc), std::move(*luid), std::move(*prev)};
                                             });
             },
             true)
      .then<std::optional<StoredDocument>>(
          [](Future<std::optional<RawDocument>>::Result r) -> Future<std::optional<StoredDocument>>::Result {
            if (!r) return std::unexpected(r.error());
            if (!*r) return std::optional<StoredDocument>{};
            RawDocument& raw = **r;
            auto doc = document_from_text(raw.doc, "doc json decode: ", "doc: ");
            if (!doc) return std::unexpected(doc.error());
            auto prev = optional_hash_from_blob(raw.prev_edit);
            if (!prev) return std::unexpected(prev.error());
            return std::optional<StoredDocument>(StoredDocument{std::move(*doc), std::move(raw.luid), *prev});
          });
}

Future<void> SqlitePersistence::delete_document(const Hash& hash) {
  std::vector<SqlValue> values{blob_of(hash)};
  return change_with([values](GuardedConnection& c) { return execute(c.db(), kDeleteDocument, values); });
}

// ---------------------------------------------------------------------------
// Edit log.

Future<void> SqlitePersistence::append_log(LogEntry entry) {
  SqlValue sig = std::monostate{};
  if (entry.signed_) {
    auto enc = encode_signed(*entry.signed_);
    if (!enc) return Future<void>::failed("encode signed: " + enc.error().message());
    sig = std::move(*enc);
  }
  std::vector<SqlValue> values{blob_of(entry.hash), optional_blob_of(entry.prev), blob_of(entry.root),
                               optional_text_of(entry.doc_type), entry.time, entry.received_at,
                               std::move(entry.cbor), std::move(sig)};
  return change_with([values = std::move(values)](GuardedConnection& c) mutable -> std::expected<void, SqliteError> {
    // received_at only grows: an entry stored after another gets a later value even in
    // the same millisecond or after the clock stepped back, so a cursor skips nothing.
    int64_t given = std::get<int64_t>(values[5]);
    int64_t next = c.last_received_at == std::numeric_limits<int64_t>::max() ? c.last_received_at
                   : c.last_received_at == std::numeric_limits<int64_t>::min()
                       ? given
                       : std::max(given, c.last_received_at + 1);
    values[5] = next;
    auto r = execute(c.db(),
                     "INSERT OR IGNORE INTO _ds_log (hash, prev, root, doc_type, time, received_at, cbor, signed) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                     values);
    if (r && sqlite3_changes(c.db()) == 1) c.last_received_at = next;
    return r;
  });
}

namespace {
// Reads at most one row of `sql`, a look-up by key, and converts it to an entry.
template <class Entry, class Row, class MapRow, class Convert>
Future<std::optional<Entry>> entry_at(const SqlitePersistence& p, std::string sql, std::vector<SqlValue> values,
                                      MapRow map_row, Convert convert) {
  return p
      .with_connection<std::optional<Row>>(
          [sql = std::move(sql), values = std::move(values), map_row](GuardedConnection& c) {
            return first_row<Row>(c, sql, values, map_row);
          },
          true)
      .template then<std::optional<Entry>>(
          [convert](typename Future<std::optional<Row>>::Result r) -> typename Future<std::optional<Entry>>::Result {
            if (!r) return std::unexpected(r.error());
            if (!*r) return std::optional<Entry>{};
            auto e = convert(std::move(**r));
            if (!e) return std::unexpected(e.error());
            return std::optional<Entry>(std::move(*e));
          });
}

// Reads every row of `sql` and converts each to an entry; here_when_free as for
// with_connection.
template <class Entry, class Row, class MapRow, class Convert>
Future<std::vector<Entry>> entries_of(const SqlitePersistence& p, std::string sql, std::vector<SqlValue> values,
                                      MapRow map_row, Convert convert, bool here_when_free = false) {
  return p
      .with_connection<std::vector<Row>>(
          [sql = std::move(sql), values = std::move(values), map_row](GuardedConnection& c) {
            return all_rows<Row>(c, sql, values, map_row);
          },
          here_when_free)
      .template then<std::vector<Entry>>(
          [convert](typename Future<std::vector<Row>>::Result r) -> typename Future<std::vector<Entry>>::Result {
            if (!r) return std::unexpected(r.error());
            return convert_rows<Entry>(std::move(*r), convert);
          });
}

Future<std::vector<LogEntry>> log_rows(const SqlitePersistence& p, std::string sql, std::vector<SqlValue> values,
                                       bool here_when_free = false) {
  return entries_of<LogEntry, LogRow>(p, std::move(sql), std::move(values), map_log_row, decode_signed,
                                      here_when_free);
}
}  // namespace

Future<std::optional<LogEntry>> SqlitePersistence::get_log_entry(const Hash& hash) {
  return entry_at<LogEntry, LogRow>(*this, std::string(kLogColumns) + " WHERE hash = ?1", {blob_of(hash)},
                                    map_log_row, decode_signed);
}

// Keys few enough (some reply's worth) for their read to be a short one.
constexpr std::size_t kShortReadKeys = 64;

Future<std::vector<LogEntry>> SqlitePersistence::log_entries_among(std::vector<Hash> hashes) {
  if (hashes.empty()) return Future<std::vector<LogEntry>>::ready({});
  const bool short_read = hashes.size() <= kShortReadKeys;
  return log_rows(*this, std::string(kLogColumns) + " WHERE hash IN (SELECT unhex(value) FROM json_each(?1))",
                  {hex_list(hashes)}, short_read);
}

Future<std::vector<LogEntry>> SqlitePersistence::log_of_root(const Hash& root) {
  return log_rows(*this,
                  std::string(kLogColumns) +
                      " WHERE root = ?1 ORDER BY time ASC, CASE WHEN prev IS NULL THEN 0 ELSE 1 END ASC",
                  {blob_of(root)}, true);
}

Future<std::vector<LogEntry>> SqlitePersistence::log_of_root_since(const Hash& root, int64_t since) {
  return log_rows(*this, std::string(kLogColumns) + " WHERE root = ?1 AND received_at > ?2 ORDER BY received_at ASC",
                  {blob_of(root), since});
}

Future<void> SqlitePersistence::delete_log_of_root(const Hash& root) {
  std::vector<SqlValue> values{blob_of(root)};
  return change_with(
      [values](GuardedConnection& c) { return execute(c.db(), "DELETE FROM _ds_log WHERE root = ?1", values); });
}

// ---------------------------------------------------------------------------
// Trash.

Future<void> SqlitePersistence::put_trash(TrashEntry entry) {
  auto json = document_json_text(entry.doc);
  if (!json) return Future<void>::failed("doc to json: " + json.error());
  std::vector<SqlValue> values{blob_of(entry.root),        std::move(*json),
                               std::move(entry.luid),       optional_blob_of(entry.prev_edit),
                               optional_text_of(entry.doc_type), std::move(entry.deleted_by),
                               entry.deleted_at,            blob_of(entry.grp)};
  return change_with([values = std::move(values)](GuardedConnection& c) {
    return execute(c.db(),
                   "INSERT INTO _ds_trash (root, doc, luid, prev_edit, doc_type, deleted_by, deleted_at, grp) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(root) DO UPDATE SET doc = excluded.doc, "
                   "luid = excluded.luid, prev_edit = excluded.prev_edit, doc_type = excluded.doc_type, "
                   "deleted_by = excluded.deleted_by, deleted_at = excluded.deleted_at, grp = excluded.grp",
                   values);
  });
}

Future<std::optional<TrashEntry>> SqlitePersistence::get_trash(const Hash& root) {
  return entry_at<TrashEntry, TrashRow>(
      *this, std::string(kTrashColumns) + " WHERE root = ?1", {blob_of(root)},
      [](const Statement& st) { return map_trash_row(st); }, trash_from_row);
}

namespace {
Future<std::vector<TrashEntry>> trash_rows(const SqlitePersistence& p, std::string sql, std::vector<SqlValue> values) {
  return entries_of<TrashEntry, TrashRow>(
      p, std::move(sql), std::move(values), [](const Statement& st) { return map_trash_row(st); }, trash_from_row);
}
}  // namespace

Future<std::vector<TrashEntry>> SqlitePersistence::trash_by_group(const Hash& grp) {
  return trash_rows(*this, std::string(kTrashColumns) + " WHERE grp = ?1", {blob_of(grp)});
}

Future<std::vector<TrashEntry>> SqlitePersistence::list_trash() { return trash_rows(*this, kTrashColumns, {}); }

Future<void> SqlitePersistence::delete_trash(const Hash& root) {
  std::vector<SqlValue> values{blob_of(root)};
  return change_with(
      [values](GuardedConnection& c) { return execute(c.db(), "DELETE FROM _ds_trash WHERE root = ?1", values); });
}

// ---------------------------------------------------------------------------
// Bans.

Future<void> SqlitePersistence::ban_root(const Hash& root) {
  std::vector<SqlValue> values{blob_of(root)};
  return change_with([values](GuardedConnection& c) {
    return execute(c.db(), "INSERT OR IGNORE INTO _ds_bans (root) VALUES (?1)", values);
  });
}

Future<void> SqlitePersistence::unban_root(const Hash& root) {
  std::vector<SqlValue> values{blob_of(root)};
  return change_with(
      [values](GuardedConnection& c) { return execute(c.db(), "DELETE FROM _ds_bans WHERE root = ?1", values); });
}

Future<bool> SqlitePersistence::is_banned(const Hash& root) {
  std::vector<SqlValue> values{blob_of(root)};
  return with_connection<bool>([values](GuardedConnection& c) -> std::expected<bool, SqliteError> {
    auto n = first_row<int64_t>(c, "SELECT COUNT(*) FROM _ds_bans WHERE root = ?1", values,
                                [](const Statement& st) { return st.integer(0); });
    if (!n) return std::unexpected(n.error());
    return *n && **n > 0;
  }, true);
}

Future<std::vector<Hash>> SqlitePersistence::banned_among(std::vector<Hash> roots) {
  if (roots.empty()) return Future<std::vector<Hash>>::ready({});
  std::vector<SqlValue> values{hex_list(roots)};
  return with_connection<std::vector<Blob>>([values](GuardedConnection& c) {
           return all_rows<Blob>(c.db(), "SELECT root FROM _ds_bans WHERE root IN (SELECT unhex(value) FROM json_each(?1))",
                                 values, [](const Statement& st) { return st.blob(0); });
         })
      .then<std::vector<Hash>>([](Future<std::vector<Blob>>::Result r) -> Future<std::vector<Hash>>::Result {
        if (!r) return std::unexpected(r.error());
        std::vector<Hash> out;
        out.reserve(r->size());
        for (const Blob& b : *r) {
          auto h = hash_from_blob(b);
          if (!h) return std::unexpected(h.error());
          out.push_back(*h);
        }
        return out;
      });
}

Future<std::vector<Hash>> SqlitePersistence::list_bans() {
  return with_connection<std::vector<Blob>>([](GuardedConnection& c) {
           return all_rows<Blob>(c.db(), "SELECT root FROM _ds_bans", {},
                                 [](const Statement& st) { return st.blob(0); });
         })
      .then<std::vector<Hash>>([](Future<std::vector<Blob>>::Result r) -> Future<std::vector<Hash>>::Result {
        if (!r) return std::unexpected(r.error());
        std::vector<Hash> out;
        out.reserve(r->size());
        for (const Blob& b : *r) {
          auto h = hash_from_blob(b);
          if (!h) return std::unexpected(h.error());
          out.push_back(*h);
        }
        return out;
      });
}

// ---------------------------------------------------------------------------
// Queries.

namespace {
Future<std::vector<DocumentRow>> query_body(const SqlitePersistence& p, const Filter& filter, const std::string& suffix) {
  SqlFilter f = filter_to_sql(filter.predicates());
  std::string sql = "SELECT hash, doc, luid, prev_edit FROM _ds_documents";
  if (!f.clause.empty()) sql += " WHERE " + f.clause;
  sql += suffix;
  return entries_of<DocumentRow, RawDocumentRow>(p, std::move(sql), std::move(f.values), map_document_row,
                                                 document_from_row);
}
}  // namespace

Future<std::vector<DocumentRow>> SqlitePersistence::query(const Filter& filter) { return query_body(*this, filter, ""); }

Future<std::vector<DocumentRow>> SqlitePersistence::query_page(const Filter& filter, uint64_t limit, uint64_t offset) {
  return query_body(*this, filter,
                    " ORDER BY rowid DESC LIMIT " + std::to_string(capped(limit)) + " OFFSET " +
                        std::to_string(capped(offset)));
}

Future<std::vector<TypeCount>> SqlitePersistence::count_by_type(const Hash& parent) {
  Filter filter = Filter().eq("parent", CborValue::bytes(Bytes(parent.bytes.begin(), parent.bytes.end())));
  SqlFilter f = filter_to_sql(filter.predicates());
  std::string sql = "SELECT json_extract(doc, '$._type'), COUNT(*) FROM _ds_documents WHERE " + f.clause +
                    " GROUP BY 1 ORDER BY 1";
  return with_connection<std::vector<TypeCount>>([sql = std::move(sql), values = std::move(f.values)](GuardedConnection& c) {
    return all_rows<TypeCount>(c.db(), sql, values, [](const Statement& st) -> std::expected<TypeCount, SqliteError> {
      auto type = st.optional_text(0);
      if (!type) return std::unexpected(type.error());
      auto n = st.integer(1);
      if (!n) return std::unexpected(n.error());
      return TypeCount{type->value_or(""), *n};
    });
  });
}

// ---------------------------------------------------------------------------
// Writes of several statements in one transaction.

std::string_view WriteOp::name() const {
  struct Name {
    std::string_view operator()(const PutDocument&) const { return "put_document"; }
    std::string_view operator()(const DeleteDocument&) const { return "delete_document"; }
    std::string_view operator()(const AppendLog&) const { return "append_log"; }
    std::string_view operator()(const PutTrash&) const { return "put_trash"; }
    std::string_view operator()(const DeleteTrash&) const { return "delete_trash"; }
    std::string_view operator()(const RegroupTrash&) const { return "regroup_trash"; }
    std::string_view operator()(const DeleteLogOfRoot&) const { return "delete_log_of_root"; }
    std::string_view operator()(const BanRoot&) const { return "ban_root"; }
  };
  return std::visit(Name{}, v);
}

namespace {

// One statement of a write, its values copied on the calling side. A log append also
// gets its received_at moved on under the lock, as append_log does.
struct PreparedWrite {
  std::string sql;
  std::vector<SqlValue> values;
  bool log = false;
};

constexpr const char* kAppendLog =
    "INSERT OR IGNORE INTO _ds_log (hash, prev, root, doc_type, time, received_at, cbor, signed) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr const char* kPutTrash =
    "INSERT INTO _ds_trash (root, doc, luid, prev_edit, doc_type, deleted_by, deleted_at, grp) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(root) DO UPDATE SET doc = excluded.doc, "
    "luid = excluded.luid, prev_edit = excluded.prev_edit, doc_type = excluded.doc_type, "
    "deleted_by = excluded.deleted_by, deleted_at = excluded.deleted_at, grp = excluded.grp";

std::expected<PreparedWrite, std::string> prepare_write(WriteOp op) {
  struct Prepare {
    std::expected<PreparedWrite, std::string> operator()(WriteOp::PutDocument& w) const {
      auto json = document_json_text(w.stored.doc);
      if (!json) return std::unexpected("doc to json: " + json.error());
      return PreparedWrite{kPutDocument,
                           {blob_of(w.hash), std::move(*json), std::move(w.stored.luid),
                            optional_blob_of(w.stored.prev_edit)}};
    }
    std::expected<PreparedWrite, std::string> operator()(WriteOp::DeleteDocument& w) const {
      return PreparedWrite{kDeleteDocument, {blob_of(w.hash)}};
    }
    std::expected<PreparedWrite, std::string> operator()(WriteOp::AppendLog& w) const {
      LogEntry& e = w.entry;
      SqlValue sig = std::monostate{};
      if (e.signed_) {
        auto enc = encode_signed(*e.signed_);
        if (!enc) return std::unexpected("encode signed: " + enc.error().message());
        sig = std::move(*enc);
      }
      return PreparedWrite{kAppendLog,
                           {blob_of(e.hash), optional_blob_of(e.prev), blob_of(e.root), optional_text_of(e.doc_type),
                            e.time, e.received_at, std::move(e.cbor), std::move(sig)},
                           true};
    }
    std::expected<PreparedWrite, std::string> operator()(WriteOp::PutTrash& w) const {
      TrashEntry& e = w.entry;
      auto json = document_json_text(e.doc);
      if (!json) return std::unexpected("doc to json: " + json.error());
      return PreparedWrite{kPutTrash,
                           {blob_of(e.root), std::move(*json), std::move(e.luid), optional_blob_of(e.prev_edit),
                            optional_text_of(e.doc_type), std::move(e.deleted_by), e.deleted_at, blob_of(e.grp)}};
    }
    std::expected<PreparedWrite, std::string> operator()(WriteOp::DeleteTrash& w) const {
      return PreparedWrite{"DELETE FROM _ds_trash WHERE root = ?1", {blob_of(w.root)}};
    }
    std::expected<PreparedWrite, std::string> operator()(WriteOp::RegroupTrash& w) const {
      return PreparedWrite{"UPDATE _ds_trash SET grp = ?2 WHERE grp = ?1", {blob_of(w.from), blob_of(w.to)}};
    }
    std::expected<PreparedWrite, std::string> operator()(WriteOp::DeleteLogOfRoot& w) const {
      return PreparedWrite{"DELETE FROM _ds_log WHERE root = ?1", {blob_of(w.root)}};
    }
    std::expected<PreparedWrite, std::string> operator()(WriteOp::BanRoot& w) const {
      return PreparedWrite{"INSERT OR IGNORE INTO _ds_bans (root) VALUES (?1)", {blob_of(w.root)}};
    }
  };
  return std::visit(Prepare{}, op.v);
}

// Runs the statements between BEGIN IMMEDIATE and COMMIT; the first failure rolls the
// whole transaction back. The log's received_at counter moves on only once committed.
std::expected<void, SqliteError> run_transaction(GuardedConnection& c, std::vector<PreparedWrite>& writes) {
  sqlite3* db = c.db();
  if (auto begin = execute(db, c.statements, "BEGIN IMMEDIATE", {}); !begin) return begin;
  int64_t last = c.last_received_at;
  auto fail = [db](SqliteError e) -> std::expected<void, SqliteError> {
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::unexpected(std::move(e));
  };
  for (PreparedWrite& w : writes) {
    int64_t next = 0;
    if (w.log) {
      int64_t given = std::get<int64_t>(w.values[5]);
      next = last == std::numeric_limits<int64_t>::max()   ? last
             : last == std::numeric_limits<int64_t>::min() ? given
                                                           : std::max(given, last + 1);
      w.values[5] = next;
    }
    if (auto r = execute(db, c.statements, w.sql, w.values); !r) return fail(r.error());
    if (w.log && sqlite3_changes(db) == 1) last = next;
  }
  if (auto commit = execute(db, c.statements, "COMMIT", {}); !commit) return fail(commit.error());
  c.last_received_at = last;
  return {};
}

}  // namespace

Future<void> SqlitePersistence::write(std::vector<WriteOp> ops) {
  auto writes = std::make_shared<std::vector<PreparedWrite>>();
  for (WriteOp& op : ops) {
    auto w = prepare_write(std::move(op));
    if (!w) return Future<void>::failed(w.error());
    writes->push_back(std::move(*w));
  }
  if (writes->empty()) return Future<void>::ready({});
  return change_with([writes](GuardedConnection& c) { return run_transaction(c, *writes); });
}

// ---------------------------------------------------------------------------
// Reads of the log across roots, in the order entries were received.

namespace {

constexpr const char* kLogColumnsOf =
    "SELECT l.hash, l.prev, l.root, l.doc_type, l.time, l.received_at, l.cbor, l.signed";
constexpr int kReceivedAtColumn = 5;
// After the log's columns, the document's (8-11) and the trash row's (12-20).
constexpr int kHistoryColumn = 21;

// The range's conditions on the log behind alias l, each after " AND ".
void append_range(const LogRange& range, std::string& sql, std::vector<SqlValue>& values) {
  if (range.after) {
    sql += " AND l.received_at > ?";
    values.emplace_back(*range.after);
  }
  if (range.up_to) {
    sql += " AND l.received_at <= ?";
    values.emplace_back(*range.up_to);
  }
  if (range.doc_type) {
    sql += " AND l.doc_type = ?";
    values.emplace_back(*range.doc_type);
  }
}

// Runs a statement whose rows come in page order, handing each row to take (which
// gives the size of the row's CBOR) until the rows run out, or until they passed
// `bytes` and the next row was received later than the last one taken. true: ended at
// the size with a row left.
template <class Take>
std::expected<bool, SqliteError> read_page(GuardedConnection& c, const std::string& sql,
                                           const std::vector<SqlValue>& values, std::size_t bytes, Take take) {
  auto prepared = Statement::prepare(c.db(), sql);
  if (!prepared) return std::unexpected(prepared.error());
  if (auto b = prepared->bind(values); !b) return std::unexpected(b.error());
  Statement& st = *prepared;
  std::size_t total = 0;
  std::optional<int64_t> last;
  for (;;) {
    auto row = st.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return false;
    auto at = st.integer(kReceivedAtColumn);
    if (!at) return std::unexpected(at.error());
    if (last && total > bytes && *at != *last) return true;
    auto size = take(st);
    if (!size) return std::unexpected(size.error());
    total += *size;
    last = *at;
  }
}

std::size_t carried(const LogRow& row) { return carried_bytes(row.cbor.size(), row.signed_ ? row.signed_->size() : 0); }

struct RawLogPage {
  std::vector<LogRow> rows;
  bool more = false;
};

std::expected<LogPage, PE> log_page_from(RawLogPage raw) {
  auto entries = convert_rows<LogEntry>(std::move(raw.rows), decode_signed);
  if (!entries) return std::unexpected(entries.error());
  return LogPage{std::move(*entries), raw.more};
}

// One root's rows as a selected read met them, read on the first of its entries.
struct RawSelectedRoot {
  std::optional<RawDocument> live;
  std::optional<TrashRow> trashed;
  std::optional<bool> history;
};

struct RawSelectedPage {
  RawLogPage page;
  std::map<Blob, RawSelectedRoot> roots;
};

std::expected<RawSelectedRoot, SqliteError> map_selected_root(const Statement& st) {
  RawSelectedRoot out;
  auto live = st.integer(8);
  if (!live) return std::unexpected(live.error());
  if (*live) {
    auto doc = st.text(9);
    if (!doc) return std::unexpected(doc.error());
    auto luid = st.blob(10);
    if (!luid) return std::unexpected(luid.error());
    auto prev = st.optional_blob(11);
    if (!prev) return std::unexpected(prev.error());
    out.live = RawDocument{std::move(*doc), std::move(*luid), std::move(*prev)};
  }
  auto trashed = st.integer(12);
  if (!trashed) return std::unexpected(trashed.error());
  if (*trashed) {
    auto row = map_trash_row(st, 13);
    if (!row) return std::unexpected(row.error());
    out.trashed = std::move(*row);
  }
  auto history = st.optional_integer(kHistoryColumn);
  if (!history) return std::unexpected(history.error());
  if (*history) out.history = **history != 0;
  return out;
}

std::expected<SelectedLogPage, PE> selected_page_from(RawSelectedPage raw) {
  auto page = log_page_from(std::move(raw.page));
  if (!page) return std::unexpected(page.error());
  SelectedLogPage out;
  out.page = std::move(*page);
  for (auto& [root_blob, rows] : raw.roots) {
    auto root = hash_from_blob(root_blob);
    if (!root) return std::unexpected(root.error());
    SelectedRoot& selected = out.roots[*root];
    if (rows.live) {
      auto doc = document_from_text(rows.live->doc, "doc: ", "doc: ");
      if (!doc) return std::unexpected(doc.error());
      auto prev = optional_hash_from_blob(rows.live->prev_edit);
      if (!prev) return std::unexpected(prev.error());
      selected.live = StoredDocument{std::move(*doc), std::move(rows.live->luid), *prev};
    }
    selected.history = rows.history;
    if (rows.trashed) {
      auto entry = trash_from_row(std::move(*rows.trashed));
      if (!entry) return std::unexpected(entry.error());
      selected.trashed = std::move(*entry);
    }
  }
  return out;
}

}  // namespace

Future<LogPage> SqlitePersistence::log_of_roots(std::vector<Hash> roots, LogRange range) {
  if (roots.empty()) return Future<LogPage>::ready(LogPage{});
  std::string list = hex_list(roots);
  std::string sql = std::string(kLogColumnsOf) + " FROM _ds_log AS l WHERE l.root IN (SELECT unhex(value) FROM json_each(?))";
  std::vector<SqlValue> values{std::move(list)};
  append_range(range, sql, values);
  sql += " ORDER BY l.received_at, l.hash";
  const std::size_t bytes = range.bytes;
  return with_connection<RawLogPage>([sql = std::move(sql), values = std::move(values), bytes](GuardedConnection& c)
                                         -> std::expected<RawLogPage, SqliteError> {
           RawLogPage out;
           auto more = read_page(c, sql, values, bytes, [&out](const Statement& row) -> std::expected<std::size_t, SqliteError> {
             auto r = map_log_row(row);
             if (!r) return std::unexpected(r.error());
             out.rows.push_back(std::move(*r));
             return carried(out.rows.back());
           });
           if (!more) return std::unexpected(more.error());
           out.more = *more;
           return out;
         })
      .then<LogPage>([](Future<RawLogPage>::Result r) -> Future<LogPage>::Result {
        if (!r) return std::unexpected(r.error());
        return log_page_from(std::move(*r));
      });
}

Future<SelectedLogPage> SqlitePersistence::log_of_selected_roots(RootSelection selection, LogRange range) {
  if (selection.documents.empty() && !selection.shared_trash) return Future<SelectedLogPage>::ready(SelectedLogPage{});
  // The log drives the read, in received order through its index; each entry's root is
  // looked up by key in the documents and in the trash.
  std::string sql = std::string(kLogColumnsOf) +
                    ", d.hash IS NOT NULL, d.doc, d.luid, d.prev_edit, t.root IS NOT NULL, t.root, t.doc, t.luid, "
                    "t.prev_edit, t.doc_type, t.deleted_by, t.deleted_at, t.grp, ";
  std::vector<SqlValue> values;
  if (selection.history_up_to) {
    sql += "EXISTS (SELECT 1 FROM _ds_log AS e WHERE e.root = l.root AND e.received_at <= ?)";
    values.emplace_back(*selection.history_up_to);
  } else {
    sql += "NULL";
  }
  sql += " FROM _ds_log AS l LEFT JOIN _ds_documents AS d ON d.hash = l.root AND (";
  if (selection.documents.empty()) sql += "0";
  for (std::size_t i = 0; i < selection.documents.size(); ++i) {
    SqlFilter f = filter_to_sql(selection.documents[i].predicates(), "d");
    sql += i ? " OR (" : "(";
    sql += f.clause.empty() ? "1" : f.clause;
    sql += ")";
    for (SqlValue& v : f.values) values.push_back(std::move(v));
  }
  sql += ")";
  if (selection.luid) {
    sql += " AND d.luid = ?";
    values.emplace_back(*selection.luid);
  }
  sql += " LEFT JOIN _ds_trash AS t ON t.root = l.root AND ";
  sql += selection.shared_trash ? "json_type(t.doc, '$.share') IS NOT NULL" : "0";
  if (selection.luid) {
    sql += " AND t.luid = ?";
    values.emplace_back(*selection.luid);
  }
  sql += " WHERE (d.hash IS NOT NULL OR t.root IS NOT NULL)";
  append_range(range, sql, values);
  sql += " ORDER BY l.received_at, l.hash";
  const std::size_t bytes = range.bytes;
  return with_connection<RawSelectedPage>([sql = std::move(sql), values = std::move(values), bytes](GuardedConnection& c)
                                              -> std::expected<RawSelectedPage, SqliteError> {
           RawSelectedPage out;
           auto more = read_page(c, sql, values, bytes, [&out](const Statement& row) -> std::expected<std::size_t, SqliteError> {
             auto r = map_log_row(row);
             if (!r) return std::unexpected(r.error());
             // A root's rows are read with its first entry only.
             if (!out.roots.contains(r->root)) {
               auto rows = map_selected_root(row);
               if (!rows) return std::unexpected(rows.error());
               out.roots.emplace(r->root, std::move(*rows));
             }
             out.page.rows.push_back(std::move(*r));
             return carried(out.page.rows.back());
           });
           if (!more) return std::unexpected(more.error());
           out.page.more = *more;
           return out;
         })
      .then<SelectedLogPage>([](Future<RawSelectedPage>::Result r) -> Future<SelectedLogPage>::Result {
        if (!r) return std::unexpected(r.error());
        return selected_page_from(std::move(*r));
      });
}

}  // namespace vesk
