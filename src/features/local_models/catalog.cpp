/*
 * Turns catalog JSON text into a validated Catalog and writes model entries back into reply trees.
 * parse_catalog runs a CatalogSax pass that builds the tree and notes every repeated key by its
 * full path. read_catalog then walks the tree through a Reader, which looks up record members in
 * that set of noted paths. validate_catalog checks cross-references and names last. load_catalog
 * parses either the test override or the compiled-in text on every call, so callers share nothing
 * but the override pointer, and a mutex guards that pointer.
 */
#include "features/local_models/catalog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace brenvo {

// The generated source that carries resources/model-catalog.json.
namespace detail {
extern const unsigned char kBuiltInModelCatalog[];
extern const std::size_t kBuiltInModelCatalogSize;
}  // namespace detail

namespace {

// Test code may put a catalog of its own in place of the built-in one (see
// tests/support/catalog_override.hpp); nothing in the host itself can.
std::mutex override_mutex;
// An empty pointer means the built-in text is used. It is a shared_ptr to const so that a load can
// keep parsing its copy after the lock is released, even if a test replaces the override
// meanwhile.
std::shared_ptr<const std::string> override_text;

// Copies the pointer under the lock; the text stays alive for as long as the caller holds the
// copy.
std::shared_ptr<const std::string> current_override() {
  std::lock_guard lock(override_mutex);
  return override_text;
}

// ---------------------------------------------------------------------------------------------
// The reader. Records refuse a member they list when it is given twice, while maps (objects
// whose keys are data) keep the later of two equal keys. nlohmann keeps the later one silently,
// so a SAX pass notes every repeated key with the path of its object, and the record readers
// look their members up in that list.

using Path = std::vector<std::string>;

// Builds the same tree as nlohmann's DOM parser but keeps one frame per open object or array, so
// each repeated key can be noted with its full path and parsing can stop at json::kMaxNesting. The
// false passed to the base turns exceptions off, so failures arrive through parse_error.
class CatalogSax : public nlohmann::detail::json_sax_dom_parser<json::Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<json::Json>;

 public:
  CatalogSax(json::Json& root, std::string_view text) : Base(root, false), text_(text) {}

  // Each scalar first lets value_begins advance an enclosing array's index, so the element's token
  // is current before the value is stored; value_begins always returns true.
  bool null() { return value_begins() && Base::null(); }
  bool boolean(bool v) { return value_begins() && Base::boolean(v); }
  bool number_integer(number_integer_t v) { return value_begins() && Base::number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return value_begins() && Base::number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return value_begins() && Base::number_float(v, s); }
  bool string(string_t& v) { return value_begins() && Base::string(v); }
  bool binary(binary_t& v) { return value_begins() && Base::binary(v); }

  // The nesting check runs before the frame is pushed, so once kMaxNesting containers are open the
  // next one is refused and the parse stops with the nesting error.
  bool start_object(std::size_t n) {
    if (!nesting_allowed()) return false;
    value_begins();
    frames_.push_back(Frame{false, {}, 0, {}});
    return Base::start_object(n);
  }
  bool end_object() {
    frames_.pop_back();
    return Base::end_object();
  }
  bool start_array(std::size_t n) {
    if (!nesting_allowed()) return false;
    value_begins();
    frames_.push_back(Frame{true, {}, 0, {}});
    return Base::start_array(n);
  }
  bool end_array() {
    frames_.pop_back();
    return Base::end_array();
  }
  bool key(string_t& k) {
    Frame& frame = frames_.back();
    // insert fails only for a key already seen in this same object; each object frame has its own
    // key set, so equal keys in sibling objects are not duplicates.
    if (!frame.keys.insert(k).second) {
      Path repeated = path_of_open_object();
      repeated.push_back(k);
      // The earlier value is replaced: what was noted inside it no longer exists.
      auto it = duplicates.lower_bound(repeated);
      // Paths sort lexicographically, so every noted path starting with `repeated` lies in one run
      // from lower_bound on. Example: in {"a":{"x":1,"x":2},"a":{}} the first object notes [a, x];
      // the second "a" erases that entry and notes [a] alone.
      while (it != duplicates.end() && it->size() >= repeated.size() &&
             std::equal(repeated.begin(), repeated.end(), it->begin())) {
        it = duplicates.erase(it);
      }
      duplicates.insert(std::move(repeated));
    }
    // Objects opened under this key take it as their path component.
    frame.token = k;
    return Base::key(k);
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& ex) {
    (void)position;
    (void)token;
    error = ex.what();
    return false;
  }

