// Adding and editing documents per second through the Store (schema check, hash,
// envelope, ds.db row and log entry, rendered row) on encrypted ds.db and rendered.db,
// against raw SQLCipher statements making the same writes on the same connections in the
// same run. The raw side does the same document work (content hash, canonical CBOR, JSON
// text) with statements prepared once and no checks, so the ratio is what the store's
// layer costs: validation, the update operators, the hops to the blocking pool and back
// into the caller's task, and statements prepared afresh.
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
constexpr int kWrites = 20;  // per side and round; each write commits on its own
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

// The raw side: the store's statements prepared once and run under each connection's
// lock from this thread.
struct Raw {
  sqlite3* ds;
  sqlite3* rendered;
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* get = nullptr;
  sqlite3_stmt* log = nullptr;
  sqlite3_stmt* flat = nullptr;

  Raw(sqlite3* d, sqlite3* r) : ds(d), rendered(r) {
    prepare(ds, &put,
            "INSERT INTO _ds_documents (hash, doc, luid, prev_edit) VALUES (?1, ?2, ?3, ?4) "
            "ON CONFLICT(hash) DO UPDATE SET doc = excluded.doc, luid = excluded.luid, prev_edit = excluded.prev_edit");
    prepare(ds, &get, "SELECT doc, luid, prev_edit FROM _ds_documents WHERE hash = ?1");
    prepare(ds, &log,
            "INSERT OR IGNORE INTO _ds_log (hash, prev, root, doc_type, time, received_at, cbor, signed) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL)");
    prepare(rendered, &flat,
            "INSERT OR REPLACE INTO \"note\" (\"hash\", \"uid\", \"luid\", \"parent\", \"createdAt\", \"updatedAt\", "
            "\"content\") VALUES (?, ?, ?, NULL, ?, ?, ?)");
  }
  ~Raw() {
    for (auto* s : {put, get, log, flat}) sqlite3_finalize(s);
  }
  static void prepare(sqlite3* db, sqlite3_stmt** s, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, s, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  }
  static void step(sqlite3* db, sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(s);
  }

