// The renderer over rendered.db: opening (WAL, the readability check), tables made on
// first use under their sanitised and quoted names, each operation's statement, keys of
// every kind for archives, and batches applied whole or not at all, in the order they started.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <vector>

#include "document-store/render_sqlite/render_sqlite.h"
#include "document-store/sqlite/tests/sqlite_test_support.h"

namespace vesk {
namespace {
namespace renderer_test {

using test::key_of;
using test::rows;
using Rows = std::vector<std::string>;

CborValue t(const char* s) { return CborValue::text(s); }
CborValue map(CborValue::Map m) { return CborValue::map(std::move(m)); }

Hash hash_of(int n) {
  Hash h;
  h.bytes.fill(static_cast<uint8_t>(n));
  return h;
}
Bytes bytes_of(const Hash& h) { return Bytes(h.bytes.begin(), h.bytes.end()); }

RenderOp upsert(const char* table, int n, CborValue row) { return {RenderOp::Upsert{std::move(row), hash_of(n), table}}; }
RenderOp insert(const char* table, CborValue row) { return {RenderOp::TemporalInsert{std::move(row), table}}; }
RenderOp archive(const char* table, int doc, const char* field, CborValue key, int64_t at) {
  return {RenderOp::TemporalArchive{hash_of(doc), std::move(key), at, Bytes{0xee}, table, field}};
}
CborValue item(int doc, const char* field, CborValue key, int64_t at) {
  return map({{t(field), std::move(key)}, {t("docHash"), CborValue::bytes(bytes_of(hash_of(doc)))},
              {t("addedAt"), CborValue::integer(at)}});
}

class RendererTest : public test::ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    auto key = key_of(4);
    auto db = open_rendered_db(path("rendered.db"), key).get();
    ASSERT_TRUE(db) << db.error();
    db_ = *db;
  }
  std::string apply(RenderBatch batch) {
    auto r = db_.renderer->apply_batch(batch).get();
    return r ? "" : r.error();
  }
  // Applies batch started while another turn holds the connection, so that it waits in
  // line on the blocking pool.
  std::string apply_after_a_turn(const RenderBatch& batch) {
    FifoMutex& line = db_.connection->mutex;
    const auto turn = line.request();
    line.wait(turn);
    auto applied = db_.renderer->apply_batch(batch);
    EXPECT_FALSE(applied.wait_for(std::chrono::milliseconds(0)));
    line.release(turn);
    auto r = applied.get();
    return r ? "" : r.error();
  }
  Rows sql(const std::string& q) { return rows(db_.connection->db(), q); }

  RenderedDb db_;
};

TEST_F(RendererTest, OpensInWalAndRefusesAnotherKey) {
  EXPECT_EQ(sql("PRAGMA journal_mode;"), Rows{"wal"});
  EXPECT_EQ(apply({upsert("note", 1, map({}))}), "");
  db_ = RenderedDb{};
  auto other = key_of(5);
  auto wrong = open_rendered_db(path("rendered.db"), other).get();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), std::string("open rendered db: ") + kNotReadableMessage);
}

TEST_F(RendererTest, FlatRowsAreUpsertedAndDeleted) {
  EXPECT_EQ(apply({}), "");
  EXPECT_EQ(sql("SELECT count(*) FROM sqlite_master"), Rows{"0"});
  CborValue first = map({{t("uid"), CborValue::bytes(Bytes{1})}, {t("parent"), CborValue::bytes(Bytes{2})},
                         {t("createdAt"), CborValue::integer(5)}, {t("updatedAt"), CborValue::integer(6)}});
  CborValue second = map({{t("uid"), t("not bytes")}, {t("createdAt"), CborValue::floating(1.5)},
                          {t("updatedAt"), CborValue::integer(static_cast<__int128>(1) << 63)},
                          {t("luid"), CborValue::bytes(Bytes{3})}});
  EXPECT_EQ(apply({upsert("note", 1, first)}), "");
  EXPECT_EQ(sql("SELECT hex(uid), hex(parent), createdAt, updatedAt, content FROM note"),
            Rows{"01|02|5|6|{\"createdAt\":5,\"parent\":{\"__buf\":\"02\"},\"uid\":{\"__buf\":\"01\"},\"updatedAt\":6}"});
  EXPECT_EQ(apply({upsert("note", 1, second)}), "");
  EXPECT_EQ(sql("SELECT count(*), uid IS NULL, hex(luid), parent IS NULL, createdAt IS NULL, updatedAt IS NULL FROM note"),
            Rows{"1|1|03|1|1|1"});
  EXPECT_EQ(apply({{RenderOp::Delete{"note", hash_of(1)}}, {RenderOp::Delete{"never-written", hash_of(1)}}}), "");
  EXPECT_EQ(sql("SELECT (SELECT count(*) FROM note) + (SELECT count(*) FROM never_written)"), Rows{"0"});
}

