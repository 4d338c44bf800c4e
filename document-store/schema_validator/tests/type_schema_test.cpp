// Type definitions into JSON Schemas: the schema text of every field kind, the shapes of
// field maps, compilation with the Buffer keywords, and registration that refuses a type
// whose schema does not compile.
#include <gtest/gtest.h>

#include <stdexcept>

#include "document-store/schema_validator/schema_validator.h"

namespace vesk {
namespace {
namespace type_schema_test {

using json = nlohmann::json;

FieldDef field(FieldKind kind, bool required = false) {
  FieldDef d;
  d.kind = kind;
  d.required = required;
  return d;
}

TEST(FieldSchema, EveryKind) {
  FieldDef limited_string = field(FieldKind::String);
  limited_string.minLength = 2;
  limited_string.maxLength = 5;
  limited_string.pattern = "^[a-z]+$";
  FieldDef limited_number = limited_string;
  limited_number.kind = FieldKind::Number;
  FieldDef bounded = field(FieldKind::Number);
  bounded.minimum = 0;
  bounded.maximum = std::numeric_limits<double>::infinity();
  FieldDef date = field(FieldKind::Date);
  date.minimum = 5;
  FieldDef nested = field(FieldKind::Array);
  nested.items = ItemSchema::of(field(FieldKind::String));
  FieldDef shaped = field(FieldKind::Array);
  shaped.items = ItemSchema::shape_of({{"id", field(FieldKind::Uid, true)}});
  FieldDef object_props = field(FieldKind::Object);
  object_props.properties = FieldMap{{"b", field(FieldKind::Boolean)}, {"a", field(FieldKind::Hash)}};
  FieldDef choice = field(FieldKind::Enum);
  choice.values = std::vector<std::string>{"b", "a"};
  FieldDef enum_limits = choice;
  enum_limits.maxLength = 1;
  enum_limits.items = ItemSchema::of(field(FieldKind::String));

  const struct {
    const char* what;
    FieldDef def;
    const char* schema;
  } cases[] = {
      {"string", field(FieldKind::String), R"({"type":"string"})"},
      {"string limits", limited_string, R"({"maxLength":5,"minLength":2,"pattern":"^[a-z]+$","type":"string"})"},
      {"string limits on a number", limited_number, R"({"type":"number"})"},
      {"number bounds", bounded, R"({"maximum":null,"minimum":0.0,"type":"number"})"},
      {"boolean", field(FieldKind::Boolean), R"({"type":"boolean"})"},
      {"uid", field(FieldKind::Uid), R"({"binaryLength":32})"},
      {"hash", field(FieldKind::Hash), R"({"binaryLength":32})"},
      {"date ignores limits", date, R"({"type":"number"})"},
      {"array", field(FieldKind::Array), R"({"type":"array"})"},
      {"array of strings", nested, R"({"items":{"type":"string"},"type":"array"})"},
      {"array of shapes", shaped,
       R"({"items":{"additionalProperties":true,"properties":{"id":{"binaryLength":32}},"required":["id"],"type":"object"},"type":"array"})"},
      {"object", field(FieldKind::Object), R"({"type":"object"})"},
      {"object with properties", object_props,
       R"({"additionalProperties":true,"properties":{"a":{"binaryLength":32},"b":{"type":"boolean"}},"type":"object"})"},
      {"enum keeps its order", choice, R"({"enum":["b","a"],"type":"string"})"},
      {"enum ignores other limits", enum_limits, R"({"enum":["b","a"],"type":"string"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(field_schema(c.def).dump(), c.schema) << c.what;
}

TEST(FieldSchema, EnumWithoutValuesIsAProgrammingFault) {
  EXPECT_THROW(field_schema(field(FieldKind::Enum)), std::logic_error);
}

TEST(TypeSchema, ObjectShape) {
  TypeDef empty{.name = "empty"};
  EXPECT_EQ(type_schema(empty).dump(), R"({"additionalProperties":true,"properties":{},"type":"object"})");
  TypeDef two{.name = "two", .fields = {{"b", field(FieldKind::String, true)}, {"a", field(FieldKind::Number, true)}}};
  EXPECT_EQ(type_schema(two)["required"].dump(), R"(["a","b"])");
}

TEST(CompileTypeSchema, CachesOnlyWhatCompiles) {
  SchemaValidatorCache cache;
  TypeDef good{.name = "note", .fields = {{"title", field(FieldKind::String)}}};
  ASSERT_TRUE(compile_type_schema(cache, good));
  EXPECT_TRUE(schema_validator_lookup(cache, "note"));

  FieldDef bad = field(FieldKind::String);
  bad.pattern = "(unclosed";
  TypeDef broken{.name = "broken", .fields = {{"title", bad}}};
  auto r = compile_type_schema(cache, broken);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("failed to compile schema for 'broken': ")) << r.error();
  EXPECT_NE(r.error().find("missing closing parenthesis"), std::string::npos) << r.error();
  EXPECT_FALSE(schema_validator_lookup(cache, "broken"));

  FieldDef infinite = field(FieldKind::Number);
  infinite.maximum = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(compile_type_schema(cache, TypeDef{.name = "inf", .fields = {{"n", infinite}}}))
      << "a bound written as null is no bound";
}

TEST(BufferKeywords, Values) {
  const struct {
    const char* what;
    json schema;
    bool compiles;
  } cases[] = {
      {"binaryType true", {{"binaryType", true}}, true},
      {"binaryType false", {{"binaryType", false}}, false},
      {"binaryType text", {{"binaryType", "true"}}, false},
      {"binaryLength 32", {{"binaryLength", 32}}, true},
      {"binaryLength 0", {{"binaryLength", 0}}, true},
      {"binaryLength -1", {{"binaryLength", -1}}, false},
      {"binaryLength 32.0", {{"binaryLength", 32.0}}, false},
      {"binaryLength text", {{"binaryLength", "32"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(compile_schema(c.schema).has_value(), c.compiles) << c.what;
  EXPECT_EQ(compile_schema({{"binaryType", false}}).error(), "/binaryType: `binaryType` must be `true`");
  EXPECT_EQ(compile_schema({{"binaryLength", -1}}).error(),
            "/binaryLength: `binaryLength` must be a non-negative integer");

  const json empty_buf = {{"__buf", ""}};
  EXPECT_EQ(buffer_length_check({0}, empty_buf), std::nullopt);
  EXPECT_EQ(buffer_length_check({0}, json{{"__buf", "00"}}), "must be a Buffer of 0 bytes");
  EXPECT_EQ(buffer_keyword_check({}, json{{"__buf", "0A"}}), std::nullopt) << "either letter case";
  const json not_buffers[] = {json{{"__buf", "abc"}}, json{{"__buf", "zz"}}, json{{"__buf", "00"}, {"x", 1}},
                              json("00"), json::array(), json(nullptr), json{{"__buf", 0}}};
  for (const json& v : not_buffers) EXPECT_EQ(buffer_keyword_check({}, v), "must be a Buffer") << v.dump();
}

TEST(TypeSchemas, RegistrationNeedsACompiledSchema) {
  TypeSchemas types;
  FieldDef bad = field(FieldKind::String);
  bad.pattern = "([a-z";
  auto refused = types.register_type(TypeDef{.name = "broken", .fields = {{"t", bad}}});
  ASSERT_FALSE(refused);
  ASSERT_EQ(refused.error().kind(), StoreError::Kind::SchemaValidation);
  const auto& errors = *refused.error().schema_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].field, "broken");
  EXPECT_EQ(errors[0].error, "schema_compile");
  EXPECT_TRUE(errors[0].message->starts_with("failed to compile schema for 'broken': "));
  EXPECT_EQ(types.find("broken"), nullptr) << "no type without its check";
  EXPECT_FALSE(schema_validator_lookup(types.validator(), "broken"));

  ASSERT_TRUE(types.register_type(TypeDef{.name = "broken", .fields = {{"t", field(FieldKind::String)}}}))
      << "the name stays free for a definition that compiles";
  auto again = types.register_type(TypeDef{.name = "broken"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "type 'broken' is already registered");
  EXPECT_EQ(types.all().size(), 1u);
}

}  // namespace type_schema_test
}  // namespace
}  // namespace vesk
