// The front end's command permissions as the shell checks them: what the page in the
// window "main" may invoke, what it may not, who else may not, and which URLs open_url
// may open; and the resolved record against the commands the program grants.
#include <gtest/gtest.h>

#include <set>

#include "dashboard/context/authority.h"
#include "dashboard/context/permissions.h"

namespace vesk::context {
namespace {
namespace permissions_test {

// Runs the path that a command takes through the permissions: the manifests are built, the grant
// is resolved against them, both go into one authority, and check() is asked about a command, a
// window label and an origin. A successful check returns an access, and check_open_url() needs
// that access to know which URL scopes apply. Most tests use the program's own grant;
// ResolutionRules resolves an invented one to reach rules that the program's grant does not touch.
// Refusals are mostly compared with their full text.
PermissionAuthority program_authority() {
  ManifestMap manifests = build_permission_manifests();
  auto permissions = build_front_end_permissions(manifests);
  EXPECT_TRUE(permissions.has_value()) << permissions.error();
  // The manifests may be moved only here, after the grant has been resolved against them.
  return build_permission_authority(std::move(manifests), std::move(*permissions));
}

std::string refusal(const std::string& command) { return "Command " + command + " not allowed by ACL"; }

const Origin kLocal = Origin::local();

TEST(Permissions, WindowButtonsAndDragging) {
  const PermissionAuthority a = program_authority();
  // The commands come from several modules (window, event, app, opener, resources), so a default
  // set that drops out of the grant shows up here.
  for (const char* command :
       {"plugin:window|minimize", "plugin:window|toggle_maximize", "plugin:window|is_maximized",
        "plugin:window|close", "plugin:window|start_dragging", "plugin:window|show", "plugin:window|unminimize",
        "plugin:window|set_focus", "plugin:window|title", "plugin:event|listen", "plugin:app|version",
        "plugin:opener|open_url", "plugin:resources|close"}) {
    auto access = a.check(command, "main", kLocal);
    ASSERT_TRUE(access.has_value()) << command << ": " << access.error();
    // A plugin command is allowed by at least one grant. The program's own commands differ: they
    // pass with an empty list, as OwnCommands checks.
    EXPECT_FALSE(access->grants.empty()) << command;
    // The web view's label plays no part: no grant names one.
    EXPECT_TRUE(a.check(command, "main", kLocal, "other-view").has_value()) << command;
  }
}

// The list mixes commands that are simply not granted with names that match nothing: an unknown
// command, a trailing blank, a capital letter in the module and a bare "plugin:". Names are
// compared exactly, and all get the same refusal, so a caller cannot tell an unknown command from
// a forbidden one.
TEST(Permissions, RefusedCommands) {
  const PermissionAuthority a = program_authority();
  for (const std::string command :
       {"plugin:window|maximize", "plugin:window|unmaximize", "plugin:window|hide", "plugin:window|set_title",
        "plugin:window|set_size", "plugin:window|set_always_on_top", "plugin:autostart|enable",
        "plugin:autostart|disable", "plugin:autostart|is_enabled", "plugin:opener|open_path",
        "plugin:opener|reveal_item_in_dir", "plugin:window-state|save_window_state",
        "plugin:window-state|restore_state", "plugin:window-state|filename", "plugin:log|log",
        "plugin:window|no_such_command", "plugin:window|minimize ", "plugin:Window|minimize", "plugin:"}) {
    auto access = a.check(command, "main", kLocal);
    ASSERT_FALSE(access.has_value()) << command;
    EXPECT_EQ(access.error(), refusal(command));
  }
}

// Every granted command is refused to any window but "main" and to any remote page.
TEST(Permissions, OnlyTheMainWindowOfTheOwnOrigin) {
  const PermissionAuthority a = program_authority();
  // With no allowed commands the loops below would check nothing and pass.
  ASSERT_FALSE(a.allowed_commands.empty());
  for (const auto& [command, grants] : a.allowed_commands) {
    // The labels are near misses of "main": longer, shorter, in other case and empty. They show
    // that the pattern has to match the whole label.
    for (const char* window : {"main2", "Main", "", "mai", "settings"}) {
      // The web view is named "main" on purpose: its label must not make up for a wrong window
      // label.
      auto access = a.check(command, window, kLocal, "main");
      ASSERT_FALSE(access.has_value()) << command << " in " << window;
      EXPECT_EQ(access.error(), refusal(command));
    }
    // The second address is that of the development server. Passed as a remote origin it is
    // refused like any other, since no grant names a remote URL.
    for (const char* url : {"https://example.org/", "http://localhost:1431/"})
      EXPECT_FALSE(a.check(command, "main", Origin::remote(url)).has_value()) << command << " from " << url;
  }
}

// Names without the "plugin:" prefix belong to the program itself. They need no grant from a local
// page, yet a remote page is still refused.
TEST(Permissions, OwnCommands) {
  const PermissionAuthority a = program_authority();
  for (const std::string command : {"rpc_init", "rpc_send", "webui_log"}) {
    auto local = a.check(command, "main", kLocal);
    ASSERT_TRUE(local.has_value()) << command;
    EXPECT_TRUE(local->grants.empty());
    auto remote = a.check(command, "main", Origin::remote("https://example.org/"));
    ASSERT_FALSE(remote.has_value()) << command;
    EXPECT_EQ(remote.error(), refusal(command));
  }
}

TEST(Permissions, OpenUrlOnlyHttps) {
  const PermissionAuthority a = program_authority();
  // The access is kept because it carries the scope that the URL checks below depend on.
  auto access = a.check("plugin:opener|open_url", "main", kLocal);
  ASSERT_TRUE(access.has_value());
  for (const char* url : {"https://x", "https://example.org/a/b?c=d#e", "https://"}) {
    auto r = a.check_open_url(*access, url);
    EXPECT_TRUE(r.has_value()) << url << ": " << r.error();
  }
  for (const std::string url : {"mailto:x", "tel:+15550100", "http://example.org/", "file:///etc/passwd",
                                "javascript:alert(1)", "HTTPS://x", " https://x", "ftp://x", ""}) {
    auto r = a.check_open_url(*access, url);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error(), "Not allowed to open url " + url);
  }
  // Another command's access carries no URL scope.
  auto other = a.check("plugin:window|show", "main", kLocal);
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(a.check_open_url(*other, "https://x").has_value());
}

// The record matches the program's grant: these commands, one grant each (two for
// is_maximized, allowed by the window's default set and by its own permission).
TEST(Permissions, ResolvedRecord) {
  ManifestMap manifests = build_permission_manifests();
  auto p = build_front_end_permissions(manifests);
  ASSERT_TRUE(p.has_value());
  // The map sorts the modules, and the commands of each are listed in byte order, so the names
  // built from it come out in the same order as the keys of allowed_commands. A new command must
  // be put in its sorted place or the comparison fails.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "toolkit_version", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
        "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
        "set_text", "text"}},
      {"opener", {"open_url"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "minimize", "monitor_from_point",
        "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "set_focus",
        "show", "start_dragging", "theme", "title", "toggle_maximize", "unminimize"}},
  };
  std::vector<std::string> names;
  for (const auto& [module, commands] : expected)
    for (const std::string& c : commands) names.push_back("plugin:" + module + "|" + c);
  std::vector<std::string> got;
  size_t grants = 0;
  for (const auto& [name, list] : p->allowed_commands) {
    got.push_back(name);
    grants += list.size();
    for (const CommandGrant& g : list) {
      EXPECT_EQ(g.origin.kind, OriginKind::Local) << name;
      ASSERT_EQ(g.window_patterns.size(), 1u) << name;
      EXPECT_EQ(g.window_patterns[0].pattern(), "main") << name;
      EXPECT_TRUE(g.webview_patterns.empty()) << name;
      // Only open_url carries a scope number, and it is the key 1 of scopes_by_number, checked
      // further down. All the other grants must have none.
      EXPECT_EQ(g.scope_number, name == "plugin:opener|open_url" ? std::optional<uint64_t>(1) : std::nullopt)
          << name;
    }
  }
  EXPECT_EQ(got, names);  // also in the byte order of the names
  EXPECT_EQ(got.size(), 100u);
  // One more than the 100 commands, because is_maximized has two grants.
  EXPECT_EQ(grants, 101u);
  EXPECT_EQ(p->allowed_commands.at("plugin:window|is_maximized").size(), 2u);

  ASSERT_EQ(p->scopes_by_number.size(), 1u);
  const GrantScope& s = p->scopes_by_number.at(1);
  // The size is asserted first because the next line reads the first entry.
  ASSERT_EQ(s.allow.size(), 1u);
  EXPECT_EQ(s.allow[0], ScopeEntry({{"url", "https://**"}}));
  EXPECT_TRUE(s.deny.empty());
  EXPECT_TRUE(p->denied_commands.empty());
  EXPECT_TRUE(p->module_scopes.empty());  // the opener's default URLs are not granted
  EXPECT_FALSE(p->app_commands_declared);
}

