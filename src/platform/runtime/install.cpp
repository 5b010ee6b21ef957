#include "platform/runtime/install.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fmt/format.h>

#include <string>
#include <system_error>
#include <vector>

#include "os/unique_fd.hpp"
#include "os/file_lock.hpp"
#include "os/remove_tree.hpp"
#include "os/resident_pages.hpp"
#include "platform/runtime/extract.hpp"
#include "platform/zelk/state.hpp"
#include "support/atomic_file.hpp"

namespace brenvo {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLockFileName = "runtime.install.lock";
constexpr std::string_view kRuntimeDirName = "runtime";
constexpr std::string_view kMarkerName = ".installed.json";
constexpr std::string_view kManifestName = "manifest.json";

void reach(const InstallProbe& probe, InstallStep step) {
  if (probe) probe(step);
}

bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool directory_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Something is there (a link counts, whether or not it leads anywhere).
bool anything_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Names of directories on their way out hold a "+", which no runtime id may hold: the reuse test
// never looks at them.
constexpr std::string_view kDiscardedPrefix = ".removing+";
std::atomic<std::uint64_t> discarded_name_counter{0};

// Deletes an entry of "runtime" in two steps: a rename, in the same directory, to a discarded
// name, then the deletion, which never follows a link. A host killed during the deletion leaves
// only the discarded name behind, which the next installation or reuse removes; never a partial
// tree that still answers to its runtime's name and passes the reuse test.
IoResult discard_entry(const fs::path& path, const InstallProbe& probe) {
  const fs::path parent = path.parent_path();
  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent_fd.get() < 0) return std::unexpected(IoError::last());
  std::string name = path.filename().native();
  if (!name.starts_with(kDiscardedPrefix)) {
    for (int attempt = 0;; ++attempt) {
      std::string discarded = fmt::format("{}{}-{}", kDiscardedPrefix, ::getpid(), discarded_name_counter.fetch_add(1));
      int renamed = ::renameat2(parent_fd.get(), name.c_str(), parent_fd.get(), discarded.c_str(), RENAME_NOREPLACE);
      if (renamed != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without the flag: a plain rename replaces at most an empty leftover.
        renamed = ::renameat(parent_fd.get(), name.c_str(), parent_fd.get(), discarded.c_str());
      }
      if (renamed == 0) {
        name = std::move(discarded);
        break;
      }
      if (errno == ENOENT) return {};  // gone meanwhile
      // A leftover of an earlier process with the same id holds the name: take the next one.
      if ((errno != EEXIST && errno != ENOTEMPTY) || attempt == 127) return std::unexpected(IoError::last());
    }
    // The rename is on disk before the first file goes.
    if (::fsync(parent_fd.get()) != 0) return std::unexpected(IoError::last());
  }
  return remove_entry_at(parent_fd.get(), name, [&] { reach(probe, InstallStep::DiscardedEntryRemoved); });
}

// Flushes everything written under `directory` to disk in one call: one syncfs instead of an
// fsync per file, which would cost a journal commit for each of thousands of entries.
IoResult sync_filesystem_of(const fs::path& directory) {
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(IoError::last());
  if (::syncfs(fd.get()) != 0) return std::unexpected(IoError::last());
  return {};
}

// Creates or truncates the file and puts the bytes on disk before returning.
IoResult write_synced(const fs::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(IoError::last());
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(IoError::last());
  if (fd.close() != 0) return std::unexpected(IoError::last());
  return {};
}

// Fills the extraction directory, validates and marks it, and renames it to the target; the
// installed manifest. A failure leaves the extraction directory for the caller to remove.
Result<RuntimeManifest> unpack_and_move_into_place(const fs::path& partial, const fs::path& target,
                                                   const fs::path& runtime_dir, const OuterManifest& outer,
                                                   const EmbeddedRuntime& embedded, const InstallProbe& probe) {
  auto extracted = extract_runtime_archive(embedded.archive, partial, [&] { reach(probe, InstallStep::EntryUnpacked); });
  if (!extracted) return fail(extracted.error());
  // The files must be on disk before the marker says they are: a marked runtime with empty
  // files after a power loss would otherwise be reused forever.
  if (auto synced = sync_filesystem_of(partial); !synced) {
    return fail(file_error("sync runtime files", partial, synced.error()));
  }
  reach(probe, InstallStep::Extracted);

  auto manifest = read_json_file(partial / kManifestName);
  if (!manifest) return fail(manifest.error());
  if (auto valid = validate_runtime_payload(*manifest, outer, partial); !valid) return fail(valid.error());

  auto marker = serialize_installed_marker(InstalledMarker{outer.runtime_id, outer.archive_sha256});
  if (!marker) return fail(marker.error());
  const fs::path marker_path = partial / kMarkerName;
  if (auto written = write_synced(marker_path, *marker); !written) {
    return fail(file_error("write runtime install marker", marker_path, written.error()));
  }
  if (auto synced = sync_directory(partial); !synced) {
    return fail(file_error("write runtime install marker", marker_path, synced.error()));
  }
  reach(probe, InstallStep::MarkerWritten);

  if (anything_at(target)) {
    if (auto removed = discard_entry(target, probe); !removed) {
      return fail(file_error("replace invalid runtime", target, removed.error()));
    }
  }
  if (::rename(partial.c_str(), target.c_str()) != 0) {
    return fail(file_error("install runtime atomically", target, IoError::last()));
  }
  if (auto synced = sync_directory(runtime_dir); !synced) {
    return fail(file_error("install runtime atomically", target, synced.error()));
  }
  return std::move(*manifest);
}

