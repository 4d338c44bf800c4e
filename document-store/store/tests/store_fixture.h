// Shared by the store's tests: a store over a real encrypted ds.db and rendered.db in a
// scratch directory, a driver that runs one store operation to its end, a signer and a
// render handler that record what they are given, a persistence that fails one chosen
// operation, and small builders of documents and values.
#pragma once

#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "document-store/render_sqlite/render_sqlite.h"
#include "document-store/sqlite/tests/sqlite_test_support.h"
#include "document-store/store/store.h"

namespace vesk::test {

using Rows = std::vector<std::string>;

inline CborValue t(const char* s) { return CborValue::text(s); }
inline CborValue i(__int128 n) { return CborValue::integer(n); }
inline CborValue b(Bytes v) { return CborValue::bytes(std::move(v)); }
inline CborValue hb(const Hash& h) { return CborValue::bytes(h.span()); }
inline CborValue map(CborValue::Map m) { return CborValue::map(std::move(m)); }
inline CborValue arr(CborValue::Array a) { return CborValue::array(std::move(a)); }

inline Document doc(CborValue::Map m) { return *Document::from_value(CborValue::map(std::move(m))); }

inline Bytes uid_of(uint8_t n, std::size_t len = 32) { return Bytes(len, n); }
inline const Bytes kAlice = Bytes(32, 0xa1);
inline const Bytes kBob = Bytes(32, 0xb0);

inline Update parse_update(const CborValue& v) {
  auto u = Update::parse(v);
  EXPECT_TRUE(u) << (u ? "" : u.error().message());
  return u ? *u : Update{};
}

// Runs one operation on a fresh io_context until it ends.
template <class T>
StoreResult<T> run(boost::asio::awaitable<StoreResult<T>> task) {
  boost::asio::io_context io;
  std::optional<StoreResult<T>> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); }, boost::asio::detached);
  io.run();
  return std::move(*out);
}

template <class T>
T run_ok(boost::asio::awaitable<StoreResult<T>> task) {
  auto r = run(std::move(task));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  if constexpr (!std::is_void_v<T>) return r ? std::move(*r) : T{};
}

template <class T>
std::string run_error(boost::asio::awaitable<StoreResult<T>> task) {
  auto r = run(std::move(task));
  return r ? std::string("(no error)") : r.error().message();
}

template <class T>
T await_plain(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); }, boost::asio::detached);
  io.run();
  return std::move(*out);
}

// A signer that answers a fixed signature over what it was given, or a set error text.
class RecordingSigner final : public Signer {
 public:
  struct Call {
    Bytes uid;
    Hash hash;
    Bytes intent;
  };
  Future<Signature, std::string> sign(Bytes uid, Hash hash, Bytes intent) override {
    std::lock_guard lock(m);
    calls.push_back({uid, hash, intent});
    if (error) return Future<Signature, std::string>::failed(*error);
    Signature s;
    s.uid = uid;
    s.algo = "ed25519";
    s.sign = Bytes(64, 0x5a);
    if (with_claim) s.claim = Bytes{0xc1};
    return Future<Signature, std::string>::ready(s);
  }
  std::mutex m;
  std::vector<Call> calls;
  std::optional<std::string> error;
  bool with_claim = false;
};

// Records every batch and hands it on to rendered.db's renderer (when given), or fails.
class RecordingRenderer final : public RenderHandler {
 public:
  explicit RecordingRenderer(std::shared_ptr<RenderHandler> inner = nullptr) : inner_(std::move(inner)) {}
  Future<void, std::string> apply_batch(const RenderBatch& batch) override {
    {
      std::lock_guard lock(m);
      batches.push_back(batch);
    }
    if (error) return Future<void, std::string>::failed(*error);
    if (inner_) return inner_->apply_batch(batch);
    return Future<void, std::string>::ready({});
  }
  std::mutex m;
  std::vector<RenderBatch> batches;
  std::optional<std::string> error;

 private:
  std::shared_ptr<RenderHandler> inner_;
};

// Hands every operation to the real persistence, except the one named in fail_op, which
// fails with "backend: injected" from its fail_after+1-th call on. Counts the calls; a
// statement inside a transaction counts as a call of its operation.
class FaultyPersistence final : public Persistence {
 public:
  explicit FaultyPersistence(std::shared_ptr<Persistence> inner) : inner_(std::move(inner)) {}
  std::string fail_op;
  int fail_after = 0;
  std::mutex m;
  std::map<std::string, int> calls;
  // Runs as each read of selected roots hands its result to its reader.
  std::function<void()> selected_read_taken;

