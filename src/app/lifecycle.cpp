#include "app/lifecycle.hpp"

#include "app/control_bridge_state.hpp"
#include "features/local_models/llama.hpp"
#include "features/local_models/state.hpp"
#include "platform/zelk/state.hpp"

namespace brenvo {
namespace {

// Takes the runtime child out of its slot and ends it, holding the child lock during the kill
// and the wait; failures of either are ignored. An empty slot does nothing.
void stop_runtime_child(const shell::AppHandle& app) {
  auto& state = app.state<ZelkState>();
  auto slot = state.child.lock();
  if (!slot->has_value()) return;
  std::optional<Child> child = std::move(*slot);
  slot->reset();
  child->kill();
  child->wait();
  child->close_pipes();
}

}  // namespace

void shutdown(const shell::AppHandle& app) {
  auto& models = app.state<LocalModelsState>();
  {
    auto downloads = models.downloads.lock();
    // The entries stay: each download task removes its own when it ends.
    for (auto& [model_id, source] : *downloads) source.request_stop();
  }
  stop_runtime_child(app);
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
