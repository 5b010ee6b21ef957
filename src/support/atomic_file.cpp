#include "support/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fmt/format.h>

#include "os/unique_fd.hpp"
#include "support/utf8.hpp"

namespace brenvo {
namespace {

std::atomic<std::uint64_t> temp_counter{0};

}  // namespace

IoResult write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) return std::unexpected(IoError::custom(std::errc::io_error, "failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult sync_directory(const std::filesystem::path& directory) {
  UniqueFd fd(::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(IoError::last());
  if (::fsync(fd.get()) != 0) return std::unexpected(IoError::last());
  return {};
}

IoResult replace_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  if (::rename(source.c_str(), target.c_str()) != 0) return std::unexpected(IoError::last());
  return sync_directory(target.parent_path());
}

IoResult write_file_atomically(const std::filesystem::path& target, std::string_view bytes, std::optional<mode_t> mode) {
  std::filesystem::path directory = target.parent_path();
  if (directory.empty()) directory = ".";
  std::string name = target.filename().native();
  if (name.empty() || !utf8::is_valid(name)) name = "file";

  // The replacement gets the bits of the regular file it replaces, so a file the user made
  // private stays private. It is made owner-only first and given those bits before any byte is
  // written, so it is never readable by more than the old file was. A new file gets 0644 less
  // the umask.
  struct stat replaced {};
  const bool keep_mode = !mode && ::stat(target.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode);
  const mode_t create_mode = mode ? *mode : keep_mode ? 0600 : 0644;

  std::filesystem::path temp;
  int raw = -1;
  for (int attempt = 0; attempt < 128; ++attempt) {
    std::uint64_t n = temp_counter.fetch_add(1);
    temp = directory / fmt::format(".{}.part-{}-{}", name, ::getpid(), n);
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
    if (raw >= 0) break;
    if (errno != EEXIST) return std::unexpected(IoError::last());
  }
  if (raw < 0) {
    return std::unexpected(IoError::custom(
        std::errc::file_exists, fmt::format("cannot allocate a temporary file beside {}", path_display(target))));
  }
  UniqueFd fd(raw);
  IoResult result;
  if (keep_mode && ::fchmod(fd.get(), replaced.st_mode & 0777) != 0) result = std::unexpected(IoError::last());
  if (result) result = write_all(fd.get(), bytes);
  if (result && ::fsync(fd.get()) != 0) result = std::unexpected(IoError::last());
  if (fd.close() != 0 && result) result = std::unexpected(IoError::last());
  if (result) result = replace_file(temp, target);
  if (!result) ::unlink(temp.c_str());
  return result;
}

IoResult write_file_if_changed(const std::filesystem::path& target, std::string_view bytes) {
  // A file longer than the new bytes differs from them; it need not be read to know.
  auto current = read_regular_file(target, bytes.size());
  if (current && *current == bytes) return {};
  return write_file_atomically(target, bytes);
}

std::expected<std::string, IoError> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(IoError::last());
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

std::expected<std::string, IoError> read_regular_file(const std::filesystem::path& path, std::size_t limit,
                                                      LinkPolicy links) {
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (links == LinkPolicy::Refuse) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return std::unexpected(IoError::last());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(IoError::last());
  auto too_large = [&] {
    return std::unexpected(IoError::custom(std::errc::file_too_large, fmt::format("file is larger than {} bytes", limit)));
  };
  // A directory keeps the system's own word for it, as reading one would have given.
  if (S_ISDIR(info.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  if (!S_ISREG(info.st_mode)) return std::unexpected(IoError::custom(std::errc::invalid_argument, "not a regular file"));
  if (static_cast<std::uint64_t>(info.st_size) > limit) return too_large();
  std::string content;
  content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  // One byte past the limit tells a file that grew since fstat from one that is exactly full.
  while (content.size() <= limit) {
    std::size_t want = std::min(sizeof buffer, limit + 1 - content.size());
    ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  if (content.size() > limit) return too_large();
  return content;
}

namespace {

std::expected<UniqueFd, IoError> open_log(const std::filesystem::path& path, int open_flags, mode_t mode) {
  // O_TRUNC leaves a FIFO or a device alone; only a regular file is emptied.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | open_flags, mode));
  if (fd.get() < 0) return std::unexpected(IoError::last());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(IoError::last());
  if (!S_ISREG(info.st_mode)) return std::unexpected(IoError::custom(std::errc::invalid_argument, "not a regular file"));
  // Non-blocking served only the open; children that inherit the fd write to it as usual.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(IoError::last());
  return fd;
}

}  // namespace

std::expected<UniqueFd, IoError> open_log_for_append(const std::filesystem::path& path, mode_t mode) {
  return open_log(path, O_APPEND, mode);
}

std::expected<UniqueFd, IoError> open_log_for_rewrite(const std::filesystem::path& path, mode_t mode) {
  return open_log(path, O_TRUNC, mode);
}

}  // namespace brenvo
