#include "platform/zelk/profile.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/runtime/install.hpp"
#include "platform/zelk/marketplace.hpp"
#include "platform/zelk/profile_links.hpp"
#include "support/atomic_file.hpp"
#include "support/desktop_log.hpp"

namespace brenvo {
namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> workspace_name_counter{0};

DesktopError workspace_error(const fs::path& path, IoError error) {
  return file_error("create Brenvo profile workspace", path, std::move(error));
}

// Moves the finished temporary file to `path` only when nothing of that name exists.
int move_into_place_if_absent(const fs::path& temporary, const fs::path& path) {
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: a hard link is created only when the name is free.
  if (::link(temporary.c_str(), path.c_str()) != 0) return -1;
  ::unlink(temporary.c_str());
  return 0;
}

// Creates "pnpm-workspace.yaml" when no entry of that name exists, not even a dangling link. The
// content is written beside it first and moved in without replacing anything, so neither a link
// redirects the write nor a crash leaves a short file that would never be repaired.
VoidResult ensure_workspace_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return fail(workspace_error(path, IoError::last()));

  const fs::path directory = path.parent_path();
  const std::string name = path.filename().native();
  fs::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 128; ++attempt) {
    temporary = directory / fmt::format(".{}.part-{}-{}", name, ::getpid(), workspace_name_counter.fetch_add(1));
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) break;
    if (errno != EEXIST) return fail(workspace_error(path, IoError::last()));
  }
  if (fd < 0) {
    return fail(workspace_error(path, IoError::custom(std::errc::file_exists,
                                                      fmt::format("cannot allocate a temporary file beside {}",
                                                                  path_display(path)))));
  }
  IoResult written = write_all(fd, kProfileWorkspaceYaml);
  if (written && ::fsync(fd) != 0) written = std::unexpected(IoError::last());
  if (::close(fd) != 0 && written) written = std::unexpected(IoError::last());
  if (written && move_into_place_if_absent(temporary, path) != 0) {
    if (errno == EEXIST) {
      ::unlink(temporary.c_str());
      return {};  // created by someone else meanwhile: theirs stays
    }
    written = std::unexpected(IoError::last());
  }
  if (!written) {
    ::unlink(temporary.c_str());
    return fail(workspace_error(path, written.error()));
  }
  (void)sync_directory(directory);
  return {};
}

bool is_retired_or_managed(const std::string& bundle) {
  return bundle == kRetiredProfileBundle || is_managed_profile_bundle(bundle);
}

// The reader's error about the manifest, shown on the status page and written to the desktop log:
// it names the file and the place, and quotes nothing of the file (the reader's "last read: '...'"
// and the name of a repeated member may be a secret the user keeps there).
DesktopError manifest_read_error(const fs::path& path, const DesktopError& error) {
  const auto* json_error = std::get_if<DesktopError::Json>(&error.value());
  if (json_error == nullptr) return error;
  std::string description = json_error->error.description;
  constexpr std::string_view kLastRead = "; last read: '";
  if (auto last_read = description.find(kLastRead); last_read != std::string::npos) {
    // What follows the quoted text is the reader's own ("; expected end of input"): it comes last.
    const std::size_t expected = description.rfind("'; expected ");
    description = description.substr(0, last_read) +
                  (expected != std::string::npos && expected >= last_read + kLastRead.size()
                       ? description.substr(expected + 1)
                       : std::string());
  }
  if (description.starts_with("duplicate member")) description = "a member appears twice in one object";
  return DesktopError::json(JsonError{fmt::format("{} is not valid JSON: {}", path_display(path), description),
                                      json_error->error.position});
}

json::Json new_profile_document() {
  json::Json document = json::Json::object();
  document["name"] = "zelk-profile-brenvo";
  document["private"] = true;
  document["dependencies"] = json::Json::object();
  document["zelk"] = {{"profile", {{"bundles", json::Json::array()}}}};
  return document;
}

}  // namespace

bool is_managed_profile_bundle(std::string_view bundle) {
  return std::find(std::begin(kManagedProfileBundles), std::end(kManagedProfileBundles), bundle) !=
         std::end(kManagedProfileBundles);
}

fs::path profile_directory(const fs::path& zelk_home) { return zelk_home / "profiles" / "brenvo"; }

