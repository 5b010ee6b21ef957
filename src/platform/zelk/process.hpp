#pragma once
// The runtime child: its launch on a loopback port, the wait until its web interface answers,
// what it wrote when it failed, and its stop. Also the PATH that runtime children receive and
// the profile diagnostics shown with a failed start-up.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "os/process_table.hpp"
#include "platform/runtime/state.hpp"
#include "shell/app.hpp"
#include "support/error.hpp"

namespace brenvo {

// The child exited, or never answered, before it became ready.
struct LaunchFailure {
  std::string message;         // names the log file
  std::string startup_output;  // what the child logged since this launch, cut by tail_startup_output
  bool exited = false;         // true: the child had ended (or its slot was emptied); false: the wait ran out
};

using LaunchError = std::variant<DesktopError, LaunchFailure>;
// Success, a DesktopError, or a LaunchFailure.
using LaunchResult = std::expected<void, LaunchError>;

// How long the readiness wait tries. The defaults are the designed values (60 seconds in all,
// probed often so that readiness is seen soon after it happens); tests shorten them.
struct ReadinessOptions {
  std::chrono::milliseconds limit{60000};  // the whole wait, however long each request takes
  std::chrono::milliseconds interval{50};
  std::chrono::milliseconds request_timeout{1000};  // at most; never past the end of the wait
  // The clock the wait's end is kept on; empty: the monotonic clock. Tests pause the host in it.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Whether the process tree rooted at `root` (the runtime's keeper) holds the listener on
  // loopback `port`. Tests whose server runs in the test itself stand in for the runtime's own
  // listener here.
  bool (*holds_listener)(pid_t root, std::uint16_t port) = holds_loopback_listener;
};

enum class ReadyOutcome { Ready, Exited, TimedOut };

// Starts the runtime child serving on a free loopback port, waits until it answers, sets the
// status "starting" then "ready" and shows it in the window "main". Every failure after the
// child was started stops it again. Its end is watched from then on: should the runtime the
// window shows end without the host's stop, its origin is revoked (the window goes back to the
// status page), one desktop-log line under "Zelk startup" and the status "failed" with the
// message "Zelk exited; see {log}" tell of it, with its output since the launch as the start-up
// log. Should its keeper be killed outright, what the runtime started is ended at once, and
// looked for again before the next start and when the host ends.
LaunchResult launch_zelk(const shell::AppHandle& app, const RuntimeInfo& runtime, std::string_view llama_api_key,
                         std::string_view control_url, std::string_view control_token,
                         const ReadinessOptions& readiness = {});

// Kills and reaps the child in the slot, if any, and empties the slot. Harmless when repeated.
// The runtime the window shows has its origin revoked first (the window goes back to the status
// page): nothing may reach its port once it is free. Never on the main thread.
// Shutdown's stop: marks the host as shutting down under the child lock, then stops the child,
// so a launch still under way ends the child it starts instead of leaving it running.
void mark_shutting_down_and_stop_zelk(const shell::AppHandle& app);
void stop_zelk(const shell::AppHandle& app);

// The PATH for a runtime child: `bin_dir`, then the host's own PATH entries in order, joined
// with ":" (empty entries dropped). An entry holding ":" cannot be joined.
Result<std::string> runtime_path_env(const std::filesystem::path& bin_dir);

// Polls `url` until it answers 2xx, the child in the slot ends, or the time is up. Only a listener
// that the child's own process tree holds (the child, or any process it started, also one that
// moved to a group or session of its own) is asked: the port was free when it was reserved, but
// anyone may bind it before the child does. A child that ended after the answer is not ready.
// When the time is up, the child gets one more look, so that a host paused past the end (a
// suspended laptop, a debugger) does not fail a runtime that came up meanwhile.
Result<ReadyOutcome> wait_for_zelk_ready(const shell::AppHandle& app, std::string_view url,
                                         const std::filesystem::path& log_path,
                                         const ReadinessOptions& readiness = {});

// What the log holds from byte `start_offset` to its end (nothing when the log is shorter) as a
// failed launch shows it: invalid UTF-8 replaced by U+FFFD, the secrets handed to children and
// header credentials redacted, and cut by tail_startup_output. Only the log's end is read: the
// last 65,536 bytes and a margin for the secret or line that the cut may fall into. When that
// margin does not reach back to the start offset, the line it starts in is dropped, since its
// beginning, which may be all that makes it recognisably secret, was not read; the notice then
// leads the text whatever its length.
Result<std::string> read_new_log_output(const std::filesystem::path& log_path, std::uint64_t start_offset);

// The text unchanged up to 65,536 bytes; otherwise its last 65,536 bytes moved forward to a
// character start, behind the line "… earlier startup output omitted".
std::string tail_startup_output(std::string text);

// The text followed by the profile files ("dirizi.yml", "dirizi.patch.yml", "package.json"),
// each under its own header line, with secret-looking values redacted. Never fails.
std::string append_profile_diagnostics(std::string text);

// Navigates the window "main" to the runtime's URL.
VoidResult open_zelk_in_main_window(const shell::AppHandle& app, std::string_view url);

}  // namespace brenvo
