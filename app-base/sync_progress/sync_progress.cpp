// sync_progress.db: one row per (local identity, root, peer) cursor. The table is read
// into memory at the first get or set, every later read is served from memory, and a
// set only marks its key dirty; flush writes the dirty keys in one transaction on the
// blocking pool and puts them back when it fails. The progress key is the sync client's
// "uid:root:peer" text, split back at its first two colons, so a peer key holding ":"
// survives.
#include "app-base/sync_progress/sync_progress.h"

#include <cstdio>
#include <vector>

#include <sqlite3.h>

#include "document-store/sqlite/statement.h"
#include "keys/keys.h"

namespace vesk::app_base {

// Serves cursors from a map guarded by state_ and uses the database at two points: one full read
// before the first answer, and one transaction per flush that has changes. Opening derives a
// subkey, opens the file on a blocking worker, creates the table and wraps the connection in the
// store. A flush snapshots the dirty cursors under state_, releases it, then queues the write.
// Failures are logged and turned into ordinary answers, so sync continues without durable cursors.
const char* const kSyncProgressTable =
    "CREATE TABLE IF NOT EXISTS _ds_sync_progress (\n"
    "                    uid   TEXT NOT NULL,\n"
    "                    root  TEXT NOT NULL,\n"
    "                    peer  TEXT NOT NULL,\n"
    "                    since INTEGER NOT NULL,\n"
    "                    PRIMARY KEY (uid, root, peer)\n"
    "                )";

namespace {

// The three key columns form the primary key, so writing a cursor again replaces its row, even
// with a smaller since.
constexpr const char* kUpsert =
    "INSERT OR REPLACE INTO _ds_sync_progress (uid, root, peer, since)\n"
    "                     VALUES (?, ?, ?, ?)";

// Holds a connection's lock on the calling thread.
class ConnectionTurn {
 public:
  // Takes a ticket and blocks until its turn comes; the destructor gives the same ticket back, so
  // early returns release the connection too.
  explicit ConnectionTurn(GuardedConnection& c) : c_(c), ticket_(c.mutex.request()) { c_.mutex.wait(ticket_); }
  ~ConnectionTurn() { c_.mutex.release(ticket_); }
  ConnectionTurn(const ConnectionTurn&) = delete;
  ConnectionTurn& operator=(const ConnectionTurn&) = delete;

 private:
  GuardedConnection& c_;
  FifoMutex::Ticket ticket_;
};

struct Row {
  std::string key;
  int64_t since = 0;
};

// uid, root and peer: the key split at its first and second ":"; a missing part is empty.
std::array<std::string, 3> split_key(const std::string& key) {
  std::array<std::string, 3> parts;
  const size_t first = key.find(':');
  if (first == std::string::npos) {
    parts[0] = key;
    return parts;
  }
  parts[0] = key.substr(0, first);
  // Only two colons are searched for, so the rest stays whole: "ab:01:a:b:c" has them at 2 and 5
  // and gives "ab", "01" and "a:b:c". A key starting with ":" gives an empty uid.
  const size_t second = key.find(':', first + 1);
  if (second == std::string::npos) {
    parts[1] = key.substr(first + 1);
    return parts;
  }
  parts[1] = key.substr(first + 1, second - first - 1);
  parts[2] = key.substr(second + 1);
  return parts;
}

std::expected<void, SqliteError> write_rows(sqlite3* db, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    auto [uid, root, peer] = split_key(row.key);
    const SqlValue values[] = {std::move(uid), std::move(root), std::move(peer), row.since};
    if (auto done = execute(db, kUpsert, values); !done) return done;
  }
  // The commit's result is returned like that of an insert, so flush_task handles a refused commit
  // the same way as a refused row.
  return execute(db, "COMMIT", {});
}

// All of the rows or none.
std::expected<void, SqliteError> flush_task(GuardedConnection& c, const std::vector<Row>& rows) {
  // A deferred transaction takes no write lock yet, so a database locked by another connection
  // shows up as a failure of the first insert.
  if (auto begun = execute(c.db(), "BEGIN DEFERRED", {}); !begun) return begun;
  auto written = write_rows(c.db(), rows);
  // SQLite ends the transaction itself on some errors, and autocommit is then back on. A ROLLBACK
  // is sent only while the transaction is still open; leaving it open would make the next BEGIN
  // fail. The first error is the one returned.
  if (!written && sqlite3_get_autocommit(c.db()) == 0) (void)execute(c.db(), "ROLLBACK", {});
  return written;
}

}  // namespace

// Callers hold state_, which guards loaded_ and cursors_. The read happens on the calling thread,
// so the first get or set may wait for the connection.
std::expected<void, SqliteError> SqliteSyncProgress::ensure_loaded() {
  if (loaded_) return {};
  ConnectionTurn turn(*conn_);
  auto st = Statement::prepare(conn_->db(), "SELECT uid, root, peer, since FROM _ds_sync_progress");
  if (!st) return std::unexpected(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto uid = st->text(0);
    if (!uid) return std::unexpected(uid.error());
    auto root = st->text(1);
    if (!root) return std::unexpected(root.error());
    auto peer = st->text(2);
    if (!peer) return std::unexpected(peer.error());
    auto since = st->integer(3);
    if (!since) return std::unexpected(since.error());
    // Rebuilds the text that memory_progress_key produces, so that lookups by get and set match
    // the loaded rows.
    cursors_[*uid + ":" + *root + ":" + *peer] = *since;
  }
  // Set only after the last row. A read that breaks off midway leaves some cursors in the map, but
  // get does not consult them, and the retry overwrites them.
  loaded_ = true;
  return {};
}

