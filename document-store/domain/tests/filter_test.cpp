// Building and reading filters, and their diagnostic form.
#include <gtest/gtest.h>

#include "document-store/domain/filter.h"
#include "document-store/domain/tests/values.h"

namespace vesk {
namespace {
namespace filter_test {

using namespace vesk::testing;

TEST(Filter, BuildersAppendInOrder) {
  Filter f = Filter{}
                 .eq("_type", T("note"))
                 .has_key("share.users", "ab01")
                 .is_null("parent")
                 .in("n", {I(1), I(2)})
                 .eq("_type", T("other"));
  auto p = f.predicates();
  ASSERT_EQ(p.size(), 5u);

  const auto* eq = std::get_if<Predicate::Eq>(&p[0].v);
  ASSERT_NE(eq, nullptr);
  EXPECT_EQ(eq->path, "_type");
  EXPECT_EQ(eq->value, T("note"));

  const auto* has = std::get_if<Predicate::HasKey>(&p[1].v);
  ASSERT_NE(has, nullptr);
  EXPECT_EQ(has->path, "share.users");
  EXPECT_EQ(has->key, "ab01");

  ASSERT_NE(std::get_if<Predicate::IsNull>(&p[2].v), nullptr);
  EXPECT_EQ(p[2].path(), "parent");

  const auto* in = std::get_if<Predicate::In>(&p[3].v);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->values, (std::vector<CborValue>{I(1), I(2)}));

  // Contradicting predicates are kept; each counts.
  EXPECT_EQ(std::get<Predicate::Eq>(p[4].v).value, T("other"));
}

TEST(Filter, EmptyFilterHasNoPredicates) {
  Filter f;
  EXPECT_TRUE(f.empty());
  EXPECT_EQ(f.predicates().size(), 0u);
  EXPECT_EQ(f.diagnostic(), "[]");
}

TEST(Filter, ByHashIsAnEqualityOnTheHashColumnWithTheBytes) {
  Hash h = sha256(Bytes{1, 2, 3});
  Filter a = Filter{}.by_hash(h);
  Filter b = Filter{}.eq("hash", B(Bytes(h.bytes.begin(), h.bytes.end())));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, Filter{}.eq("hash", CborValue::text(h.hex())));
}

TEST(Filter, RowColumns) {
  for (const char* p : {"hash", "luid", "prev_edit"}) EXPECT_TRUE(is_row_column(p)) << p;
  for (const char* p : {"Hash", "uid", "share.hash", "prev", ""}) EXPECT_FALSE(is_row_column(p)) << p;
}

TEST(Filter, DiagnosticForms) {
  struct Case {
    Predicate p;
    std::string want;
  };
  const Case cases[] = {
      {{Predicate::IsNull{"a.b"}}, "IsNull(\"a.b\")"},
      {{Predicate::HasKey{"share", "public"}}, "HasKey(\"share\", \"public\")"},
      {{Predicate::Eq{"n", I(1)}}, "Eq(\"n\", Integer(1))"},
      {{Predicate::Eq{"hash", B({0x00, 0xff})}}, "Eq(\"hash\", Bytes(00ff))"},
      {{Predicate::In{"x", {I(1)}}}, "In(\"x\", [Integer(1)])"},
      {{Predicate::In{"x", {}}}, "In(\"x\", [])"},
      {{Predicate::In{"x", {T("a"), Nu()}}}, "In(\"x\", [Text(\"a\"), Null])"},
      {{Predicate::IsNull{"q\"uote"}}, "IsNull(\"q\\\"uote\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.p.diagnostic(), c.want);
  EXPECT_EQ(Filter{}.is_null("a").has_key("s", "k").diagnostic(), "[IsNull(\"a\"), HasKey(\"s\", \"k\")]");
}

}  // namespace filter_test
}  // namespace
}  // namespace vesk
