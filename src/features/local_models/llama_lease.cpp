#include "features/local_models/llama_lease.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fmt/format.h>
#include <thread>
#include <vector>

#include "features/local_models/state.hpp"
#include "support/atomic_file.hpp"
#include "support/json.hpp"
#include "os/unique_fd.hpp"

namespace brenvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kOwnershipRetry = 50ms;
constexpr auto kReclaimExitWait = 5s;
constexpr auto kReclaimRetry = 50ms;
constexpr auto kConfirmWait = 5s;
constexpr auto kConfirmRetry = 25ms;
// Only the host uses its service directories and files: nobody else may take the ownership lock
// and keep every start of the user's server waiting.
constexpr mode_t kServiceDirMode = 0700;
constexpr mode_t kServiceFileMode = 0600;

// Creates the service directory: the data directory above as any directory of the host,
// "services" and "llama" owner-only.
std::error_code create_service_directory(const std::filesystem::path& directory) {
  std::error_code ec;
  std::filesystem::create_directories(directory.parent_path().parent_path(), ec);
  if (ec) return ec;
  for (const auto& dir : {directory.parent_path(), directory}) {
    if (::mkdir(dir.c_str(), kServiceDirMode) != 0 && errno != EEXIST) return {errno, std::system_category()};
  }
  if (!std::filesystem::is_directory(directory, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  return ec;
}

// Takes away what the group and others may do with a file or directory of the host's own.
std::error_code make_owner_only(int fd, mode_t mode) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return {errno, std::system_category()};
  if ((info.st_mode & 077) == 0) return {};
  if (::fchmod(fd, mode) != 0) return {errno, std::system_category()};
  return {};
}

std::error_code make_directory_owner_only(const std::filesystem::path& directory) {
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return {errno, std::system_category()};
  return make_owner_only(fd.get(), kServiceDirMode);
}

// A lease that cannot be a lease: another kind of file, or one past the size of any record.
bool is_damaged_record(const IoError& error) {
  return error.code == std::errc::file_too_large ||
         (error.code == std::errc::invalid_argument && !error.description.empty());
}

std::filesystem::path canonical_or_same(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  return ec ? path : canonical;
}

std::vector<std::string> significant_components(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    parts.push_back(part.native());
  }
  return parts;
}

// The process still is the recorded server: the same executable and, when the lease carries
// one, the same start time.
bool matches_lease(const ProcessInfo& found, const LlamaLease& lease) {
  if (!same_path(lease.executable, found.executable)) return false;
  return lease.process_started_at_unix == 0 || lease.process_started_at_unix == found.started_at_unix;
}

// The recorded process as the process table shows it now. A failure to look is not "gone": it is
// the reclaim's read error, and the lease stays for the next attempt.
Result<std::optional<ProcessInfo>> look_up_recorded(const LlamaLease& lease, const std::filesystem::path& lease_path) {
  auto found = look_up_process(lease.llama_pid, lease.process_started_at_unix);
  if (!found) return fail(file_error("read llama process lease", lease_path, found.error()));
  return *found;
}

// Stops the recorded server. The signal goes through a pidfd opened before the last look at
// the process: if that process still runs after the look, the look described it, so a pid that
// was reused in between is never signalled. Gives false when the process was found gone or
// changed on the way (the lease is then stale).
Result<bool> stop_recorded_server(const LlamaLease& lease, const std::filesystem::path& lease_path,
                                  const std::atomic<bool>& shutting_down) {
  auto handle = ProcessHandle::open(static_cast<pid_t>(lease.llama_pid));
  if (!handle) {
    // Gone, or a process this user may not touch: never the server this host family started.
    const auto code = handle.error().code;
    if (code == std::errc::no_such_process || code == std::errc::permission_denied ||
        code == std::errc::operation_not_permitted) {
      return false;
    }
    return fail(file_error("read llama process lease", lease_path, handle.error()));
  }
  auto found = look_up_recorded(lease, lease_path);
  if (!found) return fail(found.error());
  if (!*found || !handle->running() || !matches_lease(**found, lease)) return false;
  if (!handle->kill()) return fail_message(fmt::format("无法停止旧的 llama.cpp 进程 {}", lease.llama_pid));

  auto deadline = Clock::now() + kReclaimExitWait;
  for (;;) {
    if (shutting_down.load()) return fail(llama_shutdown_error());
    if (Clock::now() >= deadline) {
      return fail_message(fmt::format("旧的 llama.cpp 进程 {} 未在限定时间内退出", lease.llama_pid));
    }
    auto still = look_up_recorded(lease, lease_path);
    if (!still) return fail(still.error());
    if (!*still || !handle->running() || !matches_lease(**still, lease)) return true;
    // Wakes as soon as the process ends.
    handle->wait_for_end(kReclaimRetry);
  }
}

}  // namespace

