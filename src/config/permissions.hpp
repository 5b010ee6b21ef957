#pragma once

// Command permissions: which page-callable commands exist, and the named sets that group them.
// The registry is compiled into the host from config/permissions.json by the allow-list generator
// (tools/allow_list); the same run resolves the page grant into the command allow-list, so the
// registry and the allow-list cannot disagree.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenvo::config {

// Shell operations are invoked as "plugin:{group}|{operation}"; the host's own commands by name.
inline constexpr std::string_view kShellCommandPrefix = "plugin:";

// One permission; in this host each names exactly one command, in exactly one of the two lists.
struct CommandPermission {
  std::string_view identifier;
  std::span<const std::string_view> allowed_commands;
  std::span<const std::string_view> denied_commands;
};

// A member of a named set, or a grant. An empty `manifest` means the manifest that holds the set;
// otherwise the reference is qualified and reaches into that manifest. `identifier` names a
// permission or a named set of that manifest.
struct PermissionReference {
  std::string_view manifest;
  std::string_view identifier;
};

struct NamedPermissionSet {
  std::string_view identifier;
  std::span<const PermissionReference> members;
};

// The permissions filed under one manifest key. `command_prefix` turns a command name of this
// manifest into the identifier that pages invoke: empty for the host's own commands,
// "plugin:{group}|" for a shell group.
struct PermissionManifest {
  std::string_view key;
  std::string_view command_prefix;
  std::optional<NamedPermissionSet> default_set;
  std::span<const CommandPermission> permissions;  // ordered by identifier, byte order

  const CommandPermission* find_permission(std::string_view identifier) const;
};

struct PermissionRegistry {
  std::string_view app_manifest_key;                // the key reserved for the host's own commands
  std::span<const PermissionManifest> manifests;    // ordered by key, byte order

  const PermissionManifest* find(std::string_view key) const;
  std::size_t permission_count() const;
};

// The grant of commands to pages. Only an input of the build: the host keeps its resolution.
struct PageCapability {
  std::span<const std::string_view> windows;
  std::span<const std::string_view> webviews;
  bool local = false;
  std::span<const std::string_view> remote_urls;
  std::span<const PermissionReference> permissions;
};

// Command identifiers (prefixed as pages invoke them) that a list of references stands for,
// each once, in the order first reached.
struct ResolvedCommands {
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
};

// Expands references through permissions and named sets. Fails on a reference to an unknown
// manifest, permission or set, and on a set that contains itself.
std::expected<ResolvedCommands, std::string> resolve_permission_references(
    const PermissionRegistry& registry, std::span<const PermissionReference> references);

// The registry compiled into the host.
const PermissionRegistry& permission_registry();

// The shell's page-side operations, for the shell to implement. Every one has an identifier of the
// form "plugin:{group}|{operation}". `admitted`: a member of its group's default set, so the
// allow-list admits it. `supported_in_shell`: the Linux shell implements it; an admitted operation
// without support is admitted by the allow-list and then answered as unsupported by the shell.
enum class ShellGroup : std::uint8_t { Path, Event, Window, Webview, App, Image, Resources, Menu, Tray };

struct ShellOperation {
  ShellGroup group;
  std::string_view group_name;   // "path", "event", ...
  std::string_view operation;    // "listen"
  std::string_view command;      // "plugin:event|listen"
  bool admitted;
  bool supported_in_shell;
};

// All 163, group by group in the order of the shell's core default set; within a group the
// admitted ones first, in the default set's order, then the rest.
std::span<const ShellOperation> shell_operations();
const ShellOperation* find_shell_operation(std::string_view command);

}  // namespace brenvo::config