VoidResult apply_managed_profile_members(json::Json& document) {
  if (!document.is_object()) return fail_message("Brenvo profile package.json must be an object");

  if (!document.contains("name")) document["name"] = "zelk-profile-brenvo";
  if (!document.contains("private")) document["private"] = true;

  if (!document.contains("dependencies")) document["dependencies"] = json::Json::object();
  json::Json& dependencies = document["dependencies"];
  if (!dependencies.is_object()) return fail_message("Brenvo profile dependencies must be an object");
  dependencies.erase("@brenvo/zelk-local-model");
  dependencies.erase("@brenvo/brenvo");

  document["brenvo"] = json::Json{{"managed", true}, {"schemaVersion", 1}};

  if (!document.contains("zelk")) document["zelk"] = json::Json::object();
  json::Json& zelk = document["zelk"];
  if (!zelk.is_object()) return fail_message("Brenvo profile zelk field must be an object");
  if (!zelk.contains("profile")) zelk["profile"] = json::Json::object();
  json::Json& profile = zelk["profile"];
  if (!profile.is_object()) return fail_message("Brenvo profile manifest must be an object");

  json::Json bundles = json::Json::array();
  for (std::string_view managed : kManagedProfileBundles) bundles.push_back(std::string(managed));
  if (auto old = profile.find("bundles"); old != profile.end() && old->is_array()) {
    for (const auto& element : *old) {
      if (!element.is_string()) continue;
      const auto& text = element.get_ref<const std::string&>();
      if (!is_retired_or_managed(text)) bundles.push_back(text);
    }
  }
  profile["bundles"] = std::move(bundles);
  return {};
}

std::optional<std::string> render_profile_package_json(const json::Json& document) {
  // Every later start-up reads the manifest back: it must stay within the reader's limit, its
  // final line feed included.
  const std::vector<std::size_t> sizes = json::pretty_sizes_by_depth(document);
  const std::size_t most = kProfileReadLimit - 1;
  if (sizes.front() > most) return std::nullopt;
  // Indented as deep as the growth allows: an ordinary manifest in full, a deep one only in its
  // upper levels. The choice depends on the document alone, so the next start writes the same.
  const std::size_t allowed = std::min(most, sizes.front() * kManifestIndentationGrowth);
  std::size_t depth = 0;
  while (depth + 1 < sizes.size() && sizes[depth + 1] <= allowed) ++depth;
  // `json::Json` keeps members in byte order of their keys at every level.
  std::string bytes = json::dump_pretty_to_depth(document, depth);
  bytes.push_back('\n');
  return bytes;
}

VoidResult write_profile_package_json(const fs::path& path, const json::Json& document) {
  std::optional<std::string> bytes = render_profile_package_json(document);
  if (!bytes) {
    return fail(file_error("install Brenvo profile", path,
                           IoError::custom(std::errc::file_too_large,
                                           fmt::format("the rewritten manifest would be larger than {} bytes; "
                                                       "remove members you added to this file, or move it "
                                                       "away so that the next start writes a new one",
                                                       kProfileReadLimit))));
  }
  if (auto written = write_file_if_changed(path, *bytes); !written) {
    return fail(file_error("install Brenvo profile", path, written.error()));
  }
  return {};
}

VoidResult install_profile(const RuntimeInfo& runtime) {
  auto home = resolve_zelk_home();
  if (!home) return fail(home.error());

  const fs::path directory = profile_directory(*home);
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return fail(file_error("create Brenvo profile", directory, ec));

  const fs::path manifest_path = directory / "package.json";
  json::Json document;
  if (fs::is_regular_file(manifest_path, ec)) {
    auto bytes = read_regular_file(manifest_path, kProfileReadLimit);
    if (!bytes) return fail(file_error("read Brenvo profile", manifest_path, bytes.error()));
    auto parsed = json::parse_strict(*bytes);
    if (!parsed) return fail(manifest_read_error(manifest_path, parsed.error()));
    document = std::move(*parsed);
  } else {
    document = new_profile_document();
  }
  if (auto applied = apply_managed_profile_members(document); !applied) return applied;
  if (auto written = write_profile_package_json(manifest_path, document); !written) return written;

  if (auto patched = ensure_marketplace_patch(directory / "dirizi.patch.yml"); !patched) return patched;
  if (auto removed = remove_legacy_profile_plugins(directory); !removed) return removed;

  auto plugin = runtime_relative_path(runtime.root, runtime.manifest.entries.brenvo_plugin);
  if (!plugin) return fail(plugin.error());
  if (auto linked = install_module_fallback(runtime.root, "@brenvo/brenvo", *plugin, true); !linked) return linked;

  for (std::string_view package : {std::string_view("@zelk-fish/hub"), std::string_view("zelkmarket")}) {
    auto module = runtime_relative_path(runtime.root, fmt::format("lib/node_modules/{}", package));
    if (!module) return fail(module.error());
    if (auto linked = install_module_fallback(runtime.root, package, *module, false); !linked) return linked;
  }

  return ensure_workspace_file(directory / "pnpm-workspace.yaml");
}

}  // namespace brenvo
