// The in-memory pull cursors: a map from (uid, root, peer) to the time pulled up to,
// kept until the process ends. The persistent store over sync_progress.db is the
// store's.
#include "sdk/sync/sync.h"

namespace vesk::sync {

std::string memory_progress_key(const Bytes& uid, const Hash& root, const std::string& peer) {
  return to_hex(uid) + ":" + root.hex() + ":" + peer;
}

Future<int64_t, std::string> MemorySyncProgress::get(Bytes uid, Hash root, std::string peer) {
  const std::string key = memory_progress_key(uid, root, peer);
  int64_t value = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = cursors_.find(key);
    if (it != cursors_.end()) value = it->second;
  }
  return Future<int64_t, std::string>::ready(value);
}

Future<std::monostate, std::string> MemorySyncProgress::set(Bytes uid, Hash root, std::string peer, int64_t since) {
  const std::string key = memory_progress_key(uid, root, peer);
  {
    std::lock_guard lock(mutex_);
    cursors_[key] = since;
  }
  return Future<std::monostate, std::string>::ready(std::monostate{});
}

Future<std::monostate, std::string> MemorySyncProgress::flush() {
  return Future<std::monostate, std::string>::ready(std::monostate{});
}

}  // namespace vesk::sync
