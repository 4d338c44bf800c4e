// The sync client: one session per online peer, the rule that keeps one pull per
// session at a time (a trigger during a pull is remembered once and makes one more
// pass), the list of stalled trees with its two callbacks and its line on standard
// error. The pull's steps are pull.cpp's.
#include "sdk/sync/runner.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace vesk::sync {

bool sync_log_enabled() {
  static const bool on = std::getenv("VESK_SYNC_LOG") != nullptr;
  return on;
}

SyncClock steady_sync_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

SyncClient::SyncClient(Store store, SyncOptions options)
    : doc_store(std::move(store)),
      runtime(*options.runtime),
      type_filter(std::move(options.type_filter)),
      scope(std::move(options.scope)),
      progress(options.progress ? std::move(options.progress) : std::make_shared<MemorySyncProgress>()),
      on_pull_done(std::move(options.on_pull_done)),
      on_sync_error(std::move(options.on_sync_error)),
      on_sync_stopped(std::move(options.on_sync_stopped)),
      peer_name(std::move(options.peer_name)),
      inject(std::move(options.inject)),
      inject_batch(std::move(options.inject_batch)) {
  if (!inject) {
    Store target = doc_store;
    inject = [target](SignedEnvelope envelope, Bytes luid) { return inject_envelope(target, std::move(envelope), std::move(luid)); };
    if (!inject_batch) {
      inject_batch = [target](std::vector<SignedEnvelope> envelopes, Bytes luid, bool stop) {
        return inject_envelopes(target, std::move(envelopes), std::move(luid), stop);
      };
      verifies_ahead = true;
    }
  }
  if (!scope) scope = [](const Bytes&) { return std::vector<Hash>{}; };
}

std::shared_ptr<SyncClient> sync_client_new(Store store, SyncOptions options) {
  return std::make_shared<SyncClient>(std::move(store), std::move(options));
}

void add_peer_session(const std::shared_ptr<SyncClient>& client, Bytes uid, std::shared_ptr<PeerCall> call) {
  const std::string key = call->peer_key();
  {
    std::lock_guard lock(client->sessions_mutex);
    int64_t last_discover = 0;
    if (auto it = client->sessions.find(key); it != client->sessions.end()) last_discover = it->second.last_discover;
    client->sessions[key] = PeerSession{std::move(uid), std::move(call), last_discover, false, false};
  }
  trigger_peer_pull(client, key);
}

void remove_peer_session(SyncClient& client, const std::string& key) {
  PeerSession gone;
  std::lock_guard lock(client.sessions_mutex);
  if (auto it = client.sessions.find(key); it != client.sessions.end()) {
    gone = std::move(it->second);
    client.sessions.erase(it);
  }
}

void trigger_peer_pull(const std::shared_ptr<SyncClient>& client, const std::string& key) {
  {
    std::lock_guard lock(client->sessions_mutex);
    auto it = client->sessions.find(key);
    if (it == client->sessions.end()) return;
    if (it->second.running) {
      it->second.again = true;
      return;
    }
    it->second.running = true;
    it->second.again = false;
  }
  client->tasks_started.fetch_add(1);
  boost::asio::co_spawn(client->runtime, sync_with_peer(client, key), boost::asio::detached);
}

void trigger_uid_pull(const std::shared_ptr<SyncClient>& client, const Bytes& uid) {
  std::vector<std::string> keys;
  {
    std::lock_guard lock(client->sessions_mutex);
    for (const auto& [key, session] : client->sessions)
      if (session.uid == uid) keys.push_back(key);
  }
  for (const std::string& key : keys) trigger_peer_pull(client, key);
}

void record_stall(SyncClient& client, const Bytes& luid, const Hash& root, const std::string& peer,
                  std::optional<StalledTree> record) {
  std::vector<StalledTree> copy;
  {
    std::lock_guard lock(client.stalled_mutex);
    auto& list = client.stalled;
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const StalledTree& t) { return t.luid == luid && t.root == root && t.peer == peer; });
    if (it != list.end()) {
      if (!record) list.erase(it);
      else if (*it == *record) return;
      else *it = std::move(*record);
    } else {
      if (!record) return;
      list.push_back(std::move(*record));
    }
    copy = list;
  }
  if (client.on_sync_stopped) client.on_sync_stopped(copy);
}

namespace {

std::string hex_head(std::span<const uint8_t> bytes, size_t n) { return to_hex(bytes.subspan(0, std::min(n, bytes.size()))); }

}  // namespace

std::string stalled_tree_line(const StalledTree& record, const sdk::NameResolver& names) {
  const std::string root = record.root.hex().substr(0, 12);
  const std::string peer = sdk::peer_key_label(record.peer, names);
  const std::string signer = record.signer_id ? hex_head(*record.signer_id, 6) : std::string("-");
  std::string identity = hex_head(record.uid, 6);
  if (names && *names) {
    if (auto name = (*names)(record.uid)) identity += "(" + *name + ")";
    else identity += "(not a contact here)";
  }
  return "[sync] tree " + root + " stopped at " + peer + ": no pubkey for signer " + signer + " of identity " +
         identity + " \u2014 sync resumes when that identity's updated cert reaches us";
}

void report_stalled_tree(SyncClient& client, StalledTree record) {
  std::fprintf(stderr, "%s\n", stalled_tree_line(record, client.peer_name).c_str());
  if (client.on_sync_error) client.on_sync_error(record);
}

void CursorWalk::refuse() {
  if (seen_.empty()) return;
  seen_.back().refused = true;
  failed_ = true;
}

int64_t CursorWalk::result() const {
  const size_t n = seen_.size();
  auto is_new = [&](size_t i) { return seen_[i].time > start_; };
  // For each place, the time of the nearest new envelope after it (none: the start).
  std::vector<int64_t> next_new(n, start_);
  for (size_t i = n; i-- > 0;) next_new[i] = i + 1 < n ? (is_new(i + 1) ? seen_[i + 1].time : next_new[i + 1]) : start_;
  int64_t held = std::numeric_limits<int64_t>::max();
  int64_t last_new = start_;
  for (size_t i = 0; i < n; ++i) {
    if (is_new(i)) last_new = seen_[i].time;
    if (!seen_[i].refused) continue;
    int64_t below = is_new(i) ? seen_[i].time : next_new[i] != start_ ? next_new[i] : last_new;
    held = std::min(held, below);
  }
  int64_t cursor = start_;
  for (const Seen& s : seen_)
    if (s.time > start_ && s.time < held) cursor = std::max(cursor, s.time);
  return cursor;
}

int64_t CursorWalk::latest() const {
  int64_t out = start_;
  for (const Seen& s : seen_) out = std::max(out, s.time);
  return out;
}

bool reply_cut(const std::vector<SignedEnvelope>& list) {
  if (list.empty()) return false;
  if (list.back().more) return *list.back().more;
  size_t carried = 0;
  for (const SignedEnvelope& e : list) {
    carried += e.data.size() + e.hash.bytes.size();
    if (e.signed_)
      for (const Signature& s : *e.signed_) carried += s.uid.size() + s.sign.size() + s.algo.size();
  }
  return carried > kPeerReplyLimit / 2;
}

}  // namespace vesk::sync
