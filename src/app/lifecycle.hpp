#pragma once
// The host's clean-up when the application exits.

#include "shell/app.hpp"

namespace brenvo {

// Cancels every active model download, stops the runtime child, stops llama-server, then takes
// the control bridge's handle and sets its stop flag. Runs on the exit request and again on the
// exit; every step tolerates having been done. Joins no thread and takes no start-up lock.
void shutdown(const shell::AppHandle& app);

}  // namespace brenvo
