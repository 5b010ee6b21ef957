/*
 * Parses the runtime's JSON records (the outer manifest, the runtime manifest and the installed
 * marker) into their structs with strict type checks, and writes the marker and the runtime
 * manifest back as ordered JSON. Small readers each fetch one key and fail when it is absent or of
 * the wrong kind. The record readers call them in a fixed order and stop at the first failure, so
 * the error names the first faulty member. Error texts keep one pattern: "missing field", "invalid
 * type: <kind>, expected <x>", "invalid value" and "unknown variant".
 */
#include "platform/runtime/manifest.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "support/atomic_file.hpp"

namespace brenvo {
namespace {

using json::Json;

// Scalars carry their value into the message, e.g. `true` gives "boolean `true`"; strings appear
// as `dump_compact` renders them. Every type not listed, objects included, is named "map".
std::string kind_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string: return fmt::format("string {}", json::dump_compact(value));
    case Json::value_t::array: return "sequence";
    default: return "map";
  }
}

DesktopError invalid_type(const Json& value, std::string_view expected) {
  return json::json_error(fmt::format("invalid type: {}, expected {}", kind_of(value), expected));
}

// The object of a record, or the reader's invalid-type error naming the record.
VoidResult expect_record(const Json& value, std::string_view record) {
  if (!value.is_object()) return fail(invalid_type(value, fmt::format("struct {}", record)));
  return {};
}

// The pointer refers into `object` and lives as long as it does. Every caller runs `expect_record`
// on `object` first.
Result<const Json*> member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return fail(json::json_error(fmt::format("missing field `{}`", key)));
  return &*it;
}

// Only a JSON string is accepted; a number or null is not converted but reported as an invalid
// type naming the member.
Result<std::string> text(const Json& object, std::string_view key) {
  auto value = member(object, key);
  if (!value) return fail(value.error());
  if (!(*value)->is_string()) {
    return fail(json::json_error(fmt::format("invalid type: {}, expected a string for member `{}`", kind_of(**value), key)));
  }
  return (*value)->get<std::string>();
}

// Only unsigned JSON integers within `Unsigned`'s range pass. For u32, 4294967295 passes, while
// 4294967296 fails the range check and reaches the invalid-value branch below. A fraction such as
// 2.5, or the string "2", gets the invalid-type message.
template <class Unsigned>
Result<Unsigned> unsigned_number(const Json& object, std::string_view key, std::string_view type_name) {
  auto value = member(object, key);
  if (!value) return fail(value.error());
  const Json& v = **value;
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<Unsigned>::max()) {
    return static_cast<Unsigned>(v.get<std::uint64_t>());
  }
  // A negative or too large integer is out of range; numbers of 2^64 and more arrive as
  // floating point and, like fractions, are of the wrong kind.
  if (v.is_number_integer()) {
    return fail(json::json_error(fmt::format("invalid value: {}, expected {} for member `{}`", kind_of(v), type_name, key)));
  }
  return fail(json::json_error(fmt::format("invalid type: {}, expected {} for member `{}`", kind_of(v), type_name, key)));
}

// The names are matched exactly: "Full" is an unknown variant, and a non-string is an invalid type
// for "enum RuntimeEdition".
Result<RuntimeEdition> edition(const Json& object, std::string_view key) {
  auto value = member(object, key);
  if (!value) return fail(value.error());
  if (!(*value)->is_string()) return fail(invalid_type(**value, "enum RuntimeEdition"));
  const std::string& name = (*value)->get_ref<const std::string&>();
  if (name == "lite") return RuntimeEdition::Lite;
  if (name == "full") return RuntimeEdition::Full;
  return fail(json::json_error(fmt::format("unknown variant `{}`, expected `lite` or `full`", name)));
}

// The four members are read in the listed order, and the first missing or non-string one stops the
// read. Members not listed are never looked at.
Result<RuntimeVersions> read_versions(const Json& value) {
  if (auto ok = expect_record(value, "RuntimeVersions"); !ok) return fail(ok.error());
  RuntimeVersions out;
  // Each pair binds a key to the struct field it fills, so one loop reads all four members.
  for (auto [key, field] : {std::pair{"node", &out.node}, {"pnpm", &out.pnpm}, {"zelk", &out.zelk},
                            {"brenvoPlugin", &out.brenvo_plugin}}) {
    auto t = text(value, key);
    if (!t) return fail(t.error());
    *field = std::move(*t);
  }
  return out;
}

Result<RuntimeEntries> read_entries(const Json& value) {
  if (auto ok = expect_record(value, "RuntimeEntries"); !ok) return fail(ok.error());
  RuntimeEntries out;
  // The order here (node, zelk, pnpm, brenvoPlugin) differs from the versions record and decides
  // which fault is reported first.
  for (auto [key, field] : {std::pair{"node", &out.node}, {"zelk", &out.zelk}, {"pnpm", &out.pnpm},
                            {"brenvoPlugin", &out.brenvo_plugin}}) {
    auto t = text(value, key);
    if (!t) return fail(t.error());
    *field = std::move(*t);
  }
  return out;
}

// An absent member and a null one both give an empty optional. Tying its presence to the edition
// is left to `validate_runtime_payload`.
Result<std::optional<LocalInferenceRuntime>> read_local_inference(const Json& object) {
  auto it = object.find("localInference");
  if (it == object.end() || it->is_null()) return std::optional<LocalInferenceRuntime>{};
  if (auto ok = expect_record(*it, "LocalInferenceRuntime"); !ok) return fail(ok.error());
  auto version = text(*it, "version");
  if (!version) return fail(version.error());
  auto entry = text(*it, "entry");
  if (!entry) return fail(entry.error());
  return std::optional<LocalInferenceRuntime>(LocalInferenceRuntime{std::move(*version), std::move(*entry)});
}