  // Paths (enclosing tokens plus the repeated key) of every key that appeared twice in its object
  // and whose later value survives in the tree.
  std::set<Path> duplicates;
  // Set by parse_error or by the nesting check; parse_catalog treats it as failure even if
  // sax_parse returned true.
  std::optional<std::string> error;

 private:
  struct Frame {
    bool array;
    std::string token;  // the key of the current member, or the index of the current element
    // Index the next element of an array frame will get; object frames do not use it.
    std::size_t next_index;
    std::set<std::string> keys;
  };

  bool nesting_allowed() {
    if (frames_.size() < json::kMaxNesting) return true;
    error = json::nesting_error(text_).text();
    return false;
  }

  // Inside an array every value is the next element: its index becomes the frame's token.
  bool value_begins() {
    if (!frames_.empty() && frames_.back().array) {
      // Post-increment: the first element gets token "0", the next "1".
      frames_.back().token = std::to_string(frames_.back().next_index++);
    }
    return true;
  }
  // The last frame is the object that holds the repeated key, so only the frames around it
  // contribute; at top level the path is empty.
  Path path_of_open_object() const {
    Path path;
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) path.push_back(frames_[i].token);
    return path;
  }

  std::string_view text_;
  std::vector<Frame> frames_;
};

// nlohmann's "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without
// the bracketed id.
std::string reader_text(const std::string& what) {
  if (what.starts_with("[json.exception.")) {
    if (auto end = what.find("] "); end != std::string::npos) return what.substr(end + 2);
  }
  return what;
}

DesktopError reader_error(std::string text) { return json::json_error(std::move(text)); }

// [hardwareMatrix, macos] gives "/hardwareMatrix/macos", and the empty root path gives "/". Tokens
// are not escaped.
std::string path_text(const Path& path) {
  std::string text;
  for (const auto& token : path) text += "/" + token;
  return text.empty() ? "/" : text;
}

// Provides typed accessors that take the enclosing object's path, so each error names its place.
// Only the members a reader asks for are checked, so a record's extra members are ignored. The
// duplicate set is borrowed from the CatalogSax.
class Reader {
 public:
  explicit Reader(const std::set<Path>& duplicates) : duplicates_(duplicates) {}

  // A record object: the listed members are required and may not be repeated.
  Result<const json::Json*> member(const json::Json& object, const Path& at, std::string_view key) const {
    if (!object.is_object()) return fail(wrong_kind(object, at, "a map"));
    Path repeated = at;
    repeated.emplace_back(key);
    // This check comes before the lookup because the tree holds only the later value; a repeated
    // required member fails even when both values would be valid.
    if (duplicates_.contains(repeated)) {
      return fail(reader_error(fmt::format("duplicate field `{}` at {}", key, path_text(at))));
    }
    auto it = object.find(key);
    if (it == object.end()) return fail(reader_error(fmt::format("missing field `{}` at {}", key, path_text(at))));
    return &*it;
  }

  Result<std::string> text(const json::Json& object, const Path& at, std::string_view key) const {
    auto value = member(object, at, key);
    if (!value) return fail(value.error());
    if (!(*value)->is_string()) return fail(wrong_kind(**value, child(at, key), "a string"));
    return (*value)->get<std::string>();
  }

