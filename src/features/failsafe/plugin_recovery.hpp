#pragma once
// The plugin recovery: removing a runtime plugin that failed to load and starting again.

#include "platform/zelk/state.hpp"
#include "shell/app.hpp"
#include "support/error.hpp"

namespace brenvo {

// Accepts the pending plugin-load failure for recovery, announces "recovering" and starts the
// recovery thread; returns the announced status, or why no recovery was started.
Result<ZelkStatus> recover_failed_plugin(const shell::AppHandle& app);

}  // namespace brenvo
