#pragma once
// Deletion that never follows a link: a link is unlinked, never its target, and a directory is
// opened with O_NOFOLLOW at every level, so an entry swapped for a link meanwhile is unlinked
// instead of descended into.

#include <expected>
#include <functional>
#include <string>

#include "support/error.hpp"

namespace brenvo {

// Removes the entry `name` inside the directory `dirfd` by its own metadata: a real directory with
// everything in it, anything else (a link included) as a file. An entry already gone is success.
// `on_removed` runs after each entry deleted inside a directory (tests stop a process there).
std::expected<void, IoError> remove_entry_at(int dirfd, const std::string& name,
                                             const std::function<void()>& on_removed = {});

}  // namespace brenvo
