#pragma once
// Where a model's files live under the Zelk home, its installation record "installation.json",
// the installed test, and the legacy selection file that the host only reads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "features/local_models/catalog.hpp"
#include "support/error.hpp"

namespace brenvo {

struct InstalledFile {
  std::string role;
  std::string file_name;
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const InstalledFile&) const = default;
};

struct ModelInstallation {
  std::uint32_t schema_version = 1;
  std::string model_id;
  std::uint64_t installed_at_unix = 0;
  std::vector<InstalledFile> files;
  bool operator==(const ModelInstallation&) const = default;
};

// "models" in the Zelk home.
std::filesystem::path models_dir(const std::filesystem::path& zelk_home);
// "models/{model id}": the model's files and "installation.json".
std::filesystem::path model_dir(const std::filesystem::path& zelk_home, const std::string& model_id);
// "models/.downloads/{model id}": partial files and their source markers.
std::filesystem::path model_download_dir(const std::filesystem::path& zelk_home, const std::string& model_id);
// "models/{model id}/installation.json".
std::filesystem::path installation_record_path(const std::filesystem::path& zelk_home, const std::string& model_id);

// One entry per catalog file, in catalog order.
std::vector<InstalledFile> installed_files(const ModelDefinition& model);
// The record of a model installed at `installed_at_unix`.
ModelInstallation make_installation(const ModelDefinition& model, std::uint64_t installed_at_unix);
// Pretty-printed, keys in declaration order, no final line feed.
std::string render_installation(const ModelInstallation& record);
// Reads a record's text strictly (valid UTF-8, no byte-order mark, no repeated member).
Result<ModelInstallation> parse_installation(std::string_view text);

// Writes the model's record with the current time, atomically ("install model marker").
VoidResult write_installation(const std::filesystem::path& zelk_home, const ModelDefinition& model);

// True when `path` is a plain file (links followed) of exactly `size` bytes: what counts as a
// model file in place, for the state reply and the download task alike.
bool is_model_file_of_size(const std::filesystem::path& path, std::uint64_t size);

// True when the model's record names it and lists every catalog file, and every file is a plain
// file of the catalog size (links followed). Never fails: any problem means "not installed".
bool is_model_installed(const std::filesystem::path& zelk_home, const ModelDefinition& model);

// The model id of "models/brenvo-selection.json" (schema 1), or nothing for any failure.
std::optional<std::string> read_legacy_selection();
std::optional<std::string> read_legacy_selection_in(const std::filesystem::path& zelk_home);

}  // namespace brenvo
