#pragma once
// The shell's path operations for pages ("plugin:path|..."). Paths are POSIX text: every
// operation but `resolve` and the directory lookup works on the text alone and touches no file.
//
//   normalize    "." parts, repeated and trailing "/" go; "name/.." pairs go; ".." above the root
//                of an absolute path is dropped, a relative path keeps its leading ".."; an empty
//                result is ".".
//   join         the parts in order, an absolute part starting over, then normalized.
//   resolve      as join, then made absolute against the host's working directory.
//   dirname      as POSIX dirname(3): "a" -> ".", "/a/b/" -> "/a", "/" -> "/", "" -> ".".
//   basename     as POSIX basename(3): "/a/b/" -> "b", "/" -> "/", "" -> ""; an `ext` that ends
//                the name (and is not all of it) is cut off, as given: ".txt" from "a.txt".
//   extname      the final part's extension without its dot ("a.tar.gz" -> "gz"; "a." -> "");
//                a name without a dot, or whose only dot leads (".profile"), has none: an error.
//   is_absolute  whether the path starts with "/".

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brenvo::shell::paths {

std::string normalize(std::string_view path);
std::string join(std::span<const std::string> parts);
std::expected<std::string, std::string> resolve(std::span<const std::string> parts);
std::string dirname(std::string_view path);
std::string basename(std::string_view path, std::optional<std::string_view> ext = std::nullopt);
std::expected<std::string, std::string> extname(std::string_view path);
bool is_absolute(std::string_view path);

// The directories a page may ask for by name, as this host knows them:
//   "home"          the user's home ($HOME, else the passwd entry)
//   "data", "localData"   $XDG_DATA_HOME when absolute, else ~/.local/share
//   "config"        $XDG_CONFIG_HOME when absolute, else ~/.config
//   "cache"         $XDG_CACHE_HOME when absolute, else ~/.cache
//   "temp"          $TMPDIR when absolute, else /tmp
//   "appData", "appLocalData"   the host's data directory: "data" joined with the identifier
//   "appConfig", "appCache"     "config" and "cache" joined with the identifier
//   "appLog"        "logs" in the host's data directory, where the desktop log is written
// An optional relative `sub_path` is joined on and must stay inside the directory.
std::expected<std::string, std::string> resolve_directory(std::string_view name,
                                                          std::optional<std::string_view> sub_path = std::nullopt);

}  // namespace brenvo::shell::paths
