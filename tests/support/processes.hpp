#pragma once
// Processes seen from the test: those found in /proc, and children started with their output in a file.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "os/pidfd.hpp"
#include "os/process.hpp"
#include "os/unique_fd.hpp"

namespace brenvo::testing {

// A /proc file of a process that may end at any moment, read whole up to `limit` bytes; empty
// when it cannot be read. A process that ends between the open and the read makes the read fail
// (ESRCH): it is simply gone, as if it had never been seen.
inline std::string read_proc_text(const std::filesystem::path& file, std::size_t limit = 1 << 20) {
  std::string text;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[8192];
  while (text.size() < limit) {
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) text.clear();
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The processes (their pids) whose /proc directory satisfies `matches`.
inline std::vector<std::string> processes_where(const std::function<bool(const std::filesystem::path&)>& matches) {
  std::vector<std::string> found;
  std::error_code ec;
  std::filesystem::directory_iterator entries("/proc", ec);
  for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    std::string name = entries->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) {
      continue;
    }
    if (matches(entries->path())) found.push_back(name);
  }
  return found;
}

// Processes whose working directory is `dir`: a runtime child left running would be one.
inline std::vector<std::string> processes_in(const std::filesystem::path& dir) {
  return processes_where([&](const std::filesystem::path& proc) {
    std::error_code link_ec;
    std::filesystem::path cwd = std::filesystem::read_symlink(proc / "cwd", link_ec);
    return !link_ec && cwd == dir;
  });
}

// Processes whose command line holds `text`.
inline std::vector<std::string> processes_running(const std::string& text) {
  return processes_where(
      [&](const std::filesystem::path& proc) { return read_proc_text(proc / "cmdline").find(text) != std::string::npos; });
}

// A /proc file of NUL-separated entries (a command line, an environment), entry by entry; none
// once the process is gone.
inline std::vector<std::string> proc_entries(const std::string& pid, const char* file) {
  std::string text = read_proc_text("/proc/" + pid + "/" + file);
  std::vector<std::string> entries;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = std::min(text.find('\0', at), text.size());
    entries.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return entries;
}

// A variable of a process's environment (a process of this user may read another's).
inline std::optional<std::string> environment_value(const std::string& pid, std::string_view name) {
  for (const auto& entry : proc_entries(pid, "environ")) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// Processes whose command line holds `text` and whose environment sets `name` to `value`: the
// ones a test started, told from the same commands of tests that run beside it.
inline std::vector<std::string> processes_running_with(const std::string& text, std::string_view name,
                                                        const std::string& value) {
  std::vector<std::string> found;
  for (const auto& pid : processes_running(text)) {
    if (environment_value(pid, name) == value) found.push_back(pid);
  }
  return found;
}

// The argument that follows `flag` on a process's command line.
inline std::optional<std::string> argument_after(const std::string& pid, std::string_view flag) {
  auto args = proc_entries(pid, "cmdline");
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return std::nullopt;
}

// Whether process `pid` has ended, all its threads: not the state of its leader's stat, which
// reads "Z" as soon as the leader thread has ended while another may still be in the kernel.
inline bool process_has_ended(pid_t pid) {
  UniqueFd pidfd(pidfd_open(pid));
  if (pidfd.get() < 0) return true;
  pollfd entry{pidfd.get(), POLLIN, 0};
  return ::poll(&entry, 1, 0) != 0;
}

// The scheduler state of a thread of this process ('R' running, 'S' sleeping, ...); '?' once gone.
inline char thread_state(pid_t tid) {
  std::string stat = read_proc_text("/proc/self/task/" + std::to_string(tid) + "/stat");
  // The name in parentheses may hold any character; the state follows the last ')'.
  std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Starts `argv` (in `env`, else this process's environment) with its stdout and stderr appended
// to the file `log`, which is made when missing.
inline std::expected<Child, IoError> spawn_with_output_in(std::vector<std::string> argv,
                                                         std::optional<std::vector<std::string>> env,
                                                         const std::filesystem::path& log) {
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  auto child = spawn_process(SpawnOptions{std::move(argv), std::move(env), std::nullopt, OutputMode::AppendFd, fd});
  ::close(fd);
  return child;
}

}  // namespace brenvo::testing
