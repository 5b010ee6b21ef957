/*
 * Writes one-line, timestamped, redacted entries to a desktop log and resolves the Zelk home
 * directory. append_desktop_log finds the application-data directory and hands it to
 * append_desktop_log_in, which creates logs/ and opens the file again on each call.
 */
#include "support/desktop_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <system_error>

#include "os/paths.hpp"
#include "support/atomic_file.hpp"
#include "support/known_secrets.hpp"

namespace brenvo {

unsigned long long unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch gives a negative count, which would wrap to a huge value when
  // cast to unsigned, so it is clamped to 0.
  if (since.count() < 0) return 0;
  return static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

void append_desktop_log_in(const std::filesystem::path& data_dir, std::string_view tag, std::string_view message) {
  std::filesystem::path logs = data_dir / "logs";
  std::error_code ec;
  // The error_code overload turns a failure into a return value instead of a throw; like every
  // failure here, it drops the entry silently.
  std::filesystem::create_directories(logs, ec);
  if (ec) return;
  auto fd = open_log_for_append(logs / "desktop.log", 0644);
  if (!fd) return;
  std::string cleaned = redact_known_secrets(std::string(message));
  // Flattening CR and LF keeps each message on one log line, so a message cannot start what looks
  // like a second entry.
  for (char& c : cleaned) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  std::string line = fmt::format("[{}] {}: {}\n", unix_seconds_now(), tag, cleaned);
  // One write call, so lines from two threads do not interleave inside a line.
  [[maybe_unused]] ssize_t written = ::write(fd->get(), line.data(), line.size());
}

void append_desktop_log(const shell::AppHandle& app, std::string_view tag, std::string_view message) {
  auto dir = app.app_local_data_dir();
  if (!dir) return;
  append_desktop_log_in(*dir, tag, message);
}

Result<std::filesystem::path> resolve_zelk_home() {
  if (const char* value = std::getenv("ZELK_HOME"); value != nullptr && *value != '\0') {
    return std::filesystem::path(value);
  }
  auto home = user_home_dir();
  if (!home) return fail_message("cannot resolve standard Zelk home");
  return *home / ".zelk";
}

}  // namespace brenvo
