/*
 * Builds the tree that GET "/v1/state" returns from one copy of the runtime information: the
 * edition, the models with their hardware recommendation, the llama-server status, any legacy
 * model selection, and the versions. The models come from a snapshot only when the manifest has
 * local inference; a failed snapshot or a missing runtime fails the whole reply.
 */
#include "app/bridge/state_reply.hpp"

#include <optional>
#include <utility>

#include "features/local_models/installation.hpp"
#include "features/local_models/llama.hpp"
#include "features/local_models/snapshot.hpp"
#include "platform/runtime/state.hpp"

namespace brenvo {

// The host's own version as the runtime's plugin reads it.
inline constexpr const char* kBrenvoReplyVersion = "v0.1.3";

Result<json::Json> build_control_snapshot(const shell::AppHandle& app) {
  // One copy, taken under the lock and released at once: the whole reply describes one
  // installation even if a restart records another meanwhile.
  std::optional<RuntimeInfo> runtime = current_runtime(app.state<RuntimeState>());
  // Without a recorded runtime, no partial reply is built; the route receives this as its error.
  if (!runtime) return fail_message("Brenvo runtime is unavailable");
  const RuntimeManifest& manifest = runtime->manifest;

  json::Json models = json::Json::array();
  HardwareRecommendation hardware = unavailable_hardware();
  // Without local inference the snapshot is never read: "models" stays an empty array and
  // "hardware" keeps the unavailable value.
  if (manifest.local_inference) {
    auto snapshot = models_snapshot(app);
    // A failed snapshot fails the whole reply rather than sending one without models.
    if (!snapshot) return fail(snapshot.error());
    for (const auto& status : snapshot->models) models.push_back(to_tree_json(status));
    hardware = std::move(snapshot->hardware);
  }
  LlamaStatus llama = llama_status(app);
  std::optional<std::string> legacy = read_legacy_selection();

  json::Json reply = json::Json::object();
  reply["runtime"] = json::Json{{"edition", manifest.runtime_edition == RuntimeEdition::Full ? "full" : "lite"}};
  reply["models"] = std::move(models);
  reply["hardware"] = to_tree_json(hardware);
  reply["llama"] = to_tree_json(llama);
  // With no legacy selection, the key is left out rather than set to null.
  if (legacy) reply["legacySelectedModelId"] = std::move(*legacy);
  json::Json versions = json::Json::object();
  versions["brenvo"] = kBrenvoReplyVersion;
  versions["zelk"] = manifest.versions.zelk;
  // "llamaCpp" is null without local inference, while the other versions are always present.
  versions["llamaCpp"] = manifest.local_inference ? json::Json(manifest.local_inference->version) : json::Json(nullptr);
  versions["node"] = manifest.versions.node;
  versions["pnpm"] = manifest.versions.pnpm;
  reply["versions"] = std::move(versions);
  return reply;
}

}  // namespace brenvo
