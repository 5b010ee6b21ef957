#pragma once
// ASCII case folding for protocol tokens (header names and values, file extensions, policy
// directive names, origins): it must not depend on the locale or touch bytes beyond ASCII.

#include <string_view>

namespace brenvo {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace brenvo
