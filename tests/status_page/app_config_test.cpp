/*
 * Checks the fixed application settings from make_app_config and make_package_details, the default
 * window icon, the context app_context builds from the embedded page table, and two parsers,
 * parse_semantic_version and app_request_path. Each test builds its own values, so no state passes
 * between tests. The assertions pin exact strings and numbers, so changing a window size, the
 * policy, the identity or the version means changing them here too.
 */
#include "config/app_config.hpp"

#include <gtest/gtest.h>

namespace brenvo::config {
namespace {

TEST(AppConfig, hasOneCentredMainWindowOnTheAppsOwnOrigin) {
  AppConfig config = make_app_config();
  ASSERT_EQ(config.windows.size(), 1u);
  // window looks a window up by name and gives nullptr when there is none, which the "models"
  // check relies on.
  const WindowSettings* main = config.window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(config.window("models"), nullptr);
  EXPECT_TRUE(main->create_at_start);
  EXPECT_EQ(main->url, "brenvo://localhost/index.html");
  EXPECT_EQ(main->title, "Brenvo");
  EXPECT_EQ(main->width, 1280);
  EXPECT_EQ(main->height, 820);
  EXPECT_EQ(main->min_width, 880);
  EXPECT_EQ(main->min_height, 600);
  // No maximum size is set: the optionals stay empty instead of holding a large number.
  EXPECT_FALSE(main->max_width.has_value());
  EXPECT_FALSE(main->max_height.has_value());
  EXPECT_TRUE(main->center);
  EXPECT_TRUE(main->resizable && main->maximizable && main->minimizable && main->closable);
  EXPECT_FALSE(main->maximized || main->fullscreen);
  EXPECT_FALSE(main->zoom_hotkeys_enabled);
  EXPECT_FALSE(main->user_agent.has_value());
}

TEST(AppConfig, carriesTheIdentityAndAPolicyThatAdmitsNoConnection) {
  AppConfig config = make_app_config();
  EXPECT_EQ(config.product_name, "Brenvo");
  EXPECT_EQ(config.identifier, "com.brenvo.app");
  EXPECT_TRUE(config.with_global_api);
  // connect-src 'none' is the part that admits no connection; the page may load only its own
  // resources, plus inline styles.
  EXPECT_EQ(config.csp, "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'none'");

  PackageDetails package = make_package_details(config);
  EXPECT_EQ(package.name, "Brenvo");
  // The version is compared as a whole struct, with empty pre-release and build parts.
  EXPECT_EQ(package.version, (SemanticVersion{0, 1, 3, "", ""}));
  EXPECT_EQ(package.authors, "");
  EXPECT_EQ(package.description, "Portable desktop host for Orvane Zelk");
}

TEST(AppConfig, windowIconIsA32PixelSquareWithTransparentCorners) {
  WindowIcon icon = default_window_icon();
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 32u * 32u * 4u);
  // Pixels are row-major RGBA, four bytes each, so the alpha of (x, y) is at (y*32 + x)*4 + 3; for
  // (31, 31) that is 1023*4 + 3 = 4095, the last byte of the 4096-byte buffer.
  auto alpha = [&](std::size_t x, std::size_t y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(31, 0), 0);
  EXPECT_EQ(alpha(0, 31), 0);
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 16), 255);
  // The square is dark: its centre is far from white.
  EXPECT_LT(icon.rgba[(16 * 32 + 4) * 4], 64);
}

TEST(AppContext, keepsTheGivenTableAndLeavesTheGrantsToTheApplicationRun) {
  AppContext context = app_context(embedded_status_page_assets());
  // Equal data pointers show that the context refers to the very table storage that
  // embedded_status_page_assets returns.
  EXPECT_EQ(context.assets.files.data(), embedded_status_page_assets().files.data());
  EXPECT_EQ(context.assets.files.size(), 7u);
  // The icon bytes are likewise the same storage that default_window_icon returns on each call.
  EXPECT_EQ(context.window_icon.rgba.data(), default_window_icon().rgba.data());
  EXPECT_EQ(context.package.version.minor, 1u);
  // Both stay null here; the test name leaves the grants to the application run.
  EXPECT_EQ(context.permissions, nullptr);
  EXPECT_EQ(context.allow_list, nullptr);
}

// Build metadata may keep leading zeros ("build.05"). The largest major accepted is
// 18446744073709551615, the largest 64-bit unsigned value, and the invalid list refuses one more
// than that.
TEST(SemanticVersion, parsesValidVersionsAndRefusesTheRest) {
  struct Valid {
    std::string_view text;
    SemanticVersion version;
  } valid[] = {
      {"0.1.3", {0, 1, 3, "", ""}},
      {"10.20.30", {10, 20, 30, "", ""}},
      {"1.0.0-alpha.1+build.05", {1, 0, 0, "alpha.1", "build.05"}},
      {"1.0.0-0.3.7", {1, 0, 0, "0.3.7", ""}},
      {"1.0.0-x-y-z.--", {1, 0, 0, "x-y-z.--", ""}},
      {"18446744073709551615.0.0", {18446744073709551615u, 0, 0, "", ""}},
  };
  for (const Valid& v : valid) {
    SCOPED_TRACE(v.text);
    EXPECT_EQ(parse_semantic_version(v.text), v.version);
  }
  // Refused are missing or extra parts, leading zeros, empty or leading-zero pre-release
  // identifiers, surrounding spaces, characters other than letters, digits and hyphen, a second
  // '+', and overflow.
  const std::string_view invalid[] = {"",         "1",         "1.2",        "1.2.3.4",   "01.2.3",
                                      "1.02.3",   "1.2.3-",    "1.2.3+",     "1.2.3-01",  "1.2.3-a..b",
                                      "a.b.c",    "1.2.3 ",    " 1.2.3",     "-1.2.3",    "1.2.3-a_b",
                                      "1..3",     "1.2.3+a+b", "18446744073709551616.0.0"};
  for (std::string_view text : invalid) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_semantic_version(text).has_value());
  }
}

// Only the exact authority localhost on the app's own scheme passes. A suffix, a port, user info,
// another host or another scheme gives nullopt. A missing path becomes "/", but a bare query comes
// back as "?x=1" with no leading slash.
TEST(AppRequestPath, acceptsOnlyTheAppsOwnOrigin) {
  struct Case {
    std::string_view uri;
    std::optional<std::string_view> path;
  } cases[] = {
      {"brenvo://localhost/index.html", "/index.html"},
      {"brenvo://localhost/main.js?v=1", "/main.js?v=1"},
      {"brenvo://localhost", "/"},
      {"brenvo://localhost?x=1", "?x=1"},
      {"brenvo://localhost.example/index.html", std::nullopt},
      {"brenvo://localhost:8080/index.html", std::nullopt},
      {"brenvo://user@localhost/index.html", std::nullopt},
      {"brenvo://other/index.html", std::nullopt},
      {"http://localhost/index.html", std::nullopt},
      {"http://127.0.0.1:4173/index.html", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(app_request_path(c.uri), c.path);
  }
}

}  // namespace
}  // namespace brenvo::config
