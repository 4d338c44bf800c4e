// Inserts and point reads per second on ds.db encrypted through our cipher provider,
// against the same statements on the same file format in the same run: a stock build of
// the same SQLCipher amalgamation with its own OpenSSL provider (loaded as a module of
// its own, apart from the program's copy), and a plain ds.db. Inserts run one per
// transaction (as the store writes) and in batches of 1000 (where page encryption
// weighs most). Reads look up random hashes twice: with SQLite's default page cache,
// which the table outgrows six times (most reads decrypt and authenticate a page), and
// with a page cache that holds the whole table. Last, ds.db as the store opens it reads
// a working set of 10,000 documents, counting the pages that had to be read (and so
// decrypted) after the first pass.
#include <dlfcn.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "document-store/sqlite/key_statement.h"
#include "document-store/sqlite/sqlite.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSingleInserts = 200;
constexpr int kBatchedInserts = 30000;
constexpr int kBatch = 1000;
constexpr int kReads = 100000;
constexpr int kRounds = 3;
constexpr int kWorkingSet = 10000;
constexpr int kReadSlices = 9;

const char* kPut =
    "INSERT INTO _ds_documents (hash, doc, luid, prev_edit) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(hash) DO UPDATE SET doc = excluded.doc, luid = excluded.luid, "
    "prev_edit = excluded.prev_edit";
const char* kGet = "SELECT doc, luid, prev_edit FROM _ds_documents WHERE hash = ?1";
// SQLite's own default, set explicitly: ds.db as the store opens it keeps a larger one.
const char* kDefaultCache = "PRAGMA cache_size = -2000";

// The calls the bench makes, from the program's SQLite or from the stock module.
struct Api {
  decltype(&sqlite3_open_v2) open_v2;
  decltype(&sqlite3_close_v2) close_v2;
  decltype(&sqlite3_exec) exec;
  decltype(&sqlite3_errmsg) errmsg;
  decltype(&sqlite3_prepare_v2) prepare_v2;
  decltype(&sqlite3_bind_blob) bind_blob;
  decltype(&sqlite3_bind_text) bind_text;
  decltype(&sqlite3_bind_null) bind_null;
  decltype(&sqlite3_step) step;
  decltype(&sqlite3_reset) reset;
  decltype(&sqlite3_finalize) finalize;
  decltype(&sqlite3_column_bytes) column_bytes;
  decltype(&sqlite3_busy_timeout) busy_timeout;
};

const Api kProgram = {sqlite3_open_v2, sqlite3_close_v2,  sqlite3_exec,   sqlite3_errmsg, sqlite3_prepare_v2,
                      sqlite3_bind_blob, sqlite3_bind_text, sqlite3_bind_null, sqlite3_step, sqlite3_reset,
                      sqlite3_finalize, sqlite3_column_bytes, sqlite3_busy_timeout};

template <typename Fn>
void resolve(void* module, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(dlsym(module, name));
  if (fn == nullptr) {
    std::fprintf(stderr, "stock SQLCipher: %s missing\n", name);
    std::exit(1);
  }
}

Api stock_api() {
  void* module = dlopen(VESK_STOCK_SQLCIPHER, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "stock SQLCipher: %s\n", dlerror());
    std::exit(1);
  }
  Api a{};
  resolve(module, "sqlite3_open_v2", a.open_v2);
  resolve(module, "sqlite3_close_v2", a.close_v2);
  resolve(module, "sqlite3_exec", a.exec);
  resolve(module, "sqlite3_errmsg", a.errmsg);
  resolve(module, "sqlite3_prepare_v2", a.prepare_v2);
  resolve(module, "sqlite3_bind_blob", a.bind_blob);
  resolve(module, "sqlite3_bind_text", a.bind_text);
  resolve(module, "sqlite3_bind_null", a.bind_null);
  resolve(module, "sqlite3_step", a.step);
  resolve(module, "sqlite3_reset", a.reset);
  resolve(module, "sqlite3_finalize", a.finalize);
  resolve(module, "sqlite3_column_bytes", a.column_bytes);
  resolve(module, "sqlite3_busy_timeout", a.busy_timeout);
  return a;  // the module stays loaded: its exit handler frees what it set up
}

