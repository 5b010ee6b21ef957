#pragma once
// Whole-file replacement: a reader sees the old or the new content, never a half-written file,
// and a crash leaves at most a stray ".{name}.part-{pid}-{n}" beside the target.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "os/unique_fd.hpp"
#include "support/error.hpp"

namespace brenvo {

using IoResult = std::expected<void, IoError>;

// Writes a new temporary file beside the target, syncs it, renames it over the target and syncs
// the directory. The new file keeps the permission bits of the regular file it replaces (a file
// the user made private stays private); a new file gets 0644 less the umask. With `mode`, the
// file gets those bits (less the umask) whatever it replaces: for files that must never be wider.
IoResult write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                               std::optional<mode_t> mode = std::nullopt);

// Leaves the target untouched when it already holds exactly these bytes.
IoResult write_file_if_changed(const std::filesystem::path& target, std::string_view bytes);

// Moves `source` over `target` (replacing it) and syncs the target's directory, so the move is
// on disk when this returns.
IoResult replace_file(const std::filesystem::path& source, const std::filesystem::path& target);

// Syncs a directory's entries to disk.
IoResult sync_directory(const std::filesystem::path& directory);

// Writes every byte, repeating interrupted and short writes; a write that takes nothing fails.
IoResult write_all(int fd, std::string_view bytes);

// The whole content of a file the host itself owns (no type or size check: see below).
std::expected<std::string, IoError> read_file(const std::filesystem::path& path);

// The size limit for a small record or settings file read from the user's homes.
inline constexpr std::size_t kRecordReadLimit = 1024 * 1024;
// The size limit for a profile document the user may edit by hand.
inline constexpr std::size_t kProfileReadLimit = 8 * 1024 * 1024;

enum class LinkPolicy { Follow, Refuse };

// The whole content of a regular file of at most `limit` bytes, for files in the user's homes,
// which anything running as the user may have replaced. The file is opened without blocking, so a
// FIFO never hangs the reader; it must be a regular file; a larger file is refused before it is
// read. With LinkPolicy::Refuse a symbolic link at the path is refused too.
// Errors: the system error; "not a regular file"; "file is larger than {limit} bytes".
std::expected<std::string, IoError> read_regular_file(const std::filesystem::path& path, std::size_t limit,
                                                      LinkPolicy links = LinkPolicy::Follow);

// Opens a log file for appending, creating it with `mode` (less the umask) when missing. Anything
// but a regular file at that name is refused instead of opened: a FIFO there would block the
// writer until some reader came.
std::expected<UniqueFd, IoError> open_log_for_append(const std::filesystem::path& path, mode_t mode);
// The same, for a log that holds one run only: an existing file is emptied.
std::expected<UniqueFd, IoError> open_log_for_rewrite(const std::filesystem::path& path, mode_t mode);

}  // namespace brenvo
