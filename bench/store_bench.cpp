// Adding and editing documents per second through the Store (schema check, hash,
// envelope, ds.db row and log entry in one transaction, rendered row) on encrypted ds.db
// and rendered.db, against the disk's own limit measured in the same run: a raw SQLCipher
// transaction of one row per write on the same ds.db connection. Every store write makes
// one synced ds.db transaction, so the ratio shows what the store adds on top of the
// commit that a write cannot do without. A third side writes an add's own rows alone
// (Persistence::write of its document row and log entry, without the store's reads,
// checks or rendering): what the store's tables and indexes cost a write, which bounds
// the ratio from above.
#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "document-store/render_sqlite/render_sqlite.h"
#include "document-store/store/store.h"

namespace {

using namespace vesk;
using Clock = std::chrono::steady_clock;

// Short rounds alternate between the two sides so that both meet the same disk load
// (every write waits for its commits); the rates are over all rounds together.
constexpr int kWrites = 20;  // per side and round; each write commits once
constexpr int kRounds = 10;
const Bytes kUid(32, 0xa1);

void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

Document note_of(int n) {
  CborValue::Map m;
  m.emplace_back(CborValue::text("uid"), CborValue::bytes(kUid));
  m.emplace_back(CborValue::text("title"), CborValue::text("note " + std::to_string(n)));
  m.emplace_back(CborValue::text("body"), CborValue::text(std::string(200, static_cast<char>('a' + n % 26))));
  m.emplace_back(CborValue::text("n"), CborValue::integer(n));
  CborValue::Map rules;
  rules.emplace_back(CborValue::text("*"), CborValue::text("any"));
  m.emplace_back(CborValue::text("write"), CborValue::map(std::move(rules)));
  return *Document::from_value(CborValue::map(std::move(m)));
}

Update set_n(int n) {
  CborValue::Map set;
  set.emplace_back(CborValue::text("n"), CborValue::integer(n));
  CborValue::Map u;
  u.emplace_back(CborValue::text("$set"), CborValue::map(std::move(set)));
  return *Update::parse(CborValue::map(std::move(u)));
}

// Runs f(i) for i in [0, count) as one task on an io_context; writes per second.
template <class F>
double store_rate(int count, F f) {
  boost::asio::io_context io;
  bool failed = false;
  auto start = Clock::now();
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < count && !failed; ++i) {
          auto r = co_await f(i);
          if (!r) {
            std::fprintf(stderr, "store: %s\n", r.error().message().c_str());
            failed = true;
          }
        }
      },
      boost::asio::detached);
  io.run();
  if (failed) std::exit(1);
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

template <class F>
double raw_rate(int count, F f) {
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) f(i);
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

// The baseline: one row inserted in a transaction of its own on the same ds.db
// connection, under its lock: the disk's limit for synced single-row transactions.
struct RawRows {
  sqlite3* db;
  sqlite3_stmt* insert = nullptr;
  int next = 0;

  explicit RawRows(sqlite3* d) : db(d) {
    if (sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS bench_rows (k INTEGER PRIMARY KEY, v BLOB NOT NULL)", nullptr,
                     nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "INSERT INTO bench_rows (k, v) VALUES (?1, ?2)", -1, &insert, nullptr) != SQLITE_OK)
      die(sqlite3_errmsg(db));
  }
  ~RawRows() { sqlite3_finalize(insert); }
  void write(const Bytes& v) {
    sqlite3_bind_int64(insert, 1, next++);
    sqlite3_bind_blob(insert, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(insert);
  }
};

// The rows a store add writes for note n, in the one transaction it writes them in.
std::vector<WriteOp> add_rows(int n) {
  Document doc = note_of(n);
  doc.set("_type", CborValue::text("note"));
  doc.set("time", CborValue::integer(1));
  const Hash hash = *doc.content_hash();
  LogEntry entry;
  entry.hash = hash;
  entry.root = hash;
  entry.doc_type = "note";
  entry.time = 1;
  entry.cbor = *doc.hash_input();
  std::vector<WriteOp> ops;
  ops.push_back({WriteOp::PutDocument{hash, StoredDocument{std::move(doc), kUid, hash}}});
  ops.push_back({WriteOp::AppendLog{std::move(entry)}});
  return ops;
}

// Holds the connection's lock: the raw side runs as its only user.
struct Locked {
  std::shared_ptr<GuardedConnection> c;
  FifoMutex::Ticket ticket;
  explicit Locked(std::shared_ptr<GuardedConnection> x) : c(std::move(x)) {
    ticket = c->mutex.request();
    c->mutex.wait(ticket);
  }
  ~Locked() { c->mutex.release(ticket); }
};

