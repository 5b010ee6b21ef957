#include "os/process_sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "os/process_table.hpp"
#include "os/unique_fd.hpp"
#include "support/ascii.hpp"

namespace brenvo {
namespace {

// Far more than a stat line; the ids lead a status text long before this.
constexpr std::size_t kStatLimit = 4096;
constexpr std::size_t kStatusLimit = 16384;
// A killed process ends as soon as the kernel lets it; one caught in an uninterruptible wait (a
// hung network file system) is not waited for past this, it ends when it can. Each look waits at
// most this long, so that the host's end is never held by such a process.
constexpr auto kEndWait = std::chrono::seconds(1);

// The start of a file of the process directory `dir`, at most `limit` bytes; nothing when it
// cannot be read (the process is gone, or this user may not look at it).
std::optional<std::string> read_start(int dir, const char* name, std::size_t limit) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string content(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(fd.get(), content.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  content.resize(got);
  return content;
}

// Whether the environment block in the process's memory holds `entry` whole; read in pieces,
// however long it is. False when this process may not read it.
bool environment_holds(int dir, std::string_view entry) {
  UniqueFd fd(::openat(dir, "environ", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  stray_text::EnvironmentEntryFinder finder(entry);
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return finder.finish();
    finder.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (finder.found()) return true;
  }
}

std::optional<pid_t> pid_of(const char* name) {
  auto value = parse_number<std::uint64_t>(name);
  if (!value || *value < 2 || *value > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
  return static_cast<pid_t>(*value);
}

// A process found marked, held through its pidfd, with the start time that tells it from another
// that gets its pid later.
struct Marked {
  ProcessHandle handle;
  std::uint64_t started = 0;
};

// The running processes of this user that carry a mark. Each is held before it is looked at, and
// counts only when it still runs after the look: what was read then was its own, since its pid
// cannot pass to another process while it runs.
std::vector<Marked> find_marked(const StrayMarks& marks) {
  std::vector<Marked> found;
  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc.get() < 0) return found;
  DIR* listing = ::fdopendir(::dup(proc.get()));
  if (listing == nullptr) return found;
  const pid_t self = ::getpid();
  const uid_t uid = ::getuid();
  while (const dirent* entry = ::readdir(listing)) {
    auto pid = pid_of(entry->d_name);
    if (!pid || *pid == self) continue;
    auto handle = ProcessHandle::open(*pid);
    if (!handle) continue;
    UniqueFd dir(::openat(proc.get(), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) continue;
    auto status = read_start(dir.get(), "status", kStatusLimit);
    if (!status || !stray_text::status_uids_are(*status, uid)) continue;
    auto stat = read_start(dir.get(), "stat", kStatLimit);
    if (!stat) continue;
    auto started = proc_text::stat_start_ticks(*stat);
    if (!started) continue;
    bool marked = false;
    if (marks.group) {
      auto group = stray_text::stat_group(*stat);
      marked = group && *group == marks.group->id && *started >= marks.group->started_from &&
               *started <= marks.group->started_until;
    }
    if (!marked && !marks.environment_entry.empty()) marked = environment_holds(dir.get(), marks.environment_entry);
    if (marked && handle->running()) found.push_back(Marked{std::move(*handle), *started});
  }
  ::closedir(listing);
  return found;
}

}  // namespace

std::size_t end_stray_processes(const StrayMarks& marks) {
  if (!marks.group && marks.environment_entry.empty()) return 0;
  // The processes already ended, by pid and start time: one that outlasts its kill (caught in an
  // uninterruptible wait) is not counted again, and the looks end once they find nothing new.
  std::vector<std::pair<pid_t, std::uint64_t>> ended;
  for (;;) {
    std::vector<Marked> killed;
    for (auto& process : find_marked(marks)) {
      std::pair<pid_t, std::uint64_t> identity{process.handle.pid(), process.started};
      if (std::find(ended.begin(), ended.end(), identity) != ended.end()) continue;
      (void)process.handle.kill();
      ended.push_back(identity);
      killed.push_back(std::move(process));
    }
    if (killed.empty()) return ended.size();
    // Ended before the next look, which then finds what they started meanwhile and nothing of theirs.
    const auto deadline = std::chrono::steady_clock::now() + kEndWait;
    for (const auto& process : killed) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      (void)process.handle.wait_for_end(std::max(left, std::chrono::milliseconds(0)));
    }
  }
}

std::uint64_t boot_ticks_now() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto hertz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(now.tv_sec) * hertz +
         static_cast<std::uint64_t>(now.tv_nsec) * hertz / 1000000000u;
}

std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
  if (pid < 2) return std::nullopt;
  std::string dir_path = "/proc/" + std::to_string(pid);
  UniqueFd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::nullopt;
  auto stat = read_start(dir.get(), "stat", kStatLimit);
  if (!stat) return std::nullopt;
  return proc_text::stat_start_ticks(*stat);
}

namespace stray_text {

std::optional<pid_t> stat_group(std::string_view stat) {
  // "pid (name) state ppid pgrp ...": the name may hold any character, so the fields follow its
  // last ')'.
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  constexpr int kGroupField = 3;  // state, ppid, pgrp
  for (int field = 1; field <= kGroupField; ++field) {
    std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    std::size_t end = rest.find(' ');
    std::string_view value = rest.substr(0, end);
    if (field == kGroupField) {
      auto group = parse_number<std::uint64_t>(value);
      if (!group || *group < 1 || *group > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
      return static_cast<pid_t>(*group);
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

bool status_uids_are(std::string_view status, uid_t uid) {
  // "Uid:\treal\teffective\tsaved\tfile system", on a line of its own.
  std::size_t at = status.starts_with("Uid:") ? 0 : status.find("\nUid:");
  if (at == std::string_view::npos) return false;
  if (at != 0) ++at;
  std::string_view line = status.substr(at + 4);
  line = line.substr(0, line.find('\n'));
  for (int field = 0; field < 3; ++field) {
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return false;
    line.remove_prefix(start);
    std::size_t end = line.find_first_of(" \t");
    auto value = parse_number<std::uint64_t>(line.substr(0, end));
    if (!value || *value != static_cast<std::uint64_t>(uid)) return false;
    if (end == std::string_view::npos) return field == 2;
    line.remove_prefix(end);
  }
  return true;
}

void EnvironmentEntryFinder::feed(std::string_view piece) {
  if (entry_.empty()) return;
  for (char c : piece) {
    if (found_) return;
    if (c == '\0') {
      if (matching_ && matched_ == entry_.size()) found_ = true;
      matching_ = true;
      matched_ = 0;
      continue;
    }
    if (!matching_) continue;
    if (matched_ < entry_.size() && entry_[matched_] == c) {
      ++matched_;
    } else {
      matching_ = false;
    }
  }
}

bool EnvironmentEntryFinder::finish() {
  if (!entry_.empty() && matching_ && matched_ == entry_.size()) found_ = true;
  return found_;
}

}  // namespace stray_text

}  // namespace brenvo
