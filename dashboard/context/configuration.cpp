// The configuration's values. The window "main" differs from a default window in its
// title, size and title bar; everything else is stated as the default it is.
#include "dashboard/context/configuration.h"

#include "app-base/app_identifier.h"

namespace vesk::context {

// Fills the application's configuration and package metadata from constants, leaving the other
// fields at their header defaults. Each builder first parses its one text argument and, on
// failure, returns the parser's error without building anything. The window lookup scans in order
// and returns the first match as a pointer into the vector, valid only until that vector changes
// or goes away.
const WindowSettings* AppSettings::find_window(std::string_view label) const {
  for (const WindowSettings& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

std::expected<ApplicationConfiguration, std::string> build_application_configuration(std::string_view dev_url) {
  auto url = parse_url(dev_url);
  if (!url) return std::unexpected(url.error());

  ApplicationConfiguration c;
  c.product_name = std::string(kProductName);
  c.main_binary_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(app_base::kAppIdentifier);

  WindowSettings main;
  main.label = std::string(kMainWindow);
  main.url = "index.html";
  main.title = std::string(kProductName);
  main.width = 1200.0;
  main.height = 800.0;
  main.hidden_title = true;
  main.title_bar_style = TitleBarStyle::Overlay;
  c.app.windows.push_back(std::move(main));

  c.build.dev_url = std::move(*url);
  c.build.frontend_dist = "web/dist";
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  return c;
}

std::expected<PackageMetadata, std::string> build_package_metadata(std::string_view version) {
  auto v = parse_semver(version);
  if (!v) return std::unexpected(v.error());
  // Values follow the member order of PackageMetadata. The last three are all string views, so
  // swapping them would still compile.
  return PackageMetadata{std::string(kProductName), std::move(*v), kAuthors, kDescription, kPackageName};
}

}  // namespace vesk::context
