#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "support/error.hpp"

namespace brenvo {

// Appends "[{seconds}] {tag}: {message}" to logs/desktop.log in the local application-data
// directory, CR and LF in the message replaced by blanks and the secrets handed to children
// redacted. Takes no file lock and ignores every failure.
void append_desktop_log(const shell::AppHandle& app, std::string_view tag, std::string_view message);
void append_desktop_log_in(const std::filesystem::path& data_dir, std::string_view tag, std::string_view message);

// $ZELK_HOME, taken unchanged, when set and not empty; else ".zelk" in the user's home.
Result<std::filesystem::path> resolve_zelk_home();

// Whole seconds since the Unix epoch, 0 before it.
unsigned long long unix_seconds_now();

}  // namespace brenvo
