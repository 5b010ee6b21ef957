#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/allow_list.hpp"
#include "config/app_origin.hpp"

namespace brenvo::config {
namespace {

using namespace std::string_view_literals;

const CommandAllowList& host_list() {
  static const CommandAllowList list = [] {
    auto built = build_command_allow_list();
    if (!built) throw std::runtime_error(built.error());
    return std::move(*built);
  }();
  return list;
}

constexpr std::string_view kRuntime = "http://127.0.0.1:43123";
constexpr std::string_view kStatusPage = "brenvo://localhost/index.html";

struct Caller {
  std::string_view name;
  std::string_view window;
  std::string_view url;
  std::optional<std::string_view> runtime;
  bool admitted;
};

// Who calls, and whether any of the 99 listed commands is admitted from there.
const Caller kCallers[] = {
    {"status page", "main", kStatusPage, std::nullopt, true},
    {"status page while the runtime is shown elsewhere", "main", kStatusPage, kRuntime, true},
    {"status page, bare origin", "main", "brenvo://localhost", std::nullopt, true},
    {"status page in the reserved window", "models", kStatusPage, std::nullopt, true},
    {"runtime page", "main", "http://127.0.0.1:43123/chat?session=1#end", kRuntime, true},
    {"runtime page, root", "main", "http://127.0.0.1:43123/", kRuntime, true},
    {"runtime page, upper-case scheme", "main", "HTTP://127.0.0.1:43123/", kRuntime, true},
    {"runtime on port 80, page without port", "main", "http://127.0.0.1/", "http://127.0.0.1:80", true},
    {"runtime origin given with a path", "main", "http://127.0.0.1:43123/x", "http://127.0.0.1:43123/", true},
    {"another loopback port", "main", "http://127.0.0.1:8080/", kRuntime, false},
    {"page without port, runtime on its own port", "main", "http://127.0.0.1/", kRuntime, false},
    {"loopback before the runtime is shown", "main", "http://127.0.0.1:43123/", std::nullopt, false},
    {"localhost by name", "main", "http://localhost:43123/", "http://localhost:43123", false},
    {"localhost by name, runtime on 127.0.0.1", "main", "http://localhost:43123/", kRuntime, false},
    {"127.0.0.2", "main", "http://127.0.0.2:43123/", "http://127.0.0.2:43123", false},
    {"https loopback", "main", "https://127.0.0.1:43123/", "https://127.0.0.1:43123", false},
    {"https loopback, runtime over http", "main", "https://127.0.0.1:43123/", kRuntime, false},
    {"longer host", "main", "http://127.0.0.1.evil:43123/", kRuntime, false},
    {"user information before the host", "main", "http://evil.example@127.0.0.1:43123/", kRuntime, false},
    {"user information hiding the host", "main", "http://127.0.0.1:43123@evil.example/", kRuntime, false},
    {"backslash trick", "main", "http://evil.example\\@127.0.0.1:43123/", kRuntime, false},
    {"IPv4 shorthand", "main", "http://127.1:43123/", kRuntime, false},
    {"IPv6 loopback", "main", "http://[::1]:43123/", "http://[::1]:43123", false},
    {"another site", "main", "https://example.com/", kRuntime, false},
    {"app scheme, other host", "main", "brenvo://localhost.evil/", std::nullopt, false},
    {"app scheme with a port", "main", "brenvo://localhost:1/", std::nullopt, false},
    {"app scheme, upper-case host", "main", "brenvo://LOCALHOST/", std::nullopt, false},
    {"http form of the app origin", "main", "http://brenvo.localhost/index.html", std::nullopt, false},
    {"http localhost", "main", "http://localhost/index.html", std::nullopt, false},
    {"file page", "main", "file:///index.html", std::nullopt, false},
    {"blank page", "main", "about:blank", std::nullopt, false},
    {"data page", "main", "data:text/html,hi", std::nullopt, false},
    {"no origin", "main", "", std::nullopt, false},
    {"opaque origin", "main", "null", std::nullopt, false},
    {"status page in another window", "settings", kStatusPage, std::nullopt, false},
    {"runtime page in another window", "settings", "http://127.0.0.1:43123/", kRuntime, false},
    {"window label in other case", "Main", kStatusPage, std::nullopt, false},
    {"window label with a suffix", "main2", kStatusPage, std::nullopt, false},
    {"empty window label", "", kStatusPage, std::nullopt, false},
};

// The six own commands and a sample of the shell's admitted operations.
const std::string_view kListedCommands[] = {
    "zelk_status", "restart_zelk", "startup_locale", "recover_failed_plugin", "open_external_url",
    "record_client_error", "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
    "plugin:window|title", "plugin:window|is_maximized", "plugin:window|internal_toggle_maximize",
    "plugin:path|join", "plugin:app|version", "plugin:menu|new", "plugin:tray|new",
};

TEST(CommandAccess, admitsListedCommandsOnlyFromTheAppOrTheRuntimeOriginInTheMainWindow) {
  for (const auto& caller : kCallers) {
    for (auto command : kListedCommands) {
      SCOPED_TRACE(std::string(caller.name) + " / " + std::string(command));
      auto result = check_command_access(host_list(), command,
                                         {.window_label = caller.window, .page_url = caller.url,
                                          .runtime_origin = caller.runtime});
      if (caller.admitted) {
        ASSERT_TRUE(result.has_value()) << result.error();
        ASSERT_EQ(result->rules.size(), 1u);
        bool local = caller.url.starts_with("brenvo:");
        EXPECT_EQ(result->rules[0]->origin.kind, local ? AccessOriginKind::Local : AccessOriginKind::Remote);
      } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "Command " + std::string(command) + " not allowed by ACL");
      }
    }
  }
}