  int count(const std::string& op) {
    std::lock_guard lock(m);
    return calls[op];
  }

 private:
  bool should_fail(const char* op) {
    std::lock_guard lock(m);
    int n = calls[op]++;
    return fail_op == op && n >= fail_after;
  }
  template <class T>
  Future<T> pass(const char* op, Future<T> f) {
    if (should_fail(op)) return Future<T>::failed("injected");
    return f;
  }

 public:
  Future<void> put_document(Hash h, StoredDocument s) override { return pass("put_document", inner_->put_document(h, std::move(s))); }
  Future<std::optional<StoredDocument>> get_document(const Hash& h) override { return pass("get_document", inner_->get_document(h)); }
  Future<std::optional<Document>> get_document_only(const Hash& h) override { return pass("get_document_only", inner_->get_document_only(h)); }
  Future<void> append_log(LogEntry e) override { return pass("append_log", inner_->append_log(std::move(e))); }
  Future<std::optional<LogEntry>> get_log_entry(const Hash& h) override { return pass("get_log_entry", inner_->get_log_entry(h)); }
  Future<std::vector<LogEntry>> log_of_root(const Hash& h) override { return pass("log_of_root", inner_->log_of_root(h)); }
  Future<std::vector<LogEntry>> log_of_root_since(const Hash& h, int64_t s) override { return pass("log_of_root_since", inner_->log_of_root_since(h, s)); }
  Future<void> delete_document(const Hash& h) override { return pass("delete_document", inner_->delete_document(h)); }
  Future<void> put_trash(TrashEntry e) override { return pass("put_trash", inner_->put_trash(std::move(e))); }
  Future<std::optional<TrashEntry>> get_trash(const Hash& h) override { return pass("get_trash", inner_->get_trash(h)); }
  Future<std::vector<TrashEntry>> trash_by_group(const Hash& h) override { return pass("trash_by_group", inner_->trash_by_group(h)); }
  Future<std::vector<TrashEntry>> list_trash() override { return pass("list_trash", inner_->list_trash()); }
  Future<void> delete_trash(const Hash& h) override { return pass("delete_trash", inner_->delete_trash(h)); }
  Future<void> delete_log_of_root(const Hash& h) override { return pass("delete_log_of_root", inner_->delete_log_of_root(h)); }
  Future<void> ban_root(const Hash& h) override { return pass("ban_root", inner_->ban_root(h)); }
  Future<void> unban_root(const Hash& h) override { return pass("unban_root", inner_->unban_root(h)); }
  Future<bool> is_banned(const Hash& h) override { return pass("is_banned", inner_->is_banned(h)); }
  Future<std::vector<Hash>> list_bans() override { return pass("list_bans", inner_->list_bans()); }
  Future<std::vector<DocumentRow>> query(const Filter& f) override { return pass("query", inner_->query(f)); }
  Future<std::vector<DocumentRow>> query_page(const Filter& f, uint64_t l, uint64_t o) override { return pass("query_page", inner_->query_page(f, l, o)); }
  Future<std::vector<TypeCount>> count_by_type(const Hash& h) override { return pass("count_by_type", inner_->count_by_type(h)); }
  Future<std::vector<LogEntry>> log_entries_among(std::vector<Hash> h) override {
    return pass("log_entries_among", inner_->log_entries_among(std::move(h)));
  }
  Future<std::vector<Hash>> banned_among(std::vector<Hash> r) override {
    return pass("banned_among", inner_->banned_among(std::move(r)));
  }
  Future<LogPage> log_of_roots(std::vector<Hash> r, LogRange g) override { return pass("log_of_roots", inner_->log_of_roots(std::move(r), std::move(g))); }
  Future<SelectedLogPage> log_of_selected_roots(RootSelection s, LogRange g) override {
    auto read = pass("log_of_selected_roots", inner_->log_of_selected_roots(std::move(s), std::move(g)));
    std::function<void()> taken;
    {
      std::lock_guard lock(m);
      taken = selected_read_taken;
    }
    if (!taken) return read;
    return read.then<SelectedLogPage>([taken](Future<SelectedLogPage>::Result r) {
      taken();
      return r;
    });
  }
  // A transaction fails whole when one of its statements is the operation chosen to fail.
  Future<void> write(std::vector<WriteOp> ops) override {
    bool fail = should_fail("write");
    for (const WriteOp& op : ops) fail = should_fail(std::string(op.name()).c_str()) || fail;
    if (fail) return Future<void>::failed("injected");
    return inner_->write(std::move(ops));
  }
  std::optional<uint64_t> changes() const override { return inner_->changes(); }
  void note_change() override { inner_->note_change(); }

