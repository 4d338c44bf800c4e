// Applying updates: the operator order, the path walks and canonical indexes, each
// operator's effect and errors, and compare_values.
#include <cmath>
#include <limits>

#include "document-store/operators/operators.h"
#include "document-store/operators/tests/values.h"

namespace vesk {
namespace {
namespace apply_update_test {

using namespace vesk::test;

Update parse(std::string_view json) {
  auto u = Update::parse(V(json));
  EXPECT_TRUE(u.has_value()) << json;
  return u ? *u : Update{};
}

// The document after the update, which must succeed and keep the document.
CborValue applied(const CborValue& doc, std::string_view update_json) {
  auto r = apply_update(doc, parse(update_json));
  if (!r) {
    ADD_FAILURE() << update_json << ": " << r.error().message();
    return {};
  }
  if (!r->has_value()) {
    ADD_FAILURE() << update_json << ": document deleted";
    return {};
  }
  return **r;
}

std::string failure(const CborValue& doc, std::string_view update_json) {
  auto r = apply_update(doc, parse(update_json));
  return r ? "(no error)" : r.error().message();
}

struct ApplyCase {
  const char* name;
  const char* doc;
  const char* update;
  const char* expected;
};

// Each row: the document and update as JSON, the document expected after it. Maps
// compare in any order here; order is checked separately where it matters.
TEST(ApplyUpdate, Operators) {
  const ApplyCase cases[] = {
      // Order: $inc, $set, $unset, $pull, $pullAll, $push, $addToSet.
      {"inc then set on one path", R"({"n": 1})", R"({"$set": {"n": 10}, "$inc": {"n": 5}})", R"({"n": 10})"},
      {"set then unset on one path", R"({})", R"({"$unset": {"a": ""}, "$set": {"a": 1}})", R"({})"},
      {"pull before push", R"({"t": [1, 2]})", R"({"$push": {"t": 1}, "$pull": {"t": 1}})", R"({"t": [2, 1]})"},
      {"set a before a.b", R"({})", R"({"$set": {"a.b": 2, "a": {"c": 1}}})", R"({"a": {"c": 1, "b": 2}})"},
      {"pullAll before push", R"({"t": [1, 2]})", R"({"$push": {"t": 2}, "$pullAll": {"t": [2]}})",
       R"({"t": [1, 2]})"},
      {"push before addToSet", R"({"t": []})", R"({"$addToSet": {"t": 1}, "$push": {"t": 1}})", R"({"t": [1]})"},

      // Walks: the last segment always names a map key; only canonical indexes step into arrays.
      {"index as the field", R"({"items": [{"q": 1}]})", R"({"$set": {"items.0": 5}})", R"({"items": [{"q": 1}]})"},
      {"index in the parent", R"({"items": [{"q": 1}]})", R"({"$set": {"items.0.q": 5}})",
       R"({"items": [{"q": 5}]})"},
      {"leading zero", R"({"items": [{"q": 1}]})", R"({"$set": {"items.01.q": 5}})", R"({"items": [{"q": 1}]})"},
      {"sign", R"({"items": [{"q": 1}]})", R"({"$set": {"items.+0.q": 5, "items.-0.q": 6}})",
       R"({"items": [{"q": 1}]})"},
      {"empty segment", R"({"items": [{"q": 1}]})", R"({"$set": {"items..q": 5}})", R"({"items": [{"q": 1}]})"},
      {"past the end", R"({"items": [{}, {}, {}]})", R"({"$set": {"items.3.q": 5}})", R"({"items": [{}, {}, {}]})"},
      {"huge index", R"({"items": [{}]})", R"({"$set": {"items.99999999999999999999999.q": 5}})",
       R"({"items": [{}]})"},
      {"number key on a map", R"({"a": {"x": 1}})", R"({"$set": {"a.0": 2}})", R"({"a": {"x": 1, "0": 2}})"},
      {"missing parents are created", R"({})", R"({"$set": {"x.y.z": 1}})", R"({"x": {"y": {"z": 1}}})"},
      {"null parent", R"({"x": null})", R"({"$set": {"x.y.z": 1}})", R"({"x": null})"},
      {"number parent", R"({"x": 3})", R"({"$set": {"x.y": 1}})", R"({"x": 3})"},
      {"text parent", R"({"x": "s"})", R"({"$inc": {"x.n": 1}, "$push": {"x.t": 1}})", R"({"x": "s"})"},
      {"empty path names the empty key", R"({})", R"({"$set": {"": 1, "a.": 2}})", R"({"": 1, "a": {"": 2}})"},
      {"$ is an ordinary segment", R"({"a": {"$": {"b": 1}}, "l": [{}]})", R"({"$set": {"a.$.b": 2, "l.$.c": 3}})",
       R"({"a": {"$": {"b": 2}}, "l": [{}]})"},

      // $inc
      {"inc a missing field", R"({})", R"({"$inc": {"n": 5}})", R"({"n": 5})"},
      {"inc under missing parents", R"({})", R"({"$inc": {"a.b": -2}})", R"({"a": {"b": -2}})"},
      {"inc wraps at i64 max", R"({"n": 9223372036854775807})", R"({"$inc": {"n": 1}})",
       R"({"n": -9223372036854775808})"},
      {"inc wraps at i64 min", R"({"n": -9223372036854775808})", R"({"$inc": {"n": -1}})",
       R"({"n": 9223372036854775807})"},
      {"inc a u64 value uses its low bits", R"({"n": 18446744073709551615})", R"({"$inc": {"n": 2}})",
       R"({"n": 1})"},

      // $unset
      {"unset a missing field", R"({"a": 1})", R"({"$unset": {"b": "", "x.y": ""}})", R"({"a": 1})"},
      {"unset nested", R"({"a": {"b": 1, "c": 2}})", R"({"$unset": {"a.b": ""}})", R"({"a": {"c": 2}})"},

      // $pull
      {"pull a text", R"({"tags": ["a", "b", "a"]})", R"({"$pull": {"tags": "a"}})", R"({"tags": ["b"]})"},
      {"pull with the empty map", R"({"tags": ["a", 1, {}]})", R"({"$pull": {"tags": {}}})", R"({"tags": []})"},
      {"pull by condition", R"({"l": [{"k": 1, "x": 2}, {"k": 2}, 1, "k"]})", R"({"$pull": {"l": {"k": 1}}})",
       R"({"l": [{"k": 2}, 1, "k"]})"},
      {"pull condition value in any order", R"({"l": [{"m": {"a": 1, "b": 2}}, {"m": {"a": 1}}]})",
       R"({"$pull": {"l": {"m": {"b": 2, "a": 1}}}})", R"({"l": [{"m": {"a": 1}}]})"},
      {"pull condition with a dotted key", R"({"l": [{"a": {"b": 1}}, {"a": {"b": 2}}, {"a": [{"b": 1}]}]})",
       R"({"$pull": {"l": {"a.b": 1}}})", R"({"l": [{"a": {"b": 2}}, {"a": [{"b": 1}]}]})"},
      {"pull an integer is not a float", R"({"l": [1, 1.0]})", R"({"$pull": {"l": 1}})", R"({"l": [1.0]})"},
      {"pull on a non-array", R"({"l": "abc"})", R"({"$pull": {"l": "abc", "m": 1}})", R"({"l": "abc"})"},

      // $pullAll
      {"pullAll", R"({"l": [1, 2, 3, 2, [2]]})", R"({"$pullAll": {"l": [2, [2]]}})", R"({"l": [1, 3]})"},
      {"pullAll maps in any order", R"({"l": [{"a": 1, "b": 2}, {"a": 1}]})",
       R"({"$pullAll": {"l": [{"b": 2, "a": 1}]}})", R"({"l": [{"a": 1}]})"},

      // $push
      {"push to a missing field", R"({})", R"({"$push": {"t": "x"}})", R"({"t": ["x"]})"},
      {"push an array nests it", R"({"t": [1]})", R"({"$push": {"t": [2, 3]}})", R"({"t": [1, [2, 3]]})"},

      // $addToSet
      {"each on a missing field", R"({})", R"({"$addToSet": {"t": {"$each": [1, 1, 2]}}})", R"({"t": [1, 2]})"},
      {"each on an array", R"({"t": [2]})", R"({"$addToSet": {"t": {"$each": [1, 1, 2]}}})", R"({"t": [2, 1]})"},
      {"single already there (any order)", R"({"t": [{"a": 1, "b": 2}]})",
       R"({"$addToSet": {"t": {"b": 2, "a": 1}}})", R"({"t": [{"a": 1, "b": 2}]})"},
  };
  for (const auto& c : cases) {
    const CborValue got = applied(V(c.doc), c.update);
    EXPECT_TRUE(compare_values(got, V(c.expected))) << c.name << ": got " << show(got);
  }
}

TEST(ApplyUpdate, NewEntriesAreAppendedAndRemovalsKeepOrder) {
  const CborValue doc = M({{T("z"), I(1)}, {T("a"), I(2)}, {T("m"), I(3)}});
  EXPECT_EQ(applied(doc, R"({"$set": {"b": 4, "a": 5}, "$unset": {"z": ""}})"),
            M({{T("a"), I(5)}, {T("m"), I(3)}, {T("b"), I(4)}}));
}

TEST(ApplyUpdate, RepeatedKeysTouchOnlyTheFirstEntry) {
  const CborValue doc = M({{T("a"), I(1)}, {I(7), T("seven")}, {T("a"), I(2)}});
  EXPECT_EQ(applied(doc, R"({"$set": {"a": 9}})"), M({{T("a"), I(9)}, {I(7), T("seven")}, {T("a"), I(2)}}));
  EXPECT_EQ(applied(doc, R"({"$unset": {"a": ""}})"), M({{I(7), T("seven")}, {T("a"), I(2)}}));
  // A key that is not a text never matches the segment "7".
  EXPECT_EQ(applied(doc, R"({"$set": {"7": 1}})"),
            M({{T("a"), I(1)}, {I(7), T("seven")}, {T("a"), I(2)}, {T("7"), I(1)}}));
}

TEST(ApplyUpdate, ErrorsNameTheWholePath) {
  const CborValue doc = V(R"({"a": {"f": 2.5, "s": "text", "n": 3}})");
  EXPECT_EQ(failure(doc, R"({"$inc": {"a.f": 1}})"), "$inc on non-numeric field 'a.f'");
  EXPECT_EQ(failure(doc, R"({"$push": {"a.s": 1}})"), "$push on non-array field 'a.s'");
  EXPECT_EQ(failure(doc, R"({"$addToSet": {"a.n": {"$each": [1]}}})"), "$addToSet on non-array field 'a.n'");
}

TEST(ApplyUpdate, AFailingOperatorLeavesNoTrace) {
  const CborValue doc = V(R"({"n": 1, "s": "text"})");
  const CborValue before = doc;
  auto r = apply_update(doc, parse(R"({"$inc": {"n": 1}, "$set": {"m": 2}, "$push": {"s": 3}})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "$push on non-array field 's'");
  EXPECT_EQ(doc, before);
}

TEST(ApplyUpdate, DeleteReturnsNoDocument) {
  auto r = apply_update(V(R"({"a": 1})"), parse(R"({"$delete": true, "$set": {"a": 2}, "$push": {"a": 1}})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  // $restore alone has no effect here.
  EXPECT_EQ(applied(V(R"({"a": 1})"), R"({"$restore": true})"), V(R"({"a": 1})"));
}

TEST(ApplyUpdate, ADocumentThatIsNotAMapIsReturnedUnchanged) {
  for (const char* doc : {"[1, 2]", "3", "null", "\"x\""})
    EXPECT_EQ(applied(V(doc), R"({"$set": {"a": 1}, "$push": {"0": 1}, "$inc": {"n": 1}})"), V(doc)) << doc;
}

TEST(ApplyUpdate, CanonicalIndexes) {
  struct Row {
    const char* segment;
    bool index;
  };
  const Row rows[] = {{"0", true},  {"7", true},   {"18446744073709551615", true}, {"18446744073709551616", false},
                      {"", false},  {"00", false}, {"01", false},                  {"+1", false},
                      {"-1", false}, {" 1", false}, {"1a", false},                 {"$", false}};
  for (const auto& r : rows) EXPECT_EQ(canonical_index(r.segment, nullptr), r.index) << r.segment;
}

TEST(ApplyUpdate, SplitPathKeepsEmptySegments) {
  EXPECT_EQ(split_path(""), (std::vector<std::string>{""}));
  EXPECT_EQ(split_path("a..b."), (std::vector<std::string>{"a", "", "b", ""}));
}

struct CompareCase {
  const char* name;
  CborValue a;
  CborValue b;
  bool equal;
};

TEST(CompareValues, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const CompareCase cases[] = {
      {"integer vs float", I(1), F(1.0), false},
      {"zero and negative zero", F(0.0), F(-0.0), true},
      {"NaN equals nothing", F(nan), F(nan), false},
      {"maps in any order", V(R"({"a": 1, "b": [1, {"c": 2, "d": 3}]})"), V(R"({"b": [1, {"d": 3, "c": 2}], "a": 1})"),
       true},
      {"maps of different size", V(R"({"a": 1})"), V(R"({"a": 1, "b": 2})"), false},
      {"arrays in order", V("[1, 2]"), V("[2, 1]"), false},
      {"array vs map", V("[]"), V("{}"), false},
      {"map vs array", V("{}"), V("[]"), false},
      {"text vs bytes", T("00ff"), V(R"({"__buf": "00ff"})"), false},
      {"bytes", V(R"({"__buf": "00ff"})"), V(R"({"__buf": "00ff"})"), true},
      {"tag content compares in order", CborValue::tag(1, V(R"({"a": 1, "b": 2})")),
       CborValue::tag(1, M({{T("b"), I(2)}, {T("a"), I(1)}})), false},
      {"tag numbers", CborValue::tag(1, I(0)), CborValue::tag(2, I(0)), false},
      {"null", CborValue(), CborValue(), true},
      {"bool vs integer", B(true), I(1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_values(c.a, c.b), c.equal) << c.name;
}

TEST(PathWalks, ReadNeverCreatesWriteCreatesOnlyEmptyMaps) {
  CborValue doc = V(R"({"a": {"b": [{"c": {}}]}})");
  const CborValue before = doc;
  const std::vector<std::string> missing = {"a", "x", "y"};
  EXPECT_EQ(path_slot_for_read(doc, missing), nullptr);
  EXPECT_EQ(doc, before);
  CborValue* made = path_slot_for_write(doc, missing);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(*made, V("{}"));
  EXPECT_TRUE(compare_values(doc, V(R"({"a": {"b": [{"c": {}}], "x": {"y": {}}}})")));

  const std::vector<std::string> into_array = {"a", "b", "0", "c"};
  EXPECT_NE(path_slot_for_read(doc, into_array), nullptr);
  const std::vector<std::string> at_array = {"a", "b"};
  EXPECT_EQ(path_slot_for_write(doc, at_array), nullptr);
  EXPECT_EQ(path_slot_for_write(doc, {}), &doc);

  map_set_entry(doc, "a", I(1));
  EXPECT_EQ(*doc.map_get("a"), I(1));
}

}  // namespace apply_update_test
}  // namespace
}  // namespace vesk
