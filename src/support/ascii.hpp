#pragma once
// ASCII case folding for protocol tokens (header names and values, file extensions, policy
// directive names, origins), and numbers written in ASCII digits (header values, /proc fields):
// neither may depend on the locale or touch bytes beyond ASCII.

#include <charconv>
#include <optional>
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

// The number that `text` is, whole: digits of `base` only (no sign, blank or prefix), and within
// the range of T. Nothing otherwise.
template <class T>
std::optional<T> parse_number(std::string_view text, int base = 10) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace brenvo
