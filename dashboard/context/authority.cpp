// The command check and the URL rule. The refusal names only the command: which
// permission would have allowed it is not the page's business.
#include "dashboard/context/authority.h"

namespace vesk::context {
namespace {

// Decides whether a page may invoke a command, then whether that call may open a URL. check
// collects the matching grants, and check_open_url takes that result and follows the grants to
// their scopes. In both, a denying match wins over an allowing one, and no match means refusal.
// The collected grants are pointers into the authority's own map, so a CommandAccess must not
// outlive it. Compiled URL patterns are the only state that calls change.
bool grant_matches(const CommandGrant& g, std::string_view window, const Origin& origin, std::string_view webview) {
  if (g.origin.kind != origin.kind) return false;
  // A remote grant without a URL pattern matches no page.
  if (g.origin.kind == OriginKind::Remote && !(g.origin.url && g.origin.url->matches(origin.url))) return false;
  // Either label is enough. A grant with both pattern lists empty matches nothing.
  for (const Glob& p : g.window_patterns)
    if (p.matches(window)) return true;
  for (const Glob& p : g.webview_patterns)
    if (p.matches(webview)) return true;
  return false;
}

std::string refused(std::string_view command) { return "Command " + std::string(command) + " not allowed by ACL"; }

// Whether any "url" entry of entries matches url, compiling patterns once per state.
bool any_url_matches(const std::vector<ScopeEntry>& entries, ScopeState& state, std::string_view url) {
  // Held for the whole loop, because lookup, insertion and matching all use the shared map.
  std::lock_guard hold(state.lock);
  for (const ScopeEntry& e : entries) {
    if (!e.is_object() || !e.contains("url") || !e["url"].is_string()) continue;
    const std::string pattern = e["url"].get<std::string>();
    auto it = state.compiled.find(pattern);
    if (it == state.compiled.end()) {
      // A pattern that does not compile is stored as nullopt: it matches nothing and is not
      // compiled again.
      auto g = Glob::compile(pattern);
      it = state.compiled.emplace(pattern, g ? std::optional<Glob>(std::move(*g)) : std::nullopt).first;
    }
    if (it->second && it->second->matches(url)) return true;
  }
  return false;
}

}  // namespace

std::expected<CommandAccess, std::string> PermissionAuthority::check(std::string_view command,
                                                                     std::string_view window, const Origin& origin,
                                                                     std::string_view webview) const {
  const bool builtin = command.starts_with("plugin:");
  // The access returned here has no grants and no "plugin:" prefix, so check_open_url finds no
  // scopes for it and refuses every URL.
  if (!builtin && !app_commands_declared && origin.kind == OriginKind::Local)
    return CommandAccess{std::string(command), {}};

  const std::string name(command);
  if (auto d = denied_commands.find(name); d != denied_commands.end())
    for (const CommandGrant& g : d->second)
      if (grant_matches(g, window, origin, webview)) return std::unexpected(refused(command));

  auto a = allowed_commands.find(name);
  if (a == allowed_commands.end()) return std::unexpected(refused(command));
  CommandAccess access{name, {}};
  // Collects every match instead of stopping at the first, since each grant can bring its own
  // scope.
  for (const CommandGrant& g : a->second)
    if (grant_matches(g, window, origin, webview)) access.grants.push_back(&g);
  if (access.grants.empty()) return std::unexpected(refused(command));
  return access;
}

std::expected<void, std::string> PermissionAuthority::check_open_url(const CommandAccess& access,
                                                                     std::string_view url) const {
  struct Scoped {
    const GrantScope* scope;
    ScopeState* state;
  };
  std::vector<Scoped> scopes;
  for (const CommandGrant* g : access.grants) {
    if (!g->scope_number) continue;
    auto s = scopes_by_number.find(*g->scope_number);
    // A numbered scope counts only if it also has a state; build_permission_authority creates one
    // for each number.
    auto st = scope_state.find(*g->scope_number);
    if (s != scopes_by_number.end() && st != scope_state.end()) scopes.push_back({&s->second, st->second.get()});
  }
  // "plugin:opener|open_url" has its bar at 13, so 13 - 7 = 6 characters give "opener". Without a
  // bar, substr clamps the huge count and takes the rest.
  const std::string_view module = access.command.starts_with("plugin:")
                                      ? std::string_view(access.command).substr(7, access.command.find('|') - 7)
                                      : std::string_view();
  // Module scopes share one state, which works because the cache is keyed by pattern text alone.
  for (const auto& [key, scope] : module_scopes)
    if (!module.empty() && command_module(key) == module) scopes.push_back({&scope, module_scope_state.get()});

  const std::string no = "Not allowed to open url " + std::string(url);
  // All deny lists are read before any allow list, so a deny in one scope overrides an allow in
  // another.
  for (const Scoped& s : scopes)
    if (any_url_matches(s.scope->deny, *s.state, url)) return std::unexpected(no);
  for (const Scoped& s : scopes)
    if (any_url_matches(s.scope->allow, *s.state, url)) return {};
  return std::unexpected(no);
}

PermissionAuthority build_permission_authority(ManifestMap manifests, FrontEndPermissions permissions) {
  PermissionAuthority a;
  a.manifests = std::move(manifests);
  a.allowed_commands = std::move(permissions.allowed_commands);
  a.denied_commands = std::move(permissions.denied_commands);
  a.scopes_by_number = std::move(permissions.scopes_by_number);
  a.module_scopes = std::move(permissions.module_scopes);
  // Must follow the move of scopes_by_number, since it walks the authority's copy.
  for (const auto& [number, scope] : a.scopes_by_number) a.scope_state.emplace(number, std::make_unique<ScopeState>());
  a.module_scope_state = std::make_unique<ScopeState>();
  a.app_commands_declared = permissions.app_commands_declared;
  return a;
}

}  // namespace vesk::context
