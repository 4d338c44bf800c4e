// The document store's storage interface and its implementation over ds.db. Persistence
// is what the store engine holds: 21 asynchronous operations on current documents, the
// edit log, the trash, the bans and filtered queries, two reads of the log across roots
// in the order entries were received, which serve peers, and two reads of many log
// entries or bans at once. SqlitePersistence runs each of them as exactly one statement
// on the one ds.db connection (blocking.h gives the lock, the pool and the Future);
// filters become SQL here as well.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "document-store/domain/document.h"
#include "document-store/sqlite/blocking.h"
#include "document-store/sqlite/statement.h"

namespace vesk {

// A document as ds.db keeps it.
struct StoredDocument {
  Document doc;
  Bytes luid;
  std::optional<Hash> prev_edit;

  friend bool operator==(const StoredDocument&, const StoredDocument&) = default;
};

// One entry of the signed edit log. signed_ is the entry's signature list; an absent
// list and an empty one stay distinct. ds.db keeps received_at strictly increasing in
// the order entries are stored: an entry appended (alone or in a transaction) is stored
// with the received_at given or one past the log's latest, whichever is later, so a
// peer's cursor passes no entry stored after it read, even when the clock went back.
struct LogEntry {
  Hash hash{};
  std::optional<Hash> prev;
  Hash root{};
  std::optional<std::string> doc_type;
  int64_t time = 0;
  int64_t received_at = 0;
  Bytes cbor;
  std::optional<std::vector<Signature>> signed_;

  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// One trashed document.
struct TrashEntry {
  Hash root{};
  Document doc;
  Bytes luid;
  std::optional<Hash> prev_edit;
  std::optional<std::string> doc_type;
  Bytes deleted_by;
  int64_t deleted_at = 0;
  Hash grp{};

  friend bool operator==(const TrashEntry&, const TrashEntry&) = default;
};

// One statement of a write that several statements make together (Persistence::write).
struct WriteOp {
  struct PutDocument {
    Hash hash;
    StoredDocument stored;
  };
  struct DeleteDocument {
    Hash hash;
  };
  struct AppendLog {
    LogEntry entry;
  };
  struct PutTrash {
    TrashEntry entry;
  };
  struct DeleteTrash {
    Hash root;
  };
  // Every trash row of group `from` moves to group `to`.
  struct RegroupTrash {
    Hash from;
    Hash to;
  };
  struct DeleteLogOfRoot {
    Hash root;
  };
  struct BanRoot {
    Hash root;
  };
  std::variant<PutDocument, DeleteDocument, AppendLog, PutTrash, DeleteTrash, RegroupTrash, DeleteLogOfRoot, BanRoot> v;

  // The name of the single operation the statement stands for ("put_document", ...).
  std::string_view name() const;
};

using DocumentRow = std::pair<Hash, StoredDocument>;
using TypeCount = std::pair<std::string, int64_t>;

// Which entries a read of the edit log across roots takes, and where a page of it ends.
// Entries go by received_at, then by hash. A page ends only between two receive times,
// so the next page starts after the last received_at of the one before.
struct LogRange {
  std::optional<int64_t> after;           // received_at greater than this
  std::optional<int64_t> up_to;           // received_at at most this
  std::optional<std::string> doc_type;    // only entries of this type
  // The page ends once what its entries carry (carried_bytes) passes this many bytes and
  // the next entry was received later than the last one taken.
  std::size_t bytes = std::numeric_limits<std::size_t>::max();
};

struct LogPage {
  std::vector<LogEntry> entries;
  bool more = false;  // the page ended at its size: later entries may follow

  friend bool operator==(const LogPage&, const LogPage&) = default;
};

// The roots a read of the log takes by what their rows hold: a stored document that one
// of `documents` matches, or a trashed one whose document has a "share" field (when
// shared_trash); with luid, only rows stored under that local identity.
// With history_up_to, the read also says of each root whether the log holds entries of
// it received at or before that time.
struct RootSelection {
  std::vector<Filter> documents;
  bool shared_trash = false;
  std::optional<Bytes> luid;
  std::optional<int64_t> history_up_to;
};

// The rows through which a root came into a selected read.
struct SelectedRoot {
  std::optional<StoredDocument> live;  // its stored row, when one of the filters matched it
  std::optional<TrashEntry> trashed;   // its trash row, when its document has a "share" field
  // Whether the log holds entries of the root up to the selection's history_up_to; not
  // known when the read did not say.
  std::optional<bool> history;

  friend bool operator==(const SelectedRoot&, const SelectedRoot&) = default;
};

struct SelectedLogPage {
  LogPage page;
  std::map<Hash, SelectedRoot> roots;  // every root of the page's entries

  friend bool operator==(const SelectedLogPage&, const SelectedLogPage&) = default;
};

class Persistence {
 public:
  virtual ~Persistence() = default;

