#include "platform/zelk/profile_links.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "os/remove_tree.hpp"
#include "os/unique_fd.hpp"
#include "support/desktop_log.hpp"
#include "support/utf8.hpp"

namespace brenvo {
namespace fs = std::filesystem;

namespace {

// Temporary link names have a counter of their own, apart from the temporary file names.
std::atomic<std::uint64_t> link_name_counter{0};

std::unexpected<IoError> last_error() { return std::unexpected(IoError::last()); }

// The components that matter for comparing paths: no empty ones (repeated or trailing
// separators) and no "." ones.
std::vector<std::string> components_of(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    const std::string& text = part.native();
    if (text.empty() || text == ".") continue;
    parts.push_back(text);
  }
  return parts;
}

// A path as it is compared: canonical when it exists; a dangling path through its nearest
// existing ancestor, so a link into a removed runtime still compares as lying in "runtime".
fs::path comparison_form(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(path, ec);
  if (ec || canonical.empty()) return path;
  return canonical;
}

std::string temporary_name_part(const fs::path& link_path) {
  std::string name = link_path.filename().native();
  if (name.empty() || !utf8::is_valid(name)) name = "link";
  return name;
}

// Renames the temporary link over `link_path`. `absent` asks for a rename that never replaces
// an entry that appeared meanwhile.
int rename_link(const fs::path& temporary, const fs::path& link_path, bool absent) {
  if (absent) {
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, link_path.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;  // a file system without the flag: plain rename
  }
  return ::rename(temporary.c_str(), link_path.c_str());
}

// The effective runtime root: trailing separators removed, so its parent is the runtimes
// directory and not the root itself.
fs::path trimmed(fs::path path) {
  while (!path.empty() && !path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

}  // namespace

std::expected<LinkState, IoError> inspect_link(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return LinkState{LinkState::Kind::Absent, {}};
    return last_error();
  }
  if (!S_ISLNK(st.st_mode)) return LinkState{LinkState::Kind::NotLink, {}};
  std::string buffer(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return last_error();
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      break;
    }
    buffer.resize(buffer.size() * 2);  // the link grew between lstat and readlink
  }
  fs::path target = buffer;
  if (target.is_relative()) {
    fs::path parent = path.parent_path();
    target = (parent.empty() ? fs::path(".") : parent) / target;
  }
  return LinkState{LinkState::Kind::Link, std::move(target)};
}

IoResult remove_link(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

IoResult remove_profile_entry(const fs::path& path) {
  fs::path parent = path.parent_path();
  std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(IoError::from_errno(EINVAL));
  }
  UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    if (errno == ENOENT) return {};
    return last_error();
  }
  return remove_entry_at(dir.get(), name);
}

