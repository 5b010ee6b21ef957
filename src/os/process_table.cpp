#include "os/process_table.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <iterator>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "os/pidfd.hpp"
#include "os/unique_fd.hpp"
#include "support/ascii.hpp"

namespace brenvo {
namespace {

// Far more than any status or stat file of one process, and than /proc/stat of a large machine.
constexpr std::size_t kProcFileLimit = 1024 * 1024;
constexpr std::string_view kDeletedSuffix = " (deleted)";

// A /proc file, read whole through `dir` (the process's own /proc directory when reading about
// one process: once that process is gone, reads fail instead of describing a newer process that
// got the same pid).
std::expected<std::string, IoError> read_proc_file(int dir, const char* name) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(IoError::last());
  std::string content;
  char buffer[8192];
  while (content.size() <= kProcFileLimit) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return std::unexpected(IoError::from_errno(EFBIG));
}

// What the kernel answers about a process that no longer exists (or never did), or that this user
// may not look at: /proc mounted with hidepid, another user's process under a reused pid, a
// non-dumpable program. The host always may look at its own server, so a refused look is never
// ours. Failures of the looker itself (no descriptor or memory left, an I/O error) are not here.
bool means_not_ours(const IoError& error) {
  return error.code == std::errc::no_such_file_or_directory || error.code == std::errc::no_such_process ||
         error.code == std::errc::permission_denied || error.code == std::errc::operation_not_permitted;
}

template <class T>
std::optional<T> parse_hex(std::string_view text) {
  return parse_number<T>(text, 16);
}

// The value after "{key}" at the start of a line, up to the next blank or line end.
std::optional<std::string_view> line_value(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.starts_with(key)) {
      line.remove_prefix(key.size());
      std::size_t start = line.find_first_not_of(" \t");
      if (start == std::string_view::npos) return std::nullopt;
      line.remove_prefix(start);
      return line.substr(0, line.find_first_of(" \t"));
    }
    at = end + 1;
  }
  return std::nullopt;
}

// Field `number` (3 or more) of a /proc/<pid>/stat text. The command name (field 2) may hold
// blanks and parentheses, so fields are counted after its last ')'.
std::optional<std::string_view> stat_field(std::string_view stat, int number) {
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos || number < 3) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  const int fields_after_name = number - 2;
  for (int field = 0; field < fields_after_name; ++field) {
    std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    std::size_t end = rest.find(' ');
    if (field == fields_after_name - 1) return rest.substr(0, end);
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

// Field 22 of /proc/<pid>/stat: the start time in clock ticks after boot.
std::optional<std::uint64_t> start_ticks(std::string_view stat) {
  auto field = stat_field(stat, 22);
  return field ? parse_number<std::uint64_t>(*field) : std::nullopt;
}

// Field 4 of /proc/<pid>/stat: the parent's pid (0 for a process without one).
std::optional<pid_t> parent_pid(std::string_view stat) {
  auto field = stat_field(stat, 4);
  return field ? parse_number<pid_t>(*field) : std::nullopt;
}

// Nothing when /proc/stat has no boot time line.
std::expected<std::optional<std::uint64_t>, IoError> boot_time_unix() {
  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc.get() < 0) return std::unexpected(IoError::last());
  auto stat = read_proc_file(proc.get(), "stat");
  if (!stat) return std::unexpected(stat.error());
  auto value = line_value(*stat, "btime");
  return value ? parse_number<std::uint64_t>(*value) : std::nullopt;
}

// The IPv4 addresses whose listeners take a connection to 127.0.0.1:N: the address itself and
// the wildcard. /proc prints the address as the number its bytes in memory make, so it is
// compared as it lies in memory. The IPv6 table is never asked: it cannot tell an IPv6-only
// socket on [::]:N (which never gets a connection to 127.0.0.1, and may stand beside ours) from a
// dual-stack one, and the kernel refuses every IPv6 listener that could take such a connection
// beside a listener on 127.0.0.1:N.
bool accepts_loopback(std::string_view hex) {
  if (hex.size() != 8) return false;
  auto address = parse_hex<std::uint32_t>(hex);
  return address && (*address == htonl(INADDR_LOOPBACK) || *address == htonl(INADDR_ANY));
}

