// Assembling the context. The steps run in the order the shell's start-up relies on;
// each that can fail returns its error, and the first failure ends the build with
// everything built so far released.
#include "dashboard/context/context.h"

#include <cstdio>

namespace vesk::context {

std::expected<ApplicationContext, std::string> generate_context(assets::AssetTable assets,
                                                                const ContextInputs& inputs) {
  const auto step = [&](std::string_view name) {
    if (inputs.on_step) inputs.on_step(name);
  };
  const auto fail = [](const std::string& error) { return std::unexpected(std::string(kFatalPrefix) + error); };

  step("build_application_configuration");
  auto configuration = build_application_configuration(inputs.dev_url);
  if (!configuration) return fail(configuration.error());

  step("assets");
  auto asset_block = std::make_unique<const assets::AssetTable>(assets);

  step("load_default_window_icon");
  std::optional<RgbaImage> icon =
      load_default_window_icon(inputs.icon_group, inputs.warn ? inputs.warn : [](const std::string& line) {
        std::fprintf(stderr, "[shell] %s\n", line.c_str());
      });

  step("build_package_metadata");
  auto package = build_package_metadata(inputs.version);
  if (!package) return fail(package.error());

  step("build_permission_manifests");
  ManifestMap manifests = build_permission_manifests();

  step("build_front_end_permissions");
  auto permissions = build_front_end_permissions(manifests, inputs.window_pattern);
  if (!permissions) return fail(permissions.error());

  step("build_permission_authority");
  PermissionAuthority authority = build_permission_authority(std::move(manifests), std::move(*permissions));

  step("fill");
  return ApplicationContext{
      std::move(*configuration), std::move(*package), std::nullopt,       std::move(icon),
      std::nullopt,              std::move(authority), std::move(asset_block), std::nullopt,
  };
}

}  // namespace vesk::context