DesktopError llama_shutdown_error() { return DesktopError::message("Brenvo is shutting down"); }

LlamaServicePaths llama_service_paths_in(const std::filesystem::path& data_dir) {
  std::filesystem::path directory = data_dir / "services" / "llama";
  return LlamaServicePaths{directory, directory / "owner.lock", directory / "process.json"};
}

Result<LlamaServicePaths> llama_service_paths(const shell::AppHandle& app) {
  auto data_dir = app.app_local_data_dir();
  if (!data_dir) return fail_message(fmt::format("resolve app local data directory: {}", data_dir.error()));
  return llama_service_paths_in(*data_dir);
}

Result<std::string> render_llama_lease(const LlamaLease& lease) {
  json::OrderedJson record = json::OrderedJson::object();
  record["schemaVersion"] = lease.schema_version;
  record["ownerId"] = lease.owner_id;
  record["ownerPid"] = lease.owner_pid;
  record["llamaPid"] = lease.llama_pid;
  record["processStartedAtUnix"] = lease.process_started_at_unix;
  record["executable"] = lease.executable.native();
  record["modelId"] = lease.model_id;
  record["createdAtUnix"] = lease.created_at_unix;
  try {
    // The strict handler: a path that is not UTF-8 is an error, never silently altered.
    return record.dump(2, ' ', false, json::OrderedJson::error_handler_t::strict);
  } catch (const json::OrderedJson::exception& error) {
    return fail(json::json_error(error.what()));
  }
}

Result<LlamaLease> parse_llama_lease(std::string_view text) {
  auto document = json::parse_strict(text);
  if (!document) return fail(document.error());
  if (auto object = json::require_record_object(*document, "LlamaLease"); !object) return fail(object.error());
  LlamaLease lease;
  auto schema_version = json::require_u32(*document, "schemaVersion");
  if (!schema_version) return fail(schema_version.error());
  auto owner_id = json::require_string(*document, "ownerId");
  if (!owner_id) return fail(owner_id.error());
  auto owner_pid = json::require_u32(*document, "ownerPid");
  if (!owner_pid) return fail(owner_pid.error());
  auto llama_pid = json::require_u32(*document, "llamaPid");
  if (!llama_pid) return fail(llama_pid.error());
  auto started = json::require_u64(*document, "processStartedAtUnix");
  if (!started) return fail(started.error());
  auto executable = json::require_string(*document, "executable");
  if (!executable) return fail(executable.error());
  auto model_id = json::require_string(*document, "modelId");
  if (!model_id) return fail(model_id.error());
  auto created = json::require_u64(*document, "createdAtUnix");
  if (!created) return fail(created.error());
  return LlamaLease{*schema_version, std::move(*owner_id), *owner_pid,          *llama_pid,
                    *started,        std::move(*executable), std::move(*model_id), *created};
}

