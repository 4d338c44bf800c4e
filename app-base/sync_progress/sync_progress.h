// The sync cursors made durable: SqliteSyncProgress keeps the time up to which each root
// was pulled from each peer, per local identity, in memory, and writes the changed ones
// to sync_progress.db (subkey "sync_progress", in the core directory beside ds.db) in
// one transaction per flush. It never reports a failure to its caller: failures are
// lines on standard error, and a store that cannot be opened leaves sync with its
// in-memory cursors. What a cursor means is the sync client's.
#pragma once

#include <memory>
#include <mutex>
#include <array>
#include <set>
#include <string>
#include <unordered_map>

#include "app-base/app_secrets.h"
#include "document-store/sqlite/blocking.h"
#include "sdk/sync/sync.h"

namespace vesk::app_base {

// The table's statement, exactly as the file has always been created.
extern const char* const kSyncProgressTable;

class SqliteSyncProgress : public sync::SyncProgress, public std::enable_shared_from_this<SqliteSyncProgress> {
 public:
  explicit SqliteSyncProgress(std::shared_ptr<GuardedConnection> conn) : conn_(std::move(conn)) {}

  // 0 for a cursor never set; a failed load answers 0 ("[sync_progress] load failed: ...").
  Future<int64_t, std::string> get(Bytes uid, Hash root, std::string peer) override;
  // Replaces the cursor in memory (a smaller value too); a failed load drops it.
  Future<std::monostate, std::string> set(Bytes uid, Hash root, std::string peer, int64_t since) override;
  // Writes every cursor changed since the last flush in one transaction; a failed one
  // writes none, says "[sync_progress] flush failed: ..." and leaves them for the next.
  Future<std::monostate, std::string> flush() override;

 private:
  // Reads the table into memory once; until a load completes every get and set retries.
  std::expected<void, SqliteError> ensure_loaded();

  std::shared_ptr<GuardedConnection> conn_;
  std::mutex state_;  // taken before conn_'s lock, never after
  std::unordered_map<std::string, int64_t> cursors_;
  std::set<std::string> dirty_;
  bool loaded_ = false;
};

// Creates the table on an open connection and the empty store over it.
std::expected<std::shared_ptr<SqliteSyncProgress>, SqliteError> init_sync_progress(
    std::shared_ptr<GuardedConnection> conn);

// Opens (creating when missing) dir/sync_progress.db keyed with key: "open
// sync_progress.db: ...", "init sync_progress: ..." or "spawn_blocking: ..." on failure.
Future<std::shared_ptr<SqliteSyncProgress>, std::string> open_sync_progress(std::string dir,
                                                                           std::span<const uint8_t, 32> key);

// The service setup's step: the store over dir/sync_progress.db under the vault's
// "sync_progress" subkey, or none, after the line "[sync] no persistent sync progress
// (<why>); using in-memory cursors".
std::shared_ptr<sync::SyncProgress> sync_progress_for_services(const std::string& dir, const SharedVault& secrets);

}  // namespace vesk::app_base
