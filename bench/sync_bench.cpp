// Documents synced from device A to device B end to end: two stores, each with its own
// sync runner, joined in one process through the runner's event source (what one side
// sends with "peer.send" arrives on the other as a peer frame). A holds 10,000 signed
// documents when the link comes up; B discovers, pulls, checks and stores them with the
// runner's own client and pull, one transaction per reply. Measured: envelopes per
// second until B's rows equal A's, against the same rows inserted into a fresh ds.db in
// one transaction in the same run, and whether they converge within 10 s; then the
// latency from a write on A (A signals "document.changed" to its peers as the
// application does) to B's render of that document, which is what raises B's
// "document.changed", over some hundred writes (p50/p99). Also measured: what verifying
// one envelope's signature alone costs, the floor under the sync's rate.
#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include <sodium.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include "document-store/render_sqlite/render_sqlite.h"
#include "document-store/sqlite/persistence.h"
#include "document-store/sqlite/statement.h"
#include "sdk/rpc_server.h"
#include "sdk/sync/runner.h"
#include "bench/local_signing.h"
#include "sdk/sync/sync.h"

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;
int kDocuments = 10000;
int kLatencyWrites = 200;
constexpr auto kConvergeWithin = std::chrono::seconds(10);

CborValue t(const std::string& s) { return CborValue::text(s); }

using bench::key_of;
using bench::LocalKeys;
using bench::LocalSigner;
using bench::LocalVerifier;
using bench::signed_message;
std::string scratch() { return bench::scratch("vesk-sync-bench"); }

// B's rendering: the real renderer, and the moment each document's row was rendered.
class TimedRender final : public RenderHandler {
 public:
  explicit TimedRender(std::shared_ptr<RenderHandler> inner) : inner_(std::move(inner)) {}
  Future<void, std::string> apply_batch(const RenderBatch& batch) override {
    auto done = inner_->apply_batch(batch).get();
    const auto now = Clock::now();
    {
      std::lock_guard lock(m_);
      for (const RenderOp& op : batch)
        if (const auto* up = std::get_if<RenderOp::Upsert>(&op.v)) seen_.emplace(up->hash, now);
    }
    cv_.notify_all();
    return Future<void, std::string>::ready(done);
  }
  std::optional<Clock::time_point> wait_for(const Hash& hash, Clock::time_point deadline) {
    std::unique_lock lock(m_);
    cv_.wait_until(lock, deadline, [&] { return seen_.contains(hash); });
    if (auto it = seen_.find(hash); it != seen_.end()) return it->second;
    return std::nullopt;
  }
  size_t count() {
    std::lock_guard lock(m_);
    return seen_.size();
  }

 private:
  std::shared_ptr<RenderHandler> inner_;
  std::mutex m_;
  std::condition_variable cv_;
  std::map<Hash, Clock::time_point> seen_;
};

// One side of the link: its own events, and "peer.send" delivered to the other side as
// a frame from this side.
struct LinkedSource : sync::PeerEventSource {
  std::mutex mutex;
  std::deque<sdk::AppEvent> events;
  LinkedSource* other = nullptr;
  sdk::Peer self_as_seen;  // this side as the other side's peer

  std::function<void()> wake;

  void push(sdk::AppEvent e) {
    std::function<void()> w;
    {
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
      w = wake;
    }
    if (w) w();
  }
  void set_wake(std::function<void()> w) override {
    std::lock_guard lock(mutex);
    wake = std::move(w);
  }
  std::optional<sdk::AppEvent> try_take() override {
    std::lock_guard lock(mutex);
    if (events.empty()) return std::nullopt;
    auto e = std::move(events.front());
    events.pop_front();
    return e;
  }
  std::expected<sdk::PeerSendOutcome, sdk::SdkError> peer_send(const sdk::Peer&, std::span<const uint8_t> payload) override {
    sdk::AppEvent e;
    e.kind = sdk::AppEvent::Kind::PeerFrame;
    e.peer = self_as_seen;
    e.data.assign(payload.begin(), payload.end());
    other->push(std::move(e));
    return sdk::PeerSendOutcome::Sent;
  }
  std::optional<std::vector<sdk::IdentityRecord>> reload_identities() override {
    return std::vector<sdk::IdentityRecord>{};
  }
  std::string peer_identity(const sdk::Peer&) override { return "device:bench"; }
};

template <class T>
T run_on(boost::asio::thread_pool& pool, boost::asio::awaitable<T> task) {
  std::promise<T> done;
  auto result = done.get_future();
  boost::asio::co_spawn(
      pool.get_executor(),
      [&done, task = std::move(task)]() mutable -> boost::asio::awaitable<void> { done.set_value(co_await std::move(task)); },
      boost::asio::detached);
  return result.get();
}

