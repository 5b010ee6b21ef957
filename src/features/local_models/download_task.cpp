#include "features/local_models/download_task.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "features/local_models/catalog.hpp"
#include "features/local_models/download_sources.hpp"
#include "features/local_models/installation.hpp"
#include "features/local_models/progress.hpp"
#include "features/local_models/state.hpp"
#include "os/file_lock.hpp"
#include "support/atomic_file.hpp"
#include "support/desktop_log.hpp"
#include "support/fatal.hpp"

namespace brenvo {
namespace {

namespace fs = std::filesystem;

DesktopError already_downloading(std::string_view model_id) {
  return DesktopError::message(fmt::format("模型 {} 已在下载", model_id));
}

// The cross-process side of "one download per model": the lock file, taken without waiting.
// Nothing when another process holds it.
Result<std::optional<FileLock>> take_download_lock(const std::string& model_id) {
  auto home = resolve_zelk_home();
  if (!home) return fail(home.error());
  const fs::path directory = model_download_dir(*home, model_id);
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return fail(file_error("create model download directory", directory, ec));
  const fs::path path = model_download_lock_path(*home, model_id);
  // A regular file only, like the partial files: a link there is never followed (a dangling one
  // would create its target), a FIFO never waited on.
  auto fd = open_regular_file(path, O_RDWR | O_CREAT);
  if (!fd) return fail(file_error("lock model download", path, fd.error()));
  FileLock lock = FileLock::adopt(std::move(*fd));
  auto taken = lock.try_lock();
  if (!taken) return fail(file_error("lock model download", path, taken.error()));
  if (!*taken) return std::optional<FileLock>();
  return std::optional<FileLock>(std::move(lock));
}

// What the task owns for its whole run.
struct DownloadTask {
  shell::AppHandle app;
  ModelDefinition model;
  std::stop_source token;
  FileLock lock;  // held until the task ends
  std::optional<DesktopError> lock_failure;  // why there is no lock: ends the task
  DownloadTimings timings;
};

DownloadSource other_source(DownloadSource source) {
  return source == DownloadSource::HuggingFace ? DownloadSource::ModelScope : DownloadSource::HuggingFace;
}

DownloadProgress switching_record(const ModelDefinition& model, const ModelFile& file, std::uint64_t downloaded,
                                  std::uint64_t verified, std::uint64_t total, DownloadSource to,
                                  const std::optional<std::string>& reason) {
  DownloadProgress record;
  record.model_id = model.id;
  record.state = "switching";
  record.file_role = file.role;
  record.downloaded_bytes = downloaded;
  record.verified_bytes = verified;
  record.total_bytes = total;
  record.source = std::string(source_id(to));
  record.fallback_reason = reason;
  return record;
}

// The verified file reaches the disk before it is moved into place, so a crash can never leave
// an installed file whose bytes were not all written.
VoidResult sync_file(const fs::path& path) {
  auto fd = open_regular_file(path, O_RDONLY);
  if (!fd) return fail(file_error("sync model file", path, fd.error()));
  if (::fsync(fd->get()) != 0) return fail(file_error("sync model file", path, IoError::last()));
  return {};
}

VoidResult download_body(DownloadTask& task) {
  const shell::AppHandle& app = task.app;
  const ModelDefinition& model = task.model;
  const std::stop_token token = task.token.get_token();

  auto home = resolve_zelk_home();
  if (!home) return fail(home.error());
  const fs::path directory = model_dir(*home, model.id);
  const fs::path downloads = model_download_dir(*home, model.id);
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return fail(file_error("create model directory", directory, ec));
  fs::create_directories(downloads, ec);
  if (ec) return fail(file_error("create model download directory", downloads, ec));
  if (task.lock_failure) return fail(*task.lock_failure);

  auto client = DownloadClient::create();
  if (!client) return fail(client.error());

  const std::uint64_t total = model_total_size(model);
  std::uint64_t downloaded = 0;
  std::uint64_t verified = 0;
  std::optional<DownloadSource> chosen;
  std::optional<std::string> fallback_reason;

  for (const ModelFile& file : model.files) {
    if (token.stop_requested()) return fail_message("模型下载已取消");
    const fs::path target = directory / file.file_name;

    // Already in place: a regular file of the catalog size with the catalog digest, links
    // followed, as the state reply counts a model installed.
    if (is_model_file_of_size(target, file.size)) {
      auto digest = verify_model_file(app, FileCheck{.model_id = model.id,
                                                     .file = file,
                                                     .path = target,
                                                     .token = token,
                                                     .downloaded = downloaded + file.size,
                                                     .verified_base = verified,
                                                     .total = total,
                                                     .source = chosen,
                                                     .fallback_reason = fallback_reason,
                                                     .progress_interval = task.timings.progress_interval,
                                                     .links = LinkPolicy::Follow});
      if (!digest) return fail(digest.error());
      if (*digest == file.sha256) {
        downloaded += file.size;
        verified += file.size;
        continue;
      }
    }

    const fs::path partial = downloads / (file.file_name + ".part");
    const fs::path marker = downloads / (file.file_name + ".part.source");
    if (!chosen) chosen = partial_from_modelscope(partial, marker) ? DownloadSource::ModelScope : DownloadSource::HuggingFace;

    FileTransfer transfer{.app = app,
                          .client = *client,
                          .model_id = model.id,
                          .file = file,
                          .partial = partial,
                          .marker = marker,
                          .token = token,
                          .base = downloaded,
                          .verified = verified,
                          .total = total,
                          .fallback_reason = fallback_reason,
                          .source = *chosen,
                          .taken_over_from = std::nullopt,
                          .speed_test = true,
                          .timings = task.timings};
    // Each source is asked at most once per file: the chosen one, then the other. The second
    // resumes the partial file where the first left it, since both serve the same bytes; the
    // final size and digest checks still judge the whole file. Until the second source has
    // written a byte to it, the partial file stays marked as the first one's, so a task that ends
    // before then resumes it there.
    for (bool switched = false;; switched = true) {
      auto result = download_file_from_source(transfer);
      if (result) break;
      const DownloadError::Kind kind = result.error().kind();
      if (kind == DownloadError::Kind::Cancelled) return fail_message("模型下载已取消");
      if (kind == DownloadError::Kind::LocalFailed || switched) return fail(download_error_text(std::move(result.error())));
      // The reason always tells why Hugging Face was left, and stays for the rest of the task.
      if (transfer.source == DownloadSource::HuggingFace) {
        fallback_reason = kind == DownloadError::Kind::SlowPrimary ? "slow-primary" : "primary-failed";
      }
      const DownloadSource next = other_source(transfer.source);
      // What the failed source left is kept, and counted: progress does not go back at a switch.
      const std::uint64_t kept = regular_file_length(partial).value_or(0);
      chosen = next;
      publish_progress(app, switching_record(model, file, downloaded + kept, verified, total, next, fallback_reason));
      transfer.taken_over_from = kept != 0 ? std::optional(transfer.source) : std::nullopt;
      transfer.source = next;
      transfer.fallback_reason = fallback_reason;
      // Slowness only matters while another source is left to try.
      transfer.speed_test = false;
    }

    downloaded += file.size;
    verified += file.size;
    if (auto synced = sync_file(partial); !synced) return synced;
    if (auto moved = replace_file(partial, target); !moved) return fail(file_error("install model file", target, moved.error()));
    if (auto removed = remove_file_if_exists(marker, "remove model download source marker"); !removed) return removed;
  }

  return write_installation(*home, model);
}

std::string exception_text(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

void run_download(DownloadTask task) {
  VoidResult result;
  std::exception_ptr thrown;
  try {
    result = download_body(task);
  } catch (...) {
    // Whatever stopped the body (a fatal condition, an allocation failure), the ending still
    // runs: the model leaves the registry and the pages get a final record. The exception then
    // goes on to end the thread as any other would.
    thrown = std::current_exception();
    result = fail_message(exception_text(thrown));
  }

  // The lock file goes first, so that a start which finds the registry free finds it free too.
  task.lock.close();
  const std::string& model_id = task.model.id;
  task.app.state<LocalModelsState>().downloads.lock()->erase(model_id);

  if (result) {
    const std::uint64_t total = model_total_size(task.model);
    publish_progress(task.app, DownloadProgress{model_id, "completed", std::nullopt, total, total, total,
                                                std::nullopt, std::nullopt, std::nullopt});
    return;
  }
  // Whatever ended the body, a cancelled token by now makes it a cancellation.
  const char* state = task.token.stop_requested() ? "cancelled" : "failed";
  finish_download(task.app, task.model, state, result.error().text());
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace

fs::path model_download_lock_path(const fs::path& zelk_home, const std::string& model_id) {
  return model_download_dir(zelk_home, model_id) / "download.lock";
}

VoidResult start_download(const shell::AppHandle& app, std::string_view model_id, const DownloadTimings& timings) {
  if (auto gate = require_local_inference(app); !gate) return fail(gate.error());
  auto model = find_model(model_id);
  if (!model) return fail(model.error());

  std::stop_source token;
  auto& state = app.state<LocalModelsState>();
  {
    auto downloads = state.downloads.lock();
    if (downloads->contains(model->id)) return fail(already_downloading(model_id));
    downloads->emplace(model->id, token);
  }
  auto lock = take_download_lock(model->id);
  if (lock && !lock->has_value()) {
    // Another host process is downloading it.
    state.downloads.lock()->erase(model->id);
    return fail(already_downloading(model_id));
  }

  const std::uint64_t total = model_total_size(*model);
  publish_progress(app, DownloadProgress{model->id, "queued", std::nullopt, 0, 0, total, "hugging-face", std::nullopt,
                                         std::nullopt});

  auto task = std::make_shared<DownloadTask>(DownloadTask{app, std::move(*model), token, {}, std::nullopt, timings});
  if (lock) task->lock = std::move(**lock);
  else task->lock_failure = std::move(lock.error());
  spawn_detached([task] { run_download(std::move(*task)); });
  return {};
}

void cancel_download(const shell::AppHandle& app, std::string_view model_id) {
  auto downloads = app.state<LocalModelsState>().downloads.lock();
  // The entry stays: the task removes it when it ends.
  if (auto it = downloads->find(std::string(model_id)); it != downloads->end()) it->second.request_stop();
}

}  // namespace brenvo
