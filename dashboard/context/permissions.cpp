// Resolving the program's grant: permission sets expand in place, each permission adds
// one grant to every command it names, and a scope given with the grant gets the next
// scope number.
#include "dashboard/context/permissions.h"

namespace vesk::context {
namespace {

// Turns a capability into maps of allowed and denied commands, each command with the grants that
// cover it. For every permission reference, a Resolver flattens sets into single permissions,
// grants_for builds the grants from the capability's origins and patterns, and resolve_capability
// files them under the full command name. The first unknown name or malformed pattern ends the
// work with an error, and no partial result is returned.
constexpr int kMaxSetDepth = 8;

// The pointers in found refer into the manifests, which must stay unchanged while a Resolver is in
// use.
struct Resolver {
  const ManifestMap& manifests;
  std::vector<std::pair<std::string, const Permission*>> found;  // manifest key, permission

  std::expected<void, std::string> expand(const std::string& id, int depth) {
    // Depth starts at 0, so levels 0 to 8 pass and the ninth nested level fails. This also stops a
    // set that includes itself.
    if (depth > kMaxSetDepth) return std::unexpected("permission sets nest too deeply at " + id);
    // The last colon separates module and name, because module keys may hold one too:
    // "core:window:allow-show" splits into "core:window" and "allow-show".
    const size_t colon = id.rfind(':');
    if (colon == std::string::npos) return std::unexpected("permission " + id + " names no module");
    const std::string key = id.substr(0, colon), name = id.substr(colon + 1);
    auto m = manifests.find(key);
    if (m == manifests.end()) return std::unexpected("unknown module in permission " + id);
    const PermissionManifest& manifest = m->second;

    const std::vector<std::string>* set = nullptr;
    // Sets are looked up before permissions, so a set hides a permission of the same name, and
    // "default" always means default_set.
    if (name == "default") set = &manifest.default_set;
    else if (auto s = manifest.sets.find(name); s != manifest.sets.end()) set = &s->second;
    if (set) {
      // A member without a colon is completed with the current module: "allow-log" in "log"
      // becomes "log:allow-log".
      for (const std::string& member : *set)
        if (auto r = expand(member.find(':') == std::string::npos ? key + ":" + member : member, depth + 1); !r)
          return r;
      return {};
    }
    auto p = manifest.permissions.find(name);
    if (p == manifest.permissions.end()) return std::unexpected("unknown permission " + id);
    found.emplace_back(key, &p->second);
    return {};
  }
};

std::expected<std::vector<Glob>, std::string> compile_all(const std::vector<std::string>& patterns) {
  std::vector<Glob> out;
  for (const std::string& p : patterns) {
    auto g = Glob::compile(p);
    if (!g) return std::unexpected(g.error());
    out.push_back(std::move(*g));
  }
  return out;
}

// The grants one permission gives a command: one per origin the capability names, each
// with its own freshly compiled patterns.
std::expected<std::vector<CommandGrant>, std::string> grants_for(const Capability& cap,
                                                                 std::optional<uint64_t> scope) {
  std::vector<GrantOrigin> origins;
  // A capability that is neither local nor has remote URLs yields no origins, and therefore no
  // grants.
  if (cap.local) origins.push_back({OriginKind::Local, std::nullopt});
  for (const std::string& url : cap.remote_urls) {
    auto g = Glob::compile(url);
    if (!g) return std::unexpected(g.error());
    origins.push_back({OriginKind::Remote, std::move(*g)});
  }
  std::vector<CommandGrant> out;
  for (GrantOrigin& o : origins) {
    auto windows = compile_all(cap.windows);
    if (!windows) return std::unexpected(windows.error());
    auto webviews = compile_all(cap.webviews);
    if (!webviews) return std::unexpected(webviews.error());
    out.push_back({std::move(o), std::move(*windows), std::move(*webviews), scope});
  }
  return out;
}

// For example, "core:window" and "start_dragging" give "plugin:window|start_dragging".
std::string command_name(std::string_view manifest_key, std::string_view command) {
  return "plugin:" + std::string(command_module(manifest_key)) + "|" + std::string(command);
}

}  // namespace

// The window actions are listed one by one because "core:default" brings in only the window's
// queries. "allow-is-maximized" is reached both ways, so that command ends up with two grants.
Capability front_end_capability(std::string_view window_pattern) {
  Capability c;
  c.windows = {std::string(window_pattern)};
  c.local = true;
  c.permissions = {
      {"core:default", {}},
      {"core:window:allow-show", {}},
      {"core:window:allow-unminimize", {}},
      {"core:window:allow-set-focus", {}},
      {"core:window:allow-minimize", {}},
      {"core:window:allow-toggle-maximize", {}},
      {"core:window:allow-is-maximized", {}},
      {"core:window:allow-close", {}},
      {"core:window:allow-start-dragging", {}},
      {"opener:allow-open-url", {{ScopeEntry{{"url", "https://**"}}}, {}}},
  };
  return c;
}

std::expected<FrontEndPermissions, std::string> resolve_capability(const ManifestMap& manifests,
                                                                   const Capability& capability) {
  FrontEndPermissions out;
  uint64_t next_scope = 1;
  for (const PermissionRef& ref : capability.permissions) {
    Resolver r{manifests, {}};
    if (auto e = r.expand(ref.identifier, 0); !e) return std::unexpected(e.error());
    std::optional<uint64_t> scope;
    if (!ref.scope.empty()) {
      // Only references with a scope use up a number, and all commands of one reference share it.
      // In front_end_capability the opener entry comes last but is the only one with a scope, so
      // it gets number 1.
      scope = next_scope++;
      out.scopes_by_number[*scope] = ref.scope;
    }
    for (const auto& [key, p] : r.found) {
      for (const auto* list : {&p->allow_commands, &p->deny_commands}) {
        auto& target = list == &p->allow_commands ? out.allowed_commands : out.denied_commands;
        for (const std::string& command : *list) {
          // Built anew for each command, since the grants are moved into that command's slot
          // below.
          auto grants = grants_for(capability, scope);
          if (!grants) return std::unexpected(grants.error());
          // The slot is created even when there are no grants, so a named command then appears
          // with an empty list. Grants from later references are appended after earlier ones.
          auto& slot = target[command_name(key, command)];
          for (CommandGrant& g : *grants) slot.push_back(std::move(g));
        }
      }
      if (p->allow_commands.empty() && p->deny_commands.empty() && (!p->scope_allow.empty() || !p->scope_deny.empty())) {
        GrantScope& s = out.module_scopes[key];
        s.allow.insert(s.allow.end(), p->scope_allow.begin(), p->scope_allow.end());
        s.deny.insert(s.deny.end(), p->scope_deny.begin(), p->scope_deny.end());
      }
    }
  }
  return out;
}

// A malformed window_pattern passes front_end_capability unnoticed and fails when grants_for first
// compiles it.
std::expected<FrontEndPermissions, std::string> build_front_end_permissions(const ManifestMap& manifests,
                                                                            std::string_view window_pattern) {
  return resolve_capability(manifests, front_end_capability(window_pattern));
}

}  // namespace vesk::context
