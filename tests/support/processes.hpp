#pragma once
// Processes seen from the test: those found in /proc, and children started with their output in a file.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "os/process.hpp"

namespace brenvo::testing {

// The processes (their pids) whose /proc directory satisfies `matches`.
inline std::vector<std::string> processes_where(const std::function<bool(const std::filesystem::path&)>& matches) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) {
      continue;
    }
    if (matches(entry.path())) found.push_back(name);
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
  return processes_where([&](const std::filesystem::path& proc) {
    std::ifstream in(proc / "cmdline", std::ios::binary);
    std::string cmdline(std::istreambuf_iterator<char>(in), {});
    return cmdline.find(text) != std::string::npos;
  });
}

// A /proc file of NUL-separated entries (a command line, an environment), entry by entry.
inline std::vector<std::string> proc_entries(const std::string& pid, const char* file) {
  std::ifstream in("/proc/" + pid + "/" + file, std::ios::binary);
  std::vector<std::string> entries;
  for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(entry);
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

// The scheduler state of a thread of this process ('R' running, 'S' sleeping, ...); '?' once gone.
inline char thread_state(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat(std::istreambuf_iterator<char>(in), {});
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
