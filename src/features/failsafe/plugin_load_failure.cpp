/*
 * Scans the runtime's start-up output line by line for the first of two recognised messages: a
 * loader entry that failed to import, or a profile bundle that could not be resolved. It turns
 * that line into a PluginLoadFailure of entry, package and reason. A line is accepted only when
 * its package name has a plain or scoped form of ASCII letters, digits, '-', '.' and '_'.
 */
#include "features/failsafe/plugin_load_failure.hpp"

#include <string>

#include "support/utf8.hpp"

namespace brenvo {
namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A segment must start with a letter or digit: "my-pkg.js" passes, "-x" and "" fail.
bool is_valid_segment(std::string_view segment) {
  if (segment.empty() || !is_ascii_alnum(segment.front())) return false;
  for (char c : segment) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// Expects "failed to import loader entry <entry> (<package>): <reason>" anywhere in the line; the
// entry runs to the first " (" and the package to the next "): ", and all three are trimmed and
// must be non-empty.
std::optional<PluginLoadFailure> failed_loader_entry(std::string_view line) {
  static constexpr std::string_view kMarker = "failed to import loader entry ";
  auto at = line.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kMarker.size());
  auto open = rest.find(" (");
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view entry = rest.substr(0, open);
  std::string_view after = rest.substr(open + 2);
  auto close = after.find("): ");
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view package = utf8::trim(after.substr(0, close));
  std::string_view reason = utf8::trim(after.substr(close + 3));
  entry = utf8::trim(entry);
  if (entry.empty() || reason.empty() || !is_valid_package_name(package)) return std::nullopt;
  return PluginLoadFailure{std::string(entry), std::string(package), std::string(reason)};
}

// The bundle name serves as both entry and package; the reason is rebuilt from the trimmed name
// and everything after the closing quote, which must begin with " from ".
std::optional<PluginLoadFailure> unresolvable_bundle(std::string_view line) {
  static constexpr std::string_view kMarker = "cannot resolve profile bundle \"";
  auto at = line.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kMarker.size());
  auto quote = rest.find('"');
  if (quote == std::string_view::npos) return std::nullopt;
  std::string_view name = utf8::trim(rest.substr(0, quote));
  std::string_view tail = rest.substr(quote + 1);
  if (!tail.starts_with(" from ") || !is_valid_package_name(name)) return std::nullopt;
  std::string reason = "cannot resolve profile bundle \"";
  reason.append(name);
  reason.push_back('"');
  reason.append(tail);
  return PluginLoadFailure{std::string(name), std::string(name), std::move(reason)};
}

}  // namespace

bool is_valid_package_name(std::string_view name) {
  if (name.empty()) return false;
  // A scoped name needs exactly one '/' after '@': "@scope/pkg" passes, "@scope" and "@a/b/c"
  // fail.
  if (name.front() == '@') {
    std::string_view scoped = name.substr(1);
    auto slash = scoped.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view package = scoped.substr(slash + 1);
    if (package.find('/') != std::string_view::npos) return false;
    return is_valid_segment(scoped.substr(0, slash)) && is_valid_segment(package);
  }
  return is_valid_segment(name);
}

std::optional<PluginLoadFailure> parse_plugin_load_failure(std::string_view output) {
  // A '\r' before a '\n' is stripped, and the last line needs no newline; on each line the loader
  // check runs before the bundle check, and the first match wins.
  while (!output.empty()) {
    auto newline = output.find('\n');
    std::string_view line = output.substr(0, newline);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (auto failure = failed_loader_entry(line)) return failure;
    if (auto failure = unresolvable_bundle(line)) return failure;
    if (newline == std::string_view::npos) break;
    output.remove_prefix(newline + 1);
  }
  return std::nullopt;
}

}  // namespace brenvo
