// The configuration record and package metadata, and the version and URL parsers they
// are built with.
#include <gtest/gtest.h>

#include "app-base/app_identifier.h"
#include "dashboard/context/configuration.h"

namespace vesk::context {
namespace {
namespace configuration_test {

// Builds the configuration and the package metadata with their default arguments and compares them
// with literal values, so a deliberate change of the window, the version or the development
// address has to be repeated here. The later tests drive parse_semver and parse_url from tables in
// which a row holds either the expected result or the exact error text. The error texts are
// compared whole, so rewording a message in a parser breaks its row.
TEST(Configuration, OneWindowMain) {
  auto c = build_application_configuration();
  ASSERT_TRUE(c.has_value()) << c.error();
  ASSERT_EQ(c->app.windows.size(), 1u);
  const WindowSettings* w = c->app.find_window("main");
  // This stops the test on a missing window, since w is dereferenced in the checks below.
  ASSERT_NE(w, nullptr);
  // Labels are matched exactly, including case.
  EXPECT_EQ(c->app.find_window("Main"), nullptr);
  EXPECT_EQ(c->app.find_window("other"), nullptr);

  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->title, "Vesk");
  EXPECT_EQ(w->width, 1200.0);
  EXPECT_EQ(w->height, 800.0);
  EXPECT_TRUE(w->hidden_title);
  EXPECT_EQ(w->title_bar_style, TitleBarStyle::Overlay);
  // The optional settings are joined with "||", so a single one that is set fails the line; the
  // message does not tell which.
  EXPECT_FALSE(w->x || w->y || w->min_width || w->min_height || w->max_width || w->max_height);
  EXPECT_FALSE(w->center || w->maximized || w->fullscreen || w->transparent);
  EXPECT_TRUE(w->create && w->resizable && w->visible && w->focus && w->decorations);
  EXPECT_FALSE(w->theme.has_value());
}

TEST(Configuration, NamesVersionAndIdentifier) {
  auto c = build_application_configuration();
  auto p = build_package_metadata();
  ASSERT_TRUE(c && p);
  EXPECT_EQ(c->product_name, "Vesk");
  EXPECT_EQ(c->main_binary_name, c->product_name);
  // The window title, the binary name and the metadata name are compared with the product name and
  // not with a literal, so they have to change together.
  EXPECT_EQ(c->app.find_window("main")->title, *c->product_name);
  EXPECT_EQ(p->name, *c->product_name);
  EXPECT_EQ(c->version, "0.1.7");
  EXPECT_EQ(p->version.text(), "0.1.7");
  EXPECT_TRUE(p->version.pre.empty() && p->version.build.empty());
  // The patch numbers compare as numbers, 7 below 10. Compared as text, "0.1.7" would come out
  // above "0.1.10".
  EXPECT_LT(p->version, *parse_semver("0.1.10"));

  // One identifier for the context and the application base's state directory.
  EXPECT_EQ(c->identifier, app_base::kAppIdentifier);
  // For these texts only the length is pinned, so an edit that keeps the length passes unnoticed
  // here.
  EXPECT_EQ(c->identifier.size(), 16u);
  EXPECT_EQ(p->authors.size(), 15u);
  EXPECT_EQ(p->description.size(), 77u);
  EXPECT_EQ(p->package_name.size(), 25u);
}

TEST(Configuration, BuildSecurityAndPlugins) {
  auto c = build_application_configuration();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->build.dev_url.scheme, "http");
  EXPECT_EQ(c->build.dev_url.host, "localhost");
  EXPECT_EQ(c->build.dev_url.port, 1431);
  EXPECT_EQ(c->build.dev_url.path, "/");
  EXPECT_FALSE(c->app.security.csp.has_value());
  EXPECT_FALSE(c->app.security.asset_protocol.enabled);
  EXPECT_EQ(c->app.security.pattern, "brownfield");
  EXPECT_TRUE(c->plugins.empty());
  EXPECT_FALSE(c->plugins.contains("opener"));
  EXPECT_FALSE(c->app.tray_icon.has_value());

