#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/allow_list.hpp"
#include "config/permissions.hpp"

namespace brenvo::config {
namespace {

using namespace std::string_view_literals;

const std::vector<std::string_view> kOwnCommands = {"zelk_status",          "restart_zelk",     "startup_locale",
                                                    "recover_failed_plugin", "open_external_url", "record_client_error",
                                                    "zelk_page_token"};

TEST(PermissionRegistry, holdsElevenManifestsAndThreeHundredFortyPermissions) {
  const auto& registry = permission_registry();
  EXPECT_EQ(registry.manifests.size(), 11u);
  EXPECT_EQ(registry.permission_count(), 340u);

  std::vector<std::string_view> keys;
  for (const auto& m : registry.manifests) keys.push_back(m.key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(std::set<std::string_view>(keys.begin(), keys.end()).size(), keys.size());

  const auto* app = registry.find(registry.app_manifest_key);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->permissions.size(), 14u);
  EXPECT_FALSE(app->default_set.has_value());
  EXPECT_EQ(app->command_prefix, "");

  const auto* core = registry.find("core");
  ASSERT_NE(core, nullptr);
  EXPECT_TRUE(core->permissions.empty());
  ASSERT_TRUE(core->default_set.has_value());
  std::vector<std::string_view> members;
  for (const auto& r : core->default_set->members) {
    EXPECT_EQ(r.identifier, "default");
    members.push_back(r.manifest);
  }
  EXPECT_EQ(members, (std::vector<std::string_view>{"core:path", "core:event", "core:window", "core:webview",
                                                    "core:app", "core:image", "core:resources", "core:menu",
                                                    "core:tray"}));
}

TEST(PermissionRegistry, everyPermissionNamesOneCommandWithAnAllowAndADenyPerCommand) {
  for (const auto& manifest : permission_registry().manifests) {
    SCOPED_TRACE(std::string(manifest.key));
    std::vector<std::string_view> identifiers;
    std::map<std::string, int> allow_count, deny_count;
    for (const auto& p : manifest.permissions) {
      identifiers.push_back(p.identifier);
      ASSERT_EQ(p.allowed_commands.size() + p.denied_commands.size(), 1u) << p.identifier;
      bool allows = p.allowed_commands.size() == 1;
      std::string command(allows ? p.allowed_commands[0] : p.denied_commands[0]);
      std::string expected = std::string(allows ? "allow-" : "deny-") + command;
      std::replace(expected.begin(), expected.end(), '_', '-');
      EXPECT_EQ(p.identifier, expected);
      ++(allows ? allow_count : deny_count)[command];
    }
    EXPECT_TRUE(std::is_sorted(identifiers.begin(), identifiers.end()));
    EXPECT_EQ(allow_count.size(), deny_count.size());
    for (const auto& [command, n] : allow_count) {
      EXPECT_EQ(n, 1) << command;
      EXPECT_EQ(deny_count[command], 1) << command;
    }
  }
}

TEST(PermissionRegistry, groupsDefineAndAdmitTheirOperations) {
  struct Group {
    std::string_view name;
    std::size_t defined;
    std::size_t admitted;
  };
  const Group groups[] = {{"path", 8, 8},     {"event", 4, 4},     {"window", 78, 28},
                          {"webview", 18, 4}, {"app", 15, 8},      {"image", 5, 5},
                          {"resources", 1, 1}, {"menu", 22, 22},   {"tray", 12, 12}};
  std::size_t defined_total = 0;
  for (const auto& group : groups) {
    SCOPED_TRACE(std::string(group.name));
    const auto* m = permission_registry().find("core:" + std::string(group.name));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->permissions.size(), 2 * group.defined);
    EXPECT_EQ(m->command_prefix, "plugin:" + std::string(group.name) + "|");
    ASSERT_TRUE(m->default_set.has_value());
    EXPECT_EQ(m->default_set->members.size(), group.admitted);
    for (const auto& r : m->default_set->members) {
      EXPECT_TRUE(r.manifest.empty());
      EXPECT_TRUE(r.identifier.starts_with("allow-")) << r.identifier;
      EXPECT_NE(m->find_permission(r.identifier), nullptr) << r.identifier;
    }
    defined_total += group.defined;
  }
  EXPECT_EQ(defined_total, 163u);
}

// The host's grant, stated independently of the data file: the shell's core default set and the
// six allow- permissions of the app's own manifest.
ResolvedCommands resolve_host_grant() {
  const auto& registry = permission_registry();
  std::vector<PermissionReference> grant = {{"core", "default"}};
  std::vector<std::string> names;
  for (auto command : kOwnCommands) {
    std::string name = "allow-" + std::string(command);
    std::replace(name.begin(), name.end(), '_', '-');
    names.push_back(name);
  }
  for (const auto& name : names) grant.push_back({registry.app_manifest_key, name});
  auto resolved = resolve_permission_references(registry, grant);
  EXPECT_TRUE(resolved.has_value()) << resolved.error();
  return resolved.value_or(ResolvedCommands{});
}

TEST(CommandAllowListResolution, equalsTheGrantResolvedFromTheCompiledRegistry) {
  ResolvedCommands resolved = resolve_host_grant();
  EXPECT_EQ(resolved.allowed.size(), 99u);
  EXPECT_TRUE(resolved.denied.empty()) << "a deny- permission is granted";

  const auto& data = resolved_allow_list_data();
  std::vector<std::string> compiled;
  for (const auto& c : data.allowed) compiled.emplace_back(c.command);
  EXPECT_TRUE(std::is_sorted(compiled.begin(), compiled.end()));
  std::sort(resolved.allowed.begin(), resolved.allowed.end());
  EXPECT_EQ(compiled, resolved.allowed);
  EXPECT_TRUE(data.denied.empty());

  for (auto command : kOwnCommands) {
    EXPECT_TRUE(std::binary_search(compiled.begin(), compiled.end(), std::string(command))) << command;
  }
}

TEST(CommandAllowListResolution, everyCommandHasTheLocalThenTheRemoteRule) {
  auto list = build_command_allow_list();
  ASSERT_TRUE(list.has_value()) << list.error();
  EXPECT_EQ(list->allowed.size(), 99u);
  EXPECT_TRUE(list->denied.empty());
  EXPECT_TRUE(list->command_scopes.empty());
  EXPECT_TRUE(list->global_scopes.empty());
  EXPECT_TRUE(list->checks_app_commands);
  for (const auto& [command, rules] : list->allowed) {
    SCOPED_TRACE(command);
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].origin.kind, AccessOriginKind::Local);
    EXPECT_FALSE(rules[0].origin.pattern.has_value());
    EXPECT_EQ(rules[1].origin.kind, AccessOriginKind::Remote);
    ASSERT_TRUE(rules[1].origin.pattern.has_value());
    EXPECT_EQ(rules[1].origin.pattern->text(), "http://127.0.0.1:*");
    for (const auto& rule : rules) {
      ASSERT_EQ(rule.window_patterns.size(), 2u);
      EXPECT_EQ(rule.window_patterns[0].text(), "main");
      EXPECT_EQ(rule.window_patterns[1].text(), "models");
      EXPECT_TRUE(rule.webview_patterns.empty());
      EXPECT_FALSE(rule.scope.has_value());
    }
  }
}