Future<int64_t, std::string> SqliteSyncProgress::get(Bytes uid, Hash root, std::string peer) {
  const std::string key = sync::memory_progress_key(uid, root, peer);
  std::lock_guard lock(state_);
  if (auto loaded = ensure_loaded(); !loaded) {
    std::fprintf(stderr, "[sync_progress] load failed: %s\n", loaded.error().text().c_str());
    return Future<int64_t, std::string>::ready(0);
  }
  auto it = cursors_.find(key);
  return Future<int64_t, std::string>::ready(it == cursors_.end() ? 0 : it->second);
}

Future<std::monostate, std::string> SqliteSyncProgress::set(Bytes uid, Hash root, std::string peer, int64_t since) {
  const std::string key = sync::memory_progress_key(uid, root, peer);
  std::lock_guard lock(state_);
  if (auto loaded = ensure_loaded(); !loaded) {
    std::fprintf(stderr, "[sync_progress] load failed: %s\n", loaded.error().text().c_str());
  } else {
    // Reached only after a complete load, so a later load can never overwrite a newer cursor with
    // the stored one.
    cursors_[key] = since;
    dirty_.insert(key);
  }
  return Future<std::monostate, std::string>::ready(std::monostate{});
}

Future<std::monostate, std::string> SqliteSyncProgress::flush() {
  using Done = Future<std::monostate, std::string>;
  auto rows = std::make_shared<std::vector<Row>>();
  {
    std::lock_guard lock(state_);
    // The value is read now, not when the key was marked: setting 7 and then 5 gives one row
    // holding 5.
    for (const std::string& key : dirty_)
      if (auto it = cursors_.find(key); it != cursors_.end()) rows->push_back({key, it->second});
    // Cleared under the same lock as the snapshot, so a set arriving during the write marks its
    // key again for the next flush.
    dirty_.clear();
  }
  if (rows->empty()) return Done::ready(std::monostate{});
  // Keeps the store alive until the completion has run, even if the caller drops it. This requires
  // a store owned by a shared_ptr, as init_sync_progress makes it.
  auto self = shared_from_this();
  return Done([self, rows](Done::Done done) {
    auto result = std::make_shared<std::expected<void, SqliteError>>();
    submit_locked(
        self->conn_, [rows, result](GuardedConnection& c) { *result = flush_task(c, *rows); },
        [self, rows, result, done](std::optional<std::string> failure) {
          if (failure) {
            std::fprintf(stderr, "[sync_progress] flush join failed: %s\n", failure->c_str());
          } else if (!*result) {
            std::fprintf(stderr, "[sync_progress] flush failed: %s\n", result->error().text().c_str());
            std::lock_guard lock(self->state_);
            // Only keys go back, not the snapshot's values: if 2 was refused and 3 has been set
            // since, the next flush writes 3.
            for (const Row& row : *rows) self->dirty_.insert(row.key);
          }
          // Logged failures end here too, so whoever waits on the flush sees success in every
          // case.
          done([] { return Done::Result(std::monostate{}); });
        });
  });
}

std::expected<std::shared_ptr<SqliteSyncProgress>, SqliteError> init_sync_progress(
    std::shared_ptr<GuardedConnection> conn) {
  {
    // The inner block gives up the turn before the connection is moved into the store.
    ConnectionTurn turn(*conn);
    if (auto made = execute(conn->db(), kSyncProgressTable, {}); !made) return std::unexpected(made.error());
  }
  return std::make_shared<SqliteSyncProgress>(std::move(conn));
}

Future<std::shared_ptr<SqliteSyncProgress>, std::string> open_sync_progress(std::string dir,
                                                                           std::span<const uint8_t, 32> key) {
  using Opened = Future<std::shared_ptr<SqliteSyncProgress>, std::string>;
  // The span may refer to memory that is gone by the time the worker runs, so the key is copied;
  // the worker wipes the copy once the open attempt returns.
  auto copy = std::make_shared<keys::Key32>(key);
  const std::string path = dir + "/sync_progress.db";
  return Opened([path, copy](Opened::Done done) {
    auto out = std::make_shared<std::expected<SqliteConnection, SqliteError>>(std::unexpected(SqliteError{}));
    submit_blocking(
        [path, copy, out] {
          *out = open_with_wal(path, copy->span());
          keys::wipe(copy->data(), copy->size());
        },
        [out, done](std::optional<std::string> failure) {
          if (failure) return done([f = *failure]() -> Opened::Result { return std::unexpected("spawn_blocking: " + f); });
          if (!*out)
            return done([t = out->error().text()]() -> Opened::Result { return std::unexpected("open sync_progress.db: " + t); });
          auto progress = init_sync_progress(std::make_shared<GuardedConnection>(std::move(**out)));
          if (!progress)
            return done([t = progress.error().text()]() -> Opened::Result { return std::unexpected("init sync_progress: " + t); });
          done([p = *progress]() -> Opened::Result { return p; });
        });
  });
}

std::shared_ptr<sync::SyncProgress> sync_progress_for_services(const std::string& dir, const SharedVault& secrets) {
  std::string why = "services have no app secrets";
  if (secrets) {
    keys::Subkey key = keys::derive_subkey(secrets->master_key, "sync_progress");
    // Blocks until the file is open and the table exists, which also keeps the derived key in
    // place for the whole attempt.
    auto opened = open_sync_progress(dir, key.span()).get();
    if (opened) return *opened;
    why = opened.error();
  }
  std::fprintf(stderr, "[sync] no persistent sync progress (%s); using in-memory cursors\n", why.c_str());
  return nullptr;
}

}  // namespace vesk::app_base