IoResult replace_directory_link(const fs::path& target_directory, const fs::path& link_path) {
  fs::path directory = link_path.parent_path();
  if (directory.empty()) directory = ".";
  const std::string name = temporary_name_part(link_path);

  fs::path target = target_directory;
  if (!target.is_absolute()) {
    std::error_code ec;
    fs::path current = fs::current_path(ec);
    if (ec) return std::unexpected(IoError{ec, {}});
    target = current / target;
  }

  for (int attempt = 0; attempt < 128; ++attempt) {
    const std::uint64_t n = link_name_counter.fetch_add(1);
    const fs::path temporary = directory / fmt::format(".{}.link-{}-{}", name, ::getpid(), n);
    auto existing = inspect_link(temporary);
    if (!existing) return std::unexpected(existing.error());
    if (existing->kind != LinkState::Kind::Absent) continue;
    if (::symlink(target.c_str(), temporary.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return last_error();
    }
    // The new link exists beside the old one; one rename puts it in place, so the link path is
    // never missing. Another process may race us: a link that appears meanwhile is looked at again.
    for (int round = 0;; ++round) {
      auto current = inspect_link(link_path);
      if (!current) {
        ::unlink(temporary.c_str());
        return std::unexpected(current.error());
      }
      if (current->kind == LinkState::Kind::NotLink) {
        ::unlink(temporary.c_str());
        return std::unexpected(IoError::custom(
            std::errc::file_exists,
            fmt::format("refusing to replace a non-link directory entry: {}", path_display(link_path))));
      }
      if (rename_link(temporary, link_path, current->kind == LinkState::Kind::Absent) == 0) return {};
      if (errno == EEXIST && round < 8) continue;
      IoError error = IoError::last();
      ::unlink(temporary.c_str());
      return std::unexpected(std::move(error));
    }
  }
  return std::unexpected(IoError::custom(
      std::errc::file_exists,
      fmt::format("cannot allocate a temporary directory link beside {}", path_display(link_path))));
}

bool is_same_directory(const fs::path& a, const fs::path& b) {
  return components_of(comparison_form(a)) == components_of(comparison_form(b));
}

bool is_within(const fs::path& path, const fs::path& directory) {
  const auto inner = components_of(comparison_form(path));
  const auto outer = components_of(comparison_form(directory));
  if (outer.size() > inner.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i) {
    if (inner[i] != outer[i]) return false;
  }
  return true;
}

VoidResult install_module_fallback(const fs::path& runtime_root, std::string_view package,
                                   const fs::path& module_directory, bool integration_plugin) {
  struct stat st {};
  if (::stat((module_directory / "package.json").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail_message(
        fmt::format("embedded runtime module is missing its package.json: {}", path_display(module_directory)));
  }

  auto home = resolve_zelk_home();
  if (!home) return fail(home.error());
  const fs::path link_path = *home / "profiles" / "node_modules" / fs::path(std::string(package));

  const fs::path parent = link_path.parent_path();
  if (parent.empty()) return fail_message(fmt::format("resolve profile module parent for package {}", package));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(file_error("create Brenvo module fallback", parent, ec));

  auto state = inspect_link(link_path);
  if (!state) return fail(file_error("inspect Brenvo module fallback", link_path, state.error()));
  switch (state->kind) {
    case LinkState::Kind::Absent:
      break;
    case LinkState::Kind::NotLink:
      return {};  // a plain entry belongs to the user
    case LinkState::Kind::Link: {
      if (is_same_directory(state->target, module_directory)) return {};
      const fs::path root = trimmed(runtime_root);
      if (!root.has_relative_path()) {
        return fail_message(fmt::format("resolve embedded runtime directory for module {}", package));
      }
      fs::path runtimes = root.parent_path();
      if (runtimes.empty()) runtimes = ".";
      if (!integration_plugin && !is_within(state->target, runtimes)) return {};  // a foreign link stays
      break;
    }
  }

  if (auto replaced = replace_directory_link(module_directory, link_path); !replaced) {
    return fail(file_error("install Brenvo module fallback", link_path, replaced.error()));
  }
  return {};
}

VoidResult remove_legacy_profile_plugins(const fs::path& profile_directory) {
  const fs::path scope = profile_directory / "node_modules" / "@brenvo";
  const fs::path first_entry = scope / "zelk-local-model";

  // Walk down to the scope directory without following a link: a "node_modules" or "@brenvo"
  // that is a link leads out of the profile, and nothing out there is ours to delete.
  UniqueFd profile(::open(profile_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (profile.get() < 0) {
    if (errno == ENOENT) return {};
    return fail(file_error("remove legacy Brenvo profile plugin", first_entry, IoError::last()));
  }
  int current = profile.get();
  UniqueFd levels[2];
  const char* names[2] = {"node_modules", "@brenvo"};
  for (int i = 0; i < 2; ++i) {
    struct stat st {};
    if (::fstatat(current, names[i], &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return fail(file_error("remove legacy Brenvo profile plugin", first_entry, IoError::last()));
    }
    if (S_ISLNK(st.st_mode)) return {};
    int raw = ::openat(current, names[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) {
      if (errno == ENOENT || errno == ELOOP) return {};  // gone, or swapped for a link meanwhile
      return fail(file_error("remove legacy Brenvo profile plugin", first_entry, IoError::last()));
    }
    levels[i].reset(raw);
    current = raw;
  }
  const int scope_fd = current;

  for (const char* legacy : {"zelk-local-model", ".ignored_zelk-local-model"}) {
    if (auto removed = remove_entry_at(scope_fd, legacy); !removed) {
      return fail(file_error("remove legacy Brenvo profile plugin", scope / legacy, removed.error()));
    }
  }

  const fs::path brenvo = scope / "brenvo";
  struct stat st {};
  if (::fstatat(scope_fd, "brenvo", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(file_error("inspect legacy Brenvo profile plugin", brenvo, IoError::last()));
  }
  struct stat marker {};
  if (::fstatat(scope_fd, "brenvo/.brenvo-runtime", &marker, 0) == 0 && S_ISREG(marker.st_mode)) {
    if (auto removed = remove_entry_at(scope_fd, "brenvo"); !removed) {
      return fail(file_error("remove legacy Brenvo profile plugin", brenvo, removed.error()));
    }
    return {};
  }
  return fail_message(fmt::format("refusing to replace unmanaged Brenvo profile plugin: {}", path_display(brenvo)));
}

}  // namespace brenvo
