// The rule language as documents carry it: every CBOR form of a rule, field and array
// rules, the rule-map look-ups and the "unless" conditions.
#include <gtest/gtest.h>

#include "document-store/permission/permission.h"
#include "document-store/permission/tests/rule_values.h"

namespace vesk {
namespace {
namespace write_rule_test {

using namespace vesk::testing;
using R = WriteRule;

struct ParseCase {
  const char* what;
  CborValue value;
  std::optional<WriteRule> expected;
};

TEST(ParseWriteRule, EveryForm) {
  const ParseCase cases[] = {
      {"any", T("any"), R::any()},
      {"none", T("none"), R::none()},
      {"other case is a path", T("Any"), R::field("Any")},
      {"empty text", T(""), R::field("")},
      {"caret alone", T("^"), R::parent_field("")},
      {"parent path", T("^owner.id"), R::parent_field("owner.id")},
      {"second caret stays", T("^^x"), R::parent_field("^x")},
      {"field path", T("owner"), R::field("owner")},
      {"bytes", B({1, 2, 3}), R::key_of({1, 2, 3})},
      {"empty array", A({}), R::any_of({})},
      {"array of bytes", A({B({1}), B({2})}), R::keys_of({{1}, {2}})},
      {"bytes and text", A({B({1}), T("owner")}), R::any_of({R::key_of({1}), R::field("owner")})},
      {"bytes and integer", A({B({1}), I(5)}), R::any_of({R::key_of({1})})},
      {"only integer", A({I(5)}), R::any_of({})},
      {"nested", A({A({B({7})}), T("any")}), R::any_of({R::keys_of({{7}}), R::any()})},
      {"nested empty is an or", A({A({}), T("none")}), R::any_of({R::any_of({}), R::none()})},
      {"map in array", A({M({{T("role"), T("admin")}})}), R::any_of({R::role("admin")})},
      {"role", M({{T("role"), T("admin")}}), R::role("admin")},
      {"role integer, require text", M({{T("role"), I(1)}, {T("require"), T("edit")}}), R::require("edit")},
      {"role wins", M({{T("require"), T("edit")}, {T("role"), T("admin")}}), R::role("admin")},
      {"require integer", M({{T("require"), I(1)}}), std::nullopt},
      {"empty map", M({}), std::nullopt},
      {"other map", M({{T("allow"), T("any")}}), std::nullopt},
      {"integer", I(1), std::nullopt},
      {"bool", Bo(true), std::nullopt},
      {"null", Nu(), std::nullopt},
      {"float", F(1.5), std::nullopt},
      {"tag", CborValue::tag(1, T("any")), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_write_rule(c.value), c.expected) << c.what;
}

TEST(ParseWriteRule, NestingBeyondTheLimitIsNoRule) {
  CborValue v = A({B({9})});
  for (std::size_t i = 0; i < kRuleNestingLimit + 10; ++i) v = A({std::move(v), I(0)});
  auto rule = parse_write_rule(v);
  ASSERT_TRUE(rule);
  // The innermost members fell off the limit; what is left admits nobody.
  const WriteRule* r = &*rule;
  std::size_t depth = 1;
  while (!r->members.empty()) r = &r->members.front(), ++depth;
  EXPECT_EQ(r->kind, WriteRule::Kind::Or);
  EXPECT_LE(depth, kRuleNestingLimit);
}

FieldRule allow_only(WriteRule r) {
  FieldRule f;
  f.allow = std::move(r);
  return f;
}

TEST(ParseFieldRule, Forms) {
  FieldRule immutable_only;
  immutable_only.immutable = true;
  FieldRule any_no_unless = allow_only(R::any());
  FieldRule with_unless = allow_only(R::any());
  with_unless.unless = M({{T("locked"), Bo(true)}});
  FieldRule add_remove;
  add_remove.add = ArrayRule{R::field("owner"), M({{T("x"), I(1)}})};
  add_remove.remove = ArrayRule{R::none(), std::nullopt};

  const struct {
    const char* what;
    CborValue value;
    std::optional<FieldRule> expected;
  } cases[] = {
      {"plain text", T("any"), allow_only(R::any())},
      {"plain role map", M({{T("role"), T("admin")}}), allow_only(R::role("admin"))},
      {"role map with immutable", M({{T("role"), T("admin")}, {T("immutable"), Bo(true)}}), immutable_only},
      {"immutable only", M({{T("immutable"), Bo(true)}}), immutable_only},
      {"immutable integer", M({{T("immutable"), I(1)}}), FieldRule{}},
      {"allow integer", M({{T("allow"), I(1)}}), FieldRule{}},
      {"unless integer ignored", M({{T("unless"), I(1)}, {T("allow"), T("any")}}), any_no_unless},
      {"unless map", M({{T("allow"), T("any")}, {T("unless"), M({{T("locked"), Bo(true)}})}}), with_unless},
      {"later allow overwrites", M({{T("allow"), T("any")}, {T("allow"), I(1)}}), FieldRule{}},
      {"add and remove",
       M({{T("add"), M({{T("allow"), T("owner")}, {T("unless"), M({{T("x"), I(1)}})}})}, {T("remove"), T("none")}}),
       add_remove},
      {"integer", I(3), std::nullopt},
      {"empty map is no rule", M({}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_field_rule(c.value), c.expected) << c.what;
}

TEST(ParseArrayRule, Forms) {
  const struct {
    const char* what;
    CborValue value;
    std::optional<ArrayRule> expected;
  } cases[] = {
      {"allow with unless", M({{T("allow"), T("any")}, {T("unless"), M({{T("a"), I(1)}})}}),
       ArrayRule{R::any(), M({{T("a"), I(1)}})}},
      {"unless of any kind is kept", M({{T("allow"), T("any")}, {T("unless"), I(4)}}), ArrayRule{R::any(), I(4)}},
      {"allow integer", M({{T("allow"), I(1)}}), std::nullopt},
      {"unless only", M({{T("unless"), M({})}}), std::nullopt},
      {"text", T("owner"), ArrayRule{R::field("owner"), std::nullopt}},
      {"role map", M({{T("role"), T("mod")}}), ArrayRule{R::role("mod"), std::nullopt}},
      {"integer", I(1), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_array_rule(c.value), c.expected) << c.what;
}

TEST(RuleMap, Lookups) {
  CborValue rules = M({
      {I(1), T("any")},
      {T("$create"), I(1)},
      {T("$create"), T("any")},
      {T("$delete"), T("owner")},
      {T("$child"), M({{T("comment"), M({{T("$create"), T("any")}})}, {T("note"), T("any")}})},
      {T("title"), T("owner")},
      {T("body"), I(7)},
  });
  EXPECT_EQ(create_rule(rules), std::nullopt) << "the first $create decides";
  EXPECT_EQ(delete_rule(rules), R::field("owner"));
  EXPECT_EQ(child_rule(rules, "comment"), M({{T("$create"), T("any")}}));
  EXPECT_EQ(child_rule(rules, "Comment"), std::nullopt);
  EXPECT_EQ(child_rule(rules, "note"), std::nullopt) << "a child rule that is not a map";
  EXPECT_EQ(child_rule(rules, "missing"), std::nullopt);
  EXPECT_EQ(child_rule(M({{T("$child"), T("any")}}), "comment"), std::nullopt);
  EXPECT_EQ(field_rule_at(rules, "title"), allow_only(R::field("owner")));
  EXPECT_EQ(field_rule_at(rules, "body"), std::nullopt);
  EXPECT_EQ(field_rule_at(rules, "tit"), std::nullopt);
  EXPECT_EQ(create_rule(M({})), std::nullopt);
}

TEST(UnlessMatches, Conditions) {
  CborValue target = M({{T("a"), M({{T("b"), I(1)}})},
                        {T("list"), A({T("x"), T("y")})},
                        {T("arr"), A({M({{T("k"), I(1)}})})},
                        {T(""), M({{T(""), T("empty")}})},
                        {T("locked"), Bo(true)}});
  CborValue parent = M({{T("owner"), B({1})}});
  const struct {
    const char* what;
    CborValue condition;
    bool with_parent;
    bool expected;
  } cases[] = {
      {"empty condition", M({}), false, true},
      {"two segments integer", M({{T("a.b"), I(1)}}), false, true},
      {"integer is not a float", M({{T("a.b"), F(1.0)}}), false, false},
      {"parent without parent", M({{T("^owner"), B({1})}}), false, false},
      {"parent with parent", M({{T("^owner"), B({1})}}), true, true},
      {"not a map", Bo(true), false, false},
      {"arrays are not indexed", M({{T("arr.0.k"), I(1)}}), false, false},
      {"order matters in arrays", M({{T("list"), A({T("y"), T("x")})}}), false, false},
      {"same array", M({{T("list"), A({T("x"), T("y")})}}), false, true},
      {"missing key", M({{T("nope"), I(1)}}), false, false},
      {"non-text key", M({{I(1), I(1)}}), false, false},
      {"empty segments", M({{T("."), T("empty")}}), false, true},
      {"all must hold", M({{T("locked"), Bo(true)}, {T("a.b"), I(2)}}), false, false},
      {"all hold", M({{T("locked"), Bo(true)}, {T("a.b"), I(1)}}), false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(unless_matches(c.condition, target, c.with_parent ? &parent : nullptr), c.expected) << c.what;
}

TEST(CborEqual, AgreesWithValueEquality) {
  const CborValue values[] = {I(1), F(1.0), F(-0.0), F(0.0), F(std::nan("")), T("a"), B({97}), Bo(true), Nu(),
                              CborValue::tag(2, I(1)), CborValue::tag(3, I(1)), A({I(1), I(2)}), A({I(2), I(1)}),
                              M({{T("a"), I(1)}, {T("b"), I(2)}}), M({{T("b"), I(2)}, {T("a"), I(1)}})};
  for (const auto& a : values)
    for (const auto& b : values) EXPECT_EQ(cbor_equal(a, b), a == b) << cbor_diagnostic(a) << " " << cbor_diagnostic(b);
}

TEST(CborEqual, DeepValuesDoNotExhaustTheStack) {
  CborValue a = nested_maps(200000, I(1));
  CborValue b = nested_maps(200000, I(1));
  CborValue c = nested_maps(200000, I(2));
  EXPECT_TRUE(cbor_equal(a, b));
  EXPECT_FALSE(cbor_equal(a, c));
  release_nested(std::move(a));
  release_nested(std::move(b));
  release_nested(std::move(c));
}

}  // namespace write_rule_test
}  // namespace
}  // namespace vesk
