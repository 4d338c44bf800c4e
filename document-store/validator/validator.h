// Write validation: resolving a write rule into the writers it admits against one
// document, its parent and their member and signer lists, and deciding whether a create,
// edit or delete is allowed by the rules, change by change. The rule language itself is
// in permission.h; the store decides when to validate and what to do with a refusal.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "document-store/cbor/cbor.h"
#include "document-store/domain/document.h"
#include "document-store/domain/errors.h"
#include "document-store/permission/permission.h"

namespace vesk {

// ---------------------------------------------------------------------------
// Rule resolution.

// The writers a rule admits: everyone, no one, or exactly the listed uids.
struct ResolvedPermission {
  enum class Kind { Anyone, Nobody, Keys };

  Kind kind = Kind::Nobody;
  std::vector<Bytes> keys;  // Keys, in order, duplicates kept

  static ResolvedPermission anyone() { return {Kind::Anyone, {}}; }
  static ResolvedPermission nobody() { return {Kind::Nobody, {}}; }
  static ResolvedPermission keys_of(std::vector<Bytes> k) { return {Kind::Keys, std::move(k)}; }

  friend bool operator==(const ResolvedPermission&, const ResolvedPermission&) = default;
};

// A resolution, or the text of why the rule could not be resolved.
using Resolution = std::expected<ResolvedPermission, std::string>;

// What one rule check is about. Field paths, "members" and "signers" are read in
// `document`, parent paths in `parent`; `target` is the state being written. A context
// borrows its documents (the validator's request and fetched parent outlive it), so
// building one never copies a document, however deeply nested.
struct RuleContext {
  const CborValue* document = nullptr;  // never null in a check
  const CborValue* target = nullptr;    // null: absent
  const CborValue* parent = nullptr;    // null: absent
  std::span<const uint8_t> uid;         // the writer
  bool is_create = false;
  bool is_delete = false;
};

// An application's own say over rules. An absent answer leaves the rule to the built-in
// resolution; a present one is final. Shared by every validation, so it must allow
// concurrent calls. It may block its calling thread while it decides.
class PermissionResolver {
 public:
  virtual ~PermissionResolver() = default;
  virtual std::optional<Resolution> resolve(const WriteRule& rule, const RuleContext& context) = 0;
};

struct PermissionCheck {
  bool allowed = false;
  std::optional<std::string> error;  // set when resolution failed

  friend bool operator==(const PermissionCheck&, const PermissionCheck&) = default;
};

PermissionCheck check_permission(const WriteRule& rule, const RuleContext& context,
                                 PermissionResolver* resolver);
Resolution resolve_permission(PermissionResolver* resolver, const WriteRule& rule,
                              const RuleContext& context);
// Every kind but Or (which resolve_permission handles member by member).
Resolution resolve_builtin(const WriteRule& rule, const RuleContext& context);

std::vector<Bytes> members_with_role(const CborValue::Array& members, std::string_view role);
std::vector<Bytes> members_with_permission(const CborValue::Array& members, std::string_view name);
std::vector<Bytes> byte_values(const CborValue::Array& values);

// ---------------------------------------------------------------------------
// Differences between two versions of a document.

enum class ChangeType { Set, Delete, ArrayAdd, ArrayRemove };

// "Set", "Delete", "ArrayAdd", "ArrayRemove".
std::string_view change_type_name(ChangeType kind);

struct Change {
  std::string path;  // "a.b" for map entries, "a[3]" for array elements
  ChangeType kind = ChangeType::Set;

  friend bool operator==(const Change&, const Change&) = default;
};

// The changes from old to new: removed map entries, new ones, changed scalars, and array
// elements that the other array does not contain. Walked without recursion.
std::vector<Change> diff_documents(const CborValue& old_version, const CborValue& new_version);

// ---------------------------------------------------------------------------
// Write validation.

// Gives the parent with the given hash bytes as it stood where the judged write stands
// (the store gives it as the parent's own log leaves it at the write's place), or
// nothing. Called from the validating thread; it may block, and several validations may
// call it at once.
using FetchParent = std::function<std::optional<CborValue>(std::span<const uint8_t> parent_hash)>;

// One write to judge: a create (new only), an update (both) or a delete (old only).
struct ValidationContext {
  std::optional<Document> old_doc;
  std::optional<Document> new_doc;
  CborValue rules = CborValue::map();  // the rule map of a document without parent
  Bytes uid;                           // the writer
  std::optional<CborValue> parent;     // used instead of fetching one when given
  FetchParent fetch_parent;
  std::shared_ptr<PermissionResolver> resolver;
};

// Every refusal found, in order; empty when the write is allowed.
std::vector<ValidationError> validate_write(const ValidationContext& request);

}  // namespace vesk
