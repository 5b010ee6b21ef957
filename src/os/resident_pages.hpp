#pragma once
// Giving back memory that is only a copy of a file.

#include <cstddef>
#include <span>

namespace brenvo {

// Drops this process's resident copies of the whole pages inside `bytes`, which must be
// read-only data mapped from a file (the program's own image): the pages are read back from the
// file if they are used again. Never use it on memory the process wrote or allocated: its
// content would be lost.
void drop_file_backed_pages(std::span<const std::byte> bytes);

}  // namespace brenvo