// Steps taken under the install lock: reuse, or unpack, validate, mark and move into place.
Result<RuntimeInfo> install_or_reuse(const shell::AppHandle& app, const fs::path& data_dir, const OuterManifest& outer,
                                     const EmbeddedRuntime& embedded, const InstallProbe& probe, InstallMode mode) {
  const fs::path runtime_dir = data_dir / kRuntimeDirName;
  {
    std::error_code ec;
    fs::create_directories(runtime_dir, ec);
    if (ec) return fail(file_error("create runtime directory", runtime_dir, ec));
  }
  const fs::path target = runtime_dir / outer.runtime_id;

  if (mode == InstallMode::ReuseWhenIntact && installed_marker_matches(target, outer)) {
    if (auto loaded = load_installed_runtime(target, outer)) {
      if (auto removed = remove_obsolete_runtimes(runtime_dir, target, probe); !removed) return fail(removed.error());
      return loaded;
    }
  }

  set_status_installing(app);
  if (auto removed = remove_obsolete_runtimes(runtime_dir, std::nullopt, probe); !removed) return fail(removed.error());

  const fs::path partial = runtime_dir / fmt::format(".partial-{}-{}", outer.runtime_id, ::getpid());
  if (anything_at(partial)) {
    if (auto removed = discard_entry(partial, probe); !removed) {
      return fail(file_error("remove stale partial runtime", partial, removed.error()));
    }
  }
  {
    std::error_code ec;
    fs::create_directories(partial, ec);
    if (ec) return fail(file_error("create partial runtime", partial, ec));
  }

  auto installed = unpack_and_move_into_place(partial, target, runtime_dir, outer, embedded, probe);
  if (!installed) {
    // The space comes back at once: on a full disk the next start-up would find it still full.
    (void)discard_entry(partial, probe);
    return fail(installed.error());
  }
  return RuntimeInfo{target, std::move(*installed)};
}

}  // namespace

bool is_safe_runtime_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                 c == '-';
    if (!plain) return false;
  }
  return true;
}

Result<fs::path> runtime_relative_path(const fs::path& root, std::string_view text) {
  auto unsafe = [&] { return fail_message(fmt::format("unsafe runtime path: {}", text)); };
  if (text.empty()) return root;
  if (text.front() == '/' || text.front() == '\\') return unsafe();
  // A drive prefix ("C:", with or without a root) means nothing here but never belongs in a
  // manifest written for any platform.
  if (text.size() >= 2 && text[1] == ':' && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) {
    return unsafe();
  }
  std::string_view rest = text;
  while (true) {
    std::size_t separator = rest.find_first_of("/\\");
    if (rest.substr(0, separator) == "..") return unsafe();
    if (separator == std::string_view::npos) break;
    rest.remove_prefix(separator + 1);
  }
  return root / fs::path(std::string(text));
}

bool installed_marker_matches(const fs::path& directory, const OuterManifest& outer) {
  const fs::path marker_path = directory / kMarkerName;
  if (!regular_file_at(marker_path)) return false;
  auto bytes = read_regular_file(marker_path, kRecordReadLimit);
  if (!bytes) return false;
  auto marker = parse_installed_marker(*bytes);
  if (!marker) return false;
  return marker->runtime_id == outer.runtime_id && marker->archive_sha256 == outer.archive_sha256;
}

Result<RuntimeInfo> load_installed_runtime(const fs::path& directory, const OuterManifest& outer) {
  auto manifest = read_json_file(directory / kManifestName);
  if (!manifest) return fail(manifest.error());
  if (auto valid = validate_runtime_payload(*manifest, outer, directory); !valid) return fail(valid.error());
  return RuntimeInfo{directory, std::move(*manifest)};
}

