/*
 * Provides the helpers that a model download task and its transfers share. They map sources to ids
 * and URLs, turn transfer errors into user-facing errors, and open and measure files without
 * following links. They also read and write the source marker, hash a file with OpenSSL while
 * publishing progress, and remove partial files. Nothing keeps state between calls;
 * verify_model_file publishes progress on the caller's thread.
 */
#include "features/local_models/download_sources.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "features/local_models/progress.hpp"
#include "os/random.hpp"
#include "support/atomic_file.hpp"
#include "support/utf8.hpp"

namespace brenvo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChecksumBuffer = 1'048'576;
// A marker holds one short word; anything longer is not one of ours.
constexpr std::size_t kMarkerReadLimit = 4096;

// Example: with verified_base at 4 GiB and 1 MiB hashed, verifiedBytes reports 4 GiB plus 1 MiB;
// the other fields are copied from the check unchanged.
DownloadProgress verifying_record(const FileCheck& check, std::uint64_t hashed) {
  DownloadProgress record;
  record.model_id = check.model_id;
  record.state = "verifying";
  record.file_role = check.file.role;
  record.downloaded_bytes = check.downloaded;
  record.verified_bytes = check.verified_base + hashed;
  record.total_bytes = check.total;
  if (check.source) record.source = std::string(source_id(*check.source));
  record.fallback_reason = check.fallback_reason;
  return record;
}

DesktopError digest_error(const FileCheck& check) {
  return DesktopError::message("SHA-256 digest of " + path_display(check.path) + " could not be computed");
}

}  // namespace

std::string_view source_id(DownloadSource source) {
  return source == DownloadSource::HuggingFace ? "hugging-face" : "modelscope";
}

const std::string& source_url(const ModelFile& file, DownloadSource source) {
  return source == DownloadSource::HuggingFace ? file.sources.hugging_face : file.sources.model_scope;
}

// Only the two kinds without a carried error get fixed text. The factories always give
// SourceFailed and LocalFailed an error, so the dereference after the switch has a value.
DesktopError download_error_text(DownloadError error) {
  switch (error.kind()) {
    case DownloadError::Kind::Cancelled:
      return DesktopError::message("模型下载已取消");
    case DownloadError::Kind::SlowPrimary:
      return DesktopError::message("Hugging Face 下载速度过慢");
    case DownloadError::Kind::SourceFailed:
    case DownloadError::Kind::LocalFailed:
      break;
  }
  return *error.error();
}

std::expected<UniqueFd, IoError> open_regular_file(const std::filesystem::path& path, int flags, LinkPolicy links) {
  if (links == LinkPolicy::Refuse) flags |= O_NOFOLLOW;
  // O_NONBLOCK keeps the open from waiting on a FIFO; the mode matters only when flags include
  // O_CREAT.
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0644));
  if (fd.get() < 0) return std::unexpected(IoError::last());
  struct stat info {};
  // The type is checked on the opened descriptor, not on the path, so it describes the file that
  // was actually opened.
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(IoError::last());
  if (!S_ISREG(info.st_mode)) return std::unexpected(IoError::custom(std::errc::invalid_argument, "not a regular file"));
  return fd;
}

std::optional<std::uint64_t> regular_file_length(const std::filesystem::path& path) {
  struct stat info {};
  // With lstat, a link at the path reads as nothing, like a missing file.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

std::optional<std::string> read_source_marker(const std::filesystem::path& marker) {
  auto text = read_regular_file(marker, kMarkerReadLimit, LinkPolicy::Refuse);
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  return std::string(utf8::trim(*text));
}

IoResult write_source_marker(const std::filesystem::path& marker, DownloadSource source) {
  // Rewriting in place would empty the marker first: a write that then fails (a copy-on-write
  // disk needs new blocks even for the same bytes) would leave a marker naming no source, and
  // the next task would throw the partial file away.
  if (read_source_marker(marker) == source_id(source)) return {};
  // The rename replaces whatever is at the name, a link or a FIFO included, never its target.
  return write_file_atomically(marker, source_id(source));
}

Result<std::string> verify_model_file(const shell::AppHandle& app, const FileCheck& check) {
  auto fd = open_regular_file(check.path, O_RDONLY, check.links);
  if (!fd) return fail(file_error("open file for checksum", check.path, fd.error()));
  (void)::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) return fail(digest_error(check));
  std::vector<unsigned char> buffer(kChecksumBuffer);

  // The record at 0 goes out before the first read, so even an empty file gets one.
  publish_progress(app, verifying_record(check, 0));
  auto last_record = Clock::now();
  std::uint64_t hashed = 0;
  for (;;) {
    // Checked before each read, so a cancel takes effect within one 1 MiB buffer.
    if (check.token.stop_requested()) return fail_message("模型校验已取消");
    ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(file_error("read file for checksum", check.path, IoError::last()));
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(digest.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) return fail(digest_error(check));
    hashed += static_cast<std::uint64_t>(n);
    auto now = Clock::now();
    // Example: a 3 MiB file whose catalog size is 3 MiB publishes at 0 and at 3 MiB. It publishes
    // at 1 or 2 MiB only if the interval has passed since the last record.
    if (hashed == check.file.size || now - last_record >= check.progress_interval) {
      publish_progress(app, verifying_record(check, hashed));
      last_record = now;
    }
  }
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(digest.get(), value, &length) != 1) return fail(digest_error(check));
  return hex_encode(std::basic_string_view<unsigned char>(value, length));
}

bool partial_from_modelscope(const std::filesystem::path& partial, const std::filesystem::path& marker) {
  auto length = regular_file_length(partial);
  // An empty partial never counts as coming from ModelScope, whatever the marker says.
  if (!length || *length == 0) return false;
  auto text = read_source_marker(marker);
  return text && *text == source_id(DownloadSource::ModelScope);
}

VoidResult remove_file_if_exists(const std::filesystem::path& path, std::string_view label) {
  // unlink removes a file or a link, never a directory.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
  return fail(file_error(label, path, IoError::last()));
}

TransferResult reset_partial(const std::filesystem::path& partial, const std::filesystem::path& marker) {
  // If the partial cannot be removed, the marker stays in place and the error returns as
  // LocalFailed.
  if (auto removed = remove_file_if_exists(partial, "reset partial model file"); !removed) {
    return std::unexpected(DownloadError::local_failed(removed.error()));
  }
  if (auto removed = remove_file_if_exists(marker, "reset model download source marker"); !removed) {
    return std::unexpected(DownloadError::local_failed(removed.error()));
  }
  return {};
}

}  // namespace brenvo
