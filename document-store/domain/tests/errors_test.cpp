// Messages, nesting prefixes and diagnostic forms of the document layers' errors.
#include <gtest/gtest.h>

#include "document-store/domain/errors.h"

namespace vesk {
namespace {
namespace errors_test {

const Hash kHash = *Hash::from_hex("EB989B4A620FD259AE02181BDAB4FC3EB6DC6B45EB7322999BB1416BCE318926");
const std::string kHex = "eb989b4a620fd259ae02181bdab4fc3eb6dc6b45eb7322999bb1416bce318926";

struct Case {
  const char* name;
  StoreError error;
  std::string message;
  std::string diagnostic;
};

TEST(StoreError, MessagesAndDiagnostics) {
  const Case cases[] = {
      {"missing field", StoreError::missing_field("uid"), "missing required field: uid", "MissingField(\"uid\")"},
      {"invalid field", StoreError::invalid_field("parent must be 32 bytes"),
       "invalid field shape: parent must be 32 bytes", "InvalidField(\"parent must be 32 bytes\")"},
      {"not found", StoreError::not_found(), "document not found", "NotFound"},
      {"already deleted", StoreError::already_deleted(), "cannot edit a deleted document", "AlreadyDeleted"},
      {"validation", StoreError::validation({{"a.b", "Field is immutable"}, {"", "No document provided"}}),
       "write-rule validation failed: a.b: Field is immutable; No document provided",
       "Validation([ValidationError { path: \"a.b\", message: \"Field is immutable\" }, "
       "ValidationError { path: \"\", message: \"No document provided\" }])"},
      {"empty validation", StoreError::validation({}), "write-rule validation failed: 0 error(s)",
       "Validation([])"},
      {"schema validation",
       StoreError::schema_validation({{"title", "type", std::nullopt}, {"n", "minimum", "below 0"}, {"", "", ""}}),
       "schema validation failed: 3 error(s)",
       "SchemaValidation([SchemaValidationError { field: \"title\", error: \"type\", message: None }, "
       "SchemaValidationError { field: \"n\", error: \"minimum\", message: Some(\"below 0\") }, "
       "SchemaValidationError { field: \"\", error: \"\", message: Some(\"\") }])"},
      {"signer", StoreError::signer("core said \"no\""), "signer error: core said \"no\"",
       "Signer(\"core said \\\"no\\\"\")"},
      {"cbor", StoreError(CborError::oversized(16777217)),
       "cbor: encoded payload exceeds 16777216 bytes (16777217 bytes)", "Cbor(Oversized(16777217))"},
      {"document cbor", StoreError(DocumentError::cbor("decode: unexpected end")),
       "document: cbor: decode: unexpected end", "Document(Cbor(\"decode: unexpected end\"))"},
      {"document not a map", StoreError(DocumentError::not_a_map()),
       "document: document must be a CBOR map at the top level", "Document(NotAMap)"},
      {"operator inc", StoreError(OperatorError::inc_non_numeric("a.b")),
       "operator: $inc on non-numeric field 'a.b'", "Operator(IncNonNumeric(\"a.b\"))"},
      {"operator push", StoreError(OperatorError::push_non_array("xs")), "operator: $push on non-array field 'xs'",
       "Operator(PushNonArray(\"xs\"))"},
      {"operator add to set", StoreError(OperatorError::add_to_set_non_array("xs")),
       "operator: $addToSet on non-array field 'xs'", "Operator(AddToSetNonArray(\"xs\"))"},
      {"operator invalid", StoreError(OperatorError::invalid("$restore and $delete are mutually exclusive")),
       "operator: invalid update shape: $restore and $delete are mutually exclusive",
       "Operator(Invalid(\"$restore and $delete are mutually exclusive\"))"},
      {"filter invalid", StoreError(FilterError::invalid("edit filter must contain a 'hash' predicate")),
       "filter: invalid filter: edit filter must contain a 'hash' predicate",
       "Filter(Invalid(\"edit filter must contain a 'hash' predicate\"))"},
      {"filter mismatch", StoreError(FilterError::mismatch("x")), "filter: filter mismatch: x",
       "Filter(Mismatch(\"x\"))"},
      {"persistence not found", StoreError(PersistenceError::not_found(kHash)), "persistence: not found: " + kHex,
       "Persistence(NotFound(Hash(" + kHex + ")))"},
      {"persistence backend", StoreError(PersistenceError::backend("sqlite: disk I/O error")),
       "persistence: backend: sqlite: disk I/O error", "Persistence(Backend(\"sqlite: disk I/O error\"))"},
      {"type registered", StoreError::type_already_registered("note"), "type 'note' is already registered",
       "TypeAlreadyRegistered(\"note\")"},
      {"render handler", StoreError::render_handler("no such table"), "render handler: no such table",
       "RenderHandler(\"no such table\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message) << c.name;
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic) << c.name;
  }
}

TEST(StoreError, WrappedErrorsStayReadable) {
  StoreError e = PersistenceError::backend("x");
  EXPECT_EQ(e.kind(), StoreError::Kind::Persistence);
  ASSERT_NE(e.persistence(), nullptr);
  EXPECT_EQ(*e.persistence(), PersistenceError::backend("x"));
  EXPECT_EQ(e.filter(), nullptr);
  EXPECT_EQ(e, StoreError(PersistenceError::backend("x")));
  EXPECT_NE(e, StoreError(PersistenceError::backend("y")));
  EXPECT_NE(StoreError::signer("x"), StoreError::render_handler("x"));

  StoreError v = StoreError::validation({{"p", "m"}});
  ASSERT_NE(v.validation_errors(), nullptr);
  EXPECT_EQ(v.validation_errors()->front().path, "p");
  EXPECT_EQ(StoreError::signer("s").text() ? *StoreError::signer("s").text() : "", "s");
}

TEST(ComponentErrors, MessagesWithoutTheStorePrefix) {
  EXPECT_EQ(PersistenceError::not_found(kHash).message(), "not found: " + kHex);
  EXPECT_EQ(DocumentError::not_a_map().message(), "document must be a CBOR map at the top level");
  EXPECT_EQ(FilterError::invalid("edit filter 'hash' must be 32 bytes, got 3").message(),
            "invalid filter: edit filter 'hash' must be 32 bytes, got 3");
  EXPECT_EQ(OperatorError::invalid("bad").diagnostic(), "Invalid(\"bad\")");
}

TEST(DiagnosticText, EscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"l1\nl2\tt\r", "\"l1\\nl2\\tt\\r\""},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\0\\u{1}\\u{1f}\\u{7f}\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostic_text(c.in), c.out);
}

}  // namespace errors_test
}  // namespace
}  // namespace vesk