TEST(ShellOperations, tableMatchesTheRegistryAndTheAllowList) {
  auto ops = shell_operations();
  ASSERT_EQ(ops.size(), 163u);
  auto list = build_command_allow_list();
  ASSERT_TRUE(list.has_value());

  std::set<std::string_view> commands;
  std::map<std::string_view, std::pair<int, int>> per_group;  // admitted, supported
  std::vector<std::string_view> group_order;
  std::size_t admitted = 0;
  for (const auto& op : ops) {
    SCOPED_TRACE(std::string(op.command));
    EXPECT_TRUE(commands.insert(op.command).second);
    EXPECT_EQ(op.command, "plugin:" + std::string(op.group_name) + "|" + std::string(op.operation));
    EXPECT_EQ(list->allowed.contains(op.command), op.admitted);
    EXPECT_TRUE(!op.supported_in_shell || op.admitted);
    EXPECT_EQ(find_shell_operation(op.command), &op);
    if (group_order.empty() || group_order.back() != op.group_name) group_order.push_back(op.group_name);
    per_group[op.group_name].first += op.admitted;
    per_group[op.group_name].second += op.supported_in_shell;
    admitted += op.admitted;
  }
  EXPECT_EQ(admitted, 92u);
  EXPECT_EQ(group_order, (std::vector<std::string_view>{"path", "event", "window", "webview", "app", "image",
                                                        "resources", "menu", "tray"}));
  // What a WebKitGTK shell can offer: paths, events, window and webview queries with the maximize
  // toggle, and application information; images, resources, menus and tray icons it cannot.
  std::map<std::string_view, std::pair<int, int>> expected = {
      {"path", {8, 8}},  {"event", {4, 4}}, {"window", {28, 26}}, {"webview", {4, 3}}, {"app", {8, 6}},
      {"image", {5, 0}}, {"resources", {1, 0}}, {"menu", {22, 0}}, {"tray", {12, 0}}};
  EXPECT_EQ(per_group, expected);
  EXPECT_EQ(find_shell_operation("zelk_status"), nullptr);
}

