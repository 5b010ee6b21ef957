#pragma once
// Download progress: the last record per model, kept for the state reply, and the event
// "model-download-progress" to the pages.

#include <string>

#include "features/local_models/catalog.hpp"
#include "features/local_models/status_records.hpp"
#include "shell/app.hpp"

namespace brenvo {

// Stores the record as its model's last one, releases the lock, then emits it. A failed emit is
// ignored.
void publish_progress(const shell::AppHandle& app, DownloadProgress progress);

// Publishes the final record of a download that did not complete ("failed" or "cancelled"):
// counters, role, source and fallback reason carried over from the model's last record,
// `totalBytes` computed anew from the catalog.
void finish_download(const shell::AppHandle& app, const ModelDefinition& model, std::string state,
                     std::string message);

}  // namespace brenvo