// Pages ds.db's connection wrote to the database file since the last call (each page a
// write that is journaled first, encrypted both times).
int64_t pages_written(const std::shared_ptr<GuardedConnection>& c) {
  Locked hold(c);
  int now = 0, high = 0;
  sqlite3_db_status(c->db(), SQLITE_DBSTATUS_CACHE_WRITE, &now, &high, 1);
  return now;
}

}  // namespace

int main() {
  auto dir = std::filesystem::temp_directory_path() / ("vesk-store-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::array<uint8_t, 32> ds_key{}, rendered_key{};
  for (std::size_t i = 0; i < 32; ++i) {
    ds_key[i] = static_cast<uint8_t>(i * 13 + 1);
    rendered_key[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  auto opened = SqlitePersistence::open_encrypted((dir / "ds.db").string(), ds_key).get();
  if (!opened) die(opened.error().message());
  auto persistence = std::make_shared<SqlitePersistence>(*opened);
  auto rendered = open_rendered_db((dir / "rendered.db").string(), rendered_key).get();
  if (!rendered) die(rendered.error());

  Store store(persistence);
  store.set_render_handler(rendered->renderer);
  TypeDef def{.name = "note"};
  def.fields["title"] = FieldDef{.kind = FieldKind::String, .required = true};
  def.fields["n"] = FieldDef{.kind = FieldKind::Number};
  if (auto r = store.register_type(def); !r) die(r.error().message());

  std::vector<Document> notes;
  for (int i = 0; i < kWrites * kRounds; ++i) notes.push_back(note_of(i));
  const Bytes row_value = *to_canonical_cbor(note_of(0).inner());
  double seconds[4] = {};  // store add, store edit, raw single-row transaction, an add's rows alone
  int64_t pages[4] = {};
  int next = 0;
  pages_written(persistence->connection());
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Hash> store_docs;
    double store_add = store_rate(kWrites, [&](int i) -> StoreTask<void> {
      auto h = co_await store.add("note", notes[next + i], kUid);
      if (!h) co_return std::unexpected(h.error());
      store_docs.push_back(*h);
      co_return StoreResult<void>{};
    });
    pages[0] += pages_written(persistence->connection());
    double store_edit = store_rate(kWrites, [&](int i) -> StoreTask<void> {
      auto e = co_await store.edit(Filter().eq("hash", CborValue::bytes(store_docs[i].span())), set_n(i + 1), kUid);
      if (!e) co_return std::unexpected(e.error());
      co_return StoreResult<void>{};
    });
    pages[1] += pages_written(persistence->connection());
    next += kWrites;
    double raw;
    {
      Locked hold(persistence->connection());
      RawRows rows(persistence->connection()->db());
      rows.next = round * kWrites;
      raw = raw_rate(kWrites, [&](int) { rows.write(row_value); });
    }
    pages[2] += pages_written(persistence->connection());
    double rows_alone = raw_rate(kWrites, [&](int i) {
      if (auto w = persistence->write(add_rows(1000000 + round * kWrites + i)).get(); !w) die(w.error().message());
    });
    pages[3] += pages_written(persistence->connection());
    double now[4] = {store_add, store_edit, raw, rows_alone};
    for (int k = 0; k < 4; ++k) seconds[k] += kWrites / now[k];
  }
  double rate[4];
  for (int k = 0; k < 4; ++k) rate[k] = kWrites * kRounds / seconds[k];
  std::filesystem::remove_all(dir);

  std::printf("encrypted ds.db and rendered.db in %s, %d rounds of %d writes per side\n",
              std::filesystem::temp_directory_path().c_str(), kRounds, kWrites);
  std::printf("store add:  %8.1f/s\n", rate[0]);
  std::printf("store edit: %8.1f/s\n", rate[1]);
  std::printf("raw SQLCipher single-row transaction on ds.db: %8.1f/s\n", rate[2]);
  std::printf("an add's rows alone (document row and log entry, one transaction): %8.1f/s\n", rate[3]);
  const double per = kWrites * kRounds;
  std::printf("ds.db pages written per write: add %.1f, edit %.1f, raw %.1f, an add's rows alone %.1f\n",
              pages[0] / per, pages[1] / per, pages[2] / per, pages[3] / per);
  std::printf("ratio against a raw single-row transaction per write: add %.2fx, edit %.2fx (goal >= 0.80x); "
              "an add's rows alone %.2fx\n",
              rate[0] / rate[2], rate[1] / rate[2], rate[3] / rate[2]);
  return 0;
}