std::array<uint8_t, 32> hash_of(int i) {
  std::array<uint8_t, 32> h{};
  uint64_t x = static_cast<uint64_t>(i) * 0x9e3779b97f4a7c15ull + 1;
  for (auto& b : h) {
    x ^= x >> 29, x *= 0xbf58476d1ce4e5b9ull;
    b = static_cast<uint8_t>(x >> 56);
  }
  return h;
}

std::string doc_of(int i, std::size_t body = 200) {
  return "{\"_type\":\"note\",\"body\":\"" + std::string(body, static_cast<char>('a' + i % 26)) +
         "\",\"n\":" + std::to_string(i) + ",\"parent\":{\"__buf\":\"" + std::string(64, 'f') + "\"}}";
}

void check(const Api& api, int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", api.errmsg(db));
    std::exit(1);
  }
}

void exec(const Api& api, sqlite3* db, const char* sql) { check(api, api.exec(db, sql, nullptr, nullptr, nullptr), db); }

// Inserts rows [first, first + count), one transaction per `batch` rows; rows/s.
double insert_rows(const Api& api, sqlite3* db, int first, int count, int batch, std::size_t body = 200) {
  sqlite3_stmt* st = nullptr;
  check(api, api.prepare_v2(db, kPut, -1, &st, nullptr), db);
  const std::array<uint8_t, 32> luid{7};
  auto start = Clock::now();
  for (int i = first; i < first + count; ++i) {
    if (batch > 1 && (i - first) % batch == 0) exec(api, db, "BEGIN");
    auto h = hash_of(i);
    std::string doc = doc_of(i, body);
    api.bind_blob(st, 1, h.data(), 32, SQLITE_TRANSIENT);
    api.bind_text(st, 2, doc.data(), static_cast<int>(doc.size()), SQLITE_TRANSIENT);
    api.bind_blob(st, 3, luid.data(), 32, SQLITE_TRANSIENT);
    api.bind_null(st, 4);
    check(api, api.step(st), db);
    api.reset(st);
    if (batch > 1 && ((i - first) % batch == batch - 1 || i == first + count - 1)) exec(api, db, "COMMIT");
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  api.finalize(st);
  return count / secs;
}

// Reads random rows of [0, rows), or each row in turn with `in_turn`; reads/s.
double point_reads(const Api& api, sqlite3* db, int rows, int reads, bool in_turn = false) {
  sqlite3_stmt* st = nullptr;
  check(api, api.prepare_v2(db, kGet, -1, &st, nullptr), db);
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> pick(0, rows - 1);
  std::size_t bytes = 0;
  auto start = Clock::now();
  for (int i = 0; i < reads; ++i) {
    auto h = hash_of(in_turn ? i % rows : pick(rng));
    api.bind_blob(st, 1, h.data(), 32, SQLITE_TRANSIENT);
    if (api.step(st) != SQLITE_ROW) {
      std::fprintf(stderr, "row missing\n");
      std::exit(1);
    }
    bytes += static_cast<std::size_t>(api.column_bytes(st, 0));
    api.reset(st);
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  api.finalize(st);
  return bytes ? reads / secs : 0;
}

enum class Build { Plain, Ours, Stock };

const std::array<uint8_t, 32>& bench_key() {
  static const std::array<uint8_t, 32> key = [] {
    std::array<uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 13 + 5);
    return k;
  }();
  return key;
}

// The stock build opens the file the program made (the same schema, page format and
// key) the way the program opens ds.db: the same flags, keying statement and first read.
sqlite3* open_stock(const Api& api, const std::string& path) {
  if (!vesk::open_ds_encrypted(path, bench_key())) {
    std::fprintf(stderr, "cannot make %s\n", path.c_str());
    std::exit(1);
  }
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  check(api, api.open_v2(path.c_str(), &db, flags, nullptr), db);
  api.busy_timeout(db, 5000);
  vesk::KeyStatement key(bench_key());
  exec(api, db, key.statement());
  exec(api, db, "SELECT count(*) FROM sqlite_master;");
  return db;
}

// The provider a connection's SQLCipher uses, as it names it.
std::string provider_of(const Api& api, sqlite3* db) {
  std::string name;
  auto row = [](void* out, int columns, char** values, char**) {
    if (columns > 0 && values[0] != nullptr) *static_cast<std::string*>(out) = values[0];
    return 0;
  };
  check(api, api.exec(db, "PRAGMA cipher_provider;", row, &name, nullptr), db);
  return name;
}

std::string provider_names[2];  // ours, stock

// One of the three databases, open through its build's calls.
struct Open {
  const Api* api = nullptr;
  sqlite3* db = nullptr;
  vesk::SqliteConnection own;  // the program's connections

  Open() = default;
  Open(Open&& o) noexcept : api(o.api), db(std::exchange(o.db, nullptr)), own(std::move(o.own)) {}
  Open& operator=(Open&& o) noexcept {
    close();
    api = o.api;
    db = std::exchange(o.db, nullptr);
    own = std::move(o.own);
    return *this;
  }
  ~Open() { close(); }
  void close() {
    if (db != nullptr && own.get() == nullptr) api->close_v2(db);
    own = vesk::SqliteConnection();
    db = nullptr;
  }
};

Open open_build(const std::string& path, Build build, const Api& stock) {
  std::filesystem::remove(path);
  Open o;
  o.api = build == Build::Stock ? &stock : &kProgram;
  if (build == Build::Stock) {
    o.db = open_stock(stock, path);
  } else {
    auto opened = build == Build::Ours ? vesk::open_ds_encrypted(path, bench_key()) : vesk::open_ds_plain(path);
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().text().c_str());
      std::exit(1);
    }
    o.own = std::move(*opened);
    o.db = o.own.get();
  }
  if (build != Build::Plain) provider_names[build == Build::Stock] = provider_of(*o.api, o.db);
  exec(*o.api, o.db, kDefaultCache);
  return o;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Point reads on the three databases in alternating slices, so that a change in the