 private:
  std::shared_ptr<Persistence> inner_;
};

// A store over encrypted ds.db and rendered.db in a scratch directory, with a recording
// render handler in front of the real renderer and a faulty persistence in front of ds.db.
class StoreTest : public ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    auto ds_key = key_of(1);
    auto ds = SqlitePersistence::open_encrypted(path("ds.db"), ds_key).get();
    ASSERT_TRUE(ds) << ds.error().message();
    sqlite_ = std::make_shared<SqlitePersistence>(*ds);
    faulty_ = std::make_shared<FaultyPersistence>(sqlite_);
    auto rendered_key = key_of(2);
    auto rendered = open_rendered_db(path("rendered.db"), rendered_key).get();
    ASSERT_TRUE(rendered) << rendered.error();
    rendered_ = *rendered;
    renderer_ = std::make_shared<RecordingRenderer>(rendered_.renderer);
    store_.emplace(faulty_);
    store_->set_render_handler(renderer_);
  }
  void TearDown() override {
    store_.reset();
    faulty_.reset();
    sqlite_.reset();
    rendered_ = RenderedDb{};
    ScratchDir::TearDown();
  }

  Store& store() { return *store_; }
  Rows ds(const std::string& sql) { return rows(sqlite_->connection()->db(), sql); }
  Rows rendered(const std::string& sql) { return rows(rendered_.connection->db(), sql); }
  int log_count() { return std::stoi(ds("SELECT count(*) FROM _ds_log")[0]); }

  std::optional<StoredDocument> stored(const Hash& h) { return *sqlite_->get_document(h).get(); }
  std::optional<LogEntry> log_entry(const Hash& h) { return *sqlite_->get_log_entry(h).get(); }
  std::optional<TrashEntry> trash(const Hash& h) { return *sqlite_->get_trash(h).get(); }

  // The write map of a document anyone may change and delete.
  static CborValue open_rules() { return map({{t("*"), t("any")}, {t("$delete"), t("any")}}); }

  // A note by alice: {"uid": alice, "title": title} plus extra fields.
  Hash add_note(const char* title, CborValue::Map extra = {}, std::string type = "note") {
    CborValue::Map m{{t("uid"), b(kAlice)}, {t("title"), t(title)}};
    for (auto& e : extra) m.push_back(std::move(e));
    return run_ok(store().add(std::move(type), doc(std::move(m)), kAlice));
  }

  std::shared_ptr<SqlitePersistence> sqlite_;
  std::shared_ptr<FaultyPersistence> faulty_;
  RenderedDb rendered_;
  std::shared_ptr<RecordingRenderer> renderer_;
  std::optional<Store> store_;
};

// StoreTest with a second store, "another node", whose notes come to the store under
// test as sync carries them.
class SourceStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto opened = SqlitePersistence::open(path("source.db")).get();
    ASSERT_TRUE(opened) << opened.error().message();
    source_db_ = std::make_shared<SqlitePersistence>(*opened);
    source_.emplace(source_db_);
  }
  void TearDown() override {
    source_.reset();
    source_db_.reset();
    StoreTest::TearDown();
  }

  // A note made on the other node, as sync carries its genesis, with a signature by alice
  // whose bytes are all sign_byte.
  SignedEnvelope source_genesis(const std::string& title, uint8_t sign_byte) {
    const Hash h = run_ok(source_->add(
        "note", doc({{t("uid"), b(kAlice)}, {t("title"), CborValue::text(title)}, {t("time"), i(100)}}), kAlice));
    LogEntry entry = **source_db_->get_log_entry(h).get();
    SignedEnvelope e;
    e.hash = h;
    e.data = entry.cbor;
    Signature s;
    s.uid = kAlice;
    s.algo = "ed25519";
    s.sign = Bytes(64, sign_byte);
    e.signed_ = std::vector<Signature>{s};
    return e;
  }

  std::shared_ptr<SqlitePersistence> source_db_;
  std::optional<Store> source_;
};

inline Filter by_hash(const Hash& h) { return Filter().eq("hash", hb(h)); }

}  // namespace vesk::test