// The check's own rules, over grants the program does not make: a deny wins, remote
// grants need their URL, web-view labels count where a grant names them, and scopes
// given with a permission that names no command hold for its whole module.
TEST(Permissions, ResolutionRules) {
  ManifestMap manifests = build_permission_manifests();
  Capability c;
  c.windows = {"tool-*"};
  c.webviews = {"panel"};
  // With local access off, the remote URL is the only origin that this grant accepts.
  c.local = false;
  c.remote_urls = {"https://app.example/**"};
  // The same command is both allowed and denied. The last permission names no command at all, so
  // its URLs have to reach open_url by way of the module's scope.
  c.permissions = {{"core:window:allow-hide", {}},
                   {"core:window:deny-hide", {}},
                   {"core:window:allow-show", {}},
                   {"opener:allow-open-url", {}},
                   {"opener:allow-default-urls", {}}};
  auto p = resolve_capability(manifests, c);
  ASSERT_TRUE(p.has_value()) << p.error();
  // The manifests and the resolved record are both moved, so neither may be read after this line.
  const PermissionAuthority a = build_permission_authority(std::move(manifests), std::move(*p));
  const Origin remote = Origin::remote("https://app.example/page");

  // The window and the origin both match the allowing grant, so only the deny can cause this
  // refusal.
  EXPECT_EQ(a.check("plugin:window|hide", "tool-1", remote).error(), refusal("plugin:window|hide"));
  EXPECT_TRUE(a.check("plugin:window|show", "tool-1", remote).has_value());
  // Window and web-view patterns are alternatives: "main" does not match "tool-*", but the web
  // view "panel" is enough. The next line changes that label and nothing matches any more.
  EXPECT_TRUE(a.check("plugin:window|show", "main", remote, "panel").has_value());
  EXPECT_FALSE(a.check("plugin:window|show", "main", remote, "other").has_value());
  // The label matches here, but the page's URL is outside the pattern.
  EXPECT_FALSE(a.check("plugin:window|show", "tool-1", Origin::remote("https://other.example/")).has_value());
  // The application's own page is refused too, because this grant is for remote pages only.
  EXPECT_FALSE(a.check("plugin:window|show", "tool-1", kLocal).has_value());

  // The permission for open_url has no scope of its own, so the four kinds of URL accepted below
  // come from allow-default-urls. A file URL is in none of its entries and is refused.
  auto open = a.check("plugin:opener|open_url", "tool-1", remote);
  ASSERT_TRUE(open.has_value());
  for (const char* url : {"mailto:x", "tel:1", "http://x", "https://x"})
    EXPECT_TRUE(a.check_open_url(*open, url).has_value()) << url;
  EXPECT_FALSE(a.check_open_url(*open, "file:///x").has_value());

  // The four ways to name nothing: an unknown permission of a known module, an unknown module, a
  // name without a colon and an unknown set.
  for (const char* bad : {"core:window:allow-fly", "nothing:default", "no-module", "core:window:sets-of-nothing"}) {
    Capability w = front_end_capability();
    // The bad name is added to an otherwise valid grant, which shows that a single one fails the
    // whole resolution and is not skipped.
    w.permissions.push_back({bad, {}});
    EXPECT_FALSE(resolve_capability(build_permission_manifests(), w).has_value()) << bad;
  }
  auto unclosed = build_front_end_permissions(build_permission_manifests(), "[main");
  ASSERT_FALSE(unclosed.has_value());
  // The pattern's own error must come through unchanged, since it names the text that has to be
  // corrected.
  EXPECT_EQ(unclosed.error(), "unclosed character set in pattern \"[main\"");
}

