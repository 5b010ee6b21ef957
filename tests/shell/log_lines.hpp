#pragma once
// The desktop log of a test's data directory, one "tag: message" entry per line (the timestamp
// checked and left off).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace brenvo::testing {

inline std::vector<std::string> desktop_log_lines(const std::filesystem::path& xdg_data_home) {
  std::ifstream in(xdg_data_home / "com.brenvo.app" / "logs" / "desktop.log", std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    std::size_t close = line.find("] ");
    bool stamped = line.starts_with("[") && close != std::string::npos && close > 1 &&
                   line.find_first_not_of("0123456789", 1) == close;
    EXPECT_TRUE(stamped) << line;
    lines.push_back(stamped ? line.substr(close + 2) : line);
  }
  return lines;
}

}  // namespace brenvo::testing