TEST_F(RendererTest, TemporalTableTakesItsSanitisedNameAndActiveIndex) {
  EXPECT_EQ(apply({insert("identity-signers", item(1, "signerId", t("a"), 10))}), "");
  EXPECT_EQ(sql("SELECT type, name, tbl_name FROM sqlite_master ORDER BY name"),
            (Rows{"table|identity_signers|identity_signers", "index|idx_identity_signers_active|identity_signers"}));
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "01";
  EXPECT_EQ(sql("SELECT hex(doc_hash), key, added_at, added_by IS NULL, removed_at IS NULL FROM identity_signers"),
            Rows{hex + "|null|10|1|1"});
  // A row with no usable addedAt stores 0; one without docHash is refused.
  EXPECT_EQ(apply({insert("identity-signers", map({{t("docHash"), CborValue::bytes(Bytes{1})},
                                                   {t("addedAt"), CborValue::integer(-4)}}))}),
            "");
  EXPECT_EQ(sql("SELECT added_at FROM identity_signers ORDER BY rowid DESC LIMIT 1"), Rows{"0"});
  EXPECT_EQ(apply({insert("identity-signers", map({{t("docHash"), t("text")}}))}), "temporal row missing docHash");
}

TEST_F(RendererTest, ArchivesCloseActiveRowsForKeysOfEveryKind) {
  struct Key {
    const char* name;
    CborValue key;
    CborValue other;  // a different key of the same kind, which stays active
  };
  const Key keys[] = {
      {"text", t("a"), t("b")},
      {"bytes", CborValue::bytes(Bytes{0x01, 0xab}), CborValue::bytes(Bytes{0x01, 0xac})},
      {"integer", CborValue::integer(7), CborValue::integer(8)},
      {"boolean", CborValue::boolean(false), CborValue::boolean(true)},
      {"null", CborValue::null(), t("n")},
      {"array", CborValue::array({CborValue::integer(1), t("x")}), CborValue::array({})},
      {"float", CborValue::floating(2.5), CborValue::floating(3.5)},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.name);
    sql("DELETE FROM signers");
    ASSERT_EQ(apply({insert("signers", item(1, "sid", k.key, 1)), insert("signers", item(1, "sid", k.key, 2)),
                     insert("signers", item(1, "sid", k.other, 3)), insert("signers", item(2, "sid", k.key, 4))}),
              "");
    EXPECT_EQ(apply({archive("signers", 1, "sid", k.key, 99)}), "");
    EXPECT_EQ(sql("SELECT added_at, removed_at, hex(removed_by) FROM signers ORDER BY added_at"),
              (Rows{"1|99|EE", "2|99|EE", "3|NULL|", "4|NULL|"}));
    // Nothing left to close: no change, no error.
    EXPECT_EQ(apply({archive("signers", 1, "sid", k.key, 100)}), "");
    EXPECT_EQ(sql("SELECT count(*) FROM signers WHERE removed_at = 100"), Rows{"0"});
  }
}

TEST_F(RendererTest, ChangedItemLeavesOneClosedAndOneActiveRow) {
  TemporalField f{"signers", "identity-signers", "signerId"};
  CborValue before = CborValue::array({map({{t("signerId"), t("a")}, {t("v"), CborValue::integer(1)}})});
  CborValue after = CborValue::array({map({{t("signerId"), t("a")}, {t("v"), CborValue::integer(2)}})});
  auto add = temporal_ops(f, hash_of(1), nullptr, &before, 10, std::nullopt);
  auto change = temporal_ops(f, hash_of(1), &before, &after, 20, std::nullopt);
  ASSERT_TRUE(add && change);
  ASSERT_EQ(change->size(), 2u);
  EXPECT_EQ(apply(*add), "");
  EXPECT_EQ(apply(*change), "");
  EXPECT_EQ(sql("SELECT added_at, removed_at, json_extract(row, '$.v') FROM identity_signers ORDER BY rowid"),
            (Rows{"10|20|1", "20|NULL|2"}));
}

