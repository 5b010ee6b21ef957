#pragma once
// The two read-only blocks built into the program: the outer manifest and the runtime archive.

#include <cstddef>
#include <span>
#include <string_view>

namespace brenvo {

struct EmbeddedRuntime {
  std::string_view outer_manifest;
  std::span<const std::byte> archive;
  // True when `archive` is read-only data of the program's own file: once the runtime is
  // installed or reused, its pages are dropped from memory (they are read back from the file if
  // ever needed again), so a first start holds no more memory than a second.
  bool archive_in_program_image = false;
};

// The blocks of this build. Defined in the `brenvo_runtime_archive` library, which only the
// program itself and the tests of the real archive link; everything else passes blocks of its
// own to `ensure_runtime_installed`.
EmbeddedRuntime embedded_runtime();

}  // namespace brenvo
