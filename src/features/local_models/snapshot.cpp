/*
 * Builds the models part of the state reply and its JSON trees. models_snapshot checks for local
 * inference, then loads the catalog, the hardware assessment and the home directory, and returns
 * the first failure. Only after all of these succeed does it take the download registry and
 * progress locks, and it calls model_status once per catalog model in catalog order. model_status
 * combines the files on disk, the registry, the last progress record and the assessment into a
 * single status.
 */
#include "features/local_models/snapshot.hpp"

#include <utility>

#include "features/local_models/installation.hpp"
#include "features/local_models/state.hpp"
#include "support/desktop_log.hpp"

namespace brenvo {

// Unknown breaks out to the final return, which also covers any value outside the four
// enumerators.
std::string_view hardware_status_text(HardwareStatus status) {
  switch (status) {
    case HardwareStatus::Recommended: return "recommended";
    case HardwareStatus::Available: return "available";
    case HardwareStatus::Discouraged: return "discouraged";
    case HardwareStatus::Unknown: break;
  }
  return "unknown";
}

// The catalog is unused and capacity_known stays false, so model_status gives every model the
// Unknown verdict.
HardwareAssessment detect_hardware(const Catalog& /*catalog*/) {
  HardwareAssessment assessment;
  assessment.recommendation.platform = "linux";
  return assessment;
}

// Platform "unavailable", with backend, metric, capacity and recommended id all absent.
HardwareRecommendation unavailable_hardware() { return HardwareRecommendation{"unavailable", {}, {}, {}, {}}; }

ModelStatus model_status(const std::filesystem::path& zelk_home, const DownloadRegistry& downloads,
                         const ProgressRecords& progress, const HardwareAssessment& assessment,
                         ModelDefinition model) {
  ModelStatus status;
  status.installed = is_model_installed(zelk_home, model);
  status.downloading = downloads.contains(model.id);
  status.total_size = model_total_size(model);
  // A copy of the record, so later publishes do not change this status; with no record, progress
  // stays empty.
  if (auto it = progress.find(model.id); it != progress.end()) status.progress = it->second;
  // The first match wins: unknown capacity overrides everything, then a match with the recommended
  // id, then membership in tier_models. For example, with capacity known, a model that is both
  // recommended and in tier_models reads Recommended.
  if (!assessment.capacity_known) {
    status.hardware_status = HardwareStatus::Unknown;
  } else if (assessment.recommended_model == model.id) {
    status.hardware_status = HardwareStatus::Recommended;
  } else if (assessment.tier_models.contains(model.id)) {
    status.hardware_status = HardwareStatus::Available;
  } else {
    status.hardware_status = HardwareStatus::Discouraged;
  }
  // Set independently of the verdict, so a model can carry a minimum even when its verdict is
  // Unknown.
  if (auto it = assessment.minimum_capacities.find(model.id); it != assessment.minimum_capacities.end()) {
    status.minimum_capacity_gib = it->second;
  }
  // Moved last, because the steps above still read model.id.
  status.model = std::move(model);
  return status;
}

Result<ModelsSnapshot> models_snapshot(const shell::AppHandle& app) {
  // Every early return happens before either lock is taken.
  if (auto gate = require_local_inference(app); !gate) return fail(gate.error());
  auto catalog = load_catalog();
  if (!catalog) return fail(catalog.error());
  HardwareAssessment assessment = detect_hardware(*catalog);
  auto zelk_home = resolve_zelk_home();
  if (!zelk_home) return fail(zelk_home.error());
  auto& state = app.state<LocalModelsState>();

  ModelsSnapshot snapshot;
  {
    // Both held for the whole list, "download state" first: a download cannot start, finish or
    // publish between two models of one reply.
    auto downloads = state.downloads.lock();
    auto progress = state.download_progress.lock();
    // Catalog entries are moved into the statuses, so the catalog is not read after this loop.
    for (auto& model : catalog->models) {
      snapshot.models.push_back(model_status(*zelk_home, *downloads, *progress, assessment, std::move(model)));
    }
  }
  // Moved out only after the loop, since model_status reads the assessment for every model.
  snapshot.hardware = std::move(assessment.recommendation);
  return snapshot;
}

// Optional members are written only when present; platform is always written.
json::Json to_tree_json(const HardwareRecommendation& recommendation) {
  json::Json object = json::Json::object();
  object["platform"] = recommendation.platform;
  if (recommendation.backend) object["backend"] = *recommendation.backend;
  if (recommendation.capacity_metric) object["capacityMetric"] = capacity_metric_text(*recommendation.capacity_metric);
  if (recommendation.capacity_gib) object["capacityGiB"] = *recommendation.capacity_gib;
  if (recommendation.recommended_model_id) object["recommendedModelId"] = *recommendation.recommended_model_id;
  return object;
}

json::Json to_tree_json(const ModelStatus& status) {
  json::Json object = json::Json::object();
  // The model's own members go first; the status keys are written into the same object after them.
  write_model_definition(object, status.model);
  object["installed"] = status.installed;
  object["downloading"] = status.downloading;
  object["totalSize"] = status.total_size;
  if (status.progress) object["progress"] = to_tree_json(*status.progress);
  object["hardwareStatus"] = hardware_status_text(status.hardware_status);
  if (status.minimum_capacity_gib) object["minimumCapacityGiB"] = *status.minimum_capacity_gib;
  return object;
}

}  // namespace brenvo