  virtual Future<void> put_document(Hash hash, StoredDocument stored) = 0;
  virtual Future<std::optional<StoredDocument>> get_document(const Hash& hash) = 0;
  // get_document with only the document kept.
  virtual Future<std::optional<Document>> get_document_only(const Hash& hash);
  virtual Future<void> append_log(LogEntry entry) = 0;
  virtual Future<std::optional<LogEntry>> get_log_entry(const Hash& hash) = 0;
  virtual Future<std::vector<LogEntry>> log_of_root(const Hash& root) = 0;
  virtual Future<std::vector<LogEntry>> log_of_root_since(const Hash& root, int64_t since) = 0;
  virtual Future<void> delete_document(const Hash& hash) = 0;
  virtual Future<void> put_trash(TrashEntry entry) = 0;
  virtual Future<std::optional<TrashEntry>> get_trash(const Hash& root) = 0;
  virtual Future<std::vector<TrashEntry>> trash_by_group(const Hash& grp) = 0;
  virtual Future<std::vector<TrashEntry>> list_trash() = 0;
  virtual Future<void> delete_trash(const Hash& root) = 0;
  virtual Future<void> delete_log_of_root(const Hash& root) = 0;
  virtual Future<void> ban_root(const Hash& root) = 0;
  virtual Future<void> unban_root(const Hash& root) = 0;
  virtual Future<bool> is_banned(const Hash& root) = 0;
  virtual Future<std::vector<Hash>> list_bans() = 0;
  virtual Future<std::vector<DocumentRow>> query(const Filter& filter) = 0;
  virtual Future<std::vector<DocumentRow>> query_page(const Filter& filter, uint64_t limit, uint64_t offset) = 0;
  virtual Future<std::vector<TypeCount>> count_by_type(const Hash& parent) = 0;
  // Runs the statements in order as one transaction: all of them take effect or, when
  // one fails, none. An empty list does nothing.
  virtual Future<void> write(std::vector<WriteOp> ops) = 0;

  // Several keys in one read, for a caller that checks many at once (a batch of
  // envelopes). The entries the log holds among `hashes`, in no particular order; a hash
  // it does not hold has none. Here: each hash read through get_log_entry, one after the
  // other.
  virtual Future<std::vector<LogEntry>> log_entries_among(std::vector<Hash> hashes);
  // The banned roots among `roots`, in no particular order. Here: each root read through
  // is_banned, one after the other.
  virtual Future<std::vector<Hash>> banned_among(std::vector<Hash> roots);

  // The log entries of the given roots in the range, one page of them. Here: each
  // root's log read through log_of_root, one root after the other.
  virtual Future<LogPage> log_of_roots(std::vector<Hash> roots, LogRange range);
  // The log entries in the range of the roots the selection takes, one page of them,
  // with the rows that took each root in. Here: the selection's queries and the trash
  // read through query and list_trash, then log_of_roots.
  virtual Future<SelectedLogPage> log_of_selected_roots(RootSelection selection, LogRange range);

  // How many changes the data has taken, for a reader that keeps what it read for later:
  // when the count has not moved since a read began, a read now would find the same. It
  // moves once each write is over, and when the store notes a change of its own (the
  // rows it rendered from a write are in). Without a count (here) nothing read is kept.
  virtual std::optional<uint64_t> changes() const { return std::nullopt; }
  virtual void note_change() {}
};

class SqlitePersistence final : public Persistence {
 public:
  // Open (creating when missing) ds.db at path, keyed with the 32-byte key or plain,
  // and create its schema where missing.
  static Future<SqlitePersistence> open_encrypted(std::string path, std::span<const uint8_t, 32> key);
  static Future<SqlitePersistence> open(std::string path);

  Future<void> put_document(Hash hash, StoredDocument stored) override;
  Future<std::optional<StoredDocument>> get_document(const Hash& hash) override;
  Future<void> append_log(LogEntry entry) override;
  Future<std::optional<LogEntry>> get_log_entry(const Hash& hash) override;
  Future<std::vector<LogEntry>> log_of_root(const Hash& root) override;
  Future<std::vector<LogEntry>> log_of_root_since(const Hash& root, int64_t since) override;
  Future<void> delete_document(const Hash& hash) override;
  Future<void> put_trash(TrashEntry entry) override;
  Future<std::optional<TrashEntry>> get_trash(const Hash& root) override;
  Future<std::vector<TrashEntry>> trash_by_group(const Hash& grp) override;
  Future<std::vector<TrashEntry>> list_trash() override;
  Future<void> delete_trash(const Hash& root) override;
  Future<void> delete_log_of_root(const Hash& root) override;
  Future<void> ban_root(const Hash& root) override;
  Future<void> unban_root(const Hash& root) override;
  Future<bool> is_banned(const Hash& root) override;
  Future<std::vector<Hash>> list_bans() override;
  Future<std::vector<DocumentRow>> query(const Filter& filter) override;
  Future<std::vector<DocumentRow>> query_page(const Filter& filter, uint64_t limit, uint64_t offset) override;
  Future<std::vector<TypeCount>> count_by_type(const Hash& parent) override;
  Future<void> write(std::vector<WriteOp> ops) override;
  Future<std::vector<LogEntry>> log_entries_among(std::vector<Hash> hashes) override;
  Future<std::vector<Hash>> banned_among(std::vector<Hash> roots) override;
  Future<LogPage> log_of_roots(std::vector<Hash> roots, LogRange range) override;
  Future<SelectedLogPage> log_of_selected_roots(RootSelection selection, LogRange range) override;
  std::optional<uint64_t> changes() const override { return connection_->changes.load(); }
  void note_change() override { ++connection_->changes; }

