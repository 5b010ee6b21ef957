#pragma once
// What the download tests share: a host state with a full-edition runtime, the fake model hosts
// trusted through the test seam, a catalog pointing at them, and the progress records as the
// pages receive them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "features/local_models/catalog.hpp"
#include "features/local_models/download_task.hpp"
#include "features/local_models/installation.hpp"
#include "features/local_models/state.hpp"
#include "platform/runtime/state.hpp"
#include "support/catalog_override.hpp"
#include "support/download_trust.hpp"
#include "support/fake_model_host.hpp"
#include "support/runtime_manifests.hpp"
#include "support/recording_backend.hpp"
#include "support/sandbox.hpp"

namespace brenvo::testing {

using Json = nlohmann::json;

// Keeps every "model-download-progress" record, lets a test wait for them, and runs an optional
// hook on the emitting thread (the download task's own) for each one.
class ProgressRecords : public RecordingBackend {
 public:
  bool emit(std::string_view event, std::string payload_json) override {
    if (event == "model-download-progress") {
      Json record = Json::parse(payload_json);
      std::function<void(const Json&)> hook;
      {
        std::lock_guard lock(mutex_);
        hook = on_record_;
      }
      if (hook) hook(record);
      {
        std::lock_guard lock(mutex_);
        records_.push_back(std::move(record));
      }
      changed_.notify_all();
    }
    return RecordingBackend::emit(event, std::move(payload_json));
  }

  void on_record(std::function<void(const Json&)> hook) {
    std::lock_guard lock(mutex_);
    on_record_ = std::move(hook);
  }

  std::vector<Json> of(const std::string& model_id) const {
    std::lock_guard lock(mutex_);
    return of_locked(model_id);
  }

  // Waits until the model's records satisfy `done` (a hang guard of two minutes, not a timing
  // check); gives the model's records.
  std::vector<Json> wait_until(const std::string& model_id, const std::function<bool(const std::vector<Json>&)>& done) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::minutes(2), [&] { return done(of_locked(model_id)); });
    return of_locked(model_id);
  }

  // Waits until one record of the model satisfies `done`.
  std::vector<Json> wait_for(const std::string& model_id, const std::function<bool(const Json&)>& done) {
    return wait_until(model_id, [&](const std::vector<Json>& list) { return std::any_of(list.begin(), list.end(), done); });
  }

  static bool is_end(const Json& record) {
    return record["state"] == "completed" || record["state"] == "failed" || record["state"] == "cancelled";
  }
  // Waits until the model has `count` final records ("completed", "failed" or "cancelled").
  std::vector<Json> wait_for_end(const std::string& model_id, std::size_t count = 1) {
    return wait_until(model_id, [&](const std::vector<Json>& list) {
      return static_cast<std::size_t>(std::count_if(list.begin(), list.end(), is_end)) >= count;
    });
  }

 private:
  std::vector<Json> of_locked(const std::string& model_id) const {
    std::vector<Json> out;
    for (const auto& record : records_) {
      if (record["modelId"] == model_id) out.push_back(record);
    }
    return out;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> records_;
  std::function<void(const Json&)> on_record_;
};

// The states of the records, a repeated state written once: "queued downloading verifying completed".
inline std::string state_sequence(const std::vector<Json>& records) {
  std::string out;
  std::string last;
  for (const auto& record : records) {
    std::string state = record["state"];
    if (state == last) continue;
    if (!out.empty()) out += ' ';
    out += state;
    last = state;
  }
  return out;
}

class DownloadFixture : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    set_env("ZELK_HOME", home().string());
    // The fake hosts are reached directly, whatever proxy the machine names.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) set_env(name, std::nullopt);
    app_.core().set_backend(&records);
    app().manage(runtime_);
    app().manage(models_);
    record_runtime(true);
    auto started = hosts.start(root() / "hosts");
    ASSERT_EQ(started, "");
    trust_.emplace(hosts.ca_pem());
  }
  void TearDown() override {
    trust_.reset();
    catalog_.reset();
    hosts.stop();
    app_.core().set_backend(nullptr);
    Sandbox::TearDown();
  }

  const shell::AppHandle& app() const { return app_; }
  LocalModelsState& models() { return *models_; }
  std::filesystem::path home() const { return root() / "zelk"; }

  void record_runtime(bool full) {
    auto manifest = test_runtime_manifest(full);
    *runtime_->info.lock() = RuntimeInfo{root() / "runtime" / manifest.runtime_id, manifest};
  }
  void use_catalog(const std::vector<CatalogModelSpec>& catalog) {
    catalog_.reset();
    catalog_.emplace(catalog_text(catalog));
  }

  std::filesystem::path partial(const std::string& model_id, const std::string& file = "model.gguf") const {
    return model_download_dir(home(), model_id) / (file + ".part");
  }
  std::filesystem::path marker(const std::string& model_id, const std::string& file = "model.gguf") const {
    return model_download_dir(home(), model_id) / (file + ".part.source");
  }
  std::filesystem::path installed(const std::string& model_id, const std::string& file = "model.gguf") const {
    return model_dir(home(), model_id) / file;
  }
  bool registered(const std::string& model_id) { return models_->downloads.lock()->contains(model_id); }

  // Starts the download and waits for its final record; gives every record of the model so far.
  std::vector<Json> download(const std::string& model_id, const DownloadTimings& timings = {}) {
    auto earlier = records.of(model_id);
    auto ends = std::count_if(earlier.begin(), earlier.end(), ProgressRecords::is_end);
    auto started = start_download(app(), model_id, timings);
    EXPECT_TRUE(started) << started.error().text();
    if (!started) return {};
    return records.wait_for_end(model_id, static_cast<std::size_t>(ends) + 1);
  }

  ProgressRecords records;
  FakeModelHost hosts;

 private:
  shell::AppHandle app_;
  std::shared_ptr<RuntimeState> runtime_ = std::make_shared<RuntimeState>();
  std::shared_ptr<LocalModelsState> models_ = std::make_shared<LocalModelsState>();
  std::optional<ScopedDownloadTrust> trust_;
  std::optional<ScopedModelCatalog> catalog_;
};

}  // namespace brenvo::testing
