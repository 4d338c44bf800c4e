// The front end's command permissions: the one grant of the program (the window
// "main", pages of the application's own origin, the core default sets, eight window
// commands and the opener's open_url limited to https) resolved against the shell's
// manifests into the commands it allows, each with who may call it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard/context/glob.h"
#include "dashboard/context/manifests.h"

namespace vesk::context {

enum class OriginKind { Local, Remote };

// Where a calling page must come from: the application's own origin, or a remote
// origin whose URL matches the pattern.
struct GrantOrigin {
  OriginKind kind = OriginKind::Local;
  std::optional<Glob> url;
};

struct CommandGrant {
  GrantOrigin origin;
  std::vector<Glob> window_patterns;
  std::vector<Glob> webview_patterns;
  std::optional<uint64_t> scope_number;
};

struct GrantScope {
  std::vector<ScopeEntry> allow;
  std::vector<ScopeEntry> deny;
  bool empty() const { return allow.empty() && deny.empty(); }
};

struct FrontEndPermissions {
  std::map<std::string, std::vector<CommandGrant>> allowed_commands;  // by "plugin:<module>|<command>"
  std::map<std::string, std::vector<CommandGrant>> denied_commands;
  std::map<uint64_t, GrantScope> scopes_by_number;
  std::map<std::string, GrantScope> module_scopes;  // by manifest key, for every command of it
  bool app_commands_declared = false;
};

// A permission named by "<manifest key>:<permission or set>", with a scope of the
// grant's own for the commands it allows.
struct PermissionRef {
  std::string identifier;
  GrantScope scope;
};

// What one grant gives to which pages.
struct Capability {
  std::vector<std::string> windows;  // glob patterns of window labels
  std::vector<std::string> webviews;
  bool local = true;
  std::vector<std::string> remote_urls;  // glob patterns of remote page URLs
  std::vector<PermissionRef> permissions;
};

// The program's grant; window_pattern is "main".
Capability front_end_capability(std::string_view window_pattern = "main");

// Expands every permission (sets recursively) into grants: one per command per
// permission that allows or denies it, in the order the permissions are met. A
// permission's scope entries that come with no command hold for its whole module.
std::expected<FrontEndPermissions, std::string> resolve_capability(const ManifestMap& manifests,
                                                                   const Capability& capability);

std::expected<FrontEndPermissions, std::string> build_front_end_permissions(
    const ManifestMap& manifests, std::string_view window_pattern = "main");

}  // namespace vesk::context
