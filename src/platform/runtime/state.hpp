#pragma once
// The installed runtime's record, shared by the start-up, the profile, the launcher and the
// local-models gate.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/fatal.hpp"

namespace brenvo {

enum class RuntimeEdition { Lite, Full };

struct LocalInferenceRuntime {
  std::string version;
  std::string entry;
  bool operator==(const LocalInferenceRuntime&) const = default;
};

struct RuntimeVersions {
  std::string node, pnpm, zelk, brenvo_plugin;
  bool operator==(const RuntimeVersions&) const = default;
};

struct RuntimeEntries {
  std::string node, zelk, pnpm, brenvo_plugin;
  bool operator==(const RuntimeEntries&) const = default;
};

struct RuntimeManifest {
  std::uint32_t schema_version = 0;
  std::string runtime_id;
  std::string target;
  RuntimeEdition runtime_edition = RuntimeEdition::Lite;
  std::optional<LocalInferenceRuntime> local_inference;
  RuntimeVersions versions;
  RuntimeEntries entries;
  bool operator==(const RuntimeManifest&) const = default;
};

struct RuntimeInfo {
  std::filesystem::path root;
  RuntimeManifest manifest;
};

struct RuntimeState {
  PoisonMutex<std::optional<RuntimeInfo>> info{"runtime state"};
};

// A copy of the recorded runtime, taken under the lock.
inline std::optional<RuntimeInfo> current_runtime(RuntimeState& state) { return *state.info.lock(); }

}  // namespace brenvo
