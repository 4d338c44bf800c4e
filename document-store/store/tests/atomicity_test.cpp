// Each write of the store is one transaction and each root's writes run one at a time:
// every statement of add, edit, delete, restore and purge made to fail in turn (by a
// trigger inside ds.db) leaves ds.db exactly as it was, and two changes of one root that
// overlap both land.
#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "document-store/store/tests/store_fixture.h"

namespace vesk {
namespace {
namespace atomicity_test {

using namespace test;

class AtomicityTest : public StoreTest {
 protected:
  // Parents here make no rules for their children.
  void SetUp() override {
    StoreTest::SetUp();
    store().set_enforce_write_rules(false);
  }
  // Every row of the four tables, as text.
  Rows dump() {
    Rows all;
    for (const char* sql :
         {"SELECT hex(hash) || doc || hex(luid) || coalesce(hex(prev_edit), '-') FROM _ds_documents ORDER BY hash",
          "SELECT hex(hash) || hex(root) || time FROM _ds_log ORDER BY hash",
          "SELECT hex(root) || doc || hex(grp) || coalesce(hex(prev_edit), '-') FROM _ds_trash ORDER BY root",
          "SELECT hex(root) FROM _ds_bans ORDER BY root"})
      for (auto& r : ds(sql)) all.push_back(r);
    return all;
  }
  // The store's lasting rules: every document row has its genesis entry, no root is
  // both live and trashed, a banned root has no rows left.
  void expect_consistent() {
    EXPECT_EQ(ds("SELECT count(*) FROM _ds_documents d WHERE NOT EXISTS "
                 "(SELECT 1 FROM _ds_log l WHERE l.hash = d.hash AND l.prev IS NULL)"),
              Rows{"0"});
    EXPECT_EQ(ds("SELECT count(*) FROM _ds_documents d JOIN _ds_trash t ON t.root = d.hash"), Rows{"0"});
    EXPECT_EQ(ds("SELECT count(*) FROM _ds_bans b WHERE EXISTS (SELECT 1 FROM _ds_documents WHERE hash = b.root) "
                 "OR EXISTS (SELECT 1 FROM _ds_trash WHERE root = b.root) "
                 "OR EXISTS (SELECT 1 FROM _ds_log WHERE root = b.root)"),
              Rows{"0"});
  }
  void fail_on(const std::string& event_table) {
    std::string sql = "CREATE TEMP TRIGGER injected BEFORE " + event_table + " BEGIN SELECT RAISE(ABORT, 'injected'); END";
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(sqlite_->connection()->db(), sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
  }
  void clear_fault() {
    sqlite3_exec(sqlite_->connection()->db(), "DROP TRIGGER IF EXISTS injected", nullptr, nullptr, nullptr);
  }
};

struct Write {
  const char* name;
  // Brings the store to where the write starts (may be empty).
  std::function<void(Store&, const Hash& parent)> prepare;
  // Makes the change; answers its error text.
  std::function<std::string(Store&, const Hash& parent, const Hash& child)> run;
  // Statements the change makes, each made to fail in turn.
  std::vector<const char*> statements;
};

TEST_F(AtomicityTest, AFailingStatementLeavesDsDbAsItWas) {
  const auto set_x = [] { return parse_update(map({{t("$set"), map({{t("x"), i(1)}})}})); };
  const Write writes[] = {
      {"add", nullptr,
       [](Store& s, const Hash&, const Hash&) {
         return run_error(s.add("note", doc({{t("uid"), b(kAlice)}, {t("title"), t("new")}}), kAlice));
       },
       {"INSERT ON _ds_documents", "INSERT ON _ds_log"}},
      {"edit", nullptr,
       [&](Store& s, const Hash& parent, const Hash&) { return run_error(s.edit(by_hash(parent), set_x(), kAlice)); },
       {"INSERT ON _ds_log", "UPDATE ON _ds_documents"}},
      {"delete", nullptr,
       [](Store& s, const Hash& parent, const Hash&) { return run_error(s.delete_(parent, kAlice)); },
       {"INSERT ON _ds_log", "INSERT ON _ds_trash", "DELETE ON _ds_documents"}},
      {"restore", [](Store& s, const Hash& parent) { run_ok(s.delete_(parent, kAlice)); },
       [](Store& s, const Hash&, const Hash& child) { return run_error(s.restore(child, kAlice)); },
       {"INSERT ON _ds_log", "INSERT ON _ds_documents", "DELETE ON _ds_trash"}},
      {"purge", nullptr,
       [](Store& s, const Hash& parent, const Hash&) {
         return run_error(s.purge_tree(parent, std::make_shared<RenderBatch>(), std::make_shared<std::vector<Hash>>()));
       },
       {"DELETE ON _ds_documents", "DELETE ON _ds_log", "INSERT ON _ds_bans"}},
      {"purge of a trashed tree", [](Store& s, const Hash& parent) { run_ok(s.delete_(parent, kAlice)); },
       [](Store& s, const Hash& parent, const Hash&) {
         return run_error(s.purge_tree(parent, std::make_shared<RenderBatch>(), std::make_shared<std::vector<Hash>>()));
       },
       {"DELETE ON _ds_trash", "DELETE ON _ds_log", "INSERT ON _ds_bans"}},
  };

  for (const Write& w : writes) {
    for (const char* statement : w.statements) {
      SCOPED_TRACE(std::string(w.name) + " failing at " + statement);
      TearDown();
      SetUp();
      const Hash parent = add_note(w.name, {{t("write"), open_rules()}});
      const Hash child = add_note("child", {{t("parent"), hb(parent)}, {t("write"), open_rules()}});
      if (w.prepare) w.prepare(store(), parent);
      const Rows before = dump();
      fail_on(statement);
      const std::string error = w.run(store(), parent, child);
      EXPECT_NE(error.find("injected"), std::string::npos) << error;
      EXPECT_EQ(dump(), before);
      expect_consistent();
      clear_fault();
      // With the fault gone the same write goes through.
      EXPECT_EQ(w.run(store(), parent, child).find("injected"), std::string::npos);
      expect_consistent();
      // A purge that went through left its roots banned.
      if (std::string(w.name).starts_with("purge")) {
        EXPECT_EQ(ds("SELECT count(*) FROM _ds_bans WHERE root IN (x'" + parent.hex() + "', x'" + child.hex() + "')"),
                  Rows{"2"});
      }
    }
  }
}

TEST_F(AtomicityTest, AllWritesKeepTheStoreConsistent) {
  const Hash parent = add_note("p", {{t("write"), open_rules()}});
  const Hash child = add_note("c", {{t("parent"), hb(parent)}, {t("write"), open_rules()}});
  run_ok(store().edit(by_hash(child), parse_update(map({{t("$set"), map({{t("x"), i(1)}})}})), kAlice));
  run_ok(store().delete_(parent, kAlice));
  expect_consistent();
  run_ok(store().restore(child, kAlice));
  expect_consistent();
  auto purged = std::make_shared<std::vector<Hash>>();
  run_ok(store().purge_tree(parent, std::make_shared<RenderBatch>(), purged));
  EXPECT_EQ(*purged, (std::vector<Hash>{child, parent}));
  expect_consistent();
  EXPECT_EQ(ds("SELECT count(*) FROM _ds_bans"), Rows{"2"});
}

template <class T>
boost::asio::awaitable<void> expect_success(StoreTask<T> task) {
  auto r = co_await std::move(task);
  if (!r) ADD_FAILURE() << r.error().message();
}

// Runs two operations side by side on one io_context; each step awaits the blocking
// pool, so their steps interleave.
template <class A, class B>
void side_by_side(StoreTask<A> first, StoreTask<B> second) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, expect_success(std::move(first)), boost::asio::detached);
  boost::asio::co_spawn(io, expect_success(std::move(second)), boost::asio::detached);
  io.run();
}

TEST_F(AtomicityTest, TwoConcurrentEditsOfOneRootBothLand) {
  const Hash root = add_note("n", {{t("write"), open_rules()}});
  for (int round = 0; round < 10; ++round) {
    const std::string a = "a" + std::to_string(round);
    const std::string b = "b" + std::to_string(round);
    side_by_side(store().edit(by_hash(root), parse_update(map({{t("$set"), map({{t(a.c_str()), i(round)}})}})), kAlice),
                 store().edit(by_hash(root), parse_update(map({{t("$set"), map({{t(b.c_str()), i(round)}})}})), kBob));
    auto row = stored(root);
    EXPECT_NE(row->doc.get(a), nullptr) << round;
    EXPECT_NE(row->doc.get(b), nullptr) << round;
    // The row's prev_edit is the newest entry, and the two envelopes chain.
    auto log = *sqlite_->log_of_root(root).get();
    EXPECT_EQ(row->prev_edit, log.back().hash);
    EXPECT_EQ(log.back().prev, log[log.size() - 2].hash);
  }
  EXPECT_EQ(store().root_locks()->busy_roots(), 0u);
}

TEST_F(AtomicityTest, ALocalEditBesideAnInboundEditOfOneRootBothLand) {
  const Hash root = add_note("n", {{t("write"), open_rules()}});
  for (int round = 0; round < 10; ++round) {
    const std::string mine = "mine" + std::to_string(round);
    const std::string theirs = "theirs" + std::to_string(round);
    CborValue::Map m{{t("root"), hb(root)},
                     {t("prev"), hb(root)},
                     {t("uid"), b(kBob)},
                     {t("time"), i(now_ms())},
                     {t("update"), map({{t("$set"), map({{t(theirs.c_str()), i(round)}})}})}};
    Bytes bytes = *to_canonical_cbor(CborValue::map(std::move(m)));
    SignedEnvelope signed_envelope;
    signed_envelope.hash = sha256(bytes);
    signed_envelope.data = bytes;
    side_by_side(store().edit(by_hash(root), parse_update(map({{t("$set"), map({{t(mine.c_str()), i(round)}})}})),
                              kAlice),
                 store().apply_inbound_edit(signed_envelope.hash, *Document::from_cbor(bytes), signed_envelope, kAlice,
                                            static_cast<uint64_t>(now_ms())));
    EXPECT_TRUE(log_entry(signed_envelope.hash)) << round;
    auto row = stored(root);
    EXPECT_NE(row->doc.get(mine), nullptr) << round;
    EXPECT_NE(row->doc.get(theirs), nullptr) << round;
    auto replayed = run_ok(store().replay_root_log(root));
    EXPECT_EQ(to_hex(*to_canonical_cbor(row->doc.inner())), to_hex(*to_canonical_cbor(replayed.doc->inner())));
  }
}

}  // namespace atomicity_test
}  // namespace
}  // namespace vesk