// The members both manifests open with, read in their order so the first fault is the one reported.
template <typename Manifest>
VoidResult read_identity(const Json& root, Manifest& out) {
  // Only the type and range are checked here; the callers require the value 2.
  auto schema = unsigned_number<std::uint32_t>(root, "schemaVersion", "u32");
  if (!schema) return fail(schema.error());
  out.schema_version = *schema;
  auto id = text(root, "runtimeId");
  if (!id) return fail(id.error());
  out.runtime_id = std::move(*id);
  auto target = text(root, "target");
  if (!target) return fail(target.error());
  out.target = std::move(*target);
  auto ed = edition(root, "runtimeEdition");
  if (!ed) return fail(ed.error());
  out.runtime_edition = *ed;
  return {};
}

}  // namespace

// Any value other than `Full` is written as "lite".
std::string_view edition_name(RuntimeEdition edition) { return edition == RuntimeEdition::Full ? "full" : "lite"; }

// `archiveSha256` is taken as any string; `installed_marker_matches` compares it with the marker
// as plain text.
Result<OuterManifest> parse_outer_manifest(std::string_view document) {
  auto root = json::parse_strict(document);
  if (!root) return fail(root.error());
  if (auto ok = expect_record(*root, "OuterManifest"); !ok) return fail(ok.error());
  OuterManifest out;
  if (auto ok = read_identity(*root, out); !ok) return fail(ok.error());
  auto sha = text(*root, "archiveSha256");
  if (!sha) return fail(sha.error());
  out.archive_sha256 = std::move(*sha);
  // `ensure_runtime_installed` compares this value with the embedded archive's byte count.
  auto size = unsigned_number<std::uint64_t>(*root, "archiveSize", "u64");
  if (!size) return fail(size.error());
  out.archive_size = *size;
  return out;
}

// Members are checked in this order: the identity members, then localInference, versions and
// entries.
Result<RuntimeManifest> parse_runtime_manifest(std::string_view document) {
  auto root = json::parse_strict(document);
  if (!root) return fail(root.error());
  if (auto ok = expect_record(*root, "RuntimeManifest"); !ok) return fail(ok.error());
  RuntimeManifest out;
  if (auto ok = read_identity(*root, out); !ok) return fail(ok.error());
  auto local = read_local_inference(*root);
  if (!local) return fail(local.error());
  out.local_inference = std::move(*local);
  auto versions_member = member(*root, "versions");
  if (!versions_member) return fail(versions_member.error());
  auto versions = read_versions(**versions_member);
  if (!versions) return fail(versions.error());
  out.versions = std::move(*versions);
  auto entries_member = member(*root, "entries");
  if (!entries_member) return fail(entries_member.error());
  auto entries = read_entries(**entries_member);
  if (!entries) return fail(entries.error());
  out.entries = std::move(*entries);
  return out;
}

// Only `runtimeId` and `archiveSha256` are read; any other member is ignored.
Result<InstalledMarker> parse_installed_marker(std::string_view document) {
  auto root = json::parse_strict(document);
  if (!root) return fail(root.error());
  if (auto ok = expect_record(*root, "InstalledMarker"); !ok) return fail(ok.error());
  auto id = text(*root, "runtimeId");
  if (!id) return fail(id.error());
  auto sha = text(*root, "archiveSha256");
  if (!sha) return fail(sha.error());
  return InstalledMarker{std::move(*id), std::move(*sha)};
}

// `OrderedJson` keeps insertion order, so the written file lists `runtimeId` first. The parser
// reads by key, so the order does not matter on the way back.
Result<std::string> serialize_installed_marker(const InstalledMarker& marker) {
  json::OrderedJson j = json::OrderedJson::object();
  j["runtimeId"] = marker.runtime_id;
  j["archiveSha256"] = marker.archive_sha256;
  return json::dump_pretty(j);
}

// An absent local-inference descriptor is written as null, which `read_local_inference` reads back
// as an empty optional, so the record survives a write and a read.
json::OrderedJson to_json(const RuntimeManifest& manifest) {
  json::OrderedJson j = json::OrderedJson::object();
  j["schemaVersion"] = manifest.schema_version;
  j["runtimeId"] = manifest.runtime_id;
  j["target"] = manifest.target;
  j["runtimeEdition"] = edition_name(manifest.runtime_edition);
  if (manifest.local_inference) {
    json::OrderedJson local = json::OrderedJson::object();
    local["version"] = manifest.local_inference->version;
    local["entry"] = manifest.local_inference->entry;
    j["localInference"] = std::move(local);
  } else {
    j["localInference"] = nullptr;
  }
  json::OrderedJson versions = json::OrderedJson::object();
  versions["node"] = manifest.versions.node;
  versions["pnpm"] = manifest.versions.pnpm;
  versions["zelk"] = manifest.versions.zelk;
  versions["brenvoPlugin"] = manifest.versions.brenvo_plugin;
  j["versions"] = std::move(versions);
  json::OrderedJson entries = json::OrderedJson::object();
  entries["node"] = manifest.entries.node;
  entries["zelk"] = manifest.entries.zelk;
  entries["pnpm"] = manifest.entries.pnpm;
  entries["brenvoPlugin"] = manifest.entries.brenvo_plugin;
  j["entries"] = std::move(entries);
  return j;
}

// A read failure is wrapped with the path, while a parse failure is returned as the parser gave
// it.
Result<RuntimeManifest> read_json_file(const std::filesystem::path& path) {
  auto bytes = read_regular_file(path, kRecordReadLimit);
  if (!bytes) return fail(file_error("read JSON", path, bytes.error()));
  return parse_runtime_manifest(*bytes);
}

}  // namespace brenvo
