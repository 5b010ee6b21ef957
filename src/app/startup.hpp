#pragma once
// The start-up: from an empty window to the runtime's own page, one start-up at a time; and the
// plugin recovery, which removes a plugin that failed to load and starts again.

#include <cstdint>
#include <functional>

#include "platform/runtime/embedded_runtime.hpp"
#include "platform/runtime/install.hpp"
#include "platform/zelk/state.hpp"
#include "shell/app.hpp"
#include "support/error.hpp"

namespace brenvo {

// Where start-ups take the runtime archive from: the program sets the blocks built into it;
// without a source, every start-up fails with a clear text.
using RuntimeArchiveSource = EmbeddedRuntime (*)();
void set_runtime_archive_source(RuntimeArchiveSource source);

// Sets the status "preparing" and starts a detached start-up thread; never waits for it.
void start_zelk(const shell::AppHandle& app);

// The start-up thread: runs `run_startup` under the start-up lifecycle lock.
void startup_thread_main(const shell::AppHandle& app);

// Installs or reuses the runtime (`Reinstall`: always unpacks anew), prepares the profile, starts
// the bridge once, launches the runtime; every failure ends as the status "failed" and one
// desktop-log line.
void run_startup(const shell::AppHandle& app, InstallMode install = InstallMode::ReuseWhenIntact);

// The page command: accepts the pending plugin-load failure, announces "recovering" and starts
// the recovery thread. Fails when a recovery already runs or nothing is pending. `accepted` runs
// once the failsafe lock is released, before the event leaves and the thread starts: a test
// lets a start-up run there.
Result<ZelkStatus> recover_failed_plugin(const shell::AppHandle& app, const std::function<void()>& accepted = {});

// The recovery thread, under the lifecycle lock. A user's plugin is removed with the runtime's
// own command and the start-up runs again, or the failure is shown again so that the user can
// retry. One of the host's own bundles would come back at the next start-up if it were removed:
// its files come with the runtime, so the start-up runs again with the runtime unpacked anew.
void plugin_recovery_thread_main(const shell::AppHandle& app, PluginLoadFailure failure, std::uint64_t recovery);

}  // namespace brenvo
