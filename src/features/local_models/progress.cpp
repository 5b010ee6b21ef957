/*
 * Keeps each model's latest download record in the shared progress map of LocalModelsState and
 * sends the same record to the pages as a compact "model-download-progress" event. finish_download
 * builds a closing record from the model's previous one and hands it to publish_progress, so the
 * stored record and the emitted event are always the same record.
 */
#include "features/local_models/progress.hpp"

#include <optional>
#include <utility>

#include "features/local_models/state.hpp"

namespace brenvo {

void publish_progress(const shell::AppHandle& app, DownloadProgress progress) {
  auto& state = app.state<LocalModelsState>();
  {
    // Assignment by model id replaces any earlier record, so the map holds at most one record per
    // model.
    auto records = state.download_progress.lock();
    (*records)[progress.model_id] = progress;
  }
  // Sent after the lock is released, so a slow page never holds up the registry or the state
  // reply.
  (void)app.emit("model-download-progress", json::dump_compact(to_event_json(progress)));
}

void finish_download(const shell::AppHandle& app, const ModelDefinition& model, std::string state,
                     std::string message) {
  // Taken from the catalog, not from the previous record, so a record with no earlier history
  // still carries the full size.
  const std::uint64_t total = model_total_size(model);
  std::optional<DownloadProgress> previous;
  {
    // The scope ends before publish_progress, which takes this same lock itself.
    auto records = app.state<LocalModelsState>().download_progress.lock();
    if (auto it = records->find(model.id); it != records->end()) previous = it->second;
  }
  DownloadProgress progress;
  progress.model_id = model.id;
  progress.state = std::move(state);
  progress.message = std::move(message);
  progress.total_bytes = total;
  // With no earlier record the counters stay 0 and role, source and fallback reason stay absent,
  // so a failure before any byte was fetched reads 0 of `totalBytes`.
  if (previous) {
    progress.file_role = previous->file_role;
    progress.downloaded_bytes = previous->downloaded_bytes;
    progress.verified_bytes = previous->verified_bytes;
    progress.source = previous->source;
    progress.fallback_reason = previous->fallback_reason;
  }
  publish_progress(app, std::move(progress));
}

}  // namespace brenvo
