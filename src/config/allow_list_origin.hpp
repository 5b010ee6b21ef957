#pragma once

// Origins of calling pages and the URL patterns of the allow-list's remote rules.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brenvo::config {

// Scheme, host and port of a page, as the allow-list compares them. The scheme is lower case;
// the host of an http or https page is lower case, other hosts are kept as written. A port equal to
// the scheme's default (80 for http, 443 for https) is dropped, as URL serialisation does.
struct PageOrigin {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;

  bool operator==(const PageOrigin&) const = default;
  std::string serialize() const;  // "scheme://host[:port]"
};

// Reads the origin of an absolute hierarchical URL ("scheme://authority[/path][?query][#fragment]").
// Strict on purpose: anything a URL parser might read differently is refused rather than guessed,
// namely user information ("@"), backslashes, percent signs, blanks or control characters in the
// authority, an empty host, a port that is empty, not decimal or above 65535, and any blank or
// control character anywhere. IPv4 shorthand ("127.1") is not normalised; it is simply another host.
std::optional<PageOrigin> parse_page_origin(std::string_view url);

// A URL pattern in constructor-string form ("http://127.0.0.1:*"), reduced to what the allow-list
// needs: protocol, hostname and port are each a literal or the wildcard "*". An absent or "/" path
// and an absent or empty query and fragment stand for "*"; any other path, query or fragment, and
// any other pattern syntax, is refused when the pattern is parsed, so nothing is silently widened.
class UrlPattern {
 public:
  static std::expected<UrlPattern, std::string> parse(std::string_view text);

  bool matches(const PageOrigin& origin) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::optional<std::string> protocol_;  // nullopt: any
  std::optional<std::string> hostname_;
  // nullopt: any port or none; a value: exactly that port, or none when the value is empty.
  std::optional<std::optional<std::uint16_t>> port_;
};

}  // namespace brenvo::config
