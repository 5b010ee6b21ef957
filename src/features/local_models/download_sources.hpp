#pragma once
// What a model download's task and its transfers share: the two model-hosting services, the
// kinds of transfer failure, the SHA-256 check that reports "verifying" progress, and the
// removal of partial files and their source markers.
//
// The partial file "{fileName}.part" and its source marker "{fileName}.part.source" must be
// regular files: they are opened without following links and without blocking, so a link or a
// FIFO at either name is an error (or is removed), never a hang or a write somewhere else.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "features/local_models/catalog.hpp"
#include "os/unique_fd.hpp"
#include "shell/app.hpp"
#include "support/atomic_file.hpp"
#include "support/error.hpp"

namespace brenvo {

enum class DownloadSource { HuggingFace, ModelScope };

// "hugging-face" or "modelscope": what the marker holds and progress records name.
std::string_view source_id(DownloadSource source);
// The file's URL at the source.
const std::string& source_url(const ModelFile& file, DownloadSource source);

// Why one transfer of one file from one source did not bring a verified file.
class DownloadError {
 public:
  enum class Kind { Cancelled, SlowPrimary, SourceFailed, LocalFailed };

  static DownloadError cancelled() { return DownloadError(Kind::Cancelled, std::nullopt); }
  static DownloadError slow_primary() { return DownloadError(Kind::SlowPrimary, std::nullopt); }
  // The source did not deliver the file (always a `Message`).
  static DownloadError source_failed(DesktopError error) { return DownloadError(Kind::SourceFailed, std::move(error)); }
  // A local step failed.
  static DownloadError local_failed(DesktopError error) { return DownloadError(Kind::LocalFailed, std::move(error)); }

  Kind kind() const { return kind_; }
  // The carried error of `SourceFailed` and `LocalFailed`.
  const std::optional<DesktopError>& error() const { return error_; }

 private:
  DownloadError(Kind kind, std::optional<DesktopError> error) : kind_(kind), error_(std::move(error)) {}
  Kind kind_;
  std::optional<DesktopError> error_;
};

using TransferResult = std::expected<void, DownloadError>;

// "模型下载已取消", "Hugging Face 下载速度过慢", or the carried error unchanged.
DesktopError download_error_text(DownloadError error);

// One SHA-256 check and what its "verifying" records report.
struct FileCheck {
  std::string model_id;
  const ModelFile& file;
  std::filesystem::path path;
  std::stop_token token;
  std::uint64_t downloaded = 0;     // `downloadedBytes` of every record
  std::uint64_t verified_base = 0;  // `verifiedBytes` before this file
  std::uint64_t total = 0;
  std::optional<DownloadSource> source;  // absent while the task has chosen none
  std::optional<std::string> fallback_reason;
  // Least time between two records, besides the first one and the one at the catalog size.
  std::chrono::milliseconds progress_interval{100};
  // Partial files are read as they are; a model file in place is read through a link.
  LinkPolicy links = LinkPolicy::Refuse;
};

// The file's SHA-256 as 64 lowercase hexadecimal characters, read through one 1 MiB buffer. It
// runs on the caller's thread (the download task's own), publishes "verifying" records, and
// gives up with "模型校验已取消" when the token is cancelled before a read. The whole file is
// hashed, whatever its length. Errors: "open file for checksum", "read file for checksum".
Result<std::string> verify_model_file(const shell::AppHandle& app, const FileCheck& check);

// True when the partial file is a regular file of non-zero length and its marker reads
// "modelscope" (white space around it ignored). Any failure is false.
bool partial_from_modelscope(const std::filesystem::path& partial, const std::filesystem::path& marker);

// Removes the file (never a directory). Nothing there is success; any other failure is the
// `File` case with `label`.
VoidResult remove_file_if_exists(const std::filesystem::path& path, std::string_view label);

// Removes the partial file ("reset partial model file"), then its marker ("reset model download
// source marker"); the first failure is `LocalFailed`.
TransferResult reset_partial(const std::filesystem::path& partial, const std::filesystem::path& marker);

// Opens a regular file with `flags` (O_CLOEXEC and O_NONBLOCK added, and O_NOFOLLOW unless links
// are followed; created 0644 with O_CREAT). A link refused fails with the system's error,
// anything but a regular file with "not a regular file".
std::expected<UniqueFd, IoError> open_regular_file(const std::filesystem::path& path, int flags,
                                                   LinkPolicy links = LinkPolicy::Refuse);

// The length of a regular file at `path` (links not followed); nothing for anything else.
std::optional<std::uint64_t> regular_file_length(const std::filesystem::path& path);

// The marker's text without surrounding white space; nothing when it is missing, not a regular
// file, too large, unreadable or not UTF-8.
std::optional<std::string> read_source_marker(const std::filesystem::path& marker);

// Claims the partial file for `source`: its identifier as the marker's whole content, no line end.
// A marker that already names the source is left untouched; any other is replaced atomically (a
// new file, synced, renamed over it), so a failed write (a full disk, an I/O error) leaves the
// old marker, and with it the partial file's claim, as it was.
IoResult write_source_marker(const std::filesystem::path& marker, DownloadSource source);

}  // namespace brenvo
