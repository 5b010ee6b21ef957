/*
 * Thread-entry wrappers that decide how far a FatalError reaches. The worker wrapper reports the
 * error and ends only that thread, and the main wrapper reports it and exits with 101.
 * spawn_detached always runs its body under the worker wrapper.
 */
#include "support/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace brenvo {

void fatal(std::string message) { throw FatalError(std::move(message)); }

namespace {
void report(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  // The flush happens at once so the text is not lost when run_main_thread ends the process with
  // _Exit, which skips stdio cleanup.
  std::fflush(stderr);
}
}  // namespace

void run_worker_thread(const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (const FatalError& error) {
    report(error.what());
  } catch (const std::exception& error) {
    // Not a designed fatal condition, but it must not take the whole process down either.
    report(error.what());
  }
}

void run_main_thread(const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (const FatalError& error) {
    report(error.what());
    std::fflush(stdout);
    std::_Exit(101);
  }
}

void spawn_detached(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] { run_worker_thread(body); }).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

}  // namespace brenvo
