#pragma once
// Whole-file replacement: a reader sees the old or the new content, never a half-written file,
// and a crash leaves at most a stray ".{name}.part-{pid}-{n}" beside the target.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace brenvo {

using IoResult = std::expected<void, IoError>;

// Writes a new temporary file beside the target, syncs it, renames it over the target and syncs
// the directory.
IoResult write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// Leaves the target untouched when it already holds exactly these bytes.
IoResult write_file_if_changed(const std::filesystem::path& target, std::string_view bytes);

// Moves `source` over `target` (replacing it) and syncs the target's directory, so the move is
// on disk when this returns.
IoResult replace_file(const std::filesystem::path& source, const std::filesystem::path& target);

// Syncs a directory's entries to disk.
IoResult sync_directory(const std::filesystem::path& directory);

// Writes every byte, repeating interrupted and short writes; a write that takes nothing fails.
IoResult write_all(int fd, std::string_view bytes);

// The whole content of a file.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path);

}  // namespace brenvo
