// The schema methods through the bridge, over a real store with its type registry: the
// CBOR forms of a type's definition and capabilities (entry order, what is left out when
// not declared, nested fields), the order of the listings, and the argument texts.
#include <gtest/gtest.h>

#include "app-base/schema_endpoints/schema_endpoints.h"
#include "app-base/tests/method_fixture.h"

namespace vesk::app_base {
namespace {
namespace schema_methods_test {

using namespace method_test;

// A text given in English only, in the form localized texts take in the replies: note_type
// declares Title as the label of a field, and the expected value is the map {en: Title}.
CborValue en(const char* s) { return map({{t("en"), t(s)}}); }
CborValue yes() { return CborValue::boolean(true); }

// A write rule open to anyone whose label is what tells it apart: in the expected capabilities the
// label turns up as the text of the action made from this rule.
RuleSpec labelled(const char* label) { return RuleSpec{.label = LocalizedText{{"en", label}}, .rule = WriteRule::any()}; }

// A type that declares some of everything.
TypeDef note_type() {
  // The fields are declared as title, kind, ref, tags, entries, extra, while the expected replies
  // list them by name from entries to title, so a reply in declaration order would fail.
  TypeDef def{.name = "note"};
  def.meta = TypeMeta{.label = {{"en", "Note"}, {"de", "Notiz"}}, .description = LocalizedText{{"en", "A note"}}, .icon = "pen"};
  // The label is expected from both schema.get and schema.capabilities, but the placeholder and
  // the icon only from the latter.
  def.fields["title"] = FieldDef{.kind = FieldKind::String, .required = true, .label = LocalizedText{{"en", "Title"}},
                                 .placeholder = LocalizedText{{"en", "Say it"}}, .icon = "T"};
  // The values here and the refDoc of the next field are part of the definition only: schema.get
  // must show them, while in the capabilities both fields are empty maps.
  def.fields["kind"] = FieldDef{.kind = FieldKind::Enum, .values = std::vector<std::string>{"a", "b"}};
  def.fields["ref"] = FieldDef{.kind = FieldKind::Hash, .refDoc = "note"};
  // The two array fields cover both kinds of items: tags holds a plain field, shown as that
  // field's own form, and entries holds a shape, shown as an object with properties.
  def.fields["tags"] = FieldDef{.kind = FieldKind::Array, .items = ItemSchema::of(FieldDef{.kind = FieldKind::String})};
  def.fields["entries"] = FieldDef{
      .kind = FieldKind::Array,
      .items = ItemSchema::shape_of(FieldMap{{"at", FieldDef{.kind = FieldKind::Date, .required = true}}}),
      .temporal = TemporalSpec{.table = "note_entries", .key = "at"}};
  def.fields["extra"] = FieldDef{.kind = FieldKind::Object, .description = LocalizedText{{"en", "More"}},
                                 .properties = Box<FieldMap>(FieldMap{{"x", FieldDef{.kind = FieldKind::Number}}})};
  def.delete_spec = RuleSpec{.label = LocalizedText{{"en", "Delete"}}, .confirm = LocalizedText{{"en", "Sure?"}},
                             .rule = WriteRule::any(), .icon = "bin", .category = ActionCategory::Danger};
  // Only create is declared for the child, so one action is expected, $child.comment.$create, and
  // none for deleting a comment.
  def.child["comment"] = ChildRuleSpec{.create = labelled("Comment")};
  def.rules["title"] = FieldRuleSpec{.label = LocalizedText{{"en", "Rename"}}, .allow = WriteRule::any()};
  // This rule has no label of its own, so its action is expected to fall back to the field's name,
  // tags, as the English text. The add rule makes a second action, tags.add, labelled Tag.
  def.rules["tags"] = FieldRuleSpec{.add = labelled("Tag"), .allow = WriteRule::any()};
  def.share = ShareSpec{.private_ = true};
  return def;
}

// The expected form of one field in schema.get: type and required come first, required even when
// false, and the entries in more follow in the order given, so callers list them as the reply
// does.
CborValue field(const char* kind, bool required, CborValue::Map more = {}) {
  CborValue::Map m = {{t("type"), t(kind)}, {t("required"), CborValue::boolean(required)}};
  for (auto& e : more) m.push_back(std::move(e));
  return map(std::move(m));
}

const CborValue kNoteMeta = map({{t("label"), map({{t("de"), t("Notiz")}, {t("en"), t("Note")}})},
                                 {t("description"), en("A note")},
                                 {t("icon"), t("pen")}});
// A type without meta still has a label, as an empty map, while description and icon are left out.
const CborValue kBareMeta = map({{t("label"), map({})}});

// Written out by hand so that the reply is checked against fixed values. Each field is present
// even when it has no hints, as kind, ref and tags are. The actions run from delete through the
// child's create to the field rules by name, with a field's own action before its add.
CborValue note_capabilities() {
  return map({
      {t("type"), t("note")},
      {t("meta"), kNoteMeta},
      {t("fields"), map({
                        {t("entries"), map({{t("temporal"), map({{t("table"), t("note_entries")}, {t("key"), t("at")}})}})},
                        {t("extra"), map({{t("description"), en("More")}})},
                        {t("kind"), map({})},
                        {t("ref"), map({})},
                        {t("tags"), map({})},
                        {t("title"), map({{t("label"), en("Title")}, {t("placeholder"), en("Say it")}, {t("icon"), t("T")}})},
                    })},
      {t("actions"), arr({
                         map({{t("key"), t("$delete")}, {t("label"), en("Delete")}, {t("icon"), t("bin")},
                              {t("category"), t("danger")}, {t("confirm"), en("Sure?")}}),
                         map({{t("key"), t("$child.comment.$create")}, {t("label"), en("Comment")}}),
                         map({{t("key"), t("tags")}, {t("label"), en("tags")}}),
                         map({{t("key"), t("tags.add")}, {t("label"), en("Tag")}}),
                         map({{t("key"), t("title")}, {t("label"), en("Rename")}}),
                     })},
      {t("share"), map({{t("private"), yes()}})},
  });
}

class SchemaMethods : public MethodFixture {
 protected:
  void SetUp() override {
    MethodFixture::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // next line could use a bridge that was never made.
    if (HasFatalFailure()) return;
    register_schema_endpoints(*bridge->server(), services);
  }
  // Called by each test instead of SetUp, because the listing test first needs the registry with
  // no types in it.
  void register_types() {
    ASSERT_TRUE(services->store->register_type(note_type()));
    ASSERT_TRUE(services->store->register_type(TypeDef{.name = "bare"}));
  }
  // On an error reply this records the failure and returns null, so the caller's comparison goes
  // on without reading data that is not an ack's.
  CborValue ack(const char* op, CborValue args) {
    Answer a = call(op, std::move(args));
    EXPECT_TRUE(a.ok()) << op << ": " << a.error();
    return a.ok() ? a.data() : CborValue::null();
  }
};

TEST_F(SchemaMethods, GetShowsTheDefinitionInItsOwnOrder) {
  register_types();
  const CborValue expected = map({
      {t("type"), t("note")},
      {t("meta"), kNoteMeta},
      {t("fields"),
       map({
           {t("entries"), field("array", false, {{t("items"), map({{t("type"), t("object")}, {t("properties"), map({{t("at"), field("date", true)}})}})}})},
           {t("extra"), field("object", false, {{t("description"), en("More")}, {t("properties"), map({{t("x"), field("number", false)}})}})},
           {t("kind"), field("enum", false, {{t("values"), arr({t("a"), t("b")})}})},
           {t("ref"), field("hash", false, {{t("refDoc"), t("note")}})},
           {t("tags"), field("array", false, {{t("items"), field("string", false)}})},
           {t("title"), field("string", true, {{t("label"), en("Title")}})},
       })},
  });
  // The extra argument 1 must make no difference: the type is read from the first element.
  EXPECT_EQ(ack("schema.get", arr({t("note"), i(1)})), expected);
  EXPECT_EQ(ack("schema.get", arr({t("bare")})), map({{t("type"), t("bare")}, {t("meta"), kBareMeta}, {t("fields"), map({})}}));
}

TEST_F(SchemaMethods, CapabilitiesAndWriteRules) {
  register_types();
  EXPECT_EQ(ack("schema.capabilities", arr({t("note")})), note_capabilities());
  // Nothing declared: no hints, no actions, no share.
  EXPECT_EQ(ack("schema.capabilities", arr({t("bare")})),
            map({{t("type"), t("bare")}, {t("meta"), kBareMeta}, {t("fields"), map({})}, {t("actions"), arr({})}}));
  // The expected value comes from the converter itself, so this checks that the method returns the
  // rules of the registered type, not what their form looks like.
  EXPECT_EQ(ack("schema.writeRules", arr({t("note")})), write_rules_to_cbor(note_type()));

  // A public share with its reference and description.
  TypeDef shared{.name = "shared"};
  // With private_ not set the share is expected as public, with the license inside that entry and
  // ref and description beside it.
  shared.share = ShareSpec{.description = LocalizedText{{"en", "Open"}}, .ref = ShareSpec::Ref::Parent,
                           .license = ShareSpec::License::CC_BY};
  ASSERT_TRUE(services->store->register_type(shared));
  EXPECT_EQ(*ack("schema.capabilities", arr({t("shared")})).map_get("share"),
            map({{t("public"), map({{t("license"), t("CC-BY")}})}, {t("ref"), t("parent")}, {t("description"), en("Open")}}));
}

TEST_F(SchemaMethods, ListingsFollowTheRegistry) {
  // Both listings must answer with an empty container, not an error, while no type is registered,
  // so these calls have to stay ahead of register_types.
  EXPECT_EQ(ack("schema.list", CborValue::null()), arr({}));
  EXPECT_EQ(ack("schema.allCapabilities", arr({})), map({}));
  register_types();
  // The order is taken from the store instead of being fixed here: the listings have to agree with
  // it, whatever it is.
  std::vector<std::string> names = services->store->schema_names();
  CborValue::Array summaries;
  CborValue::Map all;
  for (const std::string& name : names) {
    const bool note = name == "note";
    summaries.push_back(map({{t("type"), t(name)}, {t("meta"), note ? kNoteMeta : kBareMeta}}));
    all.emplace_back(t(name), ack("schema.capabilities", arr({t(name)})));
  }
  ASSERT_EQ(names.size(), 2u);
  // The listing takes no arguments and must ignore what it is sent, even a map, which the methods
  // for a single type refuse.
  for (const CborValue& args : {CborValue::null(), arr({}), map({}), arr({t("ignored")})})
    EXPECT_EQ(ack("schema.list", args), arr(summaries)) << cbor_diagnostic(args);
  EXPECT_EQ(ack("schema.allCapabilities", arr({})), map(all));
  // The map above was built from replies of schema.capabilities, so a mistake common to both
  // methods would pass there; this compares one entry with the handwritten value.
  EXPECT_EQ(*ack("schema.allCapabilities", arr({})).map_get("note"), note_capabilities());
}

TEST_F(SchemaMethods, ArgumentsAndUnknownTypes) {
  register_types();
  struct Case {
    CborValue args;
    std::string error;
  };
  // The cases follow the order of the checks: first that the arguments are an array, then that its
  // first element is a text, then that the type is known. An empty name is a text, so it gets as
  // far as the lookup and gives a 404 with nothing after the colon.
  const std::vector<Case> cases = {
      {map({}), "400 args must be array"},
      {t("note"), "400 args must be array"},
      {arr({}), "400 expected [type: string]"},
      {arr({i(7)}), "400 expected [type: string]"},
      {arr({t("x")}), "404 Unknown document type: x"},
      {arr({t("")}), "404 Unknown document type: "},
  };
  for (const char* op : {"schema.get", "schema.capabilities", "schema.writeRules"})
    for (const Case& c : cases) EXPECT_EQ(call(op, c.args).error(), c.error) << op << " " << cbor_diagnostic(c.args);
}

}  // namespace schema_methods_test
}  // namespace
}  // namespace vesk::app_base