std::vector<std::string> rows_of(sqlite3* db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(st, 0);
    out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
  }
  sqlite3_finalize(st);
  return out;
}

// Every row of a table, each column as it is stored.
std::vector<std::vector<SqlValue>> table_rows(sqlite3* db, const std::string& sql) {
  std::vector<std::vector<SqlValue>> out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) std::abort();
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::vector<SqlValue> row;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_INTEGER: row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(st, c))); break;
        case SQLITE_TEXT:
          row.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                                       static_cast<size_t>(sqlite3_column_bytes(st, c))));
          break;
        case SQLITE_BLOB: {
          const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, c));
          row.emplace_back(Blob(p, p + sqlite3_column_bytes(st, c)));
          break;
        }
        default: row.emplace_back(std::monostate{});
      }
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  return out;
}

// A query run under the connection's lock, on its pool, as the store's own reads are.
template <class T, class F>
T locked(SqlitePersistence& p, F read) {
  auto r = p.with_connection<T>([read](GuardedConnection& c) -> std::expected<T, SqliteError> { return read(c.db()); })
               .get();
  if (!r) std::abort();
  return std::move(*r);
}

constexpr const char* kLogColumns = "hash, prev, root, doc_type, time, received_at, cbor, signed";
constexpr const char* kDocumentColumns = "hash, doc, luid, prev_edit";

// The rows B holds, inserted into a fresh ds.db in one transaction: rows per second.
double one_transaction(const std::vector<std::vector<SqlValue>>& log, const std::vector<std::vector<SqlValue>>& docs) {
  const std::string dir = scratch();
  auto key = key_of(7);
  auto opened = SqlitePersistence::open_encrypted(dir + "/ds.db", key).get();
  if (!opened) std::abort();
  sqlite3* db = opened->connection()->db();
  const auto start = Clock::now();
  bool ok = execute(db, "BEGIN IMMEDIATE", {}).has_value();
  for (const auto& row : log)
    ok = ok && execute(db, std::string("INSERT INTO _ds_log (") + kLogColumns + ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)", row)
                   .has_value();
  for (const auto& row : docs)
    ok = ok &&
         execute(db, std::string("INSERT INTO _ds_documents (") + kDocumentColumns + ") VALUES (?1, ?2, ?3, ?4)", row)
             .has_value();
  ok = ok && execute(db, "COMMIT", {}).has_value();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!ok) {
    std::fprintf(stderr, "one-transaction insert failed\n");
    std::exit(1);
  }
  std::filesystem::remove_all(dir);
  return static_cast<double>(log.size()) / seconds;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// A note of the identity, shared with its own devices.
CborValue note(const Bytes& uid, int n) {
  return CborValue::map({{t("uid"), CborValue::bytes(uid)}, {t("title"), t("note " + std::to_string(n))},
                         {t("body"), t("written on device A, number " + std::to_string(n))},
                         {t("share"), CborValue::map({{t("self"), CborValue::boolean(true)}})}});
}

// The same note as a signed genesis (what an add on A writes to its log).
SignedEnvelope signed_note(Signer& signer, const Bytes& uid, int n) {
  CborValue value = note(uid, n);
  value.as_map()->emplace_back(t("_type"), t("note"));
  value.as_map()->emplace_back(t("time"), CborValue::integer(1000 + n));
  SignedEnvelope e;
  e.data = *to_canonical_cbor(value);
  e.hash = sha256(e.data);
  auto s = signer.sign(uid, e.hash, *signing_intent(SigningIntent::create("note", 1000 + n))).get();
  if (!s) std::abort();
  e.signed_ = std::vector<Signature>{*s};
  return e;
}

// The verifier's cost per envelope, alone: each of `count` signed notes verified once as
// B's store verifies it (one signature over its hash and intent). Microseconds each.
double verify_microseconds(Signer& signer, Verifier& verifier, const Bytes& uid, int count) {
  std::vector<SignedEnvelope> envelopes;
  for (int n = 0; n < count; ++n) envelopes.push_back(signed_note(signer, uid, n));
  const auto start = Clock::now();
  for (int n = 0; n < count; ++n) {
    const SignedEnvelope& e = envelopes[static_cast<std::size_t>(n)];
    const Bytes intent = *signing_intent(SigningIntent::create("note", 1000 + n));
    auto verdict = verifier.verify(uid, e.hash, e.signed_->front(), intent, e.data).get();
    if (!verdict || *verdict != VerifyOutcome::Valid) std::abort();
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

}  // namespace
}  // namespace vesk

