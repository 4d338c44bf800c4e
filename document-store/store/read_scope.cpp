// A peer's read scope: the share tokens it owns (its identity token and its member
// tokens of every member-list document, live or trashed), the share resolver of the
// moment, the parent fetcher and the token source that says which tokens open a
// document. Computed afresh for every request; nothing is cached.
#include "document-store/store/store_internal.h"

namespace vesk {

namespace {

using namespace store_detail;

// The length is checked first, so a shorter or longer text fails before any digit is read.
// Uppercase digits fail too: keys are later compared as exact strings, and two spellings of one
// identity would not match.
bool is_lower_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A member's identity as text: bytes as their hex, a text only in the 64-digit
// lowercase form.
std::optional<std::string> identity_text(const CborValue& value) {
  // Bytes are taken at any length; only text has to be 64 digits.
  if (const Bytes* b = value.as_bytes()) return to_hex(*b);
  if (const std::string* t = value.as_text(); t != nullptr && is_lower_hex64(*t)) return *t;
  return std::nullopt;
}

// The stem shared by both token builders below, so a member's tokens and a document's tokens are
// spelled alike: type "note" gives "note_" and the hash in hex, and a role is appended later as
// ":role".
std::string member_token(std::string_view type, const Hash& hash) {
  std::string token(type);
  token += '_';
  token += hash.hex();
  return token;
}

class StoreTokenSource final : public ShareTokenSource {
 public:
  explicit StoreTokenSource(Store store) : store_(std::move(store)) {}

  // A type passed in wins over the document's own. The result is empty when no member-list type
  // fits or the list holds no readable member.
  std::vector<std::string> tokens_for_document(const Document& doc, const Hash& hash,
                                               std::optional<std::string> type) const override {
    std::optional<std::string> candidate = std::move(type);
    if (!candidate) {
      if (auto t = doc.doc_type()) candidate = std::string(*t);
    }
    std::optional<std::pair<std::string, MembershipSpec>> chosen;
    if (candidate) {
      if (auto entry = store_.type_entry(*candidate); entry && entry->membership)
        chosen.emplace(*candidate, *entry->membership);
    }
    // Also reached when the candidate type is known but has no membership. The first type whose
    // members field is an array in this document is taken, and the tokens then carry that type's
    // name.
    if (!chosen) {
      for (auto& [name, entry] : store_.type_entries()) {
        if (!entry.membership) continue;
        const CborValue* members = doc.get(entry.membership->members_field);
        if (members == nullptr || !members->is_array()) continue;
        chosen.emplace(name, *entry.membership);
        break;
      }
    }
    if (!chosen) return {};
    auto members = member_keys(doc, chosen->second);
    if (!members) return {};
    return share_tokens(members->size(), chosen->first, hash, chosen->second.roles);
  }

 private:
  Store store_;
};

// Store and uid are taken by value because the coroutine suspends at each query and must own what
// it uses afterwards. A failed query ends the whole task with its error, so a partial scope is not
// returned.
StoreTask<PeerReadScope> scope_impl(Store store, Bytes peer_uid) {
  const std::string peer_hex = to_hex(peer_uid);
  PeerReadScope scope;
  scope.tokens.push_back("user_" + peer_hex);
  auto persistence = store.persistence();
  const auto types = store.type_entries();
  for (const auto& type : types) {
    const std::string& name = type.first;
    const TypeEntry& entry = type.second;
    if (!entry.membership) continue;
    auto docs = co_await await_persistence(persistence->query(Filter().eq("_type", CborValue::text(name))));
    if (!docs) co_return std::unexpected(docs.error());
    for (const DocumentRow& row : *docs)
      collect_member_tokens(peer_hex, row.second.doc, row.first, name, *entry.membership, scope.tokens);
    // The trash listing covers every type, so rows are filtered by name here; otherwise a token
    // would be built with the wrong type.
    auto trash = co_await await_persistence(persistence->list_trash());
    if (!trash) co_return std::unexpected(trash.error());
    for (const TrashEntry& row : *trash)
      if (row.doc_type == name)
        collect_member_tokens(peer_hex, row.doc, row.root, name, *entry.membership, scope.tokens);
  }
  scope.share_resolver = store.share_resolver();
  scope.fetch_parent = store.fetch_parent();
  scope.token_source = std::make_shared<const StoreTokenSource>(store);
  co_return scope;
}

}  // namespace

// A returned list has at least one entry: a missing field, a non-array and a list without readable
// members all give nullopt. Unreadable elements are skipped, while order and duplicates are kept.
std::optional<std::vector<MemberEntry>> member_keys(const Document& doc, const MembershipSpec& spec) {
  const CborValue* list = doc.get(spec.members_field);
  if (list == nullptr || !list->is_array()) return std::nullopt;
  std::vector<MemberEntry> out;
  for (const CborValue& element : *list->as_array()) {
    if (element.is_bytes() || element.is_text()) {
      if (auto key = identity_text(element)) out.push_back({*key, std::nullopt});
      continue;
    }
    if (!element.is_map()) continue;
    const CborValue* id = element.map_get(spec.member_key);
    if (id == nullptr) continue;
    auto key = identity_text(*id);
    if (!key) continue;
    // A role that is missing or not text leaves the member in the list without one.
    std::optional<std::string> role;
    if (spec.role_key) {
      if (const CborValue* r = element.map_get(*spec.role_key); r != nullptr && r->is_text()) role = *r->as_text();
    }
    out.push_back({*key, std::move(role)});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<std::string> role_share_tokens(const std::optional<std::string>& role, std::string_view type,
                                           const Hash& hash, std::span<const std::string> roles) {
  const std::string base = member_token(type, hash);
  if (!role || roles.empty()) return {base};
  // The order of roles matters: a member gets its own role's token and those of all later roles.
  // With roles owner, editor, viewer, "editor" stops at index 1 and yields the editor and viewer
  // tokens. An unlisted role keeps the starting index 2 and yields viewer alone.
  std::size_t index = roles.size() - 1;
  for (std::size_t i = 0; i < roles.size(); ++i)
    if (roles[i] == *role) {
      index = i;
      break;
    }
  std::vector<std::string> out;
  for (std::size_t i = index; i < roles.size(); ++i) out.push_back(base + ":" + roles[i]);
  return out;
}

// The count matters only as zero or not; the tokens depend on the roles, one for each, or on the
// bare stem when there are none.
std::vector<std::string> share_tokens(std::size_t member_count, std::string_view type, const Hash& hash,
                                      std::span<const std::string> roles) {
  if (member_count == 0) return {};
  const std::string base = member_token(type, hash);
  if (roles.empty()) return {base};
  std::vector<std::string> out;
  for (const std::string& role : roles) out.push_back(base + ":" + role);
  return out;
}

// Appends to tokens and leaves earlier ones in place. The first entry matching the peer decides,
// so a later duplicate with another role adds nothing.
void collect_member_tokens(std::string_view peer_hex, const Document& doc, const Hash& hash, std::string_view type,
                           const MembershipSpec& spec, std::vector<std::string>& tokens) {
  auto members = member_keys(doc, spec);
  if (!members) return;
  for (const MemberEntry& member : *members) {
    if (member.key != peer_hex) continue;
    for (auto& token : role_share_tokens(member.role, type, hash, spec.roles)) tokens.push_back(std::move(token));
    return;
  }
}

StoreTask<PeerReadScope> Store::peer_read_scope(Bytes peer_uid) const { return scope_impl(*this, std::move(peer_uid)); }

}  // namespace vesk
