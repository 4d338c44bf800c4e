// Filters in SQL and the document queries: the clause and values of each predicate, the
// rows each filter finds, paging newest first, children counted by type, and the query
// plans that use ds.db's two expression indexes.
#include "document-store/sqlite/tests/persistence_support.h"

namespace vesk {
namespace {
namespace query_test {

using namespace test;
using Rows = std::vector<std::string>;

std::string show(const SqlValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return "NULL";
  if (auto* n = std::get_if<int64_t>(&v)) return "INTEGER " + std::to_string(*n);
  if (auto* t = std::get_if<std::string>(&v)) return "TEXT " + *t;
  return "BLOB " + to_hex(std::get<Blob>(v));
}

struct Translation {
  const char* name;
  Filter filter;
  const char* clause;
  std::vector<std::string> values;
};

CborValue bytes(std::initializer_list<uint8_t> b) { return CborValue::bytes(Bytes(b)); }

TEST(FilterToSql, EachPredicateGivesItsClauseAndValues) {
  Bytes seq(32);
  for (int i = 0; i < 32; ++i) seq[i] = static_cast<uint8_t>(i);
  const Translation cases[] = {
      {"empty", Filter(), "", {}},
      {"type", Filter().eq("_type", text("note")), "json_extract(doc, '$._type') = ?", {"TEXT note"}},
      {"parent bytes", Filter().eq("parent", CborValue::bytes(seq)), "json_extract(doc, '$.parent.__buf') = ?",
       {"TEXT " + to_hex(seq)}},
      {"hash column", Filter().eq("hash", bytes({1, 2})), "hash = ?", {"BLOB 0102"}},
      {"column with text", Filter().eq("luid", text("x")), "0", {}},
      {"float", Filter().eq("a.b", CborValue::floating(1.5)), "0", {}},
      {"true", Filter().eq("ok", CborValue::boolean(true)), "json_extract(doc, '$.ok') = ?", {"INTEGER 1"}},
      // Beyond the signed 64-bit range SQLite holds no equal integer: nothing matches,
      // rather than the value its low 64 bits would give.
      {"largest integer", Filter().eq("n", integer((static_cast<__int128>(1) << 64) - 1)), "0", {}},
      {"2^63", Filter().eq("n", integer(static_cast<__int128>(1) << 63)), "0", {}},
      {"largest signed", Filter().eq("n", integer(std::numeric_limits<int64_t>::max())),
       "json_extract(doc, '$.n') = ?", {"INTEGER 9223372036854775807"}},
      {"smallest signed", Filter().eq("n", integer(std::numeric_limits<int64_t>::min())),
       "json_extract(doc, '$.n') = ?", {"INTEGER -9223372036854775808"}},
      {"in beyond 64 bits", Filter().in("n", {integer((static_cast<__int128>(1) << 64) - 1), integer(-1)}),
       "json_extract(doc, '$.n') IN (?,?)", {"NULL", "INTEGER -1"}},
      // Paths and keys reach the statement text only as plain field names.
      {"quote in path", Filter().eq("a') OR 1=1 --", text("x")), "0", {}},
      {"bracket in path", Filter().eq("a[0]", text("x")), "0", {}},
      {"empty segment", Filter().eq("a..b", text("x")), "0", {}},
      {"plain path", Filter().eq("share.self-x.$y_1", text("x")), "json_extract(doc, '$.share.self-x.$y_1') = ?",
       {"TEXT x"}},
      {"quote in key", Filter().has_key("share", "x') IS NULL OR ('"), "0", {}},
      {"dot in key", Filter().has_key("share", "a.b"), "0", {}},
      {"is null on odd path", Filter().is_null("a b"), "0", {}},
      {"in on odd path", Filter().in("a'", {text("x")}), "0", {}},
      {"is null", Filter().is_null("prev_edit").is_null("x.y"),
       "prev_edit IS NULL AND json_extract(doc, '$.x.y') IS NULL", {}},
      {"has key", Filter().has_key("share", "self"), "json_extract(doc, '$.share.self') IS NOT NULL", {}},
      {"in empty", Filter().in("_type", {}), "0", {}},
      {"in hashes", Filter().in("hash", {bytes({1}), bytes({2})}), "hash IN (?,?)", {"BLOB 01", "BLOB 02"}},
      {"in mixed", Filter().in("_type", {text("t"), integer(1)}), "json_extract(doc, '$._type') IN (?,?)",
       {"TEXT t", "INTEGER 1"}},
      {"in bytes on a field", Filter().in("parent", {bytes({0xab}), bytes({0xcd})}),
       "json_extract(doc, '$.parent.__buf') IN (?,?)", {"TEXT ab", "TEXT cd"}},
      {"in starting with a float", Filter().in("n", {CborValue::floating(1.5), integer(0), CborValue::boolean(false)}),
       "json_extract(doc, '$.n') IN (?,?,?)", {"NULL", "INTEGER 0", "INTEGER 0"}},
      {"in text on a column", Filter().in("luid", {text("a"), integer(0)}), "luid IN (?,?)", {"TEXT a", "INTEGER 0"}},
      {"and", Filter().eq("_type", text("t")).in("hash", {bytes({1}), bytes({2})}),
       "json_extract(doc, '$._type') = ? AND hash IN (?,?)", {"TEXT t", "BLOB 01", "BLOB 02"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SqlFilter f = filter_to_sql(c.filter.predicates());
    EXPECT_EQ(f.clause, c.clause);
    std::vector<std::string> values;
    for (const auto& v : f.values) values.push_back(show(v));
    EXPECT_EQ(values, c.values);
  }
}

class QueryTest : public PersistenceTest {
 protected:
  void SetUp() override {
    PersistenceTest::SetUp();
    // Rows 1..12 in insertion order: notes under parent 100, tasks under parent 101,
    // row 7 without a type, row 8 with share.self null, row 9 with a numeric field n = 0.
    for (int i = 1; i <= 12; ++i) {
      std::vector<std::pair<std::string, CborValue>> f;
      if (i != 7) f.emplace_back("_type", text(i % 2 ? "note" : "task"));
      f.emplace_back("n", integer(i == 9 ? 0 : i));
      f.emplace_back("parent", CborValue::bytes(bytes_of(hash_of(i % 2 ? 100 : 101))));
      if (i == 8) f.emplace_back("share", CborValue::map({{text("self"), CborValue::null()}}));
      if (i == 10) f.emplace_back("share", CborValue::map({{text("self"), CborValue::boolean(true)}}));
      std::optional<Hash> prev;
      if (i > 10) prev = hash_of(500 + i);
      value_of(p().put_document(hash_of(i), {doc(std::move(f)), Bytes{static_cast<uint8_t>(i)}, prev}));
    }
  }

  std::vector<int> found(const Filter& f) {
    std::vector<int> out;
    for (const auto& [h, d] : value_of(p().query(f))) out.push_back(h.bytes[0]);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<int> page(uint64_t limit, uint64_t offset) {
    std::vector<int> out;
    for (const auto& [h, d] : value_of(p().query_page(Filter(), limit, offset))) out.push_back(h.bytes[0]);
    return out;
  }
};

TEST_F(QueryTest, FiltersFindTheirRows) {
  EXPECT_EQ(found(Filter()).size(), 12u);
  EXPECT_EQ(found(Filter().eq("_type", text("task"))), (std::vector{2, 4, 6, 8, 10, 12}));
  EXPECT_EQ(found(Filter().eq("parent", CborValue::bytes(bytes_of(hash_of(100))))), (std::vector{1, 3, 5, 7, 9, 11}));
  EXPECT_EQ(found(Filter().by_hash(hash_of(4))), std::vector{4});
  EXPECT_EQ(found(Filter().eq("hash", text("x"))), std::vector<int>{});
  EXPECT_EQ(found(Filter().is_null("prev_edit")).size(), 10u);
  EXPECT_EQ(found(Filter().is_null("_type")), std::vector{7});
  EXPECT_EQ(found(Filter().has_key("share", "self")), std::vector{10});
  EXPECT_EQ(found(Filter().in("hash", {CborValue::bytes(bytes_of(hash_of(2))), CborValue::bytes(bytes_of(hash_of(3)))})),
            (std::vector{2, 3}));
  // A byte-string list on a document field compares with the field's hex.
  EXPECT_EQ(found(Filter().in("parent", {CborValue::bytes(bytes_of(hash_of(101)))})).size(), 6u);
  // A list holding 0 or false matches only what equals them, not every document.
  EXPECT_EQ(found(Filter().in("n", {CborValue::floating(2.5), integer(0)})), std::vector{9});
  EXPECT_EQ(found(Filter().in("hash", {text("x"), CborValue::boolean(false)})), std::vector<int>{});
  EXPECT_EQ(found(Filter().eq("_type", text("note")).in("n", {integer(3), integer(4), integer(5)})),
            (std::vector{3, 5}));
}

TEST_F(QueryTest, IntegersBeyondSixtyFourBitsMatchNothing) {
  value_of(p().put_document(hash_of(50), {doc({{"n", integer(-1)}}), {}, std::nullopt}));
  const __int128 top = (static_cast<__int128>(1) << 64) - 1;  // low 64 bits: -1
  EXPECT_EQ(found(Filter().eq("n", integer(-1))), std::vector{50});
  EXPECT_EQ(found(Filter().eq("n", integer(top))), std::vector<int>{});
  EXPECT_EQ(found(Filter().in("n", {integer(top)})), std::vector<int>{});
}

TEST_F(QueryTest, PagesComeNewestFirstAndAReplacedRowKeepsItsPlace) {
  EXPECT_EQ(page(10, 0), (std::vector{12, 11, 10, 9, 8, 7, 6, 5, 4, 3}));
  EXPECT_EQ(page(10, 10), (std::vector{2, 1}));
  EXPECT_EQ(page(std::numeric_limits<uint64_t>::max(), 11), std::vector{1});
  value_of(p().put_document(hash_of(3), {doc({{"x", integer(1)}}), {}, std::nullopt}));
  EXPECT_EQ(page(3, 8), (std::vector{4, 3, 2}));
}

TEST_F(QueryTest, ChildrenAreCountedByType) {
  EXPECT_EQ(value_of(p().count_by_type(hash_of(100))),
            (std::vector<TypeCount>{{"", 1}, {"note", 5}}));
  EXPECT_EQ(value_of(p().count_by_type(hash_of(101))), (std::vector<TypeCount>{{"task", 6}}));
  EXPECT_EQ(value_of(p().count_by_type(hash_of(102))).size(), 0u);
  // A child whose type is a number is a column of the wrong class.
  value_of(p().put_document(hash_of(40), {doc({{"_type", integer(5)}, {"parent", CborValue::bytes(bytes_of(hash_of(102)))}}), {}, std::nullopt}));
  EXPECT_EQ(error_of(p().count_by_type(hash_of(102))),
            "backend: sqlite: column 0 (json_extract(doc, '$._type')) holds INTEGER, read as TEXT");
}

TEST_F(QueryTest, TypeAndParentQueriesUseTheExpressionIndexes) {
  auto plan = [&](const Filter& f) {
    std::string sql = "EXPLAIN QUERY PLAN SELECT hash, doc, luid, prev_edit FROM _ds_documents WHERE " +
                      filter_to_sql(f.predicates()).clause;
    std::string all;
    for (const auto& row : raw(sql)) all += row + "\n";
    return all;
  };
  EXPECT_NE(plan(Filter().eq("_type", text("note"))).find("USING INDEX idx_documents_type"), std::string::npos)
      << plan(Filter().eq("_type", text("note")));
  EXPECT_NE(plan(Filter().eq("parent", CborValue::bytes(bytes_of(hash_of(1))))).find("USING INDEX idx_documents_parent"),
            std::string::npos);
  std::string count;
  for (const auto& row : raw("EXPLAIN QUERY PLAN SELECT json_extract(doc, '$._type'), COUNT(*) FROM _ds_documents WHERE "
                             "json_extract(doc, '$.parent.__buf') = 'ab' GROUP BY 1 ORDER BY 1"))
    count += row + "\n";
  EXPECT_NE(count.find("idx_documents_parent"), std::string::npos) << count;
}

}  // namespace query_test
}  // namespace
}  // namespace vesk
