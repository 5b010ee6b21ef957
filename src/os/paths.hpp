#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace brenvo {

inline constexpr const char* kAppIdentifier = "com.brenvo.app";

// The user's home: $HOME when set and not empty, else the passwd entry (the order Node.js uses,
// so host and runtime agree).
std::expected<std::filesystem::path, std::string> user_home_dir();

// The per-user local application-data directory of the host: $XDG_DATA_HOME when absolute,
// else ~/.local/share; joined with the application identifier.
std::expected<std::filesystem::path, std::string> local_data_dir();

}  // namespace brenvo
