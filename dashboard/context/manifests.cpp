// The fourteen manifests as data: the commands each module knows, which give one allow
// and one deny permission each, and the default sets. A module lists the commands the
// page may be granted and those it is expressly not (window maximize, opener paths).
#include "dashboard/context/manifests.h"

namespace vesk::context {
namespace {

// Holds the command lists of the modules and expands them into the manifest map that capabilities
// are resolved against. tables() assembles one row per module, and build_permission_manifests
// turns each command of a row into an allow and a deny permission. permission_id spells both the
// permissions and the default sets made by allow_all, so the names in a set meet the keys of the
// map.
struct ModuleTable {
  const char* key;
  std::vector<std::string> commands;
  std::vector<std::string> default_set;  // "allow-..." of this module, or other sets by full name
};

// Only allow permissions go into a default set made here; the deny twins exist in the manifest but
// must be named explicitly. For example, "emit_to" yields "allow-emit-to".
std::vector<std::string> allow_all(const std::vector<std::string>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) out.push_back(permission_id("allow", c));
  return out;
}

const std::vector<std::string> kAppCommands = {
    "bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
    "toolkit_version", "version"};
const std::vector<std::string> kEventCommands = {"emit", "emit_to", "listen", "unlisten"};
const std::vector<std::string> kImageCommands = {"from_bytes", "from_path", "new", "rgba", "size"};
const std::vector<std::string> kMenuCommands = {
    "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
    "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
    "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
    "text"};
const std::vector<std::string> kPathCommands = {"basename", "dirname",   "extname", "is_absolute",
                                                "join",     "normalize", "resolve", "resolve_directory"};
const std::vector<std::string> kTrayCommands = {
    "get_by_id",  "new",       "remove_by_id", "set_icon",    "set_icon_as_template", "set_icon_with_as_template",
    "set_menu",   "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"};
const std::vector<std::string> kWebviewCommands = {"get_all_webviews", "internal_toggle_devtools",
                                                   "webview_position", "webview_size"};
// The window's default set: every query of the window's state and nothing that changes it.
const std::vector<std::string> kWindowDefault = {
    "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
    "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
    "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
    "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
    "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"};
// These commands get permissions but stay out of the window's default set, so a capability has to
// name each one it wants, such as "core:window:allow-close".
const std::vector<std::string> kWindowActions = {
    "close", "hide", "maximize", "minimize", "set_always_on_top", "set_focus", "set_size", "set_title", "show",
    "start_dragging", "toggle_maximize", "unmaximize", "unminimize"};

// Returns fresh rows by value, which lets the caller move the default sets out of them. The
// window's commands are the queries and the actions together, while its default set is built from
// the queries alone.
std::vector<ModuleTable> tables() {
  std::vector<std::string> window = kWindowDefault;
  window.insert(window.end(), kWindowActions.begin(), kWindowActions.end());
  // Default-set names without a colon belong to the row's own module. The "core" row has no
  // commands and refers to other modules' sets, so its entries carry the full key, as in
  // "core:path:default".
  return {
      {"autostart", {"enable", "disable", "is_enabled"}, {"allow-enable", "allow-disable", "allow-is-enabled"}},
      {"core",
       {},
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
        "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
        "core:tray:default"}},
      {"core:app", kAppCommands, allow_all(kAppCommands)},
      {"core:event", kEventCommands, allow_all(kEventCommands)},
      {"core:image", kImageCommands, allow_all(kImageCommands)},
      {"core:menu", kMenuCommands, allow_all(kMenuCommands)},
      {"core:path", kPathCommands, allow_all(kPathCommands)},
      {"core:resources", {"close"}, {"allow-close"}},
      {"core:tray", kTrayCommands, allow_all(kTrayCommands)},
      {"core:webview", kWebviewCommands, allow_all(kWebviewCommands)},
      {"core:window", window, allow_all(kWindowDefault)},
      {"log", {"log"}, {"allow-log"}},
      {"opener",
       {"open_url", "open_path", "reveal_item_in_dir"},
       {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
      {"window-state",
       {"filename", "restore_state", "save_window_state"},
       {"allow-filename", "allow-restore-state", "allow-save-window-state"}},
  };
}

}  // namespace

// "core:window" gives "window"; "opener" and plain "core" lack the prefix and come back unchanged.
// The result is a view into the argument, so it must not outlive that text.
std::string_view command_module(std::string_view manifest_key) {
  return manifest_key.starts_with("core:") ? manifest_key.substr(5) : manifest_key;
}

// The command "remove_at" gives "deny-remove-at". Two commands of one module that differ only in
// "_" against "-" would share an identifier, and the emplace in build_permission_manifests would
// keep just the first.
std::string permission_id(std::string_view verb, std::string_view command) {
  std::string id = std::string(verb) + "-" + std::string(command);
  for (char& c : id)
    if (c == '_') c = '-';
  return id;
}

ManifestMap build_permission_manifests() {
  ManifestMap out;
  // The reference is not const because the default set is moved out of the row; the loop keeps the
  // temporary vector alive until it ends.
  for (ModuleTable& t : tables()) {
    PermissionManifest m;
    m.default_set = std::move(t.default_set);
    for (const std::string& c : t.commands) {
      for (const char* verb : {"allow", "deny"}) {
        Permission p;
        p.identifier = permission_id(verb, c);
        (verb[0] == 'a' ? p.allow_commands : p.deny_commands).push_back(c);
        // The permission keeps the command with its underscores, as command names need it, while
        // the key uses dashes. The key is copied from p.identifier before p is moved into the
        // map's value.
        m.permissions.emplace(p.identifier, std::move(p));
      }
    }
    out.emplace(t.key, std::move(m));
  }
  // The opener's default URLs: a scope of its own, for no command.
  Permission urls;
  // With no command to attach to, this permission reaches the result as a scope for the whole
  // module: resolve_capability adds its patterns to module_scopes under "opener".
  urls.identifier = "allow-default-urls";
  for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"}) urls.scope_allow.push_back({{"url", pattern}});
  // This has to follow the loop. Were the "opener" entry created earlier, the loop's emplace would
  // find the key taken and drop the module's commands and default set.
  out["opener"].permissions.emplace(urls.identifier, std::move(urls));
  return out;
}

}  // namespace vesk::context