// Arguments (optional): the number of documents, the number of latency writes.
int main(int argc, char** argv) {
  using namespace vesk;
  if (argc > 1) kDocuments = std::max(1, std::atoi(argv[1]));
  if (argc > 2) kLatencyWrites = std::max(1, std::atoi(argv[2]));
  if (sodium_init() < 0) return 1;
  LocalKeys keys;
  crypto_sign_keypair(keys.pk, keys.sk);
  const Bytes uid(32, 0xa1);  // the one identity both devices hold
  boost::asio::thread_pool pool_a(2), pool_b(2);
  const std::string dir_a = scratch(), dir_b = scratch();

  auto ds_a = SqlitePersistence::open_encrypted(dir_a + "/ds.db", key_of(1)).get();
  auto ds_b = SqlitePersistence::open_encrypted(dir_b + "/ds.db", key_of(2)).get();
  auto rendered_b = open_rendered_db(dir_b + "/rendered.db", key_of(3)).get();
  if (!ds_a || !ds_b || !rendered_b) {
    std::fprintf(stderr, "open failed\n");
    return 1;
  }
  auto persistence_a = std::make_shared<SqlitePersistence>(*ds_a);
  auto persistence_b = std::make_shared<SqlitePersistence>(*ds_b);
  Store store_a(persistence_a), store_b(persistence_b);
  store_a.set_signer(std::make_shared<LocalSigner>(keys));
  store_b.set_verifier(std::make_shared<LocalVerifier>(keys));
  auto timed = std::make_shared<TimedRender>(rendered_b->renderer);
  store_b.set_render_handler(timed);

  // A's documents, there before the devices meet: signed as an add signs them and stored
  // on A in batches (an add per document, one transaction each, takes minutes here).
  store_a.set_verifier(std::make_shared<LocalVerifier>(keys));
  LocalSigner signer(keys);
  const auto write_start = Clock::now();
  for (int n = 0; n < kDocuments;) {
    std::vector<SignedEnvelope> chunk;
    for (; n < kDocuments && chunk.size() < 500; ++n) chunk.push_back(signed_note(signer, uid, n));
    auto stored = run_on(pool_a, store_a.inject_batch(std::move(chunk), uid));
    if (!stored) return 1;
    for (const auto& r : *stored)
      if (!r || r->kind != InjectOutcome::Kind::Applied) {
        std::fprintf(stderr, "A could not store its documents\n");
        return 1;
      }
  }
  const double write_seconds = std::chrono::duration<double>(Clock::now() - write_start).count();
  std::fprintf(stderr, "A holds %d documents (%.2f s)\n", kDocuments, write_seconds);

  // The link: each side sees the other as a device of the same identity.
  LinkedSource link_a, link_b;
  auto peer_for = [&](uint8_t host) {
    sdk::Peer p;
    p.luid = uid;
    p.ruid = uid;
    p.rhid = Bytes(32, host);
    p.rsid = Bytes(32, 0x55);
    p.protocol = "bench";
    p.online = true;
    return p;
  };
  link_a.self_as_seen = peer_for(0xaa);
  link_b.self_as_seen = peer_for(0xbb);
  link_a.other = &link_b;
  link_b.other = &link_a;
  std::shared_ptr<LinkedSource> source_a(&link_a, [](LinkedSource*) {});
  std::shared_ptr<LinkedSource> source_b(&link_b, [](LinkedSource*) {});

  std::atomic<int> passes_b{0};
  sync::SyncOptions options_a, options_b;
  options_a.runtime = pool_a.get_executor();
  options_b.runtime = pool_b.get_executor();
  options_b.on_pull_done = [&](bool) { passes_b.fetch_add(1); };
  auto runner_a = sync::start_sync_runner(source_a, "bench", store_a, std::move(options_a));
  auto runner_b = sync::start_sync_runner(source_b, "bench", store_b, std::move(options_b));

  auto online = [](const sdk::Peer& peer) {
    sdk::AppEvent e;
    e.kind = sdk::AppEvent::Kind::PeerOnline;
    e.peer = peer;
    return e;
  };
  const auto sync_start = Clock::now();
  link_a.push(online(link_b.self_as_seen));
  link_b.push(online(link_a.self_as_seen));

  // Converged: B rendered every document (its rows are written before they render).
  const auto deadline = sync_start + kConvergeWithin + std::chrono::seconds(20);
  while (timed->count() < static_cast<size_t>(kDocuments) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto sync_end = Clock::now();
  const double sync_seconds = std::chrono::duration<double>(sync_end - sync_start).count();
  const size_t arrived = timed->count();
  std::fprintf(stderr, "B rendered %zu documents (%.2f s)\n", arrived, sync_seconds);

  // Not all there: both sides are stopped before their databases are read here.
  const bool all_arrived = arrived == static_cast<size_t>(kDocuments);
  if (!all_arrived) {
    sync::stop_sync_runner(*runner_b);
    sync::stop_sync_runner(*runner_a);
    pool_a.join();
    pool_b.join();
  }

  // Rows equal on both devices, "signed" included.
  const std::string doc_rows = "SELECT hex(hash) || ':' || doc || ':' || hex(luid) || ':' || hex(prev_edit) FROM _ds_documents ORDER BY hash";
  const std::string log_rows = "SELECT hex(hash) || ':' || hex(cbor) || ':' || hex(signed) FROM _ds_log ORDER BY hash";
  using Lines = std::vector<std::string>;
  auto lines = [&](SqlitePersistence& p, const std::string& sql) {
    return locked<Lines>(p, [sql](sqlite3* db) { return rows_of(db, sql); });
  };
  const bool equal = lines(*persistence_a, doc_rows) == lines(*persistence_b, doc_rows) &&
                     lines(*persistence_a, log_rows) == lines(*persistence_b, log_rows);
  const bool converged = arrived == static_cast<size_t>(kDocuments) && equal &&
                         sync_end - sync_start <= kConvergeWithin;

  // The same rows into a fresh ds.db in one transaction.
  using Table = std::vector<std::vector<SqlValue>>;
  auto log = locked<Table>(*persistence_b, [](sqlite3* db) {
    return table_rows(db, std::string("SELECT ") + kLogColumns + " FROM _ds_log");
  });
  auto docs = locked<Table>(*persistence_b, [](sqlite3* db) {
    return table_rows(db, std::string("SELECT ") + kDocumentColumns + " FROM _ds_documents");
  });
  const double raw_rate = one_transaction(log, docs);
  LocalVerifier verifier(keys);
  const double verify_us = verify_microseconds(signer, verifier, uid, std::min(kDocuments, 2000));

  // Latency: a write on A, A signals its peers, B pulls, stores and renders it.
  std::vector<double> latencies;
  int missed = 0;
  for (int n = 0; all_arrived && n < kLatencyWrites; ++n) {
    const auto start = Clock::now();
    auto added = run_on(pool_a, store_a.add("note", *Document::from_value(note(uid, kDocuments + n)), uid));
    if (!added) return 1;
    sdk::rpc_server_broadcast(*runner_a->endpoint, "signals", CborValue::array({t("document.changed")}));
    auto seen = timed->wait_for(*added, start + std::chrono::seconds(10));
    if (!seen) {
      ++missed;
      continue;
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(*seen - start).count());
  }

  sync::stop_sync_runner(*runner_b);
  sync::stop_sync_runner(*runner_a);
  runner_a.reset();
  runner_b.reset();
  pool_a.join();
  pool_b.join();

  const double sync_rate = static_cast<double>(arrived) / sync_seconds;
  std::printf("A: %d signed documents stored in %.2f s\n", kDocuments, write_seconds);
  std::printf("sync A -> B (in-process link, runner/client/pull): %zu of %d in %.2f s, %8.1f envelopes/s, %d pull passes\n",
              arrived, kDocuments, sync_seconds, sync_rate, passes_b.load());
  std::printf("rows equal on A and B (\"signed\" included): %s\n", equal ? "yes" : "no");
  std::printf("one transaction into a fresh ds.db:               %8.1f rows/s\n", raw_rate);
  std::printf("write on A -> rendered on B (\"document.changed\"), %zu writes: p50 %.1f ms, p99 %.1f ms%s\n",
              latencies.size(), percentile(latencies, 0.5), percentile(latencies, 0.99),
              missed ? (" (" + std::to_string(missed) + " not seen within 10 s)").c_str() : "");
  // Every envelope's signature is verified before its rows are written: that alone
  // bounds the rate, whatever the rest costs.
  const double verify_rate = 1e6 / verify_us;
  std::printf("signature verification alone (the floor): %.1f us per envelope, %8.1f envelopes/s, %.3fx one transaction\n",
              verify_us, verify_rate, verify_rate / raw_rate);
  std::printf("sync / one transaction: %.3fx (goal >= 0.25x); converged within %lld s: %s\n", sync_rate / raw_rate,
              static_cast<long long>(kConvergeWithin.count()), converged ? "yes" : "no");
  std::filesystem::remove_all(dir_a);
  std::filesystem::remove_all(dir_b);
  return converged ? 0 : 2;
}
