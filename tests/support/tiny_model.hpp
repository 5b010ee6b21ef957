#pragma once
// The tiny llama model that the build writes (tools/tiny_model/) as a model of a test catalog,
// with its real size and SHA-256. A test target that includes this header calls
// brenvo_use_tiny_model() in CMake; the catalog goes in place of the built-in one through
// ScopedModelCatalog (support/catalog_override.hpp).

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "features/local_models/catalog.hpp"
#include "features/local_models/installation.hpp"
#include "tiny_model_data.hpp"

namespace brenvo::testing {

inline constexpr const char* kTinyModelId = "tiny-llama";
inline constexpr const char* kTinyModelLabel = "Tiny Llama";
inline constexpr const char* kTinyModelAlias = "tiny-llama";

// The catalog's entry for the tiny model: one file of role "model", "model.gguf" in the model's
// directory, served by the two sources under the given URLs.
inline nlohmann::ordered_json tiny_model_catalog_entry(std::string_view hugging_face_url,
                                                       std::string_view model_scope_url) {
  nlohmann::ordered_json file;
  file["role"] = "model";
  file["fileName"] = "model.gguf";
  file["sourceFileName"] = "tiny-llama.gguf";
  file["sources"] = {{"huggingFace", hugging_face_url}, {"modelScope", model_scope_url}};
  file["size"] = kTinyModelSize;
  file["sha256"] = kTinyModelSha256;
  nlohmann::ordered_json model;
  model["id"] = kTinyModelId;
  model["label"] = kTinyModelLabel;
  model["description"] = "A tiny random-weight llama model for tests.";
  model["alias"] = kTinyModelAlias;
  model["files"] = nlohmann::ordered_json::array({file});
  return model;
}

// A whole catalog of the tiny model alone, with no hardware tiers (so no context size is given
// to llama-server). The default URLs lead nowhere: for tests that install the file themselves.
inline std::string tiny_model_catalog(std::string_view hugging_face_url = "http://127.0.0.1:9/hf/tiny-llama.gguf",
                                      std::string_view model_scope_url = "http://127.0.0.1:9/ms/tiny-llama.gguf") {
  nlohmann::ordered_json catalog;
  catalog["schemaVersion"] = 2;
  catalog["models"] = nlohmann::ordered_json::array({tiny_model_catalog_entry(hugging_face_url, model_scope_url)});
  catalog["hardwareMatrix"] = {{"macos", nlohmann::ordered_json::object()},
                               {"windows", nlohmann::ordered_json::object()},
                               {"linux", nlohmann::ordered_json::object()}};
  return catalog.dump(2) + "\n";
}

// Installs the tiny model in the Zelk home as a finished download leaves it: the file in the
// model's directory and its installation record. The catalog in force must hold the model.
inline VoidResult install_tiny_model(const std::filesystem::path& zelk_home) {
  auto model = find_model(kTinyModelId);
  if (!model) return std::unexpected(model.error());
  const std::filesystem::path dir = model_dir(zelk_home, kTinyModelId);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec) std::filesystem::copy_file(kTinyModelPath, dir / "model.gguf", std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(file_error("install tiny model", dir, ec));
  return write_installation(zelk_home, *model);
}

}  // namespace brenvo::testing