  // Negative numbers and floats fail as a wrong kind. Example: schemaVersion 4294967296 exceeds
  // the u32 limit and gives "invalid value: integer `4294967296`, expected u32 at /schemaVersion".
  Result<std::uint64_t> unsigned_integer(const json::Json& object, const Path& at, std::string_view key,
                                         std::uint64_t max, std::string_view width) const {
    auto value = member(object, at, key);
    if (!value) return fail(value.error());
    if (!(*value)->is_number_unsigned()) return fail(wrong_kind(**value, child(at, key), width));
    auto number = (*value)->get<std::uint64_t>();
    if (number > max) {
      return fail(reader_error(
          fmt::format("invalid value: integer `{}`, expected {} at {}", number, width, path_text(child(at, key)))));
    }
    return number;
  }

  Result<const json::Json*> array(const json::Json& object, const Path& at, std::string_view key) const {
    auto value = member(object, at, key);
    if (!value) return fail(value.error());
    if (!(*value)->is_array()) return fail(wrong_kind(**value, child(at, key), "a sequence"));
    return *value;
  }

  Result<const json::Json*> map(const json::Json& object, const Path& at, std::string_view key) const {
    auto value = member(object, at, key);
    if (!value) return fail(value.error());
    if (!(*value)->is_object()) return fail(wrong_kind(**value, child(at, key), "a map"));
    return *value;
  }

  static Path child(const Path& at, std::string_view token) {
    Path path = at;
    path.emplace_back(token);
    return path;
  }

  static DesktopError wrong_kind(const json::Json& value, const Path& at, std::string_view expected) {
    return reader_error(fmt::format("invalid type: {}, expected {} at {}", json::type_word(value), expected, path_text(at)));
  }

 private:
  const std::set<Path>& duplicates_;
};