// Calls `each` with every line of a /proc file read through `dir`, a piece at a time: a socket
// table lists every socket of the network namespace, far more than any size limit would allow
// on a busy machine. False when the file cannot be read.
bool for_each_proc_line(int dir, const char* name, const std::function<void(std::string_view)>& each) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  std::string pending;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t at = 0;
    for (std::size_t end; (end = pending.find('\n', at)) != std::string::npos; at = end + 1) {
      each(std::string_view(pending).substr(at, end - at));
    }
    pending.erase(0, at);
  }
  if (!pending.empty()) each(pending);
  return true;
}

// The inode of a socket table's line when the socket listens on `port` for connections to
// 127.0.0.1. A line: "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...";
// the heading never has the listening state.
std::optional<std::uint64_t> loopback_listener(std::string_view line, std::uint16_t port) {
  constexpr std::string_view kListen = "0A";
  std::string_view fields[10];
  std::size_t count = 0;
  for (std::size_t pos = 0; count < std::size(fields);) {
    std::size_t start = line.find_first_not_of(' ', pos);
    if (start == std::string_view::npos) break;
    std::size_t stop = std::min(line.find(' ', start), line.size());
    fields[count++] = line.substr(start, stop - start);
    pos = stop;
  }
  if (count < std::size(fields) || fields[3] != kListen) return std::nullopt;
  std::size_t colon = fields[1].find(':');
  if (colon == std::string_view::npos || parse_hex<std::uint16_t>(fields[1].substr(colon + 1)) != port) {
    return std::nullopt;
  }
  if (!accepts_loopback(fields[1].substr(0, colon))) return std::nullopt;
  return parse_number<std::uint64_t>(fields[9]);
}

// Takes out of `unproven` the socket inodes found among a process's open descriptors
// ("socket:[inode]" links); true once none is left.
bool take_held_sockets(int proc_dir, std::vector<std::uint64_t>& unproven) {
  int fd_dir = ::openat(proc_dir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_dir < 0) return unproven.empty();
  DIR* entries = ::fdopendir(fd_dir);
  if (entries == nullptr) {
    ::close(fd_dir);
    return unproven.empty();
  }
  constexpr std::string_view kSocket = "socket:[";
  while (dirent* entry = ::readdir(entries)) {
    char link[64];
    ssize_t length = ::readlinkat(fd_dir, entry->d_name, link, sizeof link);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof link) continue;
    std::string_view target(link, static_cast<std::size_t>(length));
    if (!target.starts_with(kSocket) || !target.ends_with(']')) continue;
    target.remove_prefix(kSocket.size());
    target.remove_suffix(1);
    if (auto inode = parse_number<std::uint64_t>(target)) std::erase(unproven, *inode);
  }
  ::closedir(entries);
  return unproven.empty();
}

// A process as the walk of a tree knows it: its pid, its parent's and its start time (clock
// ticks after boot), which tells it from a later process that got the same pid.
struct TreeEntry {
  pid_t pid;
  pid_t parent;
  std::uint64_t started;
};

// Far more processes than one user runs; what lies past them is not looked at.
constexpr std::size_t kTreeScanLimit = 65536;

