#pragma once
// The host's fixed configuration: identity, the one window "main", the policy of the app's own
// pages, the default window icon, and the context that the shell is built from.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_origin.hpp"
#include "config/status_page_assets.hpp"

namespace brenvo::config {

// The global name under which the shell's page-side API object is injected; the status page reads
// it from this name ("invoke" and "listen" are its members).
inline constexpr std::string_view kPageApiGlobal = "__BRENVO__";

inline constexpr std::string_view kMainWindowLabel = "main";

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // without the leading "-"
  std::string build;        // without the leading "+"

  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// Semantic Versioning 2.0.0: MAJOR.MINOR.PATCH[-PRE][+BUILD], numeric parts without leading zeros.
constexpr std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct WindowSettings {
  std::string label;
  bool create_at_start = true;
  std::string url;  // the start page, absolute
  std::string title;
  double width = 0;  // logical pixels
  double height = 0;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool visible = true;
  bool focus = true;      // takes the focus at start
  bool focusable = true;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  std::optional<std::string> user_agent;  // none: the webview's own
  bool incognito = false;
  std::optional<bool> devtools;           // none: the shell's default
  bool javascript_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool autofill_enabled = true;
  bool drag_drop_enabled = true;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the per-user data folder
  std::vector<WindowSettings> windows;
  std::string csp;
  bool with_global_api = true;
  // Packaging only; the running host takes nothing from these.
  std::string frontend_dist;
  std::string main_binary_name;
  std::vector<std::string> bundle_icons;

  const WindowSettings* window(std::string_view label) const;
};

struct PackageDetails {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
};

// 32 x 32 pixels, RGBA with 8 bits each, rows from the top; refers to read-only data in place.
struct WindowIcon {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Built beside this configuration and placed into the context by the application run.
class PermissionRegistry;
class CommandAllowList;

struct AppContext {
  AppConfig config;
  PackageDetails package;
  WindowIcon window_icon;
  StatusPageAssets assets;
  std::shared_ptr<const PermissionRegistry> permissions;
  std::shared_ptr<const CommandAllowList> allow_list;
  // The scripts injected into every page while with_global_api is on: the shell's page-side API
  // script, which the shell provides.
  std::vector<std::string_view> api_scripts;
};

AppConfig make_app_config();
PackageDetails make_package_details(const AppConfig& config);
WindowIcon default_window_icon();

// Assembles the context that the shell is built from, around the given page table.
AppContext app_context(StatusPageAssets assets);

// The path (with query and fragment) of a URI on the app's own origin, or nothing for any other
// origin: the shell serves the page table only there.
std::optional<std::string_view> app_request_path(std::string_view uri);

// Answers one request of the app's own origin from the context's page table and policy.
AppSchemeResponse serve_app_request(const AppContext& context, std::string_view request_path);

// ---------------------------------------------------------------------------------------------

namespace detail {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

constexpr std::optional<std::uint64_t> parse_version_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; in a pre-release, numeric ones have no
// leading zero.
constexpr bool valid_identifiers(std::string_view text, bool pre_release) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('.', start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty()) return false;
    bool numeric = true;
    for (char c : part) {
      if (!is_identifier_char(c)) return false;
      numeric = numeric && is_digit(c);
    }
    if (pre_release && numeric && part.size() > 1 && part[0] == '0') return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace detail

constexpr std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  std::string_view build;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    build = text.substr(plus + 1);
    if (!detail::valid_identifiers(build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre_release;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre_release = text.substr(dash + 1);
    if (!detail::valid_identifiers(pre_release, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::array<std::uint64_t, 3> numbers{};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    std::size_t dot = text.find('.');
    bool last = i + 1 == numbers.size();
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto number = detail::parse_version_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    numbers[i] = *number;
    text = last ? std::string_view() : text.substr(dot + 1);
  }
  return SemanticVersion{numbers[0], numbers[1], numbers[2], std::string(pre_release), std::string(build)};
}

}  // namespace brenvo::config
