/*
 * Gives the local-model state holder its owner id, API key and timings, and checks that the
 * recorded runtime offers local inference.
 */
#include "features/local_models/state.hpp"

#include <unistd.h>

#include <chrono>
#include <fmt/format.h>

#include "os/random.hpp"

namespace brenvo {
namespace {

std::string unix_nanoseconds_text() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch yields "0" rather than a negative count.
  if (since.count() < 0) return "0";
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

}  // namespace

// Owner id example: pid 4242 gives "4242-" followed by the current nanosecond count.
LocalModelsState::LocalModelsState(LlamaTimings llama_timings)
    : owner_id_(fmt::format("{}-{}", static_cast<unsigned>(::getpid()), unix_nanoseconds_text())),
      api_key_(make_secret()),
      llama_timings_(llama_timings) {}

Result<LocalInferenceRuntime> require_local_inference(const shell::AppHandle& app) {
  auto info = app.state<RuntimeState>().info.lock();
  // A runtime that is not recorded and one without local inference fail with the same error.
  if (!info->has_value() || !(*info)->manifest.local_inference) {
    return fail(DesktopError::local_inference_unavailable());
  }
  return *(*info)->manifest.local_inference;
}

}  // namespace brenvo
