// Edit filters and positional paths over a document holding
// items = [{id: 5}, {id: 7, n: 1}, {id: 7}].
#include "document-store/operators/operators.h"
#include "document-store/operators/tests/values.h"

namespace vesk {
namespace {
namespace positional_test {

using namespace vesk::test;

const CborValue& doc() {
  static const CborValue d = V(R"({"title": "t", "items": [{"id": 5}, {"id": 7, "n": 1}, {"id": 7}],
                                   "data": {"items": [{"id": 7}]}, "meta": {"m": {"a": 1, "b": 2}}})");
  return d;
}

// The store's edit filter: the document's hash, then the given equalities.
Filter filter(std::initializer_list<std::pair<const char*, CborValue>> eqs) {
  Filter out = Filter{}.eq("hash", CborValue::bytes(Bytes(32, 0xab)));
  for (const auto& [p, v] : eqs) out = std::move(out).eq(p, v);
  return out;
}

std::vector<FilterPosition> positions_of(const Filter& f) {
  auto r = edit_filter_pairs(doc(), f);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : std::vector<FilterPosition>{};
}

TEST(EditFilter, PositionalSelectionThroughToTheAppliedDocument) {
  auto positions = positions_of(filter({{"items.id", I(7)}}));
  ASSERT_EQ(positions, (std::vector<FilterPosition>{{"items", 1}}));

  Update u;
  u.set["items.$.n"] = I(2);
  auto resolved = resolve_update_paths(u, positions);
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->set.begin()->first, "items.1.n");
  auto next = apply_update(doc(), *resolved);
  ASSERT_TRUE(next && next->has_value());
  EXPECT_EQ(*(*next)->map_get("items"), V(R"([{"id": 5}, {"id": 7, "n": 2}, {"id": 7}])"));
}

struct MismatchCase {
  const char* path;
  CborValue value;
  const char* message;
};

TEST(EditFilter, Mismatches) {
  const MismatchCase cases[] = {
      {"items.id", I(9), "filter mismatch: 'items.id' does not match: no element of 'items' matches"},
      {"items.5.id", I(7), "filter mismatch: 'items.5.id' does not match: index 5 out of range"},
      {"items.3.id", I(7), "filter mismatch: 'items.3.id' does not match: index 3 out of range"},
      {"items.01.id", I(7), "filter mismatch: 'items.01.id' does not match: no element of 'items' matches"},
      {"items", I(7), "filter mismatch: 'items' does not match"},
      {"nope", I(1), "filter mismatch: 'nope' does not match: no field 'nope'"},
      {"meta.x.y", I(1), "filter mismatch: 'meta.x.y' does not match: no field 'x'"},
      {"title.x", I(1), "filter mismatch: 'title.x' does not match: 'x' traverses a non-container"},
      {"items.0.id.x", I(1), "filter mismatch: 'items.0.id.x' does not match: 'x' traverses a non-container"},
      {"title", T("other"), "filter mismatch: 'title' does not match"},
      // The end of a path compares the whole value: there is no membership test.
      {"data.items", V(R"({"id": 7})"), "filter mismatch: 'data.items' does not match"},
  };
  for (const auto& c : cases) {
    auto r = edit_filter_pairs(doc(), filter({{c.path, c.value}}));
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().message(), c.message) << c.path;
  }
}

TEST(EditFilter, IndexedPredicateAddsNoPosition) {
  auto positions = positions_of(filter({{"items.1.id", I(7)}}));
  EXPECT_TRUE(positions.empty());
  auto r = resolve_positional("items.$.n", positions);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "invalid filter: cannot resolve $ in 'items.$.n': no filter predicate matched an element of 'items'");
}

TEST(EditFilter, HashOnlyGivesNoPositions) {
  auto positions = positions_of(filter({}));
  EXPECT_TRUE(positions.empty());
  Update plain;
  plain.set["items.1.n"] = I(3);
  plain.unset = {"a", "a"};
  auto same = resolve_update_paths(plain, positions);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, plain);

  Update positional;
  positional.inc["items.$.n"] = 1;
  EXPECT_FALSE(resolve_update_paths(positional, positions).has_value());
}

TEST(EditFilter, TwoSelectionsOfOneArrayResolveWithTheFirst) {
  auto positions = positions_of(filter({{"items.id", I(7)}, {"items.id", I(5)}}));
  ASSERT_EQ(positions, (std::vector<FilterPosition>{{"items", 1}, {"items", 0}}));
  EXPECT_EQ(resolve_positional("items.$.n", positions).value(), "items.1.n");
}

TEST(EditFilter, PrefixMustEqualTheArrayPathExactly) {
  auto positions = positions_of(filter({{"data.items.id", I(7)}}));
  ASSERT_EQ(positions, (std::vector<FilterPosition>{{"data.items", 0}}));
  EXPECT_EQ(resolve_positional("data.items.$.x", positions).value(), "data.items.0.x");
  auto r = resolve_positional("items.$.x", positions);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "invalid filter: cannot resolve $ in 'items.$.x': no filter predicate matched an element of 'items'");
}

