// The application context: the one record the shell builds the application from
// (configuration, package metadata, icons, the permission authority, the embedded
// front end's asset table) and its assembly in a fixed order. Everything in it is
// constant but the default window icon, which is decoded when the record is built.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard/assets/asset_table.h"
#include "dashboard/context/authority.h"
#include "dashboard/context/configuration.h"
#include "dashboard/context/icon.h"
#include "dashboard/context/permissions.h"

namespace vesk::context {

struct ApplicationContext {
  ApplicationConfiguration configuration;
  PackageMetadata package;
  std::optional<std::vector<uint8_t>> app_icon_bytes;  // none
  std::optional<RgbaImage> default_window_icon;
  std::optional<RgbaImage> tray_icon;  // none: the shell draws the tray's icon itself
  PermissionAuthority authority;
  std::unique_ptr<const assets::AssetTable> assets;
  std::optional<std::vector<std::string>> plugin_page_scripts;  // none
};

// The constants the context is made of. The program uses the defaults; tests change
// one to see a step fail.
struct ContextInputs {
  std::string_view version = kVersion;
  std::string_view dev_url = kDevServerUrl;
  std::string_view window_pattern = kMainWindow;
  std::span<const IconImage> icon_group = program_icon_group();
  std::function<void(const std::string&)> warn = {};  // the icon's warning; null: standard error
  std::function<void(std::string_view)> on_step = {};  // each step's name as it starts
};

// The prefix of a failed build's error, followed by the error of the step that failed.
inline constexpr std::string_view kFatalPrefix = "called `Result::unwrap()` on an `Err` value: ";

// Builds the record in this order: the configuration, the asset block, the default
// window icon, the package metadata, the permission manifests, the front-end
// permissions, the permission authority, then the record itself. A value that does not
// parse or compile stops the build at its step.
std::expected<ApplicationContext, std::string> generate_context(assets::AssetTable assets,
                                                                const ContextInputs& inputs = {});

}  // namespace vesk::context
