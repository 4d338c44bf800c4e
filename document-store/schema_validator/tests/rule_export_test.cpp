// A type's declared rules written as a rule map and read back by the rule parser, and
// its capability listing with the action keys in their order.
#include <gtest/gtest.h>

#include "document-store/permission/tests/rule_values.h"
#include "document-store/schema_validator/schema_validator.h"

namespace vesk {
namespace {
namespace rule_export_test {

using namespace vesk::testing;
using R = WriteRule;

RuleSpec spec(WriteRule rule) { return RuleSpec{.rule = std::move(rule)}; }
FieldRuleSpec path_rule(WriteRule allow) { return FieldRuleSpec{.allow = std::move(allow)}; }

TEST(WriteRuleToCbor, RoundTrip) {
  const struct {
    WriteRule rule;
    CborValue cbor;
    WriteRule read_back;
  } cases[] = {
      {R::any(), T("any"), R::any()},
      {R::none(), T("none"), R::none()},
      {R::key_of({1, 2}), B({1, 2}), R::key_of({1, 2})},
      {R::keys_of({{1}, {2}}), A({B({1}), B({2})}), R::keys_of({{1}, {2}})},
      {R::keys_of({}), A({}), R::any_of({})},
      {R::field("owner"), T("owner"), R::field("owner")},
      {R::field("any"), T("any"), R::any()},
      {R::field("^x"), T("^x"), R::parent_field("x")},
      {R::parent_field("owner"), T("^owner"), R::parent_field("owner")},
      {R::role("admin"), M({{T("role"), T("admin")}}), R::role("admin")},
      {R::require("edit"), M({{T("require"), T("edit")}}), R::require("edit")},
      {R::any_of({R::key_of({1}), R::key_of({2})}), A({B({1}), B({2})}), R::keys_of({{1}, {2}})},
      {R::any_of({R::field("a"), R::role("r")}), A({T("a"), M({{T("role"), T("r")}})}),
       R::any_of({R::field("a"), R::role("r")})},
  };
  for (const auto& c : cases) {
    CborValue cbor = write_rule_to_cbor(c.rule);
    EXPECT_EQ(cbor, c.cbor) << cbor_diagnostic(cbor);
    EXPECT_EQ(parse_write_rule(cbor), c.read_back) << cbor_diagnostic(cbor);
  }
}

TEST(FieldRuleToCbor, PlainAndMapForms) {
  EXPECT_EQ(field_rule_to_cbor(path_rule(R::role("admin"))), M({{T("role"), T("admin")}}));
  EXPECT_EQ(parse_field_rule(field_rule_to_cbor(path_rule(R::role("admin"))))->allow, R::role("admin"));

  FieldRuleSpec frozen = path_rule(R::none());
  frozen.immutable = true;
  EXPECT_EQ(field_rule_to_cbor(frozen), M({{T("allow"), T("none")}, {T("immutable"), Bo(true)}}));

  FieldRuleSpec growing = path_rule(R::none());
  growing.add = spec(R::any());
  growing.add->label = LocalizedText{{"en", "Add"}};
  EXPECT_EQ(field_rule_to_cbor(growing), M({{T("allow"), T("none")}, {T("add"), T("any")}}));

  FieldRuleSpec guarded = path_rule(R::field("owner"));
  guarded.unless = std::map<std::string, CborValue>{{"z", I(1)}, {"^locked", Bo(true)}, {"a.b", T("x")}};
  guarded.remove = spec(R::role("mod"));
  CborValue cbor = field_rule_to_cbor(guarded);
  EXPECT_EQ(cbor, M({{T("allow"), T("owner")},
                     {T("unless"), M({{T("^locked"), Bo(true)}, {T("a.b"), T("x")}, {T("z"), I(1)}})},
                     {T("remove"), M({{T("role"), T("mod")}})}}));
  FieldRule parsed = *parse_field_rule(cbor);
  EXPECT_EQ(parsed.allow, R::field("owner"));
  EXPECT_EQ(parsed.remove, (ArrayRule{R::role("mod"), std::nullopt}));
}

TypeDef board_type() {
  FieldDef title;
  title.label = LocalizedText{{"en", "Title"}};
  FieldDef items;
  items.kind = FieldKind::Array;
  items.temporal = TemporalSpec{"board_items", "id"};
  items.items = ItemSchema::shape_of({{"id", FieldDef{.kind = FieldKind::Uid}}});

  RuleSpec del = spec(R::field("owner"));
  del.label = LocalizedText{{"en", "Delete board"}};
  del.category = ActionCategory::Danger;
  del.confirm = LocalizedText{{"en", "Sure?"}};

  FieldRuleSpec members = path_rule(R::field("owner"));
  members.add = spec(R::role("admin"));
  members.remove = spec(R::role("admin"));
  members.icon = "people";

  ChildRuleSpec card;
  card.create = spec(R::parent_field("owner"));
  card.rules = {{"text", path_rule(R::field("uid"))}};
  ChildRuleSpec comment;
  comment.delete_spec = spec(R::any());

  return TypeDef{.name = "board",
                 .meta = TypeMeta{.label = {{"en", "Board"}}},
                 .fields = {{"title", title}, {"items", items}},
                 .delete_spec = del,
                 .child = {{"comment", comment}, {"card", card}},
                 .rules = {{"title", path_rule(R::field("owner"))}, {"members", members}}};
}

TEST(WriteRulesToCbor, RuleMapOfAType) {
  EXPECT_EQ(write_rules_to_cbor(TypeDef{.name = "plain"}), M({}));
  CborValue rules = write_rules_to_cbor(board_type());
  EXPECT_EQ(rules, M({
                       {T("$delete"), T("owner")},
                       {T("$child"), M({{T("card"), M({{T("$create"), T("^owner")}, {T("text"), T("uid")}})},
                                        {T("comment"), M({{T("$delete"), T("any")}})}})},
                       {T("members"), M({{T("allow"), T("owner")},
                                         {T("add"), M({{T("role"), T("admin")}})},
                                         {T("remove"), M({{T("role"), T("admin")}})}})},
                       {T("title"), T("owner")},
                   }));
  // What a document carries under "write" is read back into the same rules.
  EXPECT_EQ(delete_rule(rules), R::field("owner"));
  EXPECT_EQ(create_rule(*child_rule(rules, "card")), R::parent_field("owner"));
  EXPECT_EQ(field_rule_at(rules, "title")->allow, R::field("owner"));
  EXPECT_EQ(field_rule_at(rules, "members")->add->allow, R::role("admin"));
}

TEST(TypeCapabilities, ActionsAndFields) {
  TypeCapabilities caps = type_capabilities(board_type());
  EXPECT_EQ(caps.type, "board");
  EXPECT_EQ(caps.meta.label, (LocalizedText{{"en", "Board"}}));
  std::vector<std::string> keys;
  for (const auto& a : caps.actions) keys.push_back(a.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"$delete", "$child.card.$create", "$child.card.text",
                                            "$child.comment.$delete", "members", "members.add", "members.remove",
                                            "title"}));
  EXPECT_EQ(caps.actions[0].label, (LocalizedText{{"en", "Delete board"}}));
  EXPECT_EQ(caps.actions[0].category, ActionCategory::Danger);
  EXPECT_EQ(caps.actions[0].confirm, (LocalizedText{{"en", "Sure?"}}));
  EXPECT_EQ(caps.actions[1].label, (LocalizedText{{"en", "$child.card.$create"}})) << "the key labels an unlabelled rule";
  EXPECT_EQ(caps.actions[4].icon, "people");
  ASSERT_EQ(caps.fields.size(), 2u);
  EXPECT_EQ(caps.fields.at("title").label, (LocalizedText{{"en", "Title"}}));
  EXPECT_EQ(caps.fields.at("items").temporal, (TemporalSpec{"board_items", "id"}));

  TypeDef bare{.name = "bare", .fields = {{"x", FieldDef{}}}};
  bare.delete_spec = spec(R::any());
  TypeCapabilities one = type_capabilities(bare);
  ASSERT_EQ(one.actions.size(), 1u);
  EXPECT_EQ(one.actions[0].key, "$delete");
  EXPECT_EQ(one.actions[0].label, (LocalizedText{{"en", "$delete"}}));
  EXPECT_EQ(write_rules_to_cbor(bare), M({{T("$delete"), T("any")}}));
  EXPECT_TRUE(type_capabilities(TypeDef{.name = "none", .fields = {{"x", FieldDef{}}}}).actions.empty());
}

}  // namespace rule_export_test
}  // namespace
}  // namespace vesk
