// Reading and writing update documents: the key rewrite, every refusal text, and what
// each operator keeps.
#include <limits>

#include "document-store/operators/operators.h"
#include "document-store/operators/tests/values.h"

namespace vesk {
namespace {
namespace update_document_test {

using namespace vesk::test;

Update parse_ok(const CborValue& doc) {
  auto u = Update::parse(doc);
  EXPECT_TRUE(u.has_value()) << (u ? "" : u.error().message());
  return u ? *u : Update{};
}

struct ParseErrorCase {
  const char* name;
  CborValue doc;
  const char* message;
};

TEST(UpdateParse, EveryRefusalHasItsText) {
  const __int128 i64_max = std::numeric_limits<std::int64_t>::max();
  const __int128 i64_min = std::numeric_limits<std::int64_t>::min();
  const ParseErrorCase cases[] = {
      {"not a map", I(5), "update must be a CBOR map"},
      {"array", V("[]"), "update must be a CBOR map"},
      {"integer operator key", M({{I(7), V("{}")}}), "update operator key must be text, got Integer(Integer(7))"},
      {"bool operator key", M({{B(true), V("{}")}}), "update operator key must be text, got Bool(true)"},
      {"null operator key", M({{CborValue(), V("{}")}}), "update operator key must be text, got Null"},
      {"operator value not a map", V(R"({"$set": 5})"), "$set must be a CBOR map"},
      {"@ form named with $", V(R"({"@push": [1]})"), "$push must be a CBOR map"},
      {"unset value not a map", V(R"({"$unset": "a"})"), "$unset must be a CBOR map"},
      {"path key not text", M({{T("$unset"), M({{I(1), T("")}})}}),
       "$unset key must be text, got Integer(Integer(1))"},
      {"inc by a float", V(R"({"$inc": {"n": 1.5}})"), "$inc.n must be an integer"},
      {"inc by a text", V(R"({"$inc": {"a.b": "1"}})"), "$inc.a.b must be an integer"},
      {"inc above i64", M({{T("$inc"), M({{T("n"), I(i64_max + 1)}})}}),
       "$inc.n value 9223372036854775808 doesn't fit in i64"},
      {"inc below i64", M({{T("$inc"), M({{T("n"), I(i64_min - 1)}})}}),
       "$inc.n value -9223372036854775809 doesn't fit in i64"},
      {"pullAll not an array", V(R"({"$pullAll": {"tags": 1}})"), "$pullAll.tags must be an array"},
  };
  for (const auto& c : cases) {
    auto u = Update::parse(c.doc);
    ASSERT_FALSE(u.has_value()) << c.name;
    EXPECT_EQ(u.error().message(), std::string("invalid update shape: ") + c.message) << c.name;
  }
}

TEST(UpdateParse, FirstFailureEndsParsing) {
  auto u = Update::parse(V(R"({"$set": {"a": 1}, "$inc": {"n": "x"}, "$pullAll": {"t": 1}})"));
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message(), "invalid update shape: $inc.n must be an integer");
}

TEST(UpdateParse, EmptyAndUnknownOperatorsGiveAnEmptyUpdate) {
  EXPECT_TRUE(parse_ok(V("{}")).empty());
  EXPECT_EQ(parse_ok(V("{}")).to_value(), V("{}"));
  EXPECT_TRUE(parse_ok(V(R"({"title": "x", "$rename": {"a": "b"}, "$SET": {"a": 1}})")).empty());
}

TEST(UpdateParse, KeyRewriteAtEveryDepth) {
  Update u = parse_ok(V(R"({"@set": {"a:b": 1, "c": {"@tag": {"x:y": "v:@"}}}})"));
  ASSERT_EQ(u.set.size(), 2u);
  EXPECT_EQ(u.set.at("a.b"), I(1));
  // Keys inside the value are rewritten too; text values are not.
  EXPECT_EQ(u.set.at("c"), V(R"({"$tag": {"x.y": "v:@"}})"));

  // "@" becomes "$" before ":" becomes ".".
  EXPECT_EQ(normalize_update_keys(V(R"({"@:@": ["a:", {"b:@": 1}]})")), V(R"({"$.$": ["a:", {"b.$": 1}]})"));
}

TEST(UpdateParse, ParsingLeavesTheInputAlone) {
  const CborValue doc = V(R"({"@set": {"a:b": 1}})");
  const CborValue copy = doc;
  parse_ok(doc);
  EXPECT_EQ(doc, copy);
}

TEST(UpdateParse, LaterEntryForAPathWins) {
  EXPECT_EQ(parse_ok(M({{T("$set"), V(R"({"a": 1})")}, {T("@set"), V(R"({"a": 2})")}})).set.at("a"), I(2));
  EXPECT_EQ(parse_ok(M({{T("$inc"), M({{T("n"), I(1)}, {T("n"), I(4)}})}})).inc.at("n"), 4);
}

TEST(UpdateParse, IncAcceptsTheWholeI64Range) {
  Update u = parse_ok(M({{T("$inc"), M({{T("lo"), I(std::numeric_limits<std::int64_t>::min())},
                                       {T("hi"), I(std::numeric_limits<std::int64_t>::max())}})}}));
  EXPECT_EQ(u.inc.at("lo"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(u.inc.at("hi"), std::numeric_limits<std::int64_t>::max());
}

TEST(UpdateParse, UnsetKeepsOrderAndRepeats) {
  Update u = parse_ok(M({{T("$unset"), M({{T("b"), B(false)}, {T("a"), I(1)}, {T("b"), CborValue()}})}}));
  EXPECT_EQ(u.unset, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(u.to_value(), M({{T("$unset"), M({{T("b"), T("")}, {T("a"), T("")}, {T("b"), T("")}})}}));
}

TEST(UpdateParse, AddToSetForms) {
  Update u = parse_ok(V(R"({"$addToSet": {
      "text_each": {"$each": "x"},
      "at_each": {"@each": ["a", "b"]},
      "plain": 3,
      "map": {"k": 1, "$each": [1]}}})"));
  EXPECT_EQ(u.add_to_set.at("text_each"), AddToSetSpec(AddToSetSingle{V(R"({"$each": "x"})")}));
  EXPECT_EQ(u.add_to_set.at("at_each"), AddToSetSpec(AddToSetEach{{T("a"), T("b")}}));
  EXPECT_EQ(u.add_to_set.at("plain"), AddToSetSpec(AddToSetSingle{I(3)}));
  EXPECT_EQ(u.add_to_set.at("map"), AddToSetSpec(AddToSetEach{{I(1)}}));
}

TEST(UpdateParse, PushHasNoEachForm) {
  Update u = parse_ok(V(R"({"$push": {"tags": {"$each": [1, 2]}}})"));
  EXPECT_EQ(u.push.at("tags"), V(R"({"$each": [1, 2]})"));
}

TEST(UpdateParse, FlagsAreSetOnlyByTrue) {
  for (const char* v : {"false", "1", "\"yes\"", "null", "{}"}) {
    Update u = parse_ok(V(std::string(R"({"$delete": )") + v + R"(, "$restore": )" + v + "}"));
    EXPECT_FALSE(u.delete_flag) << v;
    EXPECT_FALSE(u.restore_flag) << v;
  }
  Update both = parse_ok(V(R"({"$delete": true, "@restore": true})"));
  EXPECT_TRUE(both.delete_flag);
  EXPECT_TRUE(both.restore_flag);
  // Once set, a later false does not clear it.
  EXPECT_TRUE(parse_ok(M({{T("$delete"), B(true)}, {T("$delete"), B(false)}})).delete_flag);
}

TEST(UpdateWrite, OperatorsInFixedOrderAndPathsInByteOrder) {
  Update u = parse_ok(V(R"({"$restore": true, "$delete": true,
      "$addToSet": {"s": {"$each": [1]}, "r": 2}, "$pullAll": {"p": [1]}, "$pull": {"q": 1},
      "$push": {"t": 1}, "$inc": {"n": -3}, "$unset": {"u": 0}, "$set": {"b": 1, "B": 2, "a": 3}})"));
  const CborValue written = u.to_value();
  std::vector<std::string> keys;
  for (const auto& [k, v] : *written.as_map()) keys.push_back(*k.as_text());
  EXPECT_EQ(keys, (std::vector<std::string>{"$set", "$unset", "$inc", "$push", "$pull", "$pullAll", "$addToSet",
                                            "$delete", "$restore"}));
  EXPECT_EQ(*written.map_get("$set"), M({{T("B"), I(2)}, {T("a"), I(3)}, {T("b"), I(1)}}));
  EXPECT_EQ(*written.map_get("$addToSet"), V(R"({"r": 2, "s": {"$each": [1]}})"));
  EXPECT_EQ(*written.map_get("$inc"), V(R"({"n": -3})"));
  EXPECT_EQ(Update::parse(written), u);
}

TEST(UpdateWrite, SingleHoldingAnEachArrayReadsBackAsEach) {
  Update u;
  u.add_to_set["tags"] = AddToSetSingle{V(R"({"$each": [1, 2]})")};
  auto back = Update::parse(u.to_value());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->add_to_set.at("tags"), AddToSetSpec(AddToSetEach{{I(1), I(2)}}));
}

TEST(UpdateParse, OperatorMapPairsInEntryOrder) {
  auto pairs = parse_operator_map(M({{T("b"), I(1)}, {T("a"), V("[2]")}}), "$set");
  ASSERT_TRUE(pairs.has_value());
  ASSERT_EQ(pairs->size(), 2u);
  EXPECT_EQ((*pairs)[0].first, "b");
  EXPECT_EQ((*pairs)[1].second, V("[2]"));
}

}  // namespace update_document_test
}  // namespace
}  // namespace vesk
