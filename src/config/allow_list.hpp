#pragma once

// The command allow-list: which command a page may invoke, from which window and origin. It is the
// build-time resolution of the permission registry's page grant (see permissions.hpp); at run time
// only its patterns are compiled. The shell calls check_command_access for every invocation before
// any handler runs.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/allow_list_origin.hpp"

namespace brenvo::config {

// A window or webview label pattern: "*" any run of characters, "?" one character, "[...]" one
// character of a class. A pattern without these matches only the identical label, case included.
class WildcardPattern {
 public:
  explicit WildcardPattern(std::string text) : text_(std::move(text)) {}
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

enum class AccessOriginKind : std::uint8_t { Local, Remote };

// `Local`: pages the shell serves itself on the app's own origin. `Remote`: pages whose origin the
// URL pattern matches.
struct AccessOrigin {
  AccessOriginKind kind = AccessOriginKind::Local;
  std::optional<UrlPattern> pattern;  // set exactly for Remote
};

struct CommandAccessRule {
  AccessOrigin origin;
  std::vector<WildcardPattern> window_patterns;
  std::vector<WildcardPattern> webview_patterns;
  std::optional<std::uint64_t> scope;
};

using CommandRules = std::map<std::string, std::vector<CommandAccessRule>, std::less<>>;
using ScopeTable = std::map<std::uint64_t, nlohmann::json>;

struct CommandAllowList {
  CommandRules allowed;
  CommandRules denied;
  ScopeTable command_scopes;
  ScopeTable global_scopes;
  // True: the list governs the host's own commands as well as the shell's. False would let an own
  // command invoked from a local page through unchecked.
  bool checks_app_commands = true;
};

// The allow-list in the static form the generator writes: the resolution of the grant.
struct AccessRuleData {
  bool local;
  std::string_view remote_pattern;  // set exactly when !local
  std::span<const std::string_view> window_patterns;
  std::span<const std::string_view> webview_patterns;
};

struct ResolvedCommandData {
  std::string_view command;
  std::span<const AccessRuleData> rules;
};

struct ResolvedAllowListData {
  std::span<const ResolvedCommandData> allowed;  // ordered by command, byte order
  std::span<const ResolvedCommandData> denied;
};

// The resolution compiled into the host.
const ResolvedAllowListData& resolved_allow_list_data();

// Compiles the patterns of a resolved list. Fails when a URL pattern does not parse.
std::expected<CommandAllowList, std::string> build_command_allow_list(const ResolvedAllowListData& data);
// The host's allow-list, from the compiled-in resolution.
std::expected<CommandAllowList, std::string> build_command_allow_list();

// Who invokes: all of it comes from the shell's own view of the calling webview, never from the
// invocation message.
struct PageCaller {
  std::string_view window_label;
  // Our shell gives each window one webview with the window's label; nullopt means exactly that.
  std::optional<std::string_view> webview_label;
  // The calling webview's current URL (or just its origin).
  std::string_view page_url;
  // The origin that the host navigated this window to for the runtime's web interface
  // ("http://127.0.0.1:43123"), or nullopt while it shows none. A remote page is admitted only on
  // exactly this origin: any local process can serve a page on another loopback port.
  std::optional<std::string_view> runtime_origin;
};

struct AccessGrant {
  std::vector<const CommandAccessRule*> rules;  // the rules that matched, in list order
};

// "Command {} not allowed by ACL", with the command as invoked.
std::string command_refusal_text(std::string_view command);

// Admitted with the matching rules, or refused with command_refusal_text(command).
std::expected<AccessGrant, std::string> check_command_access(const CommandAllowList& list,
                                                             std::string_view command,
                                                             const PageCaller& caller);

// Whether a page URL is on the app's own origin (kAppOrigin).
bool is_app_origin(std::string_view page_url);

}  // namespace brenvo::config
