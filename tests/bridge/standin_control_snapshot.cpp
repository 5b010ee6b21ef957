// Stand-in for the state reply, linked into the bridge tests only while the host has none of its
// own. It answers as the real one does without a runtime and for a lite runtime without a
// legacy selection; it knows nothing of models.

#include "app/control_state_reply.hpp"
#include "features/local_models/llama.hpp"
#include "platform/runtime/state.hpp"

namespace brenvo {

Result<json::Json> build_control_snapshot(const shell::AppHandle& app) {
  auto runtime = current_runtime(app.state<RuntimeState>());
  if (!runtime) return fail_message("Brenvo runtime is unavailable");
  const auto& manifest = runtime->manifest;
  json::Json tree;
  tree["runtime"] = {{"edition", manifest.runtime_edition == RuntimeEdition::Full ? "full" : "lite"}};
  tree["models"] = json::Json::array();
  tree["hardware"] = {{"platform", "unavailable"}};
  tree["llama"] = to_tree_json(llama_status(app));
  tree["versions"] = {{"brenvo", "v0.1.3"},
                      {"zelk", manifest.versions.zelk},
                      {"llamaCpp", manifest.local_inference ? json::Json(manifest.local_inference->version) : json::Json()},
                      {"node", manifest.versions.node},
                      {"pnpm", manifest.versions.pnpm}};
  return tree;
}

}  // namespace brenvo
