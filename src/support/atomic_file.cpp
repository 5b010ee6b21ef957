#include "support/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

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

IoResult write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path directory = target.parent_path();
  if (directory.empty()) directory = ".";
  std::string name = target.filename().native();
  if (name.empty() || !utf8::is_valid(name)) name = "file";

  std::filesystem::path temp;
  int raw = -1;
  for (int attempt = 0; attempt < 128; ++attempt) {
    std::uint64_t n = temp_counter.fetch_add(1);
    temp = directory / fmt::format(".{}.part-{}-{}", name, ::getpid(), n);
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw >= 0) break;
    if (errno != EEXIST) return std::unexpected(IoError::last());
  }
  if (raw < 0) {
    return std::unexpected(IoError::custom(
        std::errc::file_exists, fmt::format("cannot allocate a temporary file beside {}", path_display(target))));
  }
  UniqueFd fd(raw);
  IoResult result = write_all(fd.get(), bytes);
  if (result && ::fsync(fd.get()) != 0) result = std::unexpected(IoError::last());
  if (fd.close() != 0 && result) result = std::unexpected(IoError::last());
  if (result) result = replace_file(temp, target);
  if (!result) ::unlink(temp.c_str());
  return result;
}

IoResult write_file_if_changed(const std::filesystem::path& target, std::string_view bytes) {
  auto current = read_file(target);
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

}  // namespace brenvo