// Evaluates expr once and returns its error from the enclosing function; otherwise it moves the
// value into `var`. It declares var_result, so each name can be used only once per scope, and
// reads stop at the first failing member.
#define BRENVO_TRY(var, expr)                          \
  auto var##_result = (expr);                          \
  if (!var##_result) return fail(var##_result.error()); \
  auto var = std::move(*var##_result)

Result<ModelFileSources> read_sources(const Reader& r, const json::Json& object, const Path& at) {
  BRENVO_TRY(hugging_face, r.text(object, at, "huggingFace"));
  BRENVO_TRY(model_scope, r.text(object, at, "modelScope"));
  return ModelFileSources{std::move(hugging_face), std::move(model_scope)};
}

Result<ModelFile> read_file(const Reader& r, const json::Json& object, const Path& at) {
  BRENVO_TRY(role, r.text(object, at, "role"));
  BRENVO_TRY(file_name, r.text(object, at, "fileName"));
  BRENVO_TRY(source_file_name, r.text(object, at, "sourceFileName"));
  // Fetched as a plain member; read_sources then refuses a non-object with a path ending in
  // /sources.
  BRENVO_TRY(sources_object, r.member(object, at, "sources"));
  BRENVO_TRY(sources, read_sources(r, *sources_object, Reader::child(at, "sources")));
  BRENVO_TRY(size, r.unsigned_integer(object, at, "size", std::numeric_limits<std::uint64_t>::max(), "u64"));
  BRENVO_TRY(sha256, r.text(object, at, "sha256"));
  return ModelFile{std::move(role),    std::move(file_name), std::move(source_file_name),
                   std::move(sources), size,                 std::move(sha256)};
}

Result<ModelDefinition> read_model(const Reader& r, const json::Json& object, const Path& at) {
  BRENVO_TRY(id, r.text(object, at, "id"));
  BRENVO_TRY(label, r.text(object, at, "label"));
  BRENVO_TRY(description, r.text(object, at, "description"));
  BRENVO_TRY(alias, r.text(object, at, "alias"));
  BRENVO_TRY(files_array, r.array(object, at, "files"));
  std::vector<ModelFile> files;
  Path files_path = Reader::child(at, "files");
  for (std::size_t i = 0; i < files_array->size(); ++i) {
    // Element tokens are the decimal index, the same tokens CatalogSax gave array elements, so
    // duplicate lookups inside a file match the noted paths.
    BRENVO_TRY(file, read_file(r, (*files_array)[i], Reader::child(files_path, std::to_string(i))));
    files.push_back(std::move(file));
  }
  return ModelDefinition{std::move(id), std::move(label), std::move(description), std::move(alias), std::move(files)};
}

Result<HardwareTier> read_tier(const Reader& r, const json::Json& object, const Path& at) {
  BRENVO_TRY(min_capacity, r.unsigned_integer(object, at, "minCapacityGiB", std::numeric_limits<std::uint64_t>::max(),
                                               "u64"));
  BRENVO_TRY(recommended, r.text(object, at, "recommendedModelId"));
  BRENVO_TRY(models_object, r.map(object, at, "models"));
  HardwareTier tier{min_capacity, std::move(recommended), {}};
  Path models_path = Reader::child(at, "models");
  // Map keys are data: any model id is accepted, and a repeated one keeps its later profile
  // because the map's own keys are never looked up among the duplicates.
  for (const auto& [model_id, profile_object] : models_object->items()) {
    // Uses the model id as the token, as CatalogSax did, so a repeated contextWindow inside one
    // profile is still refused.
    Path profile_path = Reader::child(models_path, model_id);
    BRENVO_TRY(context_window, r.unsigned_integer(profile_object, profile_path, "contextWindow",
                                                  std::numeric_limits<std::uint64_t>::max(), "u64"));
    tier.models[model_id] = ModelRuntimeProfile{context_window};
  }
  return tier;
}

Result<HardwareProfile> read_profile(const Reader& r, const json::Json& object, const Path& at) {
  BRENVO_TRY(metric_text, r.text(object, at, "capacityMetric"));
  HardwareProfile profile;
  // Only these two exact strings are accepted; anything else fails with an unknown-variant error
  // at the capacityMetric path.
  if (metric_text == "unifiedMemoryGiB") {
    profile.capacity_metric = CapacityMetric::UnifiedMemoryGiB;
  } else if (metric_text == "dedicatedVramGiB") {
    profile.capacity_metric = CapacityMetric::DedicatedVramGiB;
  } else {
    return fail(reader_error(fmt::format("unknown variant `{}`, expected `unifiedMemoryGiB` or `dedicatedVramGiB` at {}",
                                         metric_text, path_text(Reader::child(at, "capacityMetric")))));
  }
  BRENVO_TRY(tiers_array, r.array(object, at, "tiers"));
  Path tiers_path = Reader::child(at, "tiers");
  for (std::size_t i = 0; i < tiers_array->size(); ++i) {
    BRENVO_TRY(tier, read_tier(r, (*tiers_array)[i], Reader::child(tiers_path, std::to_string(i))));
    profile.tiers.push_back(std::move(tier));
  }
  return profile;
}

Result<HardwareProfiles> read_platform(const Reader& r, const json::Json& object, const Path& at,
                                       std::string_view platform) {
  BRENVO_TRY(backends, r.map(object, at, platform));
  HardwareProfiles profiles;
  Path platform_path = Reader::child(at, platform);
  // A backend named twice has already been replaced by its later profile.
  for (const auto& [backend, profile_object] : backends->items()) {
    BRENVO_TRY(profile, read_profile(r, profile_object, Reader::child(platform_path, backend)));
    profiles[backend] = std::move(profile);
  }
  return profiles;
}

Result<Catalog> read_catalog(const Reader& r, const json::Json& root) {
  // The root path is empty, so top-level errors read "at /", e.g. "missing field `models` at /".
  const Path at;
  BRENVO_TRY(schema_version,
             r.unsigned_integer(root, at, "schemaVersion", std::numeric_limits<std::uint32_t>::max(), "u32"));
  BRENVO_TRY(models_array, r.array(root, at, "models"));
  Catalog catalog;
  // Lossless, because unsigned_integer already refused anything above the u32 maximum.
  catalog.schema_version = static_cast<std::uint32_t>(schema_version);
  for (std::size_t i = 0; i < models_array->size(); ++i) {
    BRENVO_TRY(model, read_model(r, (*models_array)[i], Path{"models", std::to_string(i)}));
    catalog.models.push_back(std::move(model));
  }
  BRENVO_TRY(matrix_object, r.member(root, at, "hardwareMatrix"));
  const Path matrix_path{"hardwareMatrix"};
  // Each of the three platforms is a required member of hardwareMatrix, read in this order.
  BRENVO_TRY(macos, read_platform(r, *matrix_object, matrix_path, "macos"));
  BRENVO_TRY(windows, read_platform(r, *matrix_object, matrix_path, "windows"));
  BRENVO_TRY(linux_profiles, read_platform(r, *matrix_object, matrix_path, "linux"));
  catalog.hardware_matrix = HardwareMatrix{std::move(macos), std::move(windows), std::move(linux_profiles)};
  return catalog;
}

#undef BRENVO_TRY

// Ids and file names become single path components under the Zelk home.
bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 3 keeps the NUL in the set; a view of the literal alone would stop before it. Any
  // slash, backslash or NUL rejects the name.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Returns the first broken rule as a Message error. The order is: schema 2, unique ids,
// per-backend tier rules, then names. Example: ids a, a, b give a set of 2 against 3 models, so
// the duplicate error comes before the matrix is examined.
VoidResult validate_catalog(const Catalog& catalog) {
  if (catalog.schema_version != 2) {
    return fail_message(fmt::format("unsupported model catalog schema {}", catalog.schema_version));
  }
  std::set<std::string> ids;
  for (const auto& model : catalog.models) ids.insert(model.id);
  if (ids.size() < catalog.models.size()) return fail_message("model catalog contains duplicate model IDs");

  const std::pair<std::string_view, const HardwareProfiles*> platforms[] = {
      {"macos", &catalog.hardware_matrix.macos},
      {"windows", &catalog.hardware_matrix.windows},
      {"linux", &catalog.hardware_matrix.linux_},
  };
  for (const auto& [platform, profiles] : platforms) {
    for (const auto& [backend, profile] : *profiles) {
      // Capacities must be non-zero and unique within one backend's profile only; other backends
      // and platforms may reuse a value.
      std::set<std::uint64_t> capacities;
      for (const auto& tier : profile.tiers) {
        if (tier.min_capacity_gib == 0 || !capacities.insert(tier.min_capacity_gib).second) {
          return fail_message(
              fmt::format("invalid or duplicate {}/{} hardware capacity {}", platform, backend, tier.min_capacity_gib));
        }
        // The recommended model needs a runtime profile in this same tier; being in the catalog is
        // not enough.
        if (!tier.models.contains(tier.recommended_model_id)) {
          return fail_message(fmt::format("recommended model {} is unavailable in {}/{} {} GiB tier",
                                          tier.recommended_model_id, platform, backend, tier.min_capacity_gib));
        }
        for (const auto& [model_id, runtime] : tier.models) {
          if (!ids.contains(model_id)) {
            return fail_message(fmt::format("unknown model {} in {}/{} hardware matrix", model_id, platform, backend));
          }
          if (runtime.context_window == 0) {
            return fail_message(fmt::format("model {} has an empty context window in {}/{} {} GiB tier", model_id,
                                            platform, backend, tier.min_capacity_gib));
          }
        }
      }
    }
  }

  // Only model ids and file names are checked; sourceFileName and the URLs are not.
  for (const auto& model : catalog.models) {
    if (!is_plain_name(model.id)) return fail_message(fmt::format("unsafe model catalog name: {}", model.id));
    for (const auto& file : model.files) {
      if (!is_plain_name(file.file_name)) {
        return fail_message(fmt::format("unsafe model catalog name: {}", file.file_name));
      }
    }
  }
  return {};
}

}  // namespace

// Declared only in tests/support/catalog_override.hpp.
namespace testing_hooks {
// nullopt returns load_catalog to the built-in text. A load that already holds the old pointer
// finishes with that text.
void replace_model_catalog_text(std::optional<std::string> text) {
  std::lock_guard lock(override_mutex);
  override_text = text ? std::make_shared<const std::string>(std::move(*text)) : nullptr;
}
}  // namespace testing_hooks

// Any value other than UnifiedMemoryGiB gives the dedicated-VRAM text.
std::string_view capacity_metric_text(CapacityMetric metric) {
  return metric == CapacityMetric::UnifiedMemoryGiB ? "unifiedMemoryGiB" : "dedicatedVramGiB";
}

std::string_view built_in_catalog_text() {
  return {reinterpret_cast<const char*>(detail::kBuiltInModelCatalog), detail::kBuiltInModelCatalogSize};
}

Result<Catalog> parse_catalog(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return fail(reader_error("byte-order mark is not allowed at line 1 column 1"));
  json::Json root;
  CatalogSax sax(root, text);
  // The final true makes the parse strict, so content after the document is an error.
  bool ok = json::Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  // The fallback text covers a parser failure that never reached parse_error.
  if (!ok || sax.error) return fail(reader_error(reader_text(sax.error.value_or("invalid JSON document"))));
  Reader reader(sax.duplicates);
  auto catalog = read_catalog(reader, root);
  if (!catalog) return fail(catalog.error());
  if (auto valid = validate_catalog(*catalog); !valid) return fail(valid.error());
  return catalog;
}

// Parses on every call; a set override wins over the built-in text.
Result<Catalog> load_catalog() {
  if (auto text = current_override()) return parse_catalog(*text);
  return parse_catalog(built_in_catalog_text());
}

// Returns a copy of the first exact match; validated catalogs have unique ids.
Result<ModelDefinition> find_model_in(const Catalog& catalog, std::string_view model_id) {
  for (const auto& model : catalog.models) {
    if (model.id == model_id) return model;
  }
  return fail_message(fmt::format("unknown model: {}", model_id));
}

// Loads and validates the whole catalog for each lookup; find_model_in avoids that when a catalog
// is already at hand.
Result<ModelDefinition> find_model(std::string_view model_id) {
  auto catalog = load_catalog();
  if (!catalog) return fail(catalog.error());
  return find_model_in(*catalog, model_id);
}

std::uint64_t model_total_size(const ModelDefinition& model) {
  std::uint64_t total = 0;
  for (const auto& file : model.files) total += file.size;
  return total;
}

// Uses the key names that read_file requires, so its output reads back through read_file.
json::Json to_tree_json(const ModelFile& file) {
  json::Json object = json::Json::object();
  object["role"] = file.role;
  object["fileName"] = file.file_name;
  object["sourceFileName"] = file.source_file_name;
  object["sources"] = json::Json{{"huggingFace", file.sources.hugging_face}, {"modelScope", file.sources.model_scope}};
  object["size"] = file.size;
  object["sha256"] = file.sha256;
  return object;
}

// Sets these five keys on an existing object and leaves its other members as they are.
void write_model_definition(json::Json& object, const ModelDefinition& model) {
  object["id"] = model.id;
  object["label"] = model.label;
  object["description"] = model.description;
  object["alias"] = model.alias;
  json::Json files = json::Json::array();
  for (const auto& file : model.files) files.push_back(to_tree_json(file));
  object["files"] = std::move(files);
}

}  // namespace brenvo