TEST(EditFilter, PositionalPathShapes) {
  const std::vector<FilterPosition> positions = {{"items", 1}, {"", 4}};
  struct Row {
    const char* path;
    const char* result;  // resolved path, or the error message
  };
  const Row rows[] = {
      {"$.x", "invalid filter: cannot resolve $ at root of path '$.x'"},
      {"$", "invalid filter: cannot resolve $ at root of path '$'"},
      {"a.$.b.$", "invalid filter: at most one positional $ per path: 'a.$.b.$'"},
      {"$.$", "invalid filter: at most one positional $ per path: '$.$'"},
      {"a.$x", "a.$x"},
      {"items.$", "items.1"},
      {"items.$.$y", "items.1.$y"},
  };
  for (const auto& r : rows) {
    auto got = resolve_positional(r.path, positions);
    EXPECT_EQ(got ? *got : got.error().message(), r.result) << r.path;
  }
}

TEST(EditFilter, LiteralIndexWinsOverAPositionalPathResolvingToIt) {
  Update u;
  u.set["items.$.n"] = I(1);
  u.set["items.1.n"] = I(2);
  u.unset = {"items.$.k", "z", "items.$.k"};
  u.delete_flag = true;
  auto r = resolve_update_paths(u, std::vector<FilterPosition>{{"items", 1}});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->set.size(), 1u);
  EXPECT_EQ(r->set.at("items.1.n"), I(2));
  EXPECT_EQ(r->unset, (std::vector<std::string>{"items.1.k", "z", "items.1.k"}));
  EXPECT_TRUE(r->delete_flag);
}

TEST(EditFilter, OperatorsResolveInOrderAndTheFirstFailureWins) {
  Update u;
  u.unset = {"b.$"};    // unset is resolved last
  u.pull["a.$.$"] = I(1);  // two positional segments
  auto r = resolve_update_paths(u, std::vector<FilterPosition>{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid filter: at most one positional $ per path: 'a.$.$'");
}

TEST(EditFilter, MapValuesCompareInAnyOrderOnlyAtTheEndOfAPlainPath) {
  EXPECT_TRUE(edit_filter_pairs(doc(), filter({{"meta.m", M({{T("b"), I(2)}, {T("a"), I(1)}})}})).has_value());
  // In a positional search the stored order counts.
  const CborValue listed = V(R"({"l": [{"m": {"a": 1, "b": 2}}]})");
  const Filter in_order = Filter{}.eq("l.m", M({{T("a"), I(1)}, {T("b"), I(2)}}));
  const Filter reordered = Filter{}.eq("l.m", M({{T("b"), I(2)}, {T("a"), I(1)}}));
  EXPECT_EQ(edit_filter_pairs(listed, in_order).value(), (std::vector<FilterPosition>{{"l", 0}}));
  auto r = edit_filter_pairs(listed, reordered);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "filter mismatch: 'l.m' does not match: no element of 'l' matches");
}

TEST(EditFilter, SearchIndexesButNeverSearchesASecondArray) {
  const CborValue d = V(R"({"l": [{"t": [1, 2]}, {"t": [3, 4]}]})");
  const Filter indexed = Filter{}.eq("l.t.1", I(4));
  EXPECT_EQ(edit_filter_pairs(d, indexed).value(), (std::vector<FilterPosition>{{"l", 1}}));
  const Filter nested_search = Filter{}.eq("l.t.x", I(4));
  EXPECT_FALSE(edit_filter_pairs(d, nested_search).has_value());
}

TEST(EditFilter, OnlyEqualitiesAreAccepted) {
  struct Row {
    Filter filter;
    const char* message;
  };
  const Row rows[] = {
      {filter({}).is_null("a.b"), "invalid filter: edit filters support only equality predicates, got IsNull(\"a.b\")"},
      {Filter{}.has_key("share", "public"),
       "invalid filter: edit filters support only equality predicates, got HasKey(\"share\", \"public\")"},
      {Filter{}.in("hash", {}), "invalid filter: edit filters support only equality predicates, got In(\"hash\", [])"},
      // Predicates are checked in order: an earlier mismatch is the one reported.
      {filter({{"title", T("other")}}).is_null("x"), "filter mismatch: 'title' does not match"},
  };
  for (const auto& r : rows) {
    auto got = edit_filter_pairs(doc(), r.filter);
    ASSERT_FALSE(got.has_value()) << r.message;
    EXPECT_EQ(got.error().message(), r.message);
  }
}

TEST(EditFilter, NothingIsChanged) {
  const CborValue before = doc();
  positions_of(filter({{"items.id", I(7)}, {"items.1.n", I(1)}}));
  EXPECT_EQ(doc(), before);
}

}  // namespace positional_test
}  // namespace
}  // namespace vesk