UniqueFd open_process_dir(int proc, pid_t pid) {
  const std::string name = std::to_string(pid);
  return UniqueFd(::openat(proc, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The parent and start time of the process whose /proc directory `dir` is.
std::optional<TreeEntry> read_tree_entry(int dir, pid_t pid) {
  auto stat = read_proc_file(dir, "stat");
  if (!stat) return std::nullopt;
  auto parent = parent_pid(*stat);
  auto started = start_ticks(*stat);
  if (!parent || !started) return std::nullopt;
  return TreeEntry{pid, *parent, *started};
}

// True while `entry` names a process that has not been reaped since it was read: its pid and
// start time still go together.
bool still_there(int proc, const TreeEntry& entry) {
  UniqueFd dir = open_process_dir(proc, entry.pid);
  if (dir.get() < 0) return false;
  auto now = read_tree_entry(dir.get(), entry.pid);
  return now && now->started == entry.started;
}

// True when the process whose /proc directory `dir` is runs as this user: its real and effective
// user are this process's real one.
bool runs_as_this_user(int dir) {
  auto status = read_proc_file(dir, "status");
  if (!status) return false;
  // "Uid:" then the real, effective, saved and filesystem user.
  auto real = line_value(*status, "Uid:");
  if (!real || parse_number<uid_t>(*real) != ::getuid()) return false;
  const std::size_t after_real = static_cast<std::size_t>(real->data() - status->data()) + real->size();
  std::string_view rest = std::string_view(*status).substr(after_real);
  auto effective = line_value(rest.substr(0, rest.find('\n')), "");
  return effective && parse_number<uid_t>(*effective) == ::getuid();
}

// This user's processes with their parents, sorted by parent, from one pass over /proc. A
// process whose /proc directory another user owns is left out before its files are read.
std::vector<TreeEntry> own_processes(int proc) {
  std::vector<TreeEntry> found;
  int listing = ::openat(proc, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return found;
  DIR* entries = ::fdopendir(listing);
  if (entries == nullptr) {
    ::close(listing);
    return found;
  }
  const uid_t self = ::geteuid();
  while (const dirent* entry = ::readdir(entries)) {
    if (found.size() >= kTreeScanLimit) break;
    auto pid = parse_number<pid_t>(entry->d_name);
    if (!pid || *pid < 1) continue;
    struct stat info {};
    if (::fstatat(proc, entry->d_name, &info, 0) != 0 || info.st_uid != self) continue;
    UniqueFd dir = open_process_dir(proc, *pid);
    if (dir.get() < 0) continue;
    if (auto read = read_tree_entry(dir.get(), *pid)) found.push_back(*read);
  }
  ::closedir(entries);
  std::sort(found.begin(), found.end(), [](const TreeEntry& a, const TreeEntry& b) { return a.parent < b.parent; });
  return found;
}

// Takes out of `unproven` what the processes descended from `root` hold; true once none is
// left. A process counts only while the walk can prove it a descendant: its parent, as its own
// /proc directory tells, is a process the walk already counts and still is that process (not
// reaped since, so its pid has not gone to another) once the child's parent was read. Its
// descriptors are then read through that same directory, which describes that process or none.
bool descendants_hold(int proc, const TreeEntry& root, std::vector<std::uint64_t>& unproven) {
  const std::vector<TreeEntry> table = own_processes(proc);
  std::vector<TreeEntry> members{root};
  std::unordered_set<pid_t> seen{root.pid};
  for (std::size_t next = 0; next < members.size(); ++next) {
    const TreeEntry parent = members[next];
    auto children = std::equal_range(table.begin(), table.end(), TreeEntry{0, parent.pid, 0},
                                     [](const TreeEntry& a, const TreeEntry& b) { return a.parent < b.parent; });
    for (auto child = children.first; child != children.second; ++child) {
      // The table is read a process at a time, so a pid reused meanwhile could close a loop.
      if (seen.contains(child->pid)) continue;
      UniqueFd dir = open_process_dir(proc, child->pid);
      if (dir.get() < 0) continue;
      auto now = read_tree_entry(dir.get(), child->pid);
      if (!now || now->parent != parent.pid || now->started != child->started) continue;
      if (!still_there(proc, parent)) continue;
      // One that changed its user is none of ours, nor is what it starts.
      if (!runs_as_this_user(dir.get())) continue;
      seen.insert(child->pid);
      if (take_held_sockets(dir.get(), unproven)) return true;
      members.push_back(*now);
    }
  }
  return false;
}

}  // namespace

std::filesystem::path strip_deleted_suffix(std::string_view link_text) {
  if (link_text.ends_with(kDeletedSuffix)) link_text.remove_suffix(kDeletedSuffix.size());
  return std::filesystem::path(std::string(link_text));
}

std::expected<std::optional<ProcessInfo>, IoError> look_up_process(std::uint64_t pid, std::uint64_t started_at_unix) {
  // 0, 1 and anything past INT_MAX never name a process the host may act on: kill(0) and
  // kill(-1) would hit whole groups, and 1 is init.
  if (pid < 2 || pid > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
  // Each failure is either about the process (gone, or not this user's to look at: nothing) or a
  // failure to look (an error).
  auto gone_or = [](IoError error) -> std::expected<std::optional<ProcessInfo>, IoError> {
    if (means_not_ours(error)) return std::nullopt;
    return std::unexpected(std::move(error));
  };
  std::string dir_name = "/proc/" + std::to_string(pid);
  UniqueFd dir(::open(dir_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return gone_or(IoError::last());

  auto status = read_proc_file(dir.get(), "status");
  if (!status) return gone_or(status.error());
  auto uid = line_value(*status, "Uid:");  // real, effective, saved, filesystem: the first counts
  if (!uid || parse_number<uid_t>(*uid) != ::getuid()) return std::nullopt;

  // The start time first: a process that started at another time than the one looked for is not
  // it, and its executable is never read (a non-dumpable process of this user refuses that read).
  auto stat = read_proc_file(dir.get(), "stat");
  if (!stat) return gone_or(stat.error());
  auto ticks = start_ticks(*stat);
  auto boot = boot_time_unix();
  if (!boot) return std::unexpected(boot.error());
  long per_second = ::sysconf(_SC_CLK_TCK);
  if (!ticks || !*boot || per_second <= 0) return std::nullopt;
  const std::uint64_t started = **boot + *ticks / static_cast<std::uint64_t>(per_second);
  if (started_at_unix != 0 && started != started_at_unix) return ProcessInfo{{}, started};

  // A zombie has no executable any more: the link reads ENOENT, as for a process that is gone.
  char link[PATH_MAX + kDeletedSuffix.size() + 1];
  ssize_t length = ::readlinkat(dir.get(), "exe", link, sizeof link);
  if (length < 0) return gone_or(IoError::last());
  if (length == 0 || static_cast<std::size_t>(length) >= sizeof link) return std::nullopt;

  return ProcessInfo{strip_deleted_suffix(std::string_view(link, static_cast<std::size_t>(length))), started};
}

std::optional<ProcessInfo> find_process(std::uint64_t pid) { return look_up_process(pid).value_or(std::nullopt); }

bool holds_loopback_listener(pid_t root, std::uint16_t port) {
  if (root < 2) return false;
  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc.get() < 0) return false;
  UniqueFd dir = open_process_dir(proc.get(), root);
  if (dir.get() < 0) return false;

  std::vector<std::uint64_t> unproven;
  if (!for_each_proc_line(dir.get(), "net/tcp", [&](std::string_view line) {
        if (auto inode = loopback_listener(line, port)) unproven.push_back(*inode);
      })) {
    return false;
  }
  if (unproven.empty()) return false;
  // Most servers listen in the root itself; the table is read only when they do not.
  auto root_entry = read_tree_entry(dir.get(), root);
  if (!root_entry) return false;
  if (take_held_sockets(dir.get(), unproven)) return true;
  return descendants_hold(proc.get(), *root_entry, unproven);
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  pid_ = std::exchange(other.pid_, -1);
  pidfd_ = std::move(other.pidfd_);
  return *this;
}

std::expected<ProcessHandle, IoError> ProcessHandle::open(pid_t pid) {
  if (pid < 2) return std::unexpected(IoError::from_errno(ESRCH));
  int fd = pidfd_open(pid);
  if (fd < 0) return std::unexpected(IoError::last());
  return ProcessHandle(pid, UniqueFd(fd));
}

bool ProcessHandle::running() const { return !wait_for_end(std::chrono::milliseconds(0)); }

std::expected<void, IoError> ProcessHandle::kill() const {
  if (pidfd_send_signal(pidfd_.get(), SIGKILL) == 0) return {};
  if (errno == ESRCH) return {};  // it ended on its own meanwhile
  return std::unexpected(IoError::last());
}

bool ProcessHandle::wait_for_end(std::chrono::milliseconds timeout) const {
  if (pidfd_.get() < 0) return true;
  return pidfd_wait_until(pidfd_.get(), std::chrono::steady_clock::now() + timeout);
}

namespace proc_text {
std::optional<std::uint64_t> stat_start_ticks(std::string_view stat) { return start_ticks(stat); }
std::optional<std::string_view> line_field(std::string_view text, std::string_view key) {
  return line_value(text, key);
}
std::optional<std::uint64_t> loopback_listener_inode(std::string_view line, std::uint16_t port) {
  return loopback_listener(line, port);
}
}  // namespace proc_text

}  // namespace brenvo
