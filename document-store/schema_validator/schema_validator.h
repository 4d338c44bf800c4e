// Type definitions and what the store makes of them: one JSON Schema per document type,
// compiled once (with the two Buffer keywords) and cached by type name, the check of a
// document against it before it is written, and the export of a type's declared write
// rules and capabilities. The rule language is permission.h's; when to check is the
// store's.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "document-store/cbor/cbor.h"
#include "document-store/domain/errors.h"
#include "document-store/permission/permission.h"

namespace vesk {

// ---------------------------------------------------------------------------
// Type definitions. Maps are ordered by the bytes of their keys, and so is everything
// generated from them.

// Language code -> text; the store itself only ever writes "en".
using LocalizedText = std::map<std::string, std::string>;

// A heap-held value with value semantics, for the recursive parts of a field definition.
// The pointer's deleter is bound where the value is made, so a Box of a type that is
// still incomplete can be declared, moved and destroyed.
template <class T>
class Box {
 public:
  Box(T value) : p_(std::make_shared<T>(std::move(value))) {}
  Box(const Box& o) : p_(std::make_shared<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    p_ = std::make_shared<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;
  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_.get(); }
  T& operator*() { return *p_; }
  T* operator->() { return p_.get(); }
  friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

 private:
  std::shared_ptr<T> p_;  // never shared: copies are deep
};

enum class FieldKind { String, Number, Boolean, Uid, Hash, Date, Array, Object, Enum };

// "string", "number", "boolean", "uid", "hash", "date", "array", "object", "enum".
std::string_view field_kind_name(FieldKind kind);

enum class ActionCategory { Content, Settings, Access, Danger };

struct TemporalSpec {
  std::string table{};
  std::string key{};
  friend bool operator==(const TemporalSpec&, const TemporalSpec&) = default;
};

struct FieldDef;
using FieldMap = std::map<std::string, FieldDef>;

// The schema of every element of an array field: one definition, or an object shape.
struct ItemSchema {
  enum class Kind { Nested, Shape };
  Kind kind = Kind::Nested;
  std::optional<Box<FieldDef>> nested{};  // Nested
  std::optional<Box<FieldMap>> shape{};   // Shape

  static ItemSchema of(FieldDef def);
  static ItemSchema shape_of(FieldMap properties);
};

bool operator==(const ItemSchema& a, const ItemSchema& b);

struct FieldDef {
  FieldKind kind = FieldKind::String;
  bool required = false;
  std::optional<LocalizedText> label{};
  std::optional<LocalizedText> description{};
  std::optional<LocalizedText> placeholder{};
  std::optional<std::string> icon{};
  std::optional<uint64_t> maxLength{};
  std::optional<uint64_t> minLength{};
  std::optional<double> minimum{};
  std::optional<double> maximum{};
  std::optional<std::string> pattern{};
  std::optional<std::vector<std::string>> values{};
  std::optional<ItemSchema> items{};
  std::optional<Box<FieldMap>> properties{};
  std::optional<std::string> refDoc{};
  std::optional<TemporalSpec> temporal{};
  // Member lists, on an array field: the key of a member's identity inside each element,
  // the key of its role and the role names, strongest first. Read by the store's type
  // registry; the schema leaves them out.
  std::optional<std::string> memberKey{};
  std::optional<std::string> roleKey{};
  std::optional<std::vector<std::string>> roles{};

