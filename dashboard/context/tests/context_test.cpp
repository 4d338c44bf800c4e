// Assembling the application context: the finished record, the order of its steps,
// a failing step ending the build there, a missing icon leaving only a warning, and the
// start-up's exit code 101 when the context cannot be built.
#include <gtest/gtest.h>

#include "dashboard/assets/generator/asset_builder.h"
#include "dashboard/context/context.h"
#include "dashboard/context/context_thread.h"

namespace vesk::context {
namespace {
namespace context_test {

// A two-file table that the context must carry unchanged.
struct Assets {
  // Owns the data that table() gives a view of, so an Assets object must outlive the table and the
  // context made from it.
  assets::build::BuiltTable built;
  Assets() {
    // The tests below count on exactly this content: two entries to iterate, the one byte '1' in
    // the script, and a single hash for the page.
    const std::vector<assets::build::SourceFile> files = {{"/index.html", {'<', 'p', '>'}}, {"/a.js", {'1'}}};
    built = *assets::build::build_table(files);
  }
  assets::AssetTable table() { return built.view(); }
};

// The names in the order in which on_step reports them. The failure test cuts its expected lists
// out of this one, so a new or moved step is entered here once.
const std::vector<std::string> kSteps = {
    "build_application_configuration", "assets",          "load_default_window_icon",
    "build_package_metadata",          "build_permission_manifests", "build_front_end_permissions",
    "build_permission_authority",      "fill"};

TEST(Context, TheRecord) {
  Assets a;
  const assets::AssetTable table = a.table();
  std::vector<std::string> steps, warnings;
  ContextInputs inputs;
  // Each name is copied into a string, because the view need not stay valid after the callback
  // returns.
  inputs.on_step = [&](std::string_view s) { steps.emplace_back(s); };
  inputs.warn = [&](const std::string& w) { warnings.push_back(w); };
  auto c = generate_context(table, inputs);
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(steps, kSteps);
  EXPECT_TRUE(warnings.empty());

  EXPECT_EQ(c->configuration.product_name, "Vesk");
  EXPECT_EQ(c->package.version.text(), "0.1.7");
  EXPECT_FALSE(c->app_icon_bytes.has_value());
  EXPECT_FALSE(c->tray_icon.has_value());
  EXPECT_FALSE(c->plugin_page_scripts.has_value());
  ASSERT_TRUE(c->default_window_icon.has_value());
  EXPECT_EQ(c->default_window_icon->width, 32u);
  EXPECT_EQ(c->default_window_icon->height, 32u);
  // 32 x 32 pixels of four bytes each make 4096.
  EXPECT_EQ(c->default_window_icon->rgba.size(), 4096u);

  // The asset table, moved in unchanged, with its four operations.
  ASSERT_NE(c->assets, nullptr);
  // The same address shows that the entries were not copied: the context still points into the
  // data that the local Assets object owns.
  EXPECT_EQ(c->assets->entries.data(), table.entries.data());
  EXPECT_EQ(c->assets->hash_key, table.hash_key);
  c->assets->prepare();
  EXPECT_EQ(c->assets->get("/a.js"), std::vector<uint8_t>{'1'});
  EXPECT_EQ(c->assets->iterate().size(), 2u);
  EXPECT_EQ(c->assets->page_hashes("/index.html").size(), 1u);

  const PermissionAuthority& auth = c->authority;
  EXPECT_EQ(auth.manifests.size(), 14u);
  EXPECT_TRUE(auth.manifests.at("core").permissions.empty());
  EXPECT_EQ(auth.manifests.at("core").default_set.size(), 9u);
  EXPECT_EQ(auth.manifests.at("core:window").default_set.size(), 28u);
  // This permission names no commands, so its URLs would apply to the whole opener module if it
  // were granted. The empty module_scopes below shows that it is not.
  const Permission& urls = auth.manifests.at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.allow_commands.empty() && urls.deny_commands.empty());
  EXPECT_EQ(urls.scope_allow.size(), 4u);
  // The single numbered scope, 1, is the one that restricts open_url.
  EXPECT_EQ(auth.scope_state.size(), 1u);
  EXPECT_TRUE(auth.scope_state.contains(1));
  EXPECT_NE(auth.module_scope_state, nullptr);
  EXPECT_TRUE(auth.denied_commands.empty());
  EXPECT_TRUE(auth.module_scopes.empty());
  EXPECT_FALSE(auth.app_commands_declared);
  EXPECT_EQ(auth.allowed_commands.size(), 100u);
}

// The first step that fails ends the build: the steps after it never run.
TEST(Context, FailingStepEndsTheBuild) {
  // Each case spoils one input and leaves the rest at their defaults, so the failure can come only
  // from the step that reads that input.
  const struct {
    const char* name;
    ContextInputs inputs;
    const char* last_step;
    const char* error;
  } cases[] = {
      {"development server", {.dev_url = "localhost:1431"}, "build_application_configuration",
       "unsupported URL scheme \"localhost\""},
      {"version", {.version = "0.1"}, "build_package_metadata",
       "version \"0.1\" needs major, minor and patch numbers"},
      {"window pattern", {.window_pattern = "[main"}, "build_front_end_permissions",
       "unclosed character set in pattern \"[main\""},
  };
  for (const auto& c : cases) {
    Assets a;
    // The row is const and its inputs lack callbacks, so a copy gets the ones for this run.
    ContextInputs inputs = c.inputs;
    std::vector<std::string> steps;
    inputs.on_step = [&](std::string_view s) { steps.emplace_back(s); };
    inputs.warn = [](const std::string&) {};
    auto ctx = generate_context(a.table(), inputs);
    ASSERT_FALSE(ctx.has_value()) << c.name;
    EXPECT_EQ(ctx.error(), std::string(kFatalPrefix) + c.error) << c.name;
    // This guards the back() below, which is undefined on an empty vector.
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), c.last_step) << c.name;
    const auto at = std::find(kSteps.begin(), kSteps.end(), c.last_step);
    // The end is exclusive, hence the + 1. For the bad version, build_package_metadata stands at
    // index 3, so the first four names are expected and nothing after them.
    EXPECT_EQ(steps, std::vector<std::string>(kSteps.begin(), at + 1)) << c.name;
  }
}