  auto bad = build_application_configuration("localhost:1431");
  ASSERT_FALSE(bad.has_value());
}

TEST(SemVer, Parse) {
  const struct {
    const char* text;
    const char* error;  // null: parses and prints back
  } cases[] = {
      {"0.1.7", nullptr},
      {"10.20.30", nullptr},
      {"1.0.0-alpha.1", nullptr},
      {"1.0.0-0.3.7", nullptr},
      {"1.0.0-x-y-z.--", nullptr},
      {"1.0.0+20130313144700", nullptr},
      {"1.0.0-beta+exp.sha.5114f85", nullptr},
      {"1.2", "version \"1.2\" needs major, minor and patch numbers"},
      {"1.2.3.4", "version \"1.2.3.4\" needs major, minor and patch numbers"},
      {"01.2.3", "invalid leading zero in major number \"01\""},
      {"1.02.3", "invalid leading zero in minor number \"02\""},
      {"1.2.x", "invalid patch number \"x\""},
      {"1.2.3-", "invalid pre-release \"\""},
      {"1.2.3-01", "invalid leading zero in pre-release \"01\""},
      {"1.2.3-a..b", "invalid pre-release \"a..b\""},
      {"1.2.3+", "invalid build metadata \"\""},
      {"1.2.3+a_b", "invalid build metadata \"a_b\""},
      {"", "version \"\" needs major, minor and patch numbers"},
      {"99999999999999999999.0.0", "major number \"99999999999999999999\" is too large"},
  };
  for (const auto& c : cases) {
    auto v = parse_semver(c.text);
    if (c.error) {
      ASSERT_FALSE(v.has_value()) << c.text;
      EXPECT_EQ(v.error(), c.error) << c.text;
    } else {
      ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error();
      // A parsed version must print back exactly, which also shows that the pre-release and build
      // parts are kept unchanged.
      EXPECT_EQ(v->text(), c.text);
    }
  }
}

TEST(SemVer, Precedence) {
  // Each below the next.
  const char* chain[] = {"0.1.7",          "0.1.10",       "0.2.0",        "1.0.0-alpha",  "1.0.0-alpha.1",
                         "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                         "1.0.0",          "2.0.0",        "2.1.0",        "2.1.1"};
  // Only neighbours are compared, so the rows must stay in ascending order. They cover numbers by
  // value (beta.2 below beta.11), numeric below alphanumeric (alpha.1 below alpha.beta), a shorter
  // list below a longer one (alpha below alpha.1) and a pre-release below its release (1.0.0-rc.1
  // below 1.0.0).
  for (size_t i = 0; i + 1 < std::size(chain); i++) {
    auto a = *parse_semver(chain[i]), b = *parse_semver(chain[i + 1]);
    EXPECT_LT(a, b) << chain[i] << " < " << chain[i + 1];
    EXPECT_GT(b, a) << chain[i + 1] << " > " << chain[i];
  }
  // Equality is derived from the order, which ignores the build part, so two versions can be equal
  // and still print differently.
  EXPECT_EQ(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b"));
}

// The accepted rows show the normal form: scheme and host in lower case, an empty path turned into
// "/", the query and fragment left out of the path, and a port equal to the scheme's default (80
// for http, 443 for https) stored as no port.
TEST(Url, Parse) {
  const struct {
    const char* text;
    const char* host;
    int port;  // -1: default
    const char* path;
    const char* error;
  } cases[] = {
      {"http://localhost:1431/", "localhost", 1431, "/", nullptr},
      {"http://localhost:1431", "localhost", 1431, "/", nullptr},
      {"HTTP://LocalHost:80/a/b?q#f", "localhost", -1, "/a/b", nullptr},
      {"https://example.org:443", "example.org", -1, "/", nullptr},
      {"localhost:1431", nullptr, 0, nullptr, "unsupported URL scheme \"localhost\""},
      {"/index.html", nullptr, 0, nullptr, "relative URL without a base"},
      {"http:localhost", nullptr, 0, nullptr, "URL without a host"},
      {"http://:1431/", nullptr, 0, nullptr, "empty host"},
      {"http://localhost:99999/", nullptr, 0, nullptr, "invalid port number"},
      {"http://localhost:14x1/", nullptr, 0, nullptr, "invalid port number"},
      {"ftp://localhost/", nullptr, 0, nullptr, "unsupported URL scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.text);
    if (c.error) {
      ASSERT_FALSE(u.has_value()) << c.text;
      EXPECT_EQ(u.error(), c.error) << c.text;
      // The error rows hold null for host and path; going on to compare those with a std::string
      // would be undefined.
      continue;
    }
    ASSERT_TRUE(u.has_value()) << c.text << ": " << u.error();
    EXPECT_EQ(u->host, c.host) << c.text;
    // No real port is negative, so -1 can stand for an absent one in the table.
    EXPECT_EQ(u->port ? int(*u->port) : -1, c.port) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
  }
}

}  // namespace configuration_test
}  // namespace
}  // namespace vesk::context