// A batch is applied whole or not at all: the first failure, wherever it comes, names
// its step, and rendered.db (rows and tables made by the batch alike) is as it was,
// whether the batch ran at once or waited for its turn on the blocking pool. The batch
// after it works as if the failed one had never been.
TEST_F(RendererTest, ABatchThatFailsMidwayLeavesRenderedDbAsItWas) {
  ASSERT_EQ(apply({upsert("note", 1, map({{t("v"), t("before")}})), insert("log", item(1, "k", t("a"), 1))}), "");
  sql("CREATE TABLE legacy (x); CREATE TABLE oldlog (x);");
  auto dump = [&] {
    Rows all = sql("SELECT type, name FROM sqlite_master ORDER BY name");
    for (auto& r : sql("SELECT hex(hash), content FROM note ORDER BY hash")) all.push_back(r);
    for (auto& r : sql("SELECT key, added_at, removed_at FROM log ORDER BY rowid")) all.push_back(r);
    return all;
  };
  const Rows before = dump();

  // Each failing batch first changes a row, archives an item and makes a new table.
  auto ahead = [] {
    return RenderBatch{upsert("note", 1, map({{t("v"), t("after")}})), upsert("note", 2, map({})),
                       archive("log", 1, "k", t("a"), 5), upsert("fresh", 1, map({})),
                       insert("fresh-items", item(1, "k", t("z"), 1))};
  };
  struct Case {
    const char* name;
    RenderOp failing;
    std::string error;
  };
  const Case cases[] = {
      {"a temporal row without docHash", insert("log", map({{t("k"), t("b")}})), "temporal row missing docHash"},
      {"a row that is no JSON", upsert("note", 4, map({{t("x"), CborValue::tag(1, t("y"))}})),
       "encode json: unsupported value: tag 1"},
      {"a statement SQLite refuses", upsert("legacy", 1, map({})), "upsert: table legacy has no column named hash"},
      {"a table that cannot be made", insert("oldlog", item(1, "k", t("a"), 1)),
       "create temporal table: no such column: \"doc_hash\" - should this be a string literal in single-quotes?"},
      {"a name another table holds", upsert("fresh.items", 1, map({})),
       "create doc table: \"fresh.items\" renders into the table fresh_items, which already holds the temporal rows "
       "of \"fresh-items\""},
  };
  for (const Case& c : cases)
    for (bool queued : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (queued ? ", queued" : ", at once"));
      RenderBatch batch = ahead();
      batch.push_back(c.failing);
      batch.push_back(upsert("note", 3, map({})));
      EXPECT_EQ(queued ? apply_after_a_turn(batch) : apply(batch), c.error);
      EXPECT_EQ(dump(), before);
    }
  // The tables the failed batches made are gone, and are made again when next asked for.
  EXPECT_EQ(apply(ahead()), "");
  EXPECT_EQ(sql("SELECT (SELECT count(*) FROM note), (SELECT count(*) FROM fresh), (SELECT count(*) FROM fresh_items), "
                "(SELECT removed_at FROM log)"),
            Rows{"2|1|1|5"});
}

// Batches are applied in the order they were started, whether they run at once or on the
// blocking pool: a batch started when nobody holds the connection but another turn is
// already in line waits behind it, as do batches too long to run at once.
TEST_F(RendererTest, BatchesApplyInTheOrderTheyStarted) {
  using std::chrono::milliseconds;
  auto note = [](const char* v) { return upsert("note", 1, map({{t("v"), t(v)}})); };
  RenderBatch long_batch;
  for (int n = 1; n <= 200; ++n) long_batch.push_back(upsert("note", n, map({{t("v"), t("long")}})));

  FifoMutex& line = db_.connection->mutex;
  const auto held = line.request();
  line.wait(held);
  std::vector<Future<void, std::string>> started;
  for (const RenderBatch& b : {RenderBatch{note("short")}, long_batch, RenderBatch{note("after the long one")}}) {
    started.push_back(db_.renderer->apply_batch(b));
    EXPECT_FALSE(started.back().wait_for(milliseconds(0)));
  }
  // Another user of the connection takes its place in line; once the holder leaves,
  // nobody may hold the connection, yet the line is not empty.
  const auto waiting = line.request();
  line.release(held);
  started.push_back(db_.renderer->apply_batch({note("last")}));
  EXPECT_FALSE(started.back().wait_for(milliseconds(0)));

  line.wait(waiting);
  std::string first;
  for (int i = 0; i < 32; ++i) first += "01";
  EXPECT_EQ(sql("SELECT count(*), (SELECT content FROM note WHERE hex(hash) = '" + first + "') FROM note"),
            Rows{"200|{\"v\":\"after the long one\"}"});
  sql("UPDATE note SET content = '{\"v\":\"by the other user\"}'");
  line.release(waiting);
  for (auto& f : started) EXPECT_TRUE(f.get());
  EXPECT_EQ(sql("SELECT content, count(*) FROM note GROUP BY content ORDER BY content"),
            (Rows{"{\"v\":\"by the other user\"}|199", "{\"v\":\"last\"}|1"}));
}

TEST_F(RendererTest, NamesThatAreKeywordsWorkAndClashingNamesAreRefused) {
  EXPECT_EQ(apply({upsert("order", 1, map({})), upsert("select", 1, map({})), upsert("1st", 1, map({})),
                   insert("group", item(1, "key", t("a"), 1)), archive("group", 1, "key", t("a"), 2)}),
            "");
  EXPECT_EQ(sql("SELECT (SELECT count(*) FROM \"order\") + (SELECT count(*) FROM \"select\") + "
                "(SELECT count(*) FROM \"1st\") + (SELECT count(*) FROM \"group\" WHERE removed_at = 2)"),
            Rows{"4"});

  EXPECT_EQ(apply({upsert("a-b", 1, map({}))}), "");
  EXPECT_EQ(apply({upsert("a_b", 2, map({}))}),
            "create doc table: \"a_b\" renders into the table a_b, which already holds the flat rows of \"a-b\"");
  EXPECT_EQ(apply({insert("a.b", item(1, "k", t("a"), 1))}),
            "create temporal table: \"a.b\" renders into the table a_b, which already holds the flat rows of \"a-b\"");
  EXPECT_EQ(apply({upsert("", 1, map({}))}), "create doc table: empty table name");
  EXPECT_EQ(sql("SELECT count(*) FROM a_b"), Rows{"1"});
}

}  // namespace renderer_test
}  // namespace
}  // namespace vesk
