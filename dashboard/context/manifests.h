// The shell's permission manifests: for each module, the permissions it offers (allow
// or deny one command, or a scope) and its default set. The front end's grants are
// resolved against them (permissions.h); the command check itself never reads them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk::context {

// One scope entry: a map from text keys to values, such as {"url": "https://**"}.
using ScopeEntry = nlohmann::json;

struct Permission {
  std::string identifier;
  std::vector<std::string> allow_commands;
  std::vector<std::string> deny_commands;
  std::vector<ScopeEntry> scope_allow;
  std::vector<ScopeEntry> scope_deny;
};

struct PermissionManifest {
  std::vector<std::string> default_set;  // the set "default"
  std::map<std::string, Permission> permissions;
  std::map<std::string, std::vector<std::string>> sets;  // further named sets
};

// By module key ("autostart", "core", "core:app", ..., "window-state").
using ManifestMap = std::map<std::string, PermissionManifest>;

ManifestMap build_permission_manifests();

// The module in command names: the manifest key without its leading "core:".
std::string_view command_module(std::string_view manifest_key);

// "allow-" or "deny-" and the command with each "_" written "-".
std::string permission_id(std::string_view verb, std::string_view command);

}  // namespace vesk::context
