#pragma once
// The runtime's profile "brenvo" in the Zelk home: its package manifest, its workspace file, the
// managed marketplace block and the module links beside it. Everything the user or the runtime
// added stays as it was; only the host's own members and entries are brought into shape.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/state.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace brenvo {

// The bundles the runtime loads for the host, in this order, ahead of the user's own.
inline constexpr std::string_view kManagedProfileBundles[] = {
    "@orvane-ai/zelk-base", "@orvane-ai/zelk-web-app", "@zelk-fish/hub", "zelkmarket", "@brenvo/brenvo",
};
// Whether the profile step puts `bundle` back at every start-up (its files come with the runtime).
bool is_managed_profile_bundle(std::string_view bundle);

// A bundle of earlier host versions; never written again.
inline constexpr std::string_view kRetiredProfileBundle = "@brenvo/zelk-local-model";

inline constexpr std::string_view kProfileWorkspaceYaml =
    "packages:\n  - .\nnodeLinker: hoisted\nautoInstallPeers: false\n";

// "profiles/brenvo" in the Zelk home.
std::filesystem::path profile_directory(const std::filesystem::path& zelk_home);

// Prepares the profile for a launch of the runtime at `runtime`.
VoidResult install_profile(const RuntimeInfo& runtime);

// Sets the host's members of a parsed "package.json" and keeps every other member.
VoidResult apply_managed_profile_members(json::Json& document);

// How many times its compact form the written manifest may be at most.
inline constexpr std::size_t kManifestIndentationGrowth = 4;

// The manifest's bytes as they are written: pretty-printed with keys in byte order and a final
// line feed, indented as deep as kManifestIndentationGrowth allows (see below); nothing when they
// would be past kProfileReadLimit.
std::optional<std::string> render_profile_package_json(const json::Json& document);

// Writes the manifest pretty-printed with keys in byte order and a final line feed, and only when
// the bytes differ from the file's. Levels whose indentation would make the text more than
// kManifestIndentationGrowth times its compact form stay compact on their parent's line. A
// manifest that the next start-up could not read back (past kProfileReadLimit) is not written:
// that is a failure, and the file stays as it was.
VoidResult write_profile_package_json(const std::filesystem::path& path, const json::Json& document);

}  // namespace brenvo