  // Writes an unencrypted copy of ds.db to a new file at path (mode 0600), holding the
  // connection's lock for the whole copy. An existing file is refused; a copy that
  // fails is removed.
  Future<void> export_plain(std::string path);

  // Runs work on the connection under its lock, on the blocking pool: the frame every
  // operation uses. An SQL failure becomes "sqlite: ...", a task that did not complete
  // "spawn_blocking: ...". A short read by key may run on the caller's thread instead
  // when the connection is free (here_when_free; run_locked_here_when_free).
  template <class T>
  Future<T> with_connection(std::function<std::expected<T, SqliteError>(GuardedConnection&)> work,
                            bool here_when_free = false) const;

  // The connection and its lock, shared by every copy of this object.
  const std::shared_ptr<GuardedConnection>& connection() const { return connection_; }

 private:
  explicit SqlitePersistence(std::shared_ptr<GuardedConnection> c) : connection_(std::move(c)) {}
  // with_connection for a write: the count of changes moves once it is over.
  Future<void> change_with(std::function<std::expected<void, SqliteError>(GuardedConnection&)> work) const;
  static Future<SqlitePersistence> open_with(std::string path, std::optional<std::array<uint8_t, 32>> key);

  std::shared_ptr<GuardedConnection> connection_;
};

template <class T>
Future<T> SqlitePersistence::with_connection(
    std::function<std::expected<T, SqliteError>(GuardedConnection&)> work, bool here_when_free) const {
  auto conn = connection_;
  return Future<T>([conn, work, here_when_free](typename Future<T>::Done done) {
    auto out = std::make_shared<std::optional<std::expected<T, SqliteError>>>();
    (here_when_free ? run_locked_here_when_free : submit_locked)(
        conn, [out, work](GuardedConnection& c) { out->emplace(work(c)); },
        [out, done](std::optional<std::string> failure) {
          using Result = typename Future<T>::Result;
          if (failure) {
            done([f = *failure]() -> Result { return std::unexpected(PersistenceError::backend("spawn_blocking: " + f)); });
            return;
          }
          done([out]() -> Result {
            auto& r = **out;
            if (!r) return std::unexpected(PersistenceError::backend("sqlite: " + r.error().text()));
            if constexpr (std::is_void_v<T>)
              return {};
            else
              return std::move(*r);
          });
        });
  });
}

// ---------------------------------------------------------------------------
// Filters in SQL. Paths and keys go into the text as they stand; values are bound.

struct SqlFilter {
  std::string clause;  // empty for an empty filter
  std::vector<SqlValue> values;
};

// The clause of one equality and its value; "0" and no value for a value that cannot
// be compared.
std::pair<std::string, std::optional<SqlValue>> predicate_to_sql(std::string_view path, const CborValue& value);
SqlFilter filter_to_sql(std::span<const Predicate> predicates);
// The same over the documents table behind an alias in a join ("d": d.doc, d.hash, ...).
SqlFilter filter_to_sql(std::span<const Predicate> predicates, std::string_view alias);

// ---------------------------------------------------------------------------
// Row forms shared with tests and tools.

// The JSON text of a document for its row, refused when it would not read back as the
// same document (the error text says why).
std::expected<std::string, std::string> document_json_text(const Document& doc);

// The stored form of a signature list: the canonical CBOR of an array of signature maps.
std::expected<Bytes, CborError> encode_signed(const std::vector<Signature>& list);

// What a log entry carries in any reply, as a page of the log counts it: its hash, its
// two times, its CBOR and its signature list (signed_bytes: the list's stored encoding).
inline std::size_t carried_bytes(std::size_t cbor_bytes, std::size_t signed_bytes) {
  return std::tuple_size_v<decltype(Hash::bytes)> + 2 * sizeof(int64_t) + cbor_bytes + signed_bytes;
}
std::size_t carried_bytes(const LogEntry& entry);
// The signature list of a stored blob, or the failure text.
std::expected<std::vector<Signature>, std::string> decode_signed_blob(std::span<const uint8_t> blob);

}  // namespace vesk