VoidResult validate_runtime_payload(const RuntimeManifest& manifest, const OuterManifest& outer, const fs::path& root) {
  const bool full = manifest.runtime_edition == RuntimeEdition::Full;
  if (manifest.schema_version != 2 || manifest.runtime_id != outer.runtime_id || manifest.target != outer.target ||
      manifest.runtime_edition != outer.runtime_edition || manifest.local_inference.has_value() != full) {
    return fail_message("runtime payload manifest does not match archive manifest");
  }
  for (const std::string* entry : {&manifest.entries.node, &manifest.entries.zelk, &manifest.entries.pnpm}) {
    auto path = runtime_relative_path(root, *entry);
    if (!path) return fail(path.error());
    if (!regular_file_at(*path)) return fail_message(fmt::format("runtime entry is missing: {}", *entry));
  }
  if (!manifest.local_inference) {
    std::error_code ec;
    if (fs::exists(root / "tools" / "llama", ec)) return fail_message("lite runtime unexpectedly contains llama.cpp");
  } else {
    if (manifest.local_inference->version.empty()) {
      return fail_message("runtime local inference descriptor is invalid");
    }
    auto path = runtime_relative_path(root, manifest.local_inference->entry);
    if (!path) return fail(path.error());
    if (!regular_file_at(*path)) {
      return fail_message(fmt::format("runtime entry is missing: {}", manifest.local_inference->entry));
    }
  }
  auto plugin = runtime_relative_path(root, manifest.entries.brenvo_plugin);
  if (!plugin) return fail(plugin.error());
  bool plugin_complete = directory_at(*plugin) && regular_file_at(*plugin / "package.json") &&
                         regular_file_at(*plugin / "lib" / "index.js") && regular_file_at(*plugin / "lib" / "client.js");
  if (!plugin_complete) return fail_message(fmt::format("runtime plugin is missing: {}", manifest.entries.brenvo_plugin));
  return {};
}

VoidResult remove_obsolete_runtimes(const fs::path& parent, const std::optional<fs::path>& keep,
                                    const InstallProbe& probe) {
  struct Listed {
    fs::path path;
    bool directory;
  };
  std::vector<Listed> listed;
  {
    std::error_code ec;
    fs::directory_iterator it(parent, ec);
    if (ec) return fail(file_error("read runtime directory", parent, ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      fs::file_status status = it->symlink_status(type_ec);
      if (type_ec) {
        if (type_ec == std::errc::no_such_file_or_directory) continue;  // gone meanwhile
        return fail(file_error("read runtime entry", parent, type_ec));
      }
      listed.push_back({it->path(), fs::is_directory(status)});
    }
    if (ec) return fail(file_error("read runtime entry", parent, ec));
  }
  for (const Listed& entry : listed) {
    if (keep && entry.path == *keep) continue;
    if (entry.directory) {
      if (auto removed = discard_entry(entry.path, probe); !removed) {
        return fail(file_error("remove obsolete runtime directory", entry.path, removed.error()));
      }
    } else if (::unlink(entry.path.c_str()) != 0 && errno != ENOENT) {
      return fail(file_error("remove obsolete runtime file", entry.path, IoError::last()));
    }
  }
  return {};
}

Result<RuntimeInfo> ensure_runtime_installed(const shell::AppHandle& app, const EmbeddedRuntime& embedded,
                                             const InstallProbe& probe, InstallMode mode) {
  auto data_dir = app.app_local_data_dir();
  if (!data_dir) return fail_message(fmt::format("resolve app local data directory: {}", data_dir.error()));
  auto outer = parse_outer_manifest(embedded.outer_manifest);
  if (!outer) return fail(outer.error());
  if (outer->schema_version != 2) {
    return fail_message(fmt::format("unsupported runtime archive schema {}", outer->schema_version));
  }
  if (outer->archive_size != embedded.archive.size()) {
    return fail_message("embedded runtime archive size does not match manifest");
  }
  // The id becomes a directory name, and old directories are removed recursively.
  if (!is_safe_runtime_id(outer->runtime_id)) return fail_message(fmt::format("unsafe runtime id: {}", outer->runtime_id));

  {
    std::error_code ec;
    fs::create_directories(*data_dir, ec);
    if (ec) return fail(file_error("create app local data directory", *data_dir, ec));
  }
  const fs::path lock_path = *data_dir / kLockFileName;
  auto lock = FileLock::open(lock_path);
  if (!lock) return fail(file_error("open runtime install lock", lock_path, lock.error()));
  if (auto locked = lock->lock(); !locked) return fail(file_error("lock runtime installation", lock_path, locked.error()));
  reach(probe, InstallStep::LockTaken);

  Result<RuntimeInfo> result = install_or_reuse(app, *data_dir, *outer, embedded, probe, mode);
  lock->close();
  if (!result) return result;
  // The extraction read every page of the archive; nothing needs them again in this process.
  if (embedded.archive_in_program_image) drop_file_backed_pages(embedded.archive);

  *app.state<RuntimeState>().info.lock() = *result;
  return result;
}

}  // namespace brenvo
