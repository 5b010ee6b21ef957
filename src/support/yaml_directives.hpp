#pragma once
// The count of "%TAG" directives that the readers over libyaml bound: libyaml looks at every
// directive for each directive and tagged node, so its work per byte grows with them. Counted
// only where libyaml takes them for directives.

#include <cstddef>
#include <string_view>

namespace brenvo::yaml {

inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Where libyaml begins a line: at the start (after a byte-order mark) and after a line break,
// which for YAML 1.1 is also a next-line, line or paragraph separator.
inline bool starts_line(std::string_view text, std::size_t at) {
  if (at == 0 || (at == kByteOrderMark.size() && text.starts_with(kByteOrderMark))) return true;
  const std::string_view before = text.substr(0, at);
  return before.ends_with('\n') || before.ends_with('\r') || before.ends_with("\xC2\x85") ||
         before.ends_with("\xE2\x80\xA8") || before.ends_with("\xE2\x80\xA9");
}

// libyaml takes a "%" that begins a line for a directive; anywhere else (a comment, a quoted or
// indented text) it is none and costs nothing.
inline bool too_many_tag_directives(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t at = text.find("%TAG"); at != std::string_view::npos; at = text.find("%TAG", at + 1)) {
    if (starts_line(text, at) && ++count > limit) return true;
  }
  return false;
}

}  // namespace brenvo::yaml
