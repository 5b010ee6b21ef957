#pragma once
// Unpacking the runtime archive (a gzip-compressed GNU tar) beneath a destination directory.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>

#include "platform/runtime/gzip_stream.hpp"
#include "support/error.hpp"

namespace brenvo {

// Streams the archive through the gzip decoder and the tar reader, entry by entry; only regular
// files and directories are accepted, with no owner and no setuid, setgid or sticky bit; each
// entry's modification time is restored. Every failure is a `Message`; what was unpacked before
// a failure stays (the caller removes the destination). `on_entry` runs after each entry.
// `decoding`: how the gzip layer is decoded; the defaults are the installer's.
VoidResult extract_runtime_archive(std::span<const std::byte> archive, const std::filesystem::path& destination,
                                   const std::function<void()>& on_entry = {}, GzipStream::Options decoding = {});

}  // namespace brenvo
