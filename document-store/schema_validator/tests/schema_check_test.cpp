// Documents checked against their type's schema before they are written: each failure
// named by its dotted field path and a fixed description, documents of types without a
// schema, conversion failures, and patterns that would backtrack without end.
#include <gtest/gtest.h>

#include <chrono>

#include "document-store/permission/tests/rule_values.h"
#include "document-store/schema_validator/schema_validator.h"

namespace vesk {
namespace {
namespace schema_check_test {

using namespace vesk::testing;

FieldDef field(FieldKind kind, bool required = false) {
  FieldDef d;
  d.kind = kind;
  d.required = required;
  return d;
}

// A profile type with one field of each checked kind.
TypeDef profile_type() {
  FieldDef name = field(FieldKind::String, true);
  name.maxLength = 3;
  FieldDef code = field(FieldKind::String);
  code.pattern = "^[A-Z]{2}$";
  FieldDef score = field(FieldKind::Number);
  score.maximum = 10;
  score.minimum = 0;
  FieldDef color = field(FieldKind::Enum);
  color.values = std::vector<std::string>{"a", "b"};
  FieldDef signers = field(FieldKind::Array);
  signers.items = ItemSchema::shape_of({{"signerId", field(FieldKind::Uid, true)}});
  return TypeDef{.name = "profile",
                 .fields = {{"name", name},
                            {"code", code},
                            {"score", score},
                            {"color", color},
                            {"born", field(FieldKind::Date)},
                            {"owner", field(FieldKind::Uid)},
                            {"signers", signers}}};
}

class SchemaCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(compile_type_schema(cache_, profile_type())); }

  // The failures of a document holding a valid name and the given entries.
  std::vector<SchemaValidationError> errors_of(CborValue::Map entries) {
    CborValue::Map m = {{T("name"), T("abc")}};
    for (auto& e : entries) m.push_back(std::move(e));
    auto r = validate_schema(cache_, "profile", CborValue::map(std::move(m)));
    if (r) return {};
    EXPECT_EQ(r.error().kind(), StoreError::Kind::SchemaValidation);
    return *r.error().schema_errors();
  }

  SchemaValidatorCache cache_;
};

struct Expected {
  const char* field;
  const char* error;
};

TEST_F(SchemaCheckTest, FailureCodesAndPaths) {
  const struct {
    const char* what;
    CborValue::Map entries;
    std::vector<Expected> expected;
  } cases[] = {
      {"valid", {{T("owner"), B(uid_of(7))}, {T("_type"), T("profile")}, {T("extra"), I(1)}}, {}},
      {"uid of 31 bytes", {{T("owner"), B(uid_of(7, 31))}}, {{"owner", "binaryLength:32"}}},
      {"uid as text", {{T("owner"), T("0707")}}, {{"owner", "binaryLength:32"}}},
      {"date as text", {{T("born"), T("today")}}, {{"born", "type:number"}}},
      {"enum", {{T("color"), T("c")}}, {{"color", "enum:a,b"}}},
      {"maximum", {{T("score"), I(11)}}, {{"score", "max:10.0"}}},
      {"minimum", {{T("score"), F(-0.5)}}, {{"score", "min:0.0"}}},
      {"pattern", {{T("code"), T("abc")}}, {{"code", "pattern"}}},
      {"nested required", {{T("signers"), A({M({{T("x"), I(1)}})})}}, {{"signers.0.signerId", "required"}}},
      {"nested length", {{T("signers"), A({M({{T("signerId"), B(uid_of(1))}}), M({{T("signerId"), B({1})}})})}},
       {{"signers.1.signerId", "binaryLength:32"}}},
      {"two failures", {{T("score"), T("x")}, {T("born"), Bo(true)}}, {{"born", "type:number"}, {"score", "type:number"}}},
  };
  for (const auto& c : cases) {
    auto errors = errors_of(c.entries);
    ASSERT_EQ(errors.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < errors.size(); ++i) {
      EXPECT_EQ(errors[i].field, c.expected[i].field) << c.what;
      EXPECT_EQ(errors[i].error, c.expected[i].error) << c.what;
      EXPECT_TRUE(errors[i].message && !errors[i].message->empty()) << c.what;
    }
  }
  auto length = errors_of({{T("owner"), B({1})}});
  ASSERT_EQ(length.size(), 1u);
  EXPECT_EQ(length[0].message, "must be a Buffer of 32 bytes");
}

TEST_F(SchemaCheckTest, MaxLengthAndRequiredAtTheTop) {
  auto r = validate_schema(cache_, "profile", M({{T("name"), T("abcd")}}));
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().schema_errors()->size(), 1u);
  EXPECT_EQ(r.error().schema_errors()->at(0).field, "name");
  EXPECT_EQ(r.error().schema_errors()->at(0).error, "maxLength:3");
  EXPECT_EQ(r.error().message(), "schema validation failed: 1 error(s)");