  friend bool operator==(const FieldDef&, const FieldDef&) = default;
};

inline bool operator==(const ItemSchema& a, const ItemSchema& b) {
  return a.kind == b.kind && a.nested == b.nested && a.shape == b.shape;
}
inline ItemSchema ItemSchema::of(FieldDef def) { return {Kind::Nested, Box<FieldDef>(std::move(def)), std::nullopt}; }
inline ItemSchema ItemSchema::shape_of(FieldMap properties) {
  return {Kind::Shape, std::nullopt, Box<FieldMap>(std::move(properties))};
}

struct TypeMeta {
  LocalizedText label{};
  std::optional<LocalizedText> description{};
  std::optional<std::string> icon{};
  friend bool operator==(const TypeMeta&, const TypeMeta&) = default;
};

struct ShareSpec {
  enum class Ref { Parent, Target };
  enum class License { SRL, CC_BY, PRIVATE };
  std::optional<LocalizedText> description{};
  bool private_ = false;
  std::optional<Ref> ref{};
  std::optional<License> license{};
  friend bool operator==(const ShareSpec&, const ShareSpec&) = default;
};

// One declared rule with the texts that present it as an action.
struct RuleSpec {
  std::optional<LocalizedText> label{};
  std::optional<LocalizedText> description{};
  std::optional<LocalizedText> confirm{};
  WriteRule rule{};
  std::optional<std::string> icon{};
  std::optional<ActionCategory> category{};
  friend bool operator==(const RuleSpec&, const RuleSpec&) = default;
};

// The declared rule of one path.
struct FieldRuleSpec {
  std::optional<LocalizedText> label{};
  std::optional<LocalizedText> description{};
  std::optional<LocalizedText> confirm{};
  std::optional<std::map<std::string, CborValue>> unless{};
  std::optional<RuleSpec> add{};
  std::optional<RuleSpec> remove{};
  WriteRule allow{};
  std::optional<std::string> icon{};
  bool immutable = false;
  std::optional<ActionCategory> category{};
  friend bool operator==(const FieldRuleSpec&, const FieldRuleSpec&) = default;
};

struct ChildRuleSpec {
  std::optional<RuleSpec> create{};
  std::optional<RuleSpec> delete_spec{};  // the children's "$delete"
  std::map<std::string, FieldRuleSpec> rules{};
  friend bool operator==(const ChildRuleSpec&, const ChildRuleSpec&) = default;
};

// A document type as the application declares it at start-up.
struct TypeDef {
  std::string name{};
  TypeMeta meta{};
  FieldMap fields{};
  std::optional<RuleSpec> delete_spec{};  // the type's "$delete"
  std::map<std::string, ChildRuleSpec> child{};
  std::map<std::string, FieldRuleSpec> rules{};
  std::optional<ShareSpec> share{};
  friend bool operator==(const TypeDef&, const TypeDef&) = default;
};

// ---------------------------------------------------------------------------
// Schemas.

// The JSON Schema of one field. An enum field without `values` is a defect of the
// application's code and raises std::logic_error.
nlohmann::json field_schema(const FieldDef& def);
// The schema of a whole type: the object shape of its fields.
nlohmann::json type_schema(const TypeDef& def);

// A compiled schema: built once, then used for any number of checks.
class CompiledSchema;

// One failure of an instance against a compiled schema.
struct SchemaFailure {
  enum class Kind { Type, Required, Enum, Minimum, Maximum, MinLength, MaxLength, Pattern, Custom, Other };
  Kind kind = Kind::Other;
  std::string location;  // JSON Pointer of the instance: "", "/signers/0"
  nlohmann::json data;   // the bound, allowed values, missing property or expected type
  std::string keyword;   // Custom: the keyword's name; Other: the failure's rendering
  std::string message;
};

std::expected<std::shared_ptr<const CompiledSchema>, std::string> compile_schema(const nlohmann::json& schema);
std::vector<SchemaFailure> schema_failures(const CompiledSchema& schema, const nlohmann::json& instance);

// Every regular expression of a schema is matched under this budget; a match that needs
// more fails the check instead of stalling the writer.
inline constexpr uint32_t kPatternMatchLimit = 100000;

// The two Buffer keywords: a factory that reads the keyword's value, and the check.
struct BinaryTypeCheck {};
struct BinaryLengthCheck {
  uint64_t length = 0;
};
std::expected<BinaryTypeCheck, std::string> binary_type_keyword(const nlohmann::json& value);
std::expected<BinaryLengthCheck, std::string> binary_length_keyword(const nlohmann::json& value);
std::optional<std::string> buffer_keyword_check(const BinaryTypeCheck& check, const nlohmann::json& instance);
std::optional<std::string> buffer_length_check(const BinaryLengthCheck& check, const nlohmann::json& instance);

// The compiled schemas by type name. Entries are added at registration and never removed;
// one check holds the lock from look-up to the end, so checks run one at a time.
class SchemaValidatorCache {
 public:
  void insert(const std::string& type, std::shared_ptr<const CompiledSchema> schema);
  bool contains(std::string_view type) const;

