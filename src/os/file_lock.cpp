/*
 * Owns a file descriptor used for an exclusive `flock`. `open` creates the file if needed, with
 * `mode` applying only on creation. `lock` blocks, while `try_lock` returns false when another
 * open file description holds the lock. Closing or destroying the object closes the descriptor and
 * so drops the lock. A move hands the descriptor over and leaves the source at -1, so only one
 * object ever closes it.
 */
#include "os/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace brenvo {

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
FileLock::~FileLock() { close(); }

std::expected<FileLock, IoError> FileLock::open(const std::filesystem::path& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(IoError::last());
  return FileLock(fd);
}

std::expected<void, IoError> FileLock::lock() {
  // A signal interrupting the wait retries it; any other error is returned.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
  return {};
}

std::expected<bool, IoError> FileLock::try_lock() {
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // A lock held elsewhere is reported as false rather than as an error.
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
  return true;
}

void FileLock::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace brenvo