VoidResult acquire_llama_ownership(const shell::AppHandle& app, std::chrono::milliseconds wait) {
  auto& state = app.state<LocalModelsState>();
  auto slot = state.lease_lock.lock();
  if (slot->has_value()) return {};

  auto paths = llama_service_paths(app);
  if (!paths) return fail(paths.error());
  // A directory left wider (by an earlier version, or by hand) is the host's alone from now on.
  std::error_code ec = create_service_directory(paths->directory);
  if (!ec) ec = make_directory_owner_only(paths->directory);
  if (ec) return fail(file_error("create llama service directory", paths->directory, ec));
  auto lock = FileLock::open(paths->owner_lock, kServiceFileMode);
  if (!lock) return fail(file_error("open llama service lock", paths->owner_lock, lock.error()));
  if (auto narrowed = make_owner_only(lock->fd(), kServiceFileMode)) {
    return fail(file_error("open llama service lock", paths->owner_lock, narrowed));
  }

  auto deadline = Clock::now() + wait;
  for (;;) {
    if (state.shutting_down.load()) return fail(llama_shutdown_error());
    auto taken = lock->try_lock();
    if (!taken) return fail(file_error("lock llama service ownership", paths->owner_lock, taken.error()));
    if (*taken) break;
    if (Clock::now() >= deadline) return fail(DesktopError::llama_owner_conflict());
    std::this_thread::sleep_for(kOwnershipRetry);
  }
  // A failed reclaim closes the lock with it: the ownership is not taken.
  if (auto reclaimed = reclaim_stale_lease(paths->lease_file, state.owner_id(), state.shutting_down); !reclaimed) {
    return fail(reclaimed.error());
  }
  *slot = std::move(*lock);
  return {};
}

void release_llama_ownership(const shell::AppHandle& app) {
  auto slot = app.state<LocalModelsState>().lease_lock.lock();
  slot->reset();  // closing the file drops the flock; "owner.lock" stays
}

VoidResult reclaim_stale_lease(const std::filesystem::path& lease_path, std::string_view own_owner_id,
                               const std::atomic<bool>& shutting_down) {
  auto text = read_regular_file(lease_path, kRecordReadLimit);
  if (!text) {
    if (text.error().code == std::errc::no_such_file_or_directory) return {};
    if (!is_damaged_record(text.error())) return fail(file_error("read llama process lease", lease_path, text.error()));
    remove_lease_file(lease_path);
    return {};
  }
  auto lease = parse_llama_lease(*text);
  if (!lease || lease->schema_version != 1) {
    remove_lease_file(lease_path);
    return {};
  }
  if (lease->owner_id == own_owner_id) return {};

  auto found = look_up_recorded(*lease, lease_path);
  if (!found) return fail(found.error());
  if (*found && matches_lease(**found, *lease)) {
    auto stopped = stop_recorded_server(*lease, lease_path, shutting_down);
    if (!stopped) return fail(stopped.error());
  }
  remove_lease_file(lease_path);
  return {};
}

VoidResult write_llama_lease(const shell::AppHandle& app, const LlamaLease& lease) {
  auto paths = llama_service_paths(app);
  if (!paths) return fail(paths.error());
  if (auto ec = create_service_directory(paths->directory)) {
    return fail(file_error("create llama service directory", paths->directory, ec));
  }
  auto text = render_llama_lease(lease);
  if (!text) return fail(text.error());
  if (auto written = write_file_atomically(paths->lease_file, *text, kServiceFileMode); !written) {
    return fail(file_error("install llama process lease", paths->lease_file, written.error()));
  }
  return {};
}

void remove_llama_lease(const shell::AppHandle& app) {
  auto paths = llama_service_paths(app);
  if (paths) remove_lease_file(paths->lease_file);
}

void remove_lease_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return;
  int error = errno;
  if (error == ENOENT) return;
  std::fprintf(stderr, "failed to remove %s: %s\n", path_display(path).c_str(), system_error_text(error).c_str());
  std::fflush(stderr);
}

Result<ProcessInfo> confirm_llama_process(Child& child, const std::filesystem::path& executable,
                                          const std::atomic<bool>& shutting_down) {
  auto deadline = Clock::now() + kConfirmWait;
  for (;;) {
    if (shutting_down.load()) return fail(llama_shutdown_error());
    if (Clock::now() >= deadline) {
      return fail_message(fmt::format("无法在限定时间内确认 llama-server 进程 {}", child.pid()));
    }
    if (child.try_wait()) return fail_message("llama-server 在登记进程租约前退出");
    if (auto found = find_process(static_cast<std::uint64_t>(child.pid()))) {
      if (same_path(found->executable, executable)) return *found;
      return fail_message(fmt::format("llama-server 进程路径不匹配：{}", path_display(found->executable)));
    }
    std::this_thread::sleep_for(kConfirmRetry);
  }
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return significant_components(canonical_or_same(a)) == significant_components(canonical_or_same(b));
}

std::filesystem::path canonical_executable(const std::filesystem::path& path) { return canonical_or_same(path); }

}  // namespace brenvo
