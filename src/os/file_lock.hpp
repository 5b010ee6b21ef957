#pragma once
// Whole-file exclusive locks across processes (flock on a close-on-exec fd, so no child keeps a
// lock alive after the host is gone).

#include <sys/types.h>

#include <expected>
#include <filesystem>

#include "os/unique_fd.hpp"
#include "support/error.hpp"

namespace brenvo {

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Opens (creating with `mode`, less the umask) the file. Locking is a separate step so that
  // callers can tell the two failures apart.
  static std::expected<FileLock, IoError> open(const std::filesystem::path& path, mode_t mode = 0644);
  // Takes over a file the caller opened itself (with its own checks on what the path may be).
  static FileLock adopt(UniqueFd fd) { return FileLock(fd.release()); }
  // Waits until the lock is ours.
  std::expected<void, IoError> lock();
  // Takes the lock if free; false when another holder has it.
  std::expected<bool, IoError> try_lock();
  // Releases the lock and closes the file.
  void close();
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace brenvo