// machine's load falls on all three: the median rate of each, and the median over the
// slices of ours against stock.
struct Reads {
  double rate[3] = {};
  double ours_vs_stock = 0;
};

Reads interleaved_reads(Open (&dbs)[3], int rows) {
  std::vector<double> rates[3], ratios;
  for (int slice = 0; slice < kReadSlices; ++slice) {
    double r[3];
    for (int b = 0; b < 3; ++b) {
      r[b] = point_reads(*dbs[b].api, dbs[b].db, rows, kReads / kReadSlices);
      rates[b].push_back(r[b]);
    }
    ratios.push_back(r[static_cast<int>(Build::Ours)] / r[static_cast<int>(Build::Stock)]);
  }
  Reads out;
  for (int b = 0; b < 3; ++b) out.rate[b] = median(rates[b]);
  out.ours_vs_stock = median(ratios);
  return out;
}

// ds.db as the store opens it, with a working set of 10,000 documents of 1.5 KiB each read
// once to warm the page cache, then read at random: reads/s, and the pages read from the file
// (each decrypted and authenticated) during the random reads.
struct WorkingSet {
  double reads = 0;
  int64_t pages_read = 0;
  int64_t cache_bytes = 0;
};

WorkingSet working_set(const std::string& path) {
  std::filesystem::remove(path);
  auto db = vesk::open_ds_encrypted(path, bench_key());
  if (!db) return {};
  insert_rows(kProgram, db->get(), 0, kWorkingSet, kBatch, 1536 - 130);
  // A fresh connection, as after a restart: nothing of the inserts in its cache.
  db = vesk::open_ds_encrypted(path, bench_key());
  if (!db) return {};
  point_reads(kProgram, db->get(), kWorkingSet, kWorkingSet, true);
  int current = 0, high = 0;
  sqlite3_db_status(db->get(), SQLITE_DBSTATUS_CACHE_MISS, &current, &high, 1);
  WorkingSet w;
  w.reads = point_reads(kProgram, db->get(), kWorkingSet, kReads);
  sqlite3_db_status(db->get(), SQLITE_DBSTATUS_CACHE_MISS, &current, &high, 0);
  w.pages_read = current;
  sqlite3_db_status(db->get(), SQLITE_DBSTATUS_CACHE_USED, &current, &high, 0);
  w.cache_bytes = current;
  return w;
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-sqlcipher-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const std::filesystem::path dir = tmpl;
  const Api stock = stock_api();

  // Inserts into fresh files, best of kRounds, the three taking turns; the last round's
  // files are then read.
  const Build builds[3] = {Build::Plain, Build::Ours, Build::Stock};
  const char* names[3] = {"plain.db", "ours.db", "stock.db"};
  double single[3] = {}, batched[3] = {};
  Open dbs[3];
  for (int r = 0; r < kRounds; ++r)
    for (int b = 0; b < 3; ++b) {
      dbs[b] = open_build((dir / names[b]).string(), builds[b], stock);
      single[b] = std::max(single[b], insert_rows(*dbs[b].api, dbs[b].db, 0, kSingleInserts, 1));
      batched[b] = std::max(batched[b], insert_rows(*dbs[b].api, dbs[b].db, kSingleInserts, kBatchedInserts, kBatch));
    }
  const int rows = kSingleInserts + kBatchedInserts;
  const Reads missing = interleaved_reads(dbs, rows);
  for (Open& o : dbs) exec(*o.api, o.db, "PRAGMA cache_size = -262144; SELECT sum(length(doc)) FROM _ds_documents;");
  const Reads cached = interleaved_reads(dbs, rows);
  for (Open& o : dbs) o.close();
  const WorkingSet ws = working_set((dir / "working.db").string());
  std::filesystem::remove_all(dir);

  std::printf("providers: ours \"%s\", stock \"%s\"\n", provider_names[0].c_str(), provider_names[1].c_str());
  std::printf("%-34s %10s %10s %10s %9s %9s\n", "rows/s", "plain", "stock", "ours", "ours/stk", "ours/pln");
  auto line = [](const char* what, const double (&v)[3]) {
    const double p = v[0], o = v[1], s = v[2];
    std::printf("%-34s %10.0f %10.0f %10.0f %9.2f %9.2f\n", what, p, s, o, o / s, o / p);
  };
  line("inserts, one per transaction", single);
  line("inserts, 1000 per transaction", batched);
  line("point reads, default page cache", missing.rate);
  line("point reads, table in page cache", cached.rate);
  std::printf("(inserts: best of %d; reads: medians of %d alternating slices)\n", kRounds, kReadSlices);
  std::printf("ds.db as opened, %d documents of 1.5 KiB read at random: %.0f reads/s, %lld pages read from the file in %d reads, "
              "%.1f MiB of page cache in use\n",
              kWorkingSet, ws.reads, static_cast<long long>(ws.pages_read), kReads,
              static_cast<double>(ws.cache_bytes) / (1 << 20));
  const double miss = missing.ours_vs_stock;
  std::printf("point reads that miss the page cache, our provider vs stock SQLCipher with its OpenSSL provider: "
              "%.2fx (goal >= 0.90x) %s; working set read without decryption: %s\n",
              miss, miss >= 0.9 ? "met" : "not met", ws.pages_read == 0 ? "yes" : "no");
  return 0;
}
