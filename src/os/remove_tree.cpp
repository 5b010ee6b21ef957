/*
 * Removes a directory entry without following links. remove_entry_at reads the entry's own
 * metadata and either unlinks it or hands a directory to remove_tree_at. remove_tree_at lists the
 * children, sends each back through remove_entry_at, and then removes the emptied directory.
 * `on_removed` runs after each entry that a call actually deleted.
 */
#include "os/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace brenvo {
namespace {

using Removed = std::expected<void, IoError>;

std::unexpected<IoError> last_error() { return std::unexpected(IoError::last()); }

void removed_one(const std::function<void()>& on_removed) {
  if (on_removed) on_removed();
}

// Deletes the directory `name` inside `dirfd` with everything in it.
Removed remove_tree_at(int dirfd, const std::string& name, const std::function<void()>& on_removed) {
  // O_NOFOLLOW makes a link fail here with ELOOP, and a non-directory fails with ENOTDIR; both are
  // then unlinked as plain entries.
  int raw = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP || errno == ENOTDIR) {
      if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return last_error();
      return {};
    }
    return last_error();
  }
  DIR* dir = ::fdopendir(raw);
  if (dir == nullptr) {
    int saved = errno;
    ::close(raw);
    return std::unexpected(IoError::from_errno(saved));
  }
  // Names first, removal after: the listing is not disturbed by our own deletions.
  std::vector<std::string> names;
  // readdir returns null both at the end and on error, so errno is cleared before each call to
  // tell the two apart.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view child = entry->d_name;
    if (child != "." && child != "..") names.emplace_back(child);
    errno = 0;
  }
  if (errno != 0) {
    int saved = errno;
    ::closedir(dir);
    return std::unexpected(IoError::from_errno(saved));
  }
  Removed result;
  for (const auto& child : names) {
    // Children are reached through the opened directory's descriptor, not by path.
    result = remove_entry_at(::dirfd(dir), child, on_removed);
    // The first failure stops the loop, and the remaining children are left in place.
    if (!result) break;
  }
  ::closedir(dir);
  if (!result) return result;
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return last_error();
  return {};
}

}  // namespace

Removed remove_entry_at(int dirfd, const std::string& name, const std::function<void()>& on_removed) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return last_error();
  }
  Removed removed;
  if (S_ISDIR(st.st_mode)) {
    removed = remove_tree_at(dirfd, name, on_removed);
  } else if (::unlinkat(dirfd, name.c_str(), 0) != 0) {
    if (errno == ENOENT) return {};
    if (errno != EISDIR) return last_error();
    // The entry can be swapped for a directory between fstatat and unlinkat, and unlinkat then
    // fails with EISDIR.
    removed = remove_tree_at(dirfd, name, on_removed);  // became a directory meanwhile
  }
  // An entry that was already gone returns earlier, so the callback does not run for it.
  if (removed) removed_one(on_removed);
  return removed;
}

}  // namespace brenvo
