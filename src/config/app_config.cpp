#include "config/app_config.hpp"

namespace brenvo::config {

// The pixels of resources/window-icon-32x32.rgba, compiled in by the build.
extern const std::array<std::uint8_t, 32 * 32 * 4> kDefaultWindowIconRgba;

namespace {

constexpr std::string_view kProductName = "Brenvo";
constexpr std::string_view kVersion = "0.1.3";
constexpr std::string_view kIdentifier = "com.brenvo.app";
constexpr std::string_view kDescription = "Portable desktop host for Orvane Zelk";

// A version that does not parse stops the build rather than the start.
static_assert(parse_semantic_version(kVersion).has_value());

// Pages reach the host only through the shell's script message handlers, which are no network
// endpoints, so connect-src admits nothing. script-src is added with the page's hash sources when a
// document is served.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'none'";

WindowSettings main_window() {
  WindowSettings window;
  window.label = std::string(kMainWindowLabel);
  window.url = std::string(kAppOrigin) + "/index.html";
  window.title = std::string(kProductName);
  window.width = 1280;
  window.height = 820;
  window.min_width = 880;
  window.min_height = 600;
  window.center = true;
  return window;
}

}  // namespace

const WindowSettings* AppConfig::window(std::string_view label) const {
  for (const WindowSettings& settings : windows) {
    if (settings.label == label) return &settings;
  }
  return nullptr;
}

AppConfig make_app_config() {
  AppConfig config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = std::string(kIdentifier);
  config.windows.push_back(main_window());
  config.csp = std::string(kContentSecurityPolicy);
  config.with_global_api = true;
  config.frontend_dist = "../src";
  config.main_binary_name = "Brenvo_0.1.3_lite_x86";
  config.bundle_icons = {"icons/icon.png",        "icons/32x32.png", "icons/128x128.png",
                         "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  return config;
}

PackageDetails make_package_details(const AppConfig& config) {
  PackageDetails package;
  package.name = config.product_name;
  // The compile-time check above guarantees the fixed version parses.
  package.version = parse_semantic_version(config.version).value();
  package.description = std::string(kDescription);
  return package;
}

WindowIcon default_window_icon() { return WindowIcon{kDefaultWindowIconRgba, 32, 32}; }

AppContext app_context(StatusPageAssets assets) {
  AppContext context;
  context.config = make_app_config();
  context.package = make_package_details(context.config);
  context.window_icon = default_window_icon();
  context.assets = assets;
  return context;
}

std::optional<std::string_view> app_request_path(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return std::nullopt;
  std::string_view rest = uri.substr(kAppOrigin.size());
  if (rest.empty()) return std::string_view("/");
  if (rest.front() == '/') return rest;
  if (rest.front() == '?' || rest.front() == '#') return rest;  // the root with a query or fragment
  return std::nullopt;  // another host ("localhost.evil"), a port or user information
}

AppSchemeResponse serve_app_request(const AppContext& context, std::string_view request_path) {
  return serve_status_page(context.assets, context.config.csp, request_path);
}

}  // namespace brenvo::config
