#pragma once
// Installing the built-in runtime into the local data directory, or reusing an earlier
// installation that still matches, and turning manifest paths into paths on disk.
//
// Layout under the data directory:
//   runtime.install.lock            flock'ed for a whole installation or reuse
//   runtime/<runtimeId>/            the installed runtime, with ".installed.json" at its root
//   runtime/.partial-<id>-<pid>/    one installation's extraction directory, renamed into place
//   runtime/.removing+<pid>-<n>/    a directory being deleted, renamed out of the way first

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/runtime/embedded_runtime.hpp"
#include "platform/runtime/manifest.hpp"
#include "platform/runtime/state.hpp"
#include "shell/app.hpp"
#include "support/error.hpp"

namespace brenvo {

// Points inside an installation where a test may stop the process, to prove that the next
// start-up repairs what a crash left behind. `DiscardedEntryRemoved` is reached after each entry
// deleted inside a runtime directory that is being removed.
enum class InstallStep { LockTaken, EntryUnpacked, Extracted, MarkerWritten, DiscardedEntryRemoved };
using InstallProbe = std::function<void(InstallStep)>;

// `Reinstall` unpacks anew even over an installation that passes the reuse test: the repair of a
// runtime whose files were changed after they were installed.
enum class InstallMode { ReuseWhenIntact, Reinstall };

// Installs or reuses the runtime of `embedded`, records it in `RuntimeState` and returns it.
// Sets the status "installing" only when it must unpack anew.
Result<RuntimeInfo> ensure_runtime_installed(const shell::AppHandle& app, const EmbeddedRuntime& embedded,
                                             const InstallProbe& probe = {},
                                             InstallMode mode = InstallMode::ReuseWhenIntact);

// True when the directory's ".installed.json" names this runtime id and archive digest; every
// failure inside counts as "no".
bool installed_marker_matches(const std::filesystem::path& directory, const OuterManifest& outer);

Result<RuntimeInfo> load_installed_runtime(const std::filesystem::path& directory, const OuterManifest& outer);

VoidResult validate_runtime_payload(const RuntimeManifest& manifest, const OuterManifest& outer,
                                    const std::filesystem::path& root);

// Removes every entry of `parent` except `keep`: directories with their content, each renamed out
// of the way before its deletion, anything else (links included, never followed) as a file.
VoidResult remove_obsolete_runtimes(const std::filesystem::path& parent, const std::optional<std::filesystem::path>& keep,
                                    const InstallProbe& probe = {});

// Joins a manifest path under the runtime root when it is relative and has no "..", drive or
// network prefix ("/" and "\" both separate); the text is joined unchanged. The empty text is
// the root itself.
Result<std::filesystem::path> runtime_relative_path(const std::filesystem::path& root, std::string_view text);

// A runtime id names a directory whose old copies are removed recursively: one plain name of
// letters, digits, ".", "_" and "-", neither "." nor "..".
bool is_safe_runtime_id(std::string_view id);

}  // namespace brenvo
