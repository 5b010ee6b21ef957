#pragma once
// Removing a runtime plugin that failed to load, with the runtime's own command-line tool.

#include <chrono>
#include <string>

#include "platform/zelk/state.hpp"
#include "shell/app.hpp"
#include "support/error.hpp"

namespace brenvo {

// The removal command gets this long before it is ended and the recovery fails; a command that
// never returns would otherwise hold the start-up lifecycle lock forever.
inline constexpr std::chrono::seconds kPluginRemovalTimeLimit{120};

// Runs "{node} {zelk} plugin --profile brenvo remove -- {package}" of the recorded runtime.
VoidResult remove_failed_plugin(const shell::AppHandle& app, const PluginLoadFailure& failure,
                                std::chrono::milliseconds time_limit = kPluginRemovalTimeLimit);

// At most 8192 scalar values; a longer text is cut there and followed by "…".
std::string truncate_command_output(std::string text);

}  // namespace brenvo