 private:
  friend struct SchemaCheckAccess;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const CompiledSchema>, std::less<>> schemas_;
};

// Compiles the type's schema and caches it under the type's name; on failure the text
// "failed to compile schema for '{}': {}" and the cache is left as it was.
std::expected<void, std::string> compile_type_schema(SchemaValidatorCache& cache, const TypeDef& def);

bool schema_validator_lookup(const SchemaValidatorCache& cache, std::string_view type);

struct SchemaCheck {
  std::vector<SchemaValidationError> errors;
  bool valid = true;
};
SchemaCheck collect_schema_errors(const SchemaValidatorCache& cache, std::string_view type,
                                  const nlohmann::json& instance);

// The check the store runs before it writes a document: success when the type has no
// compiled schema or the document passes; otherwise StoreError::SchemaValidation.
std::expected<void, StoreError> validate_schema(const SchemaValidatorCache& cache, std::string_view type,
                                                const CborValue& document);

// The registered type definitions with their compiled schemas. A type is registered only
// when its schema compiles, so no type is ever left without its check. The store enters
// a type in its own registries after this has accepted it.
class TypeSchemas {
 public:
  // "type '{}' is already registered" for a name seen before; SchemaValidation with one
  // {name, "schema_compile", "failed to compile schema for '{}': {}"} when the schema
  // does not compile. Either way nothing is registered.
  std::expected<std::shared_ptr<const TypeDef>, StoreError> register_type(TypeDef def);
  std::shared_ptr<const TypeDef> find(std::string_view name) const;
  std::vector<std::shared_ptr<const TypeDef>> all() const;  // in name order

  SchemaValidatorCache& validator() { return validator_; }
  const SchemaValidatorCache& validator() const { return validator_; }

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<const TypeDef>, std::less<>> schemas_;
  SchemaValidatorCache validator_;
};

// ---------------------------------------------------------------------------
// Rule export and capabilities.

// The CBOR forms the rule parser reads.
CborValue write_rule_to_cbor(const WriteRule& rule);
CborValue field_rule_to_cbor(const FieldRuleSpec& spec);
// The type's declared rules as the rule map documents carry under "write".
CborValue write_rules_to_cbor(const TypeDef& def);

struct CapabilityAction {
  std::string key{};
  LocalizedText label{};
  std::optional<LocalizedText> description{};
  std::optional<std::string> icon{};
  std::optional<ActionCategory> category{};
  std::optional<LocalizedText> confirm{};
  friend bool operator==(const CapabilityAction&, const CapabilityAction&) = default;
};

struct FieldPresentation {
  std::optional<LocalizedText> label{};
  std::optional<LocalizedText> description{};
  std::optional<LocalizedText> placeholder{};
  std::optional<std::string> icon{};
  std::optional<TemporalSpec> temporal{};
  friend bool operator==(const FieldPresentation&, const FieldPresentation&) = default;
};

struct TypeCapabilities {
  TypeMeta meta{};
  std::optional<ShareSpec> share{};
  std::string type{};
  std::vector<CapabilityAction> actions{};
  std::map<std::string, FieldPresentation> fields{};
};

TypeCapabilities type_capabilities(const TypeDef& def);

}  // namespace vesk
