/*
 * Builds the paths of a model under the Zelk home, renders and strictly parses its installation
 * record, and decides whether a model counts as installed. write_installation renders a record
 * from the catalog definition with the current time and writes it atomically. is_model_installed
 * reads that record back through the same strict parser and checks it against the catalog and the
 * files on disk. The legacy selection reader shares the UTF-8 check and strict reader, but turns
 * every failure into nothing.
 */
#include "features/local_models/installation.hpp"

#include <sys/stat.h>

#include <fmt/format.h>


#include "support/atomic_file.hpp"
#include "support/desktop_log.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace brenvo {
namespace {

// A document read from disk: valid UTF-8, then the strict reader.
Result<json::Json> read_document(std::string_view text) {
  // Text with invalid UTF-8 fails here, before the strict parser is given it.
  if (!utf8::is_valid(text)) return fail(json::json_error("stream did not contain valid UTF-8"));
  return json::parse_strict(text);
}

// Members are read in the order role, fileName, size, sha256, and the first one that is missing or
// of the wrong type ends the read with its error.
Result<InstalledFile> parse_installed_file(const json::Json& object) {
  auto role = json::require_string(object, "role");
  if (!role) return fail(role.error());
  auto file_name = json::require_string(object, "fileName");
  if (!file_name) return fail(file_name.error());
  auto size = json::require_u64(object, "size");
  if (!size) return fail(size.error());
  auto sha256 = json::require_string(object, "sha256");
  if (!sha256) return fail(sha256.error());
  return InstalledFile{std::move(*role), std::move(*file_name), *size, std::move(*sha256)};
}

}  // namespace

// stat follows symbolic links, so a link to a regular file of the right size passes; a missing
// path, a directory or a failed stat gives false rather than an error.
bool is_model_file_of_size(const std::filesystem::path& path, std::uint64_t size) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  if (!S_ISREG(info.st_mode)) return false;
  return static_cast<std::uint64_t>(info.st_size) == size;
}

std::filesystem::path models_dir(const std::filesystem::path& zelk_home) { return zelk_home / "models"; }

std::filesystem::path model_dir(const std::filesystem::path& zelk_home, const std::string& model_id) {
  return models_dir(zelk_home) / model_id;
}

std::filesystem::path model_download_dir(const std::filesystem::path& zelk_home, const std::string& model_id) {
  return models_dir(zelk_home) / ".downloads" / model_id;
}

std::filesystem::path installation_record_path(const std::filesystem::path& zelk_home, const std::string& model_id) {
  return model_dir(zelk_home, model_id) / "installation.json";
}

std::vector<InstalledFile> installed_files(const ModelDefinition& model) {
  std::vector<InstalledFile> files;
  // Brace order follows InstalledFile's fields, so role, file name, size and hash must stay in
  // this order.
  for (const auto& file : model.files) files.push_back({file.role, file.file_name, file.size, file.sha256});
  return files;
}

ModelInstallation make_installation(const ModelDefinition& model, std::uint64_t installed_at_unix) {
  // Schema 1 is the only version that is_model_installed accepts.
  return ModelInstallation{1, model.id, installed_at_unix, installed_files(model)};
}

std::string render_installation(const ModelInstallation& record) {
  json::OrderedJson files = json::OrderedJson::array();
  for (const auto& file : record.files) {
    json::OrderedJson entry = json::OrderedJson::object();
    entry["role"] = file.role;
    entry["fileName"] = file.file_name;
    entry["size"] = file.size;
    entry["sha256"] = file.sha256;
    files.push_back(std::move(entry));
  }
  json::OrderedJson object = json::OrderedJson::object();
  // OrderedJson keeps insertion order, so the keys appear in this order, with each file entry in
  // the order assigned above.
  object["schemaVersion"] = record.schema_version;
  object["modelId"] = record.model_id;
  object["installedAtUnix"] = record.installed_at_unix;
  object["files"] = std::move(files);
  return json::dump_pretty(object);
}

Result<ModelInstallation> parse_installation(std::string_view text) {
  auto document = read_document(text);
  if (!document) return fail(document.error());
  auto schema_version = json::require_u32(*document, "schemaVersion");
  if (!schema_version) return fail(schema_version.error());
  auto model_id = json::require_string(*document, "modelId");
  if (!model_id) return fail(model_id.error());
  auto installed_at = json::require_u64(*document, "installedAtUnix");
  if (!installed_at) return fail(installed_at.error());
  auto files = json::require_member(*document, "files");
  if (!files) return fail(files.error());
  // A files member that is present but not an array fails here; an empty array yields a record
  // with no files.
  if (!(*files)->is_array()) return fail(json::json_error("invalid type, expected a sequence for member `files`"));
  ModelInstallation record{*schema_version, std::move(*model_id), *installed_at, {}};
  // One bad entry fails the whole record; no partial list is returned.
  for (const auto& entry : **files) {
    auto file = parse_installed_file(entry);
    if (!file) return fail(file.error());
    record.files.push_back(std::move(*file));
  }
  return record;
}

VoidResult write_installation(const std::filesystem::path& zelk_home, const ModelDefinition& model) {
  auto path = installation_record_path(zelk_home, model.id);
  auto written = write_file_atomically(path, render_installation(make_installation(model, unix_seconds_now())));
  if (!written) return fail(file_error("install model marker", path, written.error()));
  return {};
}

bool is_model_installed(const std::filesystem::path& zelk_home, const ModelDefinition& model) {
  const auto directory = model_dir(zelk_home, model.id);
  auto text = read_regular_file(directory / "installation.json", kRecordReadLimit);
  if (!text) return false;
  auto record = parse_installation(*text);
  if (!record) return false;
  // A readable record of another schema or for another model id means the model is not installed.
  if (record->schema_version != 1 || record->model_id != model.id) return false;
  // Each catalog file must be on disk at its catalog size and listed with all four fields equal.
  // Extra record entries are ignored, so a record listing three files passes for a two-file
  // catalog whose two files match.
  for (const auto& file : model.files) {
    if (!is_model_file_of_size(directory / file.file_name, file.size)) return false;
    bool listed = false;
    for (const auto& entry : record->files) {
      if (entry.role == file.role && entry.file_name == file.file_name && entry.size == file.size &&
          entry.sha256 == file.sha256) {
        listed = true;
        break;
      }
    }
    if (!listed) return false;
  }
  return true;
}

std::optional<std::string> read_legacy_selection_in(const std::filesystem::path& zelk_home) {
  auto text = read_regular_file(models_dir(zelk_home) / "brenvo-selection.json", kRecordReadLimit);
  if (!text) return std::nullopt;
  auto document = read_document(*text);
  if (!document) return std::nullopt;
  auto schema_version = json::require_u32(*document, "schemaVersion");
  auto model_id = json::require_string(*document, "modelId");
  // Both members are read before either is judged; a missing member, a wrong type or a schema
  // other than 1 gives nothing.
  if (!schema_version || !model_id || *schema_version != 1) return std::nullopt;
  return std::move(*model_id);
}

std::optional<std::string> read_legacy_selection() {
  // When no Zelk home can be resolved, there is no legacy selection.
  auto home = resolve_zelk_home();
  if (!home) return std::nullopt;
  return read_legacy_selection_in(*home);
}

}  // namespace brenvo
