/*
 * Implements text-only POSIX path operations and looks up named directories from environment
 * variables and the user's home. join and resolve first concatenate the parts, letting an absolute
 * part restart the path, and then normalize; resolve is the only one of them that reads the
 * working directory. dirname and basename trim trailing slashes before looking for the last slash,
 * and extname builds on basename. resolve_directory maps a name to a directory, normalizes it, and
 * appends a sub-path only after checking, on its normalized form, that the sub-path stays inside.
 */
#include "shell/path_operations.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "os/paths.hpp"

namespace brenvo::shell::paths {
namespace {

// The path without its trailing slashes; "/" when it is made of slashes only.
std::string_view trim_trailing_slashes(std::string_view path) {
  std::size_t end = path.find_last_not_of('/');
  // Examples: "a//" gives "a", "///" gives "/", and an empty path stays empty.
  if (end == std::string_view::npos) return path.empty() ? path : std::string_view("/");
  return path.substr(0, end + 1);
}

// The parts joined as one extends a path: an absolute part starts over.
std::string concatenate(std::span<const std::string> parts) {
  std::string out;
  for (const auto& part : parts) {
    // Empty parts add nothing, so {"a", "", "b"} gives "a/b" rather than "a//b".
    if (part.empty()) continue;
    // Example: {"a", "/b", "c"} gives "/b/c", because the absolute part drops "a".
    if (part.front() == '/' || out.empty()) {
      out = part;
    } else {
      out += '/';
      out += part;
    }
  }
  return out;
}

// An environment variable that names an absolute directory, else the fallback under the home.
std::expected<std::string, std::string> xdg_directory(const char* variable, std::string_view under_home) {
  // A relative or unset value is ignored and the fallback under the home is used instead.
  if (const char* value = std::getenv(variable); value != nullptr && *value == '/') return std::string(value);
  auto home = user_home_dir();
  if (!home) return std::unexpected(home.error());
  return home->string() + "/" + std::string(under_home);
}

std::expected<std::string, std::string> named_directory(std::string_view name) {
  if (name == "home") {
    auto home = user_home_dir();
    if (!home) return std::unexpected(home.error());
    return home->string();
  }
  // Both names resolve to the same directory on this host.
  if (name == "data" || name == "localData") return xdg_directory("XDG_DATA_HOME", ".local/share");
  if (name == "config") return xdg_directory("XDG_CONFIG_HOME", ".config");
  if (name == "cache") return xdg_directory("XDG_CACHE_HOME", ".cache");
  if (name == "temp") {
    if (const char* value = std::getenv("TMPDIR"); value != nullptr && *value == '/') return std::string(value);
    return std::string("/tmp");
  }
  if (name == "appData" || name == "appLocalData" || name == "appLog") {
    auto dir = local_data_dir();
    if (!dir) return std::unexpected(dir.error());
    // appData, appLocalData and appLog all derive from local_data_dir; appLog adds "logs" to it.
    return name == "appLog" ? (*dir / "logs").string() : dir->string();
  }
  if (name == "appConfig" || name == "appCache") {
    auto base = name == "appConfig" ? xdg_directory("XDG_CONFIG_HOME", ".config")
                                    : xdg_directory("XDG_CACHE_HOME", ".cache");
    // A failure passes on unchanged; on success the identifier is appended, as in <home>/.config/
    // followed by kAppIdentifier.
    if (!base) return base;
    return *base + "/" + kAppIdentifier;
  }
  return std::unexpected(fmt::format("unknown directory {}", name));
}

}  // namespace

std::string normalize(std::string_view path) {
  const bool absolute = is_absolute(path);
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  // The <= lets the text after the last slash be read even when it is empty. An empty path yields
  // one empty part and ends up as ".".
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // A relative path that cancels out, such as "a/..", comes out as "." instead of empty.
  return out.empty() ? "." : out;
}

std::string join(std::span<const std::string> parts) { return normalize(concatenate(parts)); }

std::expected<std::string, std::string> resolve(std::span<const std::string> parts) {
  std::string joined = concatenate(parts);
  // An absolute joined path needs no working directory, so nothing is read from the filesystem.
  if (is_absolute(joined)) return normalize(joined);
  std::error_code error;
  auto cwd = std::filesystem::current_path(error);
  if (error) return std::unexpected(fmt::format("cannot read the working directory: {}", error.message()));
  // When every part is empty, joined is empty and the result is the normalized working directory.
  return normalize(cwd.string() + "/" + joined);
}

std::string dirname(std::string_view path) {
  if (path.empty()) return ".";
  path = trim_trailing_slashes(path);
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Repeated slashes before the last part go too: "/a//b" gives "/a", and "/b" leaves an empty
  // parent, hence "/".
  std::string_view parent = trim_trailing_slashes(path.substr(0, slash));
  return parent.empty() ? "/" : std::string(parent);
}

std::string basename(std::string_view path, std::optional<std::string_view> ext) {
  if (path.empty()) return "";
  path = trim_trailing_slashes(path);
  if (path == "/") return "/";
  std::string_view name = path.substr(path.rfind('/') + 1);  // npos + 1 == 0
  // The suffix is cut only when it is shorter than the name: basename("a.txt", "a.txt") keeps
  // "a.txt", and an empty ext cuts nothing.
  if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext)) {
    name.remove_suffix(ext->size());
  }
  return std::string(name);
}

std::expected<std::string, std::string> extname(std::string_view path) {
  std::string name = basename(path);
  std::size_t dot = name.rfind('.');
  // Examples: "a.tar.gz" has its last dot at 5 and gives "gz"; ".profile" has its dot at 0 and is
  // an error; "a." gives an empty extension, not an error.
  if (name == "." || name == ".." || dot == std::string::npos || dot == 0) {
    return std::unexpected(fmt::format("the path has no extension: {}", path));
  }
  return name.substr(dot + 1);
}

bool is_absolute(std::string_view path) { return path.starts_with('/'); }

std::expected<std::string, std::string> resolve_directory(std::string_view name, std::optional<std::string_view> sub_path) {
  auto directory = named_directory(name);
  if (!directory) return directory;
  std::string base = normalize(*directory);
  if (!sub_path || sub_path->empty()) return base;
  // Only a place inside the directory: the answer is meant to name something of it.
  std::string inner = normalize(*sub_path);
  // The raw sub-path is tested for a leading "/" and its normalized form for climbing out.
  // "a/../.." normalizes to ".." and "x/../../y" to "../y", and both are refused, while "a/../b"
  // becomes "b" and is accepted.
  if (is_absolute(*sub_path) || inner == ".." || inner.starts_with("../")) {
    return std::unexpected(fmt::format("the path must stay inside the directory: {}", *sub_path));
  }
  if (inner == ".") return base;
  // A base of "/" already ends in a slash, so "/" + "b" avoids "//b".
  return base == "/" ? base + inner : base + "/" + inner;
}

}  // namespace brenvo::shell::paths