TEST(ShellOperations, onlyQueriesAndTheMaximizeToggleOfWindowsAreAdmitted) {
  for (auto command : {"plugin:window|create"sv, "plugin:window|close"sv, "plugin:window|hide"sv,
                       "plugin:window|show"sv, "plugin:window|set_title"sv, "plugin:window|set_size"sv,
                       "plugin:window|destroy"sv, "plugin:window|set_position"sv, "plugin:window|toggle_maximize"sv,
                       "plugin:webview|create_webview"sv, "plugin:webview|create_webview_window"sv,
                       "plugin:webview|webview_close"sv, "plugin:app|app_hide"sv}) {
    const auto* op = find_shell_operation(command);
    ASSERT_NE(op, nullptr) << command;
    EXPECT_FALSE(op->admitted) << command;
  }
  for (auto command : {"plugin:window|title"sv, "plugin:window|is_maximized"sv, "plugin:window|available_monitors"sv,
                       "plugin:window|internal_toggle_maximize"sv, "plugin:event|listen"sv,
                       "plugin:webview|internal_toggle_devtools"sv}) {
    const auto* op = find_shell_operation(command);
    ASSERT_NE(op, nullptr) << command;
    EXPECT_TRUE(op->admitted) << command;
  }
}

// A small registry of our own to exercise the resolver's failures.
TEST(PermissionReferences, unknownNamesAndSelfContainingSetsFail) {
  constexpr std::string_view allow_a[] = {"a"};
  constexpr std::string_view deny_a[] = {"a"};
  const CommandPermission permissions[] = {{"allow-a", allow_a, {}}, {"deny-a", {}, deny_a}};
  const PermissionReference loop_members[] = {{"", "allow-a"}, {"loop", "default"}};
  const PermissionReference deny_members[] = {{"", "deny-a"}};
  const PermissionManifest manifests[] = {
      {"deny", "", NamedPermissionSet{"default", deny_members}, permissions},
      {"loop", "x|", NamedPermissionSet{"default", loop_members}, permissions},
      {"plain", "p|", std::nullopt, permissions},
  };
  const PermissionRegistry registry{"plain", manifests};

  struct Case {
    PermissionReference grant;
    std::string error;
  };
  const Case failures[] = {
      {{"missing", "default"}, "unknown permission manifest: missing"},
      {{"plain", "allow-b"}, "unknown permission allow-b in manifest plain"},
      {{"plain", "default"}, "unknown permission default in manifest plain"},
      {{"", "allow-a"}, "unqualified grant: allow-a"},
      {{"loop", "default"}, "permission set contains itself: loop:default"},
  };
  for (const auto& c : failures) {
    auto resolved = resolve_permission_references(registry, std::span(&c.grant, 1));
    ASSERT_FALSE(resolved.has_value()) << c.error;
    EXPECT_EQ(resolved.error(), c.error);
  }

  const PermissionReference grants[] = {{"plain", "allow-a"}, {"deny", "default"}, {"plain", "allow-a"}};
  auto resolved = resolve_permission_references(registry, grants);
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->allowed, std::vector<std::string>{"p|a"});
  EXPECT_EQ(resolved->denied, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace brenvo::config
