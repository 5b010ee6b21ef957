#include "os/cgroup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "os/pidfd.hpp"
#include "os/unique_fd.hpp"
#include "support/ascii.hpp"
#include "support/atomic_file.hpp"

namespace brenvo {
namespace {

namespace fs = std::filesystem;

// The start of the name of every cgroup made here: "brenvo-{pid of the maker}-{number}".
constexpr std::string_view kNamePrefix = "brenvo-";
// Far more than a mountinfo of a busy machine, or a cgroup.procs of a runtime.
constexpr std::size_t kReadLimit = 4 * 1024 * 1024;
// Looks of the kill without cgroup.kill: each finds only processes started since the last.
constexpr int kKillLooks = 100;

// The files read here are the kernel's (/proc, the cgroup file system): regular, and never
// larger than this but on a machine far beyond any the host runs on.
std::expected<std::string, IoError> read_text(const fs::path& file) { return read_regular_file(file, kReadLimit); }

bool write_text(const fs::path& file, std::string_view text) {
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  return fd.get() >= 0 && write_all(fd.get(), text).has_value();
}

// mountinfo escapes a blank, tab, line feed and backslash in a path as three octal digits.
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      auto code = parse_number<unsigned>(text.substr(i + 1, 3), 8);
      if (code && *code < 256) {
        out += static_cast<char>(*code);
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The cgroups that earlier ones of this program could not remove while a process was still in
// them: tried again at every `create`.
std::mutex leftovers_mutex;
std::set<fs::path>& leftovers() {
  static auto* paths = new std::set<fs::path>();  // never freed: used until the process ends
  return *paths;
}

// Removes what cgroups of this kind left beside `parent`'s new one: this program's own that held
// a process when they were let go, and those of programs that no longer run. A cgroup that still
// holds a process stays (rmdir refuses it).
void remove_leftovers(const fs::path& parent) {
  {
    std::lock_guard lock(leftovers_mutex);
    for (auto it = leftovers().begin(); it != leftovers().end();) {
      if (::rmdir(it->c_str()) == 0 || errno == ENOENT) {
        it = leftovers().erase(it);
      } else {
        ++it;
      }
    }
  }
  DIR* listing = ::opendir(parent.c_str());
  if (listing == nullptr) return;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name(entry->d_name);
    if (!name.starts_with(kNamePrefix)) continue;
    std::string_view rest = name.substr(kNamePrefix.size());
    auto maker = parse_number<std::int64_t>(rest.substr(0, rest.find('-')));
    if (!maker || *maker < 1 || *maker > INT_MAX || rest.find('-') == std::string_view::npos) continue;
    const auto pid = static_cast<pid_t>(*maker);
    // A program that runs may yet move its child into its cgroup.
    if (pid == self || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    (void)::rmdir((parent / name).c_str());
  }
  ::closedir(listing);
}

std::atomic<std::uint64_t> last_number{0};

}  // namespace

std::expected<ProcessCgroup, IoError> ProcessCgroup::create() {
  auto unavailable = [](std::string text) {
    return std::unexpected(IoError::custom(std::errc::operation_not_supported, std::move(text)));
  };
  auto mountinfo = read_text("/proc/self/mountinfo");
  auto own = read_text("/proc/self/cgroup");
  if (!mountinfo) return std::unexpected(mountinfo.error());
  if (!own) return std::unexpected(own.error());
  auto own_path = cgroup_text::unified_path(*own);
  if (!own_path) return unavailable("this process is in no cgroup v2 hierarchy");
  auto parent = cgroup_text::directory_of(cgroup_text::cgroup2_mounts(*mountinfo), *own_path);
  if (!parent) return unavailable("no cgroup v2 hierarchy that holds this process's cgroup is mounted");
  remove_leftovers(*parent);
  const std::string name = std::string(kNamePrefix) + std::to_string(::getpid()) + "-" + std::to_string(++last_number);
  fs::path path = *parent / name;
  if (::mkdir(path.c_str(), 0755) != 0) return std::unexpected(IoError::last());
  std::string relative = *own_path;
  if (!relative.ends_with('/')) relative += '/';
  relative += name;
  return ProcessCgroup(std::move(path), std::move(relative));
}

ProcessCgroup::ProcessCgroup(ProcessCgroup&& other) noexcept
    : path_(std::exchange(other.path_, {})), relative_(std::exchange(other.relative_, {})) {}

ProcessCgroup& ProcessCgroup::operator=(ProcessCgroup&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    relative_ = std::exchange(other.relative_, {});
  }
  return *this;
}

ProcessCgroup::~ProcessCgroup() { remove(); }

void ProcessCgroup::remove() {
  if (!valid()) return;
  if (::rmdir(path_.c_str()) != 0 && errno != ENOENT) {
    std::lock_guard lock(leftovers_mutex);
    leftovers().insert(path_);
  }
  release();
}

void ProcessCgroup::release() {
  path_.clear();
  relative_.clear();
}

void ProcessCgroup::kill_all() const {
  if (!valid()) return;
  if (write_text(path_ / "cgroup.kill", "1")) return;
  // Without cgroup.kill: each process is held before it is known to be in the cgroup, so that a
  // pid reused meanwhile is never hit.
  std::set<pid_t> killed;
  for (int look = 0; look < kKillLooks; ++look) {
    auto listed = read_text(path_ / "cgroup.procs");
    if (!listed) return;
    bool found_new = false;
    std::size_t at = 0;
    while (at < listed->size()) {
      std::size_t end = listed->find('\n', at);
      if (end == std::string::npos) end = listed->size();
      auto pid = parse_number<std::int64_t>(std::string_view(*listed).substr(at, end - at));
      at = end + 1;
      if (!pid || *pid < 1 || *pid > INT_MAX) continue;
      UniqueFd pidfd(pidfd_open(static_cast<pid_t>(*pid)));
      if (pidfd.get() < 0 || !holds(static_cast<pid_t>(*pid))) continue;
      // A pid seen again is a process that has not ended yet, or one born in the cgroup since.
      if (pidfd_send_signal(pidfd.get(), SIGKILL) == 0 && killed.insert(static_cast<pid_t>(*pid)).second) found_new = true;
    }
    if (!found_new) return;
  }
}

bool ProcessCgroup::holds(pid_t pid) const {
  if (!valid() || pid < 1) return false;
  auto text = read_text(fs::path("/proc") / std::to_string(pid) / "cgroup");
  if (!text) return false;
  auto path = cgroup_text::unified_path(*text);
  return path && *path == relative_;
}

bool ProcessCgroup::populated() const {
  if (!valid()) return false;
  auto events = read_text(path_ / "cgroup.events");
  if (!events) return false;
  return events->starts_with("populated 1") || events->find("\npopulated 1") != std::string::npos;
}

namespace cgroup_text {

std::vector<Mount> cgroup2_mounts(std::string_view mountinfo) {
  std::vector<Mount> mounts;
  std::size_t at = 0;
  while (at < mountinfo.size()) {
    std::size_t end = mountinfo.find('\n', at);
    if (end == std::string_view::npos) end = mountinfo.size();
    std::string_view line = mountinfo.substr(at, end - at);
    at = end + 1;
    // "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS"
    std::vector<std::string_view> fields;
    std::size_t from = 0;
    while (from < line.size()) {
      std::size_t blank = line.find(' ', from);
      if (blank == std::string_view::npos) blank = line.size();
      if (blank > from) fields.push_back(line.substr(from, blank - from));
      from = blank + 1;
    }
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (fields.size() < 6 || dash + 1 >= fields.size() || fields[dash + 1] != "cgroup2") continue;
    mounts.push_back(Mount{unescape(fields[3]), fs::path(unescape(fields[4]))});
  }
  return mounts;
}

std::optional<std::string> unified_path(std::string_view proc_cgroup) {
  std::size_t at = 0;
  while (at < proc_cgroup.size()) {
    std::size_t end = proc_cgroup.find('\n', at);
    if (end == std::string_view::npos) end = proc_cgroup.size();
    std::string_view line = proc_cgroup.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("0::")) continue;
    line.remove_prefix(3);
    // A cgroup removed while the process is still in it, or one outside the reader's namespace.
    if (!line.starts_with('/') || line.ends_with(" (deleted)")) return std::nullopt;
    return std::string(line);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> directory_of(const std::vector<Mount>& mounts, std::string_view path) {
  for (const Mount& mount : mounts) {
    std::string_view root = mount.root;
    if (root == "/") root = "";
    if (!path.starts_with(root) || (path.size() > root.size() && path[root.size()] != '/')) continue;
    std::string_view below = path.substr(root.size());
    while (below.starts_with('/')) below.remove_prefix(1);
    if (below.find("/..") != std::string_view::npos || below.starts_with("..")) continue;
    return below.empty() ? mount.mount_point : mount.mount_point / below;
  }
  return std::nullopt;
}

}  // namespace cgroup_text

}  // namespace brenvo
