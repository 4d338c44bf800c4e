// The application's configuration and package metadata: names, version, identifier,
// the one window "main" and how the shell creates it, where the front end comes from,
// the package icons. Constants only, built once while the context is assembled.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dashboard/context/semver.h"
#include "dashboard/context/url.h"

namespace vesk::context {

inline constexpr std::string_view kProductName = "Vesk";
inline constexpr std::string_view kVersion = "0.1.7";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kDevServerUrl = "http://localhost:1431/";

enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class Theme { Light, Dark };

// A window as the shell creates it. Settings that only other systems' window managers
// have are left out.
struct WindowSettings {
  std::string label;
  std::string url;  // application-relative, served from the embedded front end
  bool create = true;
  std::string title;
  double width = 800.0;
  double height = 600.0;
  std::optional<double> x, y;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool hidden_title = false;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool visible = true, focus = true, focusable = true;
  bool decorations = true, shadow = true, transparent = false;
  bool maximized = false, fullscreen = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool content_protected = false, skip_taskbar = false;
  bool drag_drop_enabled = true, allow_link_preview = true, general_autofill_enabled = true;
  bool incognito = false, zoom_hotkeys_enabled = false, javascript_disabled = false;
  bool use_https_scheme = false;
  std::optional<Theme> theme;
  std::optional<bool> devtools;
  std::optional<std::string> background_color, user_agent, proxy_url, data_directory;
};

struct AssetProtocol {
  bool enabled = false;
  std::vector<std::string> scope;
};

struct SecuritySettings {
  std::optional<std::string> csp;      // for the built program
  std::optional<std::string> dev_csp;  // for development builds
  std::vector<std::string> capabilities;
  bool freeze_prototype = false;
  AssetProtocol asset_protocol;
  std::string pattern = "brownfield";  // pages talk to the shell directly
  std::map<std::string, std::string> headers;
};

struct AppSettings {
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  std::optional<std::string> tray_icon;  // the tray is built in code
  bool with_global_page_interface = false;
  bool enable_gtk_app_id = false;

  // The window of that label, or null.
  const WindowSettings* find_window(std::string_view label) const;
};

struct BuildSettings {
  Url dev_url;
  std::string frontend_dist;  // relative to dashboard/
};

struct BundleSettings {
  bool active = true;
  std::string targets = "all";
  std::vector<std::string> icons;
  std::string macos_minimum_system_version = "10.13";
  std::string ios_minimum_system_version = "15.0";
  unsigned android_min_sdk_version = 24;
};

struct ApplicationConfiguration {
  std::optional<std::string> product_name;
  std::optional<std::string> main_binary_name;
  std::optional<std::string> version;
  std::string identifier;
  std::optional<std::string> schema;
  AppSettings app;
  BuildSettings build;
  BundleSettings bundle;
  std::map<std::string, nlohmann::json> plugins;  // by plug-in name: none get settings here
};

struct PackageMetadata {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

inline constexpr std::string_view kAuthors = "Ilse Vandermeer";
inline constexpr std::string_view kDescription =
    "Manage your identities, devices, contacts and local apps on the Vesk network.";
inline constexpr std::string_view kPackageName = "vesk-dashboard-native-app";

// Every field filled; fails only when dev_url does not parse.
std::expected<ApplicationConfiguration, std::string> build_application_configuration(
    std::string_view dev_url = kDevServerUrl);

// Fails only when version does not parse.
std::expected<PackageMetadata, std::string> build_package_metadata(std::string_view version = kVersion);

}  // namespace vesk::context
