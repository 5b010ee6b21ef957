#pragma once
// Runtime archives made in the test: gzip-compressed GNU tars written with libarchive, with an
// outer manifest that describes them.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/embedded_runtime.hpp"
#include "platform/runtime/state.hpp"

namespace brenvo::testing {

struct ArchiveEntry {
  enum class Kind { File, Directory, Symlink, Hardlink, CharDevice };
  std::string path;  // as written into the header
  Kind kind = Kind::File;
  std::string content;  // file data, or the link target
  unsigned mode = 0644;
};

inline ArchiveEntry file_entry(std::string path, std::string content, unsigned mode = 0644) {
  return {std::move(path), ArchiveEntry::Kind::File, std::move(content), mode};
}
inline ArchiveEntry dir_entry(std::string path) { return {std::move(path), ArchiveEntry::Kind::Directory, {}, 0755}; }

constexpr long long kArchiveTime = 1600000000;

std::vector<std::byte> make_tar_gz(const std::vector<ArchiveEntry>& entries);

std::string sha256_hex(std::span<const std::byte> bytes);

// The payload manifest of a lite runtime with the standard entries.
RuntimeManifest lite_manifest(std::string runtime_id);
std::string manifest_text(const RuntimeManifest& manifest);

// A minimal runtime that installs: the entries the host relies on, a name longer than 100
// bytes, and "manifest.json" (left out when `manifest` is empty).
std::vector<ArchiveEntry> runtime_entries(const std::string& manifest);

std::string outer_manifest_text(std::string_view runtime_id, std::span<const std::byte> archive,
                                std::string_view edition = "lite", unsigned long long size_override = 0);

// An archive with its outer manifest, kept together so that the views stay valid.
struct TestRuntime {
  std::string outer;
  std::vector<std::byte> archive;
  EmbeddedRuntime view() const { return EmbeddedRuntime{outer, archive}; }
};

TestRuntime make_runtime(const std::string& runtime_id, const std::vector<ArchiveEntry>& entries);
// The minimal runtime under this id.
TestRuntime make_runtime(const std::string& runtime_id);

}  // namespace brenvo::testing
