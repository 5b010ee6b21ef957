#pragma once
// The profile's module links: "profiles/node_modules/{package}" in the Zelk home, symbolic links
// into the installed runtime, and the removal of legacy plugin entries from the profile's own
// "node_modules/@brenvo".
//
// Nothing here ever deletes through a link: a link is unlinked (never its target), and a path
// that runs through a link is never descended into for deletion.

#include <expected>
#include <filesystem>
#include <string_view>

#include "support/atomic_file.hpp"
#include "support/error.hpp"

namespace brenvo {

// What `inspect_link` found at a path (its own metadata, links not followed).
struct LinkState {
  enum class Kind { Absent, NotLink, Link };
  Kind kind = Kind::Absent;
  // For a link: its target, a relative one resolved against the link's parent directory.
  std::filesystem::path target;
};

std::expected<LinkState, IoError> inspect_link(const std::filesystem::path& path);

// Unlinks the entry at `path`: a link goes, never its target; a real directory is refused by
// the system (EISDIR).
IoResult remove_link(const std::filesystem::path& path);

// Removes whatever is at `path`: a link (not its target), a file, or a whole directory tree whose
// links are unlinked, never followed. The parent directory is opened without following a link in
// its last component.
IoResult remove_profile_entry(const std::filesystem::path& path);

// Points `link_path` at `target_directory` (made absolute): a new link is made beside it under a
// temporary name ".{name}.link-{pid}-{n}" and renamed over the old link in one step. A plain
// entry at `link_path` is refused.
IoResult replace_directory_link(const std::filesystem::path& target_directory, const std::filesystem::path& link_path);

// Both compare the paths component by component in canonical form; a path that does not exist
// (the target of a dangling link) through its nearest existing ancestor.
bool is_same_directory(const std::filesystem::path& a, const std::filesystem::path& b);
// Whether `path` lies inside `directory` (or is it).
bool is_within(const std::filesystem::path& path, const std::filesystem::path& directory);

// Makes "profiles/node_modules/{package}" in the Zelk home lead to `module_directory`, unless a
// plain entry or a foreign link is there. The integration plugin's link is always the host's; an
// ordinary module's link only when it leads into the runtimes directory.
VoidResult install_module_fallback(const std::filesystem::path& runtime_root, std::string_view package,
                                   const std::filesystem::path& module_directory, bool integration_plugin);

// Removes the legacy entries of "node_modules/@brenvo" in the profile directory.
VoidResult remove_legacy_profile_plugins(const std::filesystem::path& profile_directory);

}  // namespace brenvo
