/*
 * Compiles the resolved allow and deny data into per-command rule lists, then checks each page
 * call against them. The check parses the caller's page origin and refuses denied or unlisted
 * commands. Otherwise it grants the call with every allowed rule whose origin and window or
 * webview labels agree. The grant points into the list's own rules, so the list must outlive it.
 */
#include "config/allow_list.hpp"

#include <fnmatch.h>

#include "config/app_origin.hpp"
#include "config/permissions.hpp"

namespace brenvo::config {
namespace {

const PageOrigin& app_origin() {
  // Built once on first use and compared whole against each parsed page origin.
  static const PageOrigin origin{std::string(kAppScheme), std::string(kAppHost), std::nullopt};
  return origin;
}

// One bad remote pattern fails the whole compile with its parse error. A command listed twice
// keeps only its later rules, since insert_or_assign replaces the earlier entry.
std::expected<CommandRules, std::string> compile(std::span<const ResolvedCommandData> commands) {
  CommandRules out;
  for (const auto& command : commands) {
    std::vector<CommandAccessRule> rules;
    for (const auto& data : command.rules) {
      CommandAccessRule rule;
      // A local rule carries no pattern: it agrees only with pages on the app's own origin.
      if (data.local) {
        rule.origin.kind = AccessOriginKind::Local;
      } else {
        auto pattern = UrlPattern::parse(data.remote_pattern);
        if (!pattern) return std::unexpected(pattern.error());
        rule.origin.kind = AccessOriginKind::Remote;
        rule.origin.pattern = std::move(*pattern);
      }
      for (auto window : data.window_patterns) rule.window_patterns.emplace_back(std::string(window));
      for (auto webview : data.webview_patterns) rule.webview_patterns.emplace_back(std::string(webview));
      rules.push_back(std::move(rule));
    }
    out.insert_or_assign(std::string(command.command), std::move(rules));
  }
  return out;
}

// An empty pattern list matches no label.
bool any_matches(const std::vector<WildcardPattern>& patterns, std::string_view label) {
  for (const auto& pattern : patterns) {
    if (pattern.matches(label)) return true;
  }
  return false;
}

}  // namespace

bool WildcardPattern::matches(std::string_view label) const {
  // fnmatch reads C strings: a label with an embedded NUL would be cut short, so it matches nothing.
  if (label.find('\0') != std::string_view::npos) return false;
  // With flags 0, '*' also matches '/' and a leading dot.
  return fnmatch(text_.c_str(), std::string(label).c_str(), 0) == 0;
}

std::expected<CommandAllowList, std::string> build_command_allow_list(const ResolvedAllowListData& data) {
  CommandAllowList list;
  // Allowed is compiled before denied, so when both hold a bad pattern the allowed list's error is
  // returned.
  auto allowed = compile(data.allowed);
  if (!allowed) return std::unexpected(allowed.error());
  auto denied = compile(data.denied);
  if (!denied) return std::unexpected(denied.error());
  list.allowed = std::move(*allowed);
  list.denied = std::move(*denied);
  return list;
}

std::expected<CommandAllowList, std::string> build_command_allow_list() {
  return build_command_allow_list(resolved_allow_list_data());
}

std::string command_refusal_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

bool is_app_origin(std::string_view page_url) {
  auto origin = parse_page_origin(page_url);
  return origin && *origin == app_origin();
}

std::expected<AccessGrant, std::string> check_command_access(const CommandAllowList& list,
                                                             std::string_view command,
                                                             const PageCaller& caller) {
  auto refuse = [&] { return std::unexpected(command_refusal_text(command)); };

  // A page without a usable origin calls nothing.
  auto origin = parse_page_origin(caller.page_url);
  if (!origin) return refuse();
  bool local = *origin == app_origin();

  // The runtime's origin, if the window shows the runtime; a remote page must be exactly on it.
  std::optional<PageOrigin> runtime;
  if (caller.runtime_origin) runtime = parse_page_origin(*caller.runtime_origin);
  // A local page never counts as on the runtime origin, so remote rules cannot grant it anything.
  bool on_runtime_origin = !local && runtime && *runtime == *origin;

  // With the flag off (never in this host) the own commands would pass unchecked from the app's
  // own pages. Only shell commands carry the shell prefix.
  if (!list.checks_app_commands && local && !command.starts_with(kShellCommandPrefix)) return AccessGrant{};

  // A denial wins over any allow entry for the same command.
  if (list.denied.contains(command)) return refuse();
  auto entry = list.allowed.find(command);
  if (entry == list.allowed.end()) return refuse();

  // A caller without a webview label is matched by its window label against the webview patterns
  // too.
  std::string_view webview_label = caller.webview_label.value_or(caller.window_label);
  AccessGrant grant;
  // Every agreeing rule is collected, not just the first.
  for (const auto& rule : entry->second) {
    bool origin_agrees = rule.origin.kind == AccessOriginKind::Local
                             ? local
                             : (on_runtime_origin && rule.origin.pattern && rule.origin.pattern->matches(*origin));
    if (!origin_agrees) continue;
    if (any_matches(rule.webview_patterns, webview_label) || any_matches(rule.window_patterns, caller.window_label)) {
      grant.rules.push_back(&rule);
    }
  }
  if (grant.rules.empty()) return refuse();
  return grant;
}

}  // namespace brenvo::config
