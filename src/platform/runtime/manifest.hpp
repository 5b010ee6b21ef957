#pragma once
// The three documents that describe the built-in runtime: the outer manifest built into the
// program, the payload manifest "manifest.json" at the archive's root, and the install marker
// ".installed.json" written beside it when a runtime is installed.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/runtime/state.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace brenvo {

struct OuterManifest {
  std::uint32_t schema_version = 0;
  std::string runtime_id;
  std::string target;
  RuntimeEdition runtime_edition = RuntimeEdition::Lite;
  std::string archive_sha256;
  std::uint64_t archive_size = 0;
  bool operator==(const OuterManifest&) const = default;
};

struct InstalledMarker {
  std::string runtime_id;
  std::string archive_sha256;
  bool operator==(const InstalledMarker&) const = default;
};

// Readers: members by exact key in any order, unknown members ignored at every level, a
// missing, repeated or mistyped member fails with a `Json` error that names it.
Result<OuterManifest> parse_outer_manifest(std::string_view text);
Result<RuntimeManifest> parse_runtime_manifest(std::string_view text);
Result<InstalledMarker> parse_installed_marker(std::string_view text);

// The marker as written to disk: four lines, two-space indentation, no final line feed.
Result<std::string> serialize_installed_marker(const InstalledMarker& marker);

// "lite" or "full".
std::string_view edition_name(RuntimeEdition edition);

// The payload manifest in declaration order (`localInference` written as null when absent).
json::OrderedJson to_json(const RuntimeManifest& manifest);

// Reads a payload manifest from disk: `File` "read JSON" when the file cannot be read, `Json`
// when it does not parse.
Result<RuntimeManifest> read_json_file(const std::filesystem::path& path);

}  // namespace brenvo
