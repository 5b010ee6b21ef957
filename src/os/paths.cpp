/*
 * Resolves the user's home directory and, on top of it, the per-user data directory; each returns
 * an error string rather than a path when no home can be found.
 */
#include "os/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace brenvo {

std::expected<std::filesystem::path, std::string> user_home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system sets no limit; a 16384-byte buffer is used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::unexpected(std::string("the user's home directory is unknown"));
}

std::expected<std::filesystem::path, std::string> local_data_dir() {
  // A relative value such as "data" is ignored and falls through to ~/.local/share.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    return std::filesystem::path(xdg) / kAppIdentifier;
  }
  auto home = user_home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / ".local" / "share" / kAppIdentifier;
}

}  // namespace brenvo
