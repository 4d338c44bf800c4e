// The permission authority: the shell's manifests together with the front end's
// resolved permissions, and the two checks the shell makes with them: may this page
// invoke this command, and may open_url open this URL.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dashboard/context/glob.h"
#include "dashboard/context/manifests.h"
#include "dashboard/context/permissions.h"

namespace vesk::context {

// The calling page's origin: the application's own (served from the embedded front
// end) or a remote page with its URL. Which one a page has is the shell's to say.
struct Origin {
  OriginKind kind = OriginKind::Local;
  std::string url;
  static Origin local() { return {}; }
  static Origin remote(std::string url) { return {OriginKind::Remote, std::move(url)}; }
};

// The grants that let a call through; their scopes go with it.
struct CommandAccess {
  std::string command;
  std::vector<const CommandGrant*> grants;  // empty for the application's own commands
};

// Behind its lock, the URL patterns of a scope, compiled the first time they are used.
struct ScopeState {
  std::mutex lock;
  std::unordered_map<std::string, std::optional<Glob>> compiled;
};

struct PermissionAuthority {
  ManifestMap manifests;
  std::map<std::string, std::vector<CommandGrant>> allowed_commands;
  std::map<std::string, std::vector<CommandGrant>> denied_commands;
  std::map<uint64_t, GrantScope> scopes_by_number;
  std::map<std::string, GrantScope> module_scopes;
  std::map<uint64_t, std::unique_ptr<ScopeState>> scope_state;  // one per numbered scope
  std::unique_ptr<ScopeState> module_scope_state;
  bool app_commands_declared = false;

  // A command named "plugin:..." runs only when a grant matches the page (its origin,
  // and its window's label or web view's label) and no denying grant does. The
  // application's own commands run for its own pages without a grant, as long as it
  // declares none; from a remote page they need one. Refusal: "Command <name> not
  // allowed by ACL".
  std::expected<CommandAccess, std::string> check(std::string_view command, std::string_view window,
                                                  const Origin& origin, std::string_view webview = {}) const;

  // open_url's rule: the URL must match an allow entry of the call's scopes and no deny
  // entry. Refusal: "Not allowed to open url <url>".
  std::expected<void, std::string> check_open_url(const CommandAccess& access, std::string_view url) const;
};

PermissionAuthority build_permission_authority(ManifestMap manifests, FrontEndPermissions permissions);

}  // namespace vesk::context