TEST(Glob, Matching) {
  // The rows pair up to show the limits of each sign: "*" stops at a slash while "**" crosses it,
  // "?" takes exactly one character, and "!" inside brackets turns the set round. The pattern has
  // to cover the whole text, so "*.js" does not match "app.json".
  const struct {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"main", "main", true},          {"main", "main2", false},       {"main", "", false},
      {"https://**", "https://x", true}, {"https://**", "https://x/y/z", true},
      {"https://**", "https:/x", false}, {"https://**", "mailto:x", false},
      {"https://*", "https://x", true}, {"https://*", "https://x/y", false},
      {"tool-?", "tool-1", true},      {"tool-?", "tool-12", false},   {"*", "a/b", false},
      {"**", "a/b", true},             {"[a-c]x", "bx", true},         {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},         {"a*b*c", "aXbYc", true},       {"a*b*c", "aXbY", false},
      {"*.js", "app.js", true},        {"*.js", "app.json", false},
  };
  for (const auto& c : cases) {
    auto g = Glob::compile(c.pattern);
    // A pattern that does not compile stops the test before the next line uses it.
    ASSERT_TRUE(g.has_value()) << c.pattern;
    EXPECT_EQ(g->matches(c.text), c.match) << c.pattern << " ~ " << c.text;
  }
  // Linear in the text, however many stars.
  EXPECT_FALSE(Glob::compile("**a**a**a**a**a**b")->matches(std::string(200000, 'a')));
  // Bad patterns are refused when compiled, so they never get as far as matching: a set without
  // its closing bracket, and a range whose end lies before its start.
  EXPECT_FALSE(Glob::compile("[ab").has_value());
  EXPECT_FALSE(Glob::compile("[z-a]").has_value());
}

}  // namespace permissions_test
}  // namespace
}  // namespace vesk::context
