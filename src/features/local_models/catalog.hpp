#pragma once
// The model catalog built into the host: the models it offers, their files with sizes, digests
// and download addresses, and the hardware matrix. Nothing is cached: every load parses and
// validates the text anew, so each caller owns its own copy.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/json.hpp"

namespace brenvo {

struct ModelFileSources {
  std::string hugging_face;  // primary
  std::string model_scope;   // fallback
  bool operator==(const ModelFileSources&) const = default;
};

struct ModelFile {
  std::string role;  // "model" marks the file llama-server loads
  std::string file_name;
  std::string source_file_name;
  ModelFileSources sources;
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const ModelFile&) const = default;
};

struct ModelDefinition {
  std::string id;
  std::string label;
  std::string description;
  std::string alias;
  std::vector<ModelFile> files;
  bool operator==(const ModelDefinition&) const = default;
};

enum class CapacityMetric { UnifiedMemoryGiB, DedicatedVramGiB };

struct ModelRuntimeProfile {
  std::uint64_t context_window = 0;
  bool operator==(const ModelRuntimeProfile&) const = default;
};

struct HardwareTier {
  std::uint64_t min_capacity_gib = 0;
  std::string recommended_model_id;
  std::map<std::string, ModelRuntimeProfile> models;  // keyed by model id, byte order
  bool operator==(const HardwareTier&) const = default;
};

struct HardwareProfile {
  CapacityMetric capacity_metric = CapacityMetric::UnifiedMemoryGiB;
  std::vector<HardwareTier> tiers;
  bool operator==(const HardwareProfile&) const = default;
};

// Per platform: GPU backend name -> profile, in byte order of the names.
using HardwareProfiles = std::map<std::string, HardwareProfile>;

struct HardwareMatrix {
  HardwareProfiles macos;
  HardwareProfiles windows;
  HardwareProfiles linux_;  // "linux" in the document
  bool operator==(const HardwareMatrix&) const = default;
};

struct Catalog {
  std::uint32_t schema_version = 0;
  std::vector<ModelDefinition> models;
  HardwareMatrix hardware_matrix;
};

// "unifiedMemoryGiB" or "dedicatedVramGiB".
std::string_view capacity_metric_text(CapacityMetric metric);

// The catalog text compiled into the host.
std::string_view built_in_catalog_text();

// Reads and validates a catalog document: `Json` errors for what the reader refuses, `Message`
// errors for broken catalog rules.
Result<Catalog> parse_catalog(std::string_view text);

// The host's catalog, parsed and validated anew.
Result<Catalog> load_catalog();

// The model whose id equals `model_id` byte for byte: "unknown model: {}" when there is none.
Result<ModelDefinition> find_model(std::string_view model_id);
Result<ModelDefinition> find_model_in(const Catalog& catalog, std::string_view model_id);

// The sum of the catalog sizes of a model's files.
std::uint64_t model_total_size(const ModelDefinition& model);

// Writes `id`, `label`, `description`, `alias` and `files` into an object of a reply tree.
void write_model_definition(json::Json& object, const ModelDefinition& model);
json::Json to_tree_json(const ModelFile& file);

}  // namespace brenvo
