#pragma once
// The start-up: `start_zelk` announces "preparing" and starts a start-up thread, which runs the
// start-up sequence under the start-up lifecycle lock.

#include "shell/app.hpp"

namespace brenvo {

// Sets the status "preparing" (emitting "zelk-status") and starts a detached start-up thread;
// returns without waiting for it. A thread that cannot be started is fatal.
void start_zelk(const shell::AppHandle& app);

// The start-up thread's body: holds the start-up lifecycle lock of ZelkState while it runs
// `run_startup`, waiting while an earlier start-up or a plugin recovery holds it.
void startup_thread_main(const shell::AppHandle& app);

// The start-up sequence, run with the lifecycle lock held.
void run_startup(const shell::AppHandle& app);

}  // namespace brenvo