  auto missing = validate_schema(cache_, "profile", M({}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().schema_errors()->at(0).field, "name");
  EXPECT_EQ(missing.error().schema_errors()->at(0).error, "required");
}

TEST_F(SchemaCheckTest, RootFailuresAndUncheckedTypes) {
  auto not_object = collect_schema_errors(cache_, "profile", nlohmann::json::array());
  ASSERT_FALSE(not_object.valid);
  EXPECT_EQ(not_object.errors.at(0).field, "root");
  EXPECT_EQ(not_object.errors.at(0).error, "type:object");

  auto bad_key = validate_schema(cache_, "profile", M({{I(1), T("x")}}));
  ASSERT_FALSE(bad_key);
  ASSERT_EQ(bad_key.error().schema_errors()->size(), 1u);
  EXPECT_EQ(bad_key.error().schema_errors()->at(0).field, "root");
  EXPECT_EQ(bad_key.error().schema_errors()->at(0).error, "cbor_to_json");

  EXPECT_TRUE(validate_schema(cache_, "unknown", M({{T("anything"), A({})}})));
  EXPECT_TRUE(collect_schema_errors(cache_, "unknown", nlohmann::json(1)).valid);
}

TEST(PatternCheck, CatastrophicPatternReturnsQuickly) {
  SchemaValidatorCache cache;
  FieldDef evil = field(FieldKind::String);
  evil.pattern = "(a+)+$";
  ASSERT_TRUE(compile_type_schema(cache, TypeDef{.name = "evil", .fields = {{"s", evil}}}));
  const std::string input = std::string(29, 'a') + "!";
  auto start = std::chrono::steady_clock::now();
  auto check = collect_schema_errors(cache, "evil", nlohmann::json{{"s", input}});
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, std::chrono::milliseconds(100));
  // Either the engine decides quickly or it gives up at its limit; a give-up fails the
  // check rather than letting the value through.
  if (!check.valid) {
    ASSERT_EQ(check.errors.size(), 1u);
    EXPECT_EQ(check.errors[0].field, "s");
  }

  // A pattern that does exhaust the limit fails the document with the engine's reason.
  FieldDef nested = field(FieldKind::String);
  nested.pattern = "^(\\w+\\s?)*$";
  ASSERT_TRUE(compile_type_schema(cache, TypeDef{.name = "words", .fields = {{"s", nested}}}));
  const std::string words = std::string(40, 'a') + "!";
  start = std::chrono::steady_clock::now();
  auto stuck = collect_schema_errors(cache, "words", nlohmann::json{{"s", words}});
  elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, std::chrono::milliseconds(100));
  ASSERT_FALSE(stuck.valid);
  EXPECT_EQ(stuck.errors.at(0).field, "s");
  EXPECT_EQ(stuck.errors.at(0).error, "pattern engine: match limit exceeded") << *stuck.errors.at(0).message;
}

}  // namespace schema_check_test
}  // namespace
}  // namespace vesk