  void put_row(const Hash& h, const Document& d, const Hash& prev_edit) {
    std::string json = *to_json_text(d.inner());
    sqlite3_bind_blob(put, 1, h.bytes.data(), 32, SQLITE_TRANSIENT);
    sqlite3_bind_text(put, 2, json.data(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(put, 3, kUid.data(), 32, SQLITE_TRANSIENT);
    sqlite3_bind_blob(put, 4, prev_edit.bytes.data(), 32, SQLITE_TRANSIENT);
    step(ds, put);
  }
  void log_row(const Hash& h, const Hash* prev, const Hash& root, int64_t time, const Bytes& cbor) {
    sqlite3_bind_blob(log, 1, h.bytes.data(), 32, SQLITE_TRANSIENT);
    if (prev)
      sqlite3_bind_blob(log, 2, prev->bytes.data(), 32, SQLITE_TRANSIENT);
    else
      sqlite3_bind_null(log, 2);
    sqlite3_bind_blob(log, 3, root.bytes.data(), 32, SQLITE_TRANSIENT);
    sqlite3_bind_text(log, 4, "note", -1, SQLITE_STATIC);
    sqlite3_bind_int64(log, 5, time);
    sqlite3_bind_int64(log, 6, now_ms());
    sqlite3_bind_blob(log, 7, cbor.data(), static_cast<int>(cbor.size()), SQLITE_TRANSIENT);
    step(ds, log);
  }
  void flat_row(const Hash& h, const Document& d, int64_t created, int64_t updated) {
    std::string json = *to_json_text(render_flat(d, {}, {}, updated, kUid));
    sqlite3_bind_blob(flat, 1, h.bytes.data(), 32, SQLITE_TRANSIENT);
    sqlite3_bind_blob(flat, 2, kUid.data(), 32, SQLITE_TRANSIENT);
    sqlite3_bind_blob(flat, 3, kUid.data(), 32, SQLITE_TRANSIENT);
    sqlite3_bind_int64(flat, 4, created);
    sqlite3_bind_int64(flat, 5, updated);
    sqlite3_bind_text(flat, 6, json.data(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
    step(rendered, flat);
  }

  Hash add(Document d) {
    d.set("_type", CborValue::text("note"));
    const int64_t time = now_ms();
    d.set("time", CborValue::integer(time));
    Hash h = *d.content_hash();
    put_row(h, d, h);
    log_row(h, nullptr, h, time, *d.hash_input());
    flat_row(h, d, time, time);
    return h;
  }

  // Reads the row, sets "n", writes the row, its envelope and its flat row.
  void edit(const Hash& root, int n) {
    sqlite3_bind_blob(get, 1, root.bytes.data(), 32, SQLITE_TRANSIENT);
    if (sqlite3_step(get) != SQLITE_ROW) die("raw edit: no row");
    Document d = *Document::from_value(*from_json_text(reinterpret_cast<const char*>(sqlite3_column_text(get, 0))));
    Hash prev = *Hash::from_bytes({static_cast<const uint8_t*>(sqlite3_column_blob(get, 2)), 32});
    sqlite3_reset(get);
    d.set("n", CborValue::integer(n));
    const int64_t time = now_ms();
    CborValue::Map env;
    env.emplace_back(CborValue::text("root"), CborValue::bytes(root.span()));
    env.emplace_back(CborValue::text("prev"), CborValue::bytes(prev.span()));
    env.emplace_back(CborValue::text("uid"), CborValue::bytes(kUid));
    env.emplace_back(CborValue::text("time"), CborValue::integer(time));
    env.emplace_back(CborValue::text("_type"), CborValue::text("note"));
    env.emplace_back(CborValue::text("update"), set_n(n).to_value());
    Bytes bytes = *to_canonical_cbor(CborValue::map(std::move(env)));
    Hash h = sha256(bytes);
    log_row(h, &prev, root, time, bytes);
    put_row(root, d, h);
    flat_row(root, d, static_cast<int64_t>(d.time().value_or(0)), time);
  }
};

// Holds both connections' locks: the raw side runs as their only user.
struct Locked {
  std::shared_ptr<GuardedConnection> a, b;
  FifoMutex::Ticket ta, tb;
  Locked(std::shared_ptr<GuardedConnection> x, std::shared_ptr<GuardedConnection> y) : a(std::move(x)), b(std::move(y)) {
    ta = a->mutex.request();
    a->mutex.wait(ta);
    tb = b->mutex.request();
    b->mutex.wait(tb);
  }
  ~Locked() {
    b->mutex.release(tb);
    a->mutex.release(ta);
  }
};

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
  for (int i = 0; i < kWrites * kRounds * 2; ++i) notes.push_back(note_of(i));
  double seconds[4] = {};  // store add, raw add, store edit, raw edit
  int next = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Hash> store_docs, raw_docs;
    double store_add = store_rate(kWrites, [&](int i) -> StoreTask<void> {
      auto h = co_await store.add("note", notes[next + i], kUid);
      if (!h) co_return std::unexpected(h.error());
      store_docs.push_back(*h);
      co_return StoreResult<void>{};
    });
    double store_edit = store_rate(kWrites, [&](int i) -> StoreTask<void> {
      auto e = co_await store.edit(Filter().eq("hash", CborValue::bytes(store_docs[i].span())), set_n(i + 1), kUid);
      if (!e) co_return std::unexpected(e.error());
      co_return StoreResult<void>{};
    });
    next += kWrites;
    double raw_add, raw_edit;
    {
      Locked hold(persistence->connection(), rendered->connection);
      Raw raw(persistence->connection()->db(), rendered->connection->db());
      raw_add = raw_rate(kWrites, [&](int i) { raw_docs.push_back(raw.add(notes[next + i])); });
      raw_edit = raw_rate(kWrites, [&](int i) { raw.edit(raw_docs[i], i + 1); });
    }
    next += kWrites;
    double now[4] = {store_add, raw_add, store_edit, raw_edit};
    for (int k = 0; k < 4; ++k) seconds[k] += kWrites / now[k];
  }
  double rate[4];
  for (int k = 0; k < 4; ++k) rate[k] = kWrites * kRounds / seconds[k];
  std::filesystem::remove_all(dir);

  std::printf("encrypted ds.db and rendered.db in %s, %d rounds of %d writes per side\n",
              std::filesystem::temp_directory_path().c_str(), kRounds, kWrites);
  std::printf("add:  %8.0f/s through the store, %8.0f/s raw statements\n", rate[0], rate[1]);
  std::printf("edit: %8.0f/s through the store, %8.0f/s raw statements\n", rate[2], rate[3]);
  std::printf("ratio against raw SQLCipher statements: add %.2fx, edit %.2fx\n", rate[0] / rate[1], rate[2] / rate[3]);
  return 0;
}
