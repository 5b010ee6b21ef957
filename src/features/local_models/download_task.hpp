#pragma once
// Model downloads: the start and cancel operations behind the bridge's two download routes, and
// the download task, one plain thread per model, that brings every catalog file of the model
// into its directory, verified by SHA-256, and then writes "installation.json". Hugging Face comes
// first (ModelScope when a partial file of its is left over); each source is asked at most once
// per file, and a switch resumes the partial file on the other source.
//
// One download of a model runs at a time: in this process through the registry of
// `LocalModelsState` (model id -> the task's cancellation token), and across host processes
// through "download.lock" in the model's download directory, held by the task from its start to
// its end. Shutdown cancels the tokens; nothing ever waits for a task.

#include <filesystem>
#include <string_view>

#include "features/local_models/download_transfer.hpp"
#include "shell/app.hpp"
#include "support/error.hpp"

namespace brenvo {

// Registers the download, publishes "queued" and starts the task. Errors:
// `LocalInferenceUnavailable`; "unknown model: {}"; "模型 {} 已在下载" when this host or another
// one is downloading the model already.
VoidResult start_download(const shell::AppHandle& app, std::string_view model_id, const DownloadTimings& timings = {});

// Cancels the model's running download, if there is one; the task publishes "cancelled".
void cancel_download(const shell::AppHandle& app, std::string_view model_id);

// "models/.downloads/{model id}/download.lock".
std::filesystem::path model_download_lock_path(const std::filesystem::path& zelk_home, const std::string& model_id);

}  // namespace brenvo
