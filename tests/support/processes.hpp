#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "os/process.hpp"

namespace brenvo::testing {

// Processes whose working directory is `dir`: a runtime child left running would be one.
inline std::vector<std::string> processes_in(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) {
      continue;
    }
    std::error_code link_ec;
    fs::path cwd = fs::read_symlink(entry.path() / "cwd", link_ec);
    if (!link_ec && cwd == dir) found.push_back(name);
  }
  return found;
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