TEST(CommandAccess, refusesUnlistedCommandsFromEveryCaller) {
  const std::string_view unlisted[] = {
      "plugin:window|close",          "plugin:window|create",  "plugin:window|set_title",
      "plugin:window|set_size",       "plugin:window|hide",    "plugin:window|show",
      "plugin:webview|create_webview_window", "plugin:webview|create_webview", "plugin:app|set_app_theme",
      "plugin:fs|read_file",          "Zelk_status",           "zelk_status ",
      "zelk-status",                  "plugin:event|listen\n", "",
  };
  for (const auto& caller : kCallers) {
    for (auto command : unlisted) {
      SCOPED_TRACE(std::string(caller.name) + " / " + std::string(command));
      auto result = check_command_access(host_list(), command,
                                         {.window_label = caller.window, .page_url = caller.url,
                                          .runtime_origin = caller.runtime});
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), "Command " + std::string(command) + " not allowed by ACL");
    }
  }
}

TEST(CommandAccess, aWebviewLabelDoesNotStandInForTheWindow) {
  auto result = check_command_access(host_list(), "zelk_status",
                                     {.window_label = "other", .webview_label = "main", .page_url = kStatusPage});
  EXPECT_FALSE(result.has_value());
  result = check_command_access(host_list(), "zelk_status",
                                {.window_label = "main", .webview_label = "other", .page_url = kStatusPage});
  EXPECT_TRUE(result.has_value());
}

TEST(CommandAccess, theAppOriginIsTheShellsCustomScheme) {
  EXPECT_EQ(kAppOrigin, std::string(kAppScheme) + "://" + std::string(kAppHost));
  EXPECT_TRUE(is_app_origin(kAppOrigin));
  EXPECT_TRUE(is_app_origin("brenvo://localhost/index.html?x#y"));
  EXPECT_FALSE(is_app_origin("http://127.0.0.1:43123/"));
  EXPECT_FALSE(is_app_origin("http://brenvo.localhost/"));
}

// Hand-made lists for what the host's own list never exercises.
ResolvedAllowListData data_with(std::span<const ResolvedCommandData> allowed, std::span<const ResolvedCommandData> denied) {
  return {allowed, denied};
}

constexpr std::string_view kMain[] = {"main"};
constexpr std::string_view kWildWindows[] = {"ma?n", "tool-[0-9]", "panel-*"};
constexpr AccessRuleData kLocalMain[] = {{true, "", kMain, {}}};
constexpr AccessRuleData kLocalWild[] = {{true, "", kWildWindows, {}}};

TEST(CommandAccess, aDeniedCommandIsRefusedEvenWhenAllowed) {
  const ResolvedCommandData allowed[] = {{"zelk_status", kLocalMain}};
  auto list = build_command_allow_list(data_with(allowed, allowed));
  ASSERT_TRUE(list.has_value());
  auto result = check_command_access(*list, "zelk_status", {.window_label = "main", .page_url = kStatusPage});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Command zelk_status not allowed by ACL");
}

TEST(CommandAccess, windowPatternsAreWildcards) {
  const ResolvedCommandData allowed[] = {{"zelk_status", kLocalWild}};
  auto list = build_command_allow_list(data_with(allowed, {}));
  ASSERT_TRUE(list.has_value());
  struct Case {
    std::string_view window;
    bool admitted;
  };
  const Case cases[] = {{"main", true},    {"mayn", true},    {"man", false},      {"tool-7", true},
                        {"tool-x", false}, {"tool-10", false}, {"panel-", true},   {"panel-a/b", true},
                        {"Main", false},   {"xpanel-a", false}, {std::string_view("main\0x", 6), false}};
  for (const auto& c : cases) {
    auto result = check_command_access(*list, "zelk_status", {.window_label = c.window, .page_url = kStatusPage});
    EXPECT_EQ(result.has_value(), c.admitted) << c.window;
  }
}

TEST(CommandAccess, withoutAppCommandChecksOwnCommandsPassFromLocalPagesOnly) {
  CommandAllowList list = host_list();
  list.checks_app_commands = false;
  auto check = [&](std::string_view command, std::string_view url) {
    return check_command_access(list, command, {.window_label = "elsewhere", .page_url = url,
                                                .runtime_origin = kRuntime})
        .has_value();
  };
  EXPECT_TRUE(check("zelk_status", kStatusPage));
  EXPECT_TRUE(check("anything_of_the_app", kStatusPage));
  EXPECT_FALSE(check("plugin:event|listen", kStatusPage));
  EXPECT_FALSE(check("zelk_status", "http://127.0.0.1:43123/"));
}

TEST(CommandAccess, aListWithAnUnparsablePatternIsNotBuilt) {
  constexpr AccessRuleData bad[] = {{false, "http://127.0.0.1:*/admin", kMain, {}}};
  const ResolvedCommandData allowed[] = {{"zelk_status", bad}};
  auto list = build_command_allow_list(data_with(allowed, {}));
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error(), "unsupported URL pattern http://127.0.0.1:*/admin: fixed path");
}

}  // namespace
}  // namespace brenvo::config
