// The type registry: what the store keeps of each registered document type (its
// temporal fields, member list and flat-row time keys), the definitions for the schema
// methods, the compiled schemas, and the share resolver slot. Every lock is held for one
// look-up, copy or insertion, and never while another registry lock is held.
#include "document-store/store/store.h"

namespace vesk {

std::vector<std::string> default_member_roles() { return {"owner", "admin", "member"}; }

TypeEntry derive_type_entry(const TypeDef& def, const TimeKey& created_key, const TimeKey& updated_key) {
  TypeEntry entry;
  for (const auto& [name, field] : def.fields) {
    if (field.temporal) entry.temporal.push_back({name, field.temporal->table, field.temporal->key});
    if (!entry.membership && field.kind == FieldKind::Array && field.memberKey) {
      entry.membership = MembershipSpec{name, *field.memberKey, field.roles ? *field.roles : default_member_roles(),
                                        field.roleKey};
    }
  }
  entry.created_key = created_key;
  entry.updated_key = updated_key;
  return entry;
}

StoreResult<void> Store::register_type(TypeDef def, TimeKey created_key, TimeKey updated_key) {
  const std::string name = def.name;
  if (auto inserted = insert_type(name, derive_type_entry(def, created_key, updated_key)); !inserted)
    return inserted;
  auto shared = std::make_shared<const TypeDef>(std::move(def));
  {
    std::unique_lock lock(registry_->schemas_mutex);
    registry_->schemas[name] = shared;
  }
  // The type stays registered when its schema does not compile; with no compiled
  // validator its documents then pass the schema check.
  if (auto compiled = compile_type_schema(*validator_, *shared); !compiled)
    return std::unexpected(StoreError::schema_validation({{name, "schema_compile", compiled.error()}}));
  return {};
}

StoreResult<void> Store::insert_type(const std::string& name, TypeEntry entry) {
  // One write lock for the test and the insertion: two registrations of one name
  // cannot both pass the test.
  std::unique_lock lock(registry_->types_mutex);
  if (registry_->types.contains(name)) return std::unexpected(StoreError::type_already_registered(name));
  registry_->types.emplace(name, std::move(entry));
  return {};
}

std::optional<TypeEntry> Store::type_entry(std::string_view name) const {
  std::shared_lock lock(registry_->types_mutex);
  auto it = registry_->types.find(name);
  if (it == registry_->types.end()) return std::nullopt;
  return it->second;
}

std::vector<TemporalField> Store::temporal_fields(std::string_view name) const {
  auto entry = type_entry(name);
  if (!entry) return {};
  return std::move(entry->temporal);
}

std::vector<std::pair<std::string, TypeEntry>> Store::type_entries() const {
  std::shared_lock lock(registry_->types_mutex);
  return {registry_->types.begin(), registry_->types.end()};
}

std::shared_ptr<const TypeDef> Store::schema(std::string_view name) const {
  std::shared_lock lock(registry_->schemas_mutex);
  auto it = registry_->schemas.find(name);
  if (it == registry_->schemas.end()) return nullptr;
  return it->second;
}

std::vector<std::string> Store::schema_names() const {
  std::shared_lock lock(registry_->schemas_mutex);
  std::vector<std::string> names;
  names.reserve(registry_->schemas.size());
  for (const auto& [name, def] : registry_->schemas) names.push_back(name);
  return names;
}

void Store::set_share_resolver(std::shared_ptr<ShareResolver> resolver) {
  std::shared_ptr<ShareResolver> previous;
  {
    std::unique_lock lock(registry_->resolver_mutex);
    previous = std::exchange(registry_->share_resolver, std::move(resolver));
  }
}

std::shared_ptr<ShareResolver> Store::share_resolver() const {
  std::shared_lock lock(registry_->resolver_mutex);
  return registry_->share_resolver;
}

StoreResult<void> Store::validate_schema(std::string_view type, const Document& doc) const {
  return vesk::validate_schema(*validator_, type, doc.inner());
}

}  // namespace vesk
