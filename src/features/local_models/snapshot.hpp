#pragma once
// The models part of the state reply: one status per catalog model, and the hardware
// assessment behind each model's verdict.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "features/local_models/catalog.hpp"
#include "features/local_models/status_records.hpp"
#include "shell/app.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace brenvo {

struct HardwareRecommendation {
  std::string platform;  // "linux" from `detect_hardware`, "unavailable" without local inference
  std::optional<std::string> backend;
  std::optional<CapacityMetric> capacity_metric;
  std::optional<std::uint64_t> capacity_gib;
  std::optional<std::string> recommended_model_id;
  bool operator==(const HardwareRecommendation&) const = default;
};

struct HardwareAssessment {
  HardwareRecommendation recommendation;
  std::optional<std::string> recommended_model;
  std::map<std::string, ModelRuntimeProfile> tier_models;    // "available" models and their context windows
  std::map<std::string, std::uint64_t> minimum_capacities;  // GiB each model needs
  bool capacity_known = false;                              // false: every verdict is "unknown"
};

enum class HardwareStatus { Recommended, Available, Discouraged, Unknown };

struct ModelStatus {
  ModelDefinition model;
  bool installed = false;
  bool downloading = false;
  std::uint64_t total_size = 0;
  std::optional<DownloadProgress> progress;
  HardwareStatus hardware_status = HardwareStatus::Unknown;
  std::optional<std::uint64_t> minimum_capacity_gib;
};

struct ModelsSnapshot {
  std::vector<ModelStatus> models;
  HardwareRecommendation hardware;
};

using DownloadRegistry = std::unordered_map<std::string, std::stop_source>;
using ProgressRecords = std::unordered_map<std::string, DownloadProgress>;

std::string_view hardware_status_text(HardwareStatus status);

// This host measures nothing: the platform name alone, every verdict "unknown".
HardwareAssessment detect_hardware(const Catalog& catalog);
// What the state reply reports when the runtime has no local inference.
HardwareRecommendation unavailable_hardware();

// One model's status; the caller holds "download state" and "download progress state".
ModelStatus model_status(const std::filesystem::path& zelk_home, const DownloadRegistry& downloads,
                         const ProgressRecords& progress, const HardwareAssessment& assessment,
                         ModelDefinition model);

// Every catalog model's status, in catalog order, with the hardware recommendation.
Result<ModelsSnapshot> models_snapshot(const shell::AppHandle& app);

// Reply trees: absent members left out.
json::Json to_tree_json(const HardwareRecommendation& recommendation);
json::Json to_tree_json(const ModelStatus& status);

}  // namespace brenvo
