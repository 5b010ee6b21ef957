#include "app/lifecycle.hpp"

#include "app/bridge/state.hpp"
#include "features/local_models/llama.hpp"
#include "features/local_models/state.hpp"
#include "platform/zelk/process.hpp"
#include "platform/zelk/state.hpp"

namespace brenvo {
void shutdown(const shell::AppHandle& app) {
  auto& models = app.state<LocalModelsState>();
  // First of all, so that a llama-server start under way stops waiting for its readiness and
  // the stop below need not wait it out.
  models.shutting_down.store(true);
  {
    auto downloads = models.downloads.lock();
    // The entries stay: each download task removes its own when it ends.
    for (auto& [model_id, source] : *downloads) source.request_stop();
  }
  mark_shutting_down_and_stop_zelk(app);
  stop_llama(app);
  auto& bridge = app.state<ControlBridgeState>();
  {
    auto handle = bridge.handle.lock();
    if (handle->has_value()) {
      (*handle)->stop->store(true);
      handle->reset();
    }
  }
}

}  // namespace brenvo
