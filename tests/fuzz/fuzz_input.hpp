#pragma once
// What every fuzz target shares: the input as text, and a check that stops the run (a crash that
// libFuzzer and the replay both report) when an expectation about a reader's answer fails.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace brenvo::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz target: %s\n", what);
  std::abort();
}

}  // namespace brenvo::fuzz