TEST(Context, MissingIconIsOnlyAWarning) {
  Assets a;
  // Three bytes cannot even hold a PNG signature, so this image fails to decode, while the empty
  // group fails for want of an image. Both have to end the same way.
  const std::vector<uint8_t> broken = {1, 2, 3};
  const IconImage group[] = {{32, broken}};
  for (std::span<const IconImage> g : {std::span<const IconImage>(), std::span<const IconImage>(group)}) {
    std::vector<std::string> warnings;
    ContextInputs inputs{.icon_group = g, .warn = [&](const std::string& w) { warnings.push_back(w); }};
    auto c = generate_context(a.table(), inputs);
    ASSERT_TRUE(c.has_value()) << c.error();
    EXPECT_FALSE(c->default_window_icon.has_value());
    // One warning per build, not one per image tried.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with(kIconWarning)) << warnings[0];
    // The permission steps come after the icon step, so a full command count shows that the build
    // carried on past the failure.
    EXPECT_EQ(c->authority.allowed_commands.size(), 100u);
  }
}

TEST(ContextThread, BuildsOnItsOwnThread) {
  Assets a;
  auto c = build_context_on_thread(a.table());
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_NE(c->configuration.app.find_window("main"), nullptr);
  EXPECT_EQ(c->assets->iterate().size(), 2u);
}

TEST(ContextThreadDeathTest, FailedBuildExits101) {
  // In this style the child process starts the test binary afresh and does not merely fork, which
  // matters because code under test may start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Assets a;
  // The statement runs in a child process, and both the exit code and the error output are
  // checked. The pattern is a regular expression, hence the escaped parentheses, and it also fixes
  // the order: first the cause, then the message about the context.
  EXPECT_EXIT(context_or_exit(a.table(), {.version = "zero"}), testing::ExitedWithCode(101),
              "called `Result::unwrap\\(\\)` on an `Err` value: version \"zero\" needs major, minor and patch "
              "numbers\n.*the generated context panicked during creation");
}

}  // namespace context_test
}  // namespace
}  // namespace vesk::context
