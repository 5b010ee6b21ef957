#include "config/allow_list_origin.hpp"

#include <algorithm>
#include <charconv>

#include "support/ascii.hpp"

namespace brenvo::config {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

bool is_scheme(std::string_view text) {
  if (text.empty() || !is_alpha(text.front())) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; });
}

// Letters, digits, "-", "." and "_": enough for every host name and IPv4 address, and nothing
// that a URL parser would rewrite (percent escapes, non-ASCII, forbidden code points).
bool is_plain_host(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_';
  });
}

bool is_ipv6_literal(std::string_view text) {
  if (text.size() < 3 || text.front() != '[' || text.back() != ']') return false;
  auto inner = text.substr(1, text.size() - 2);
  return std::all_of(inner.begin(), inner.end(), [](char c) {
    return is_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f') || c == ':' || c == '.';
  });
}

// Allowing at most five digits keeps the value inside unsigned range, so from_chars cannot
// overflow. "99999" passes the digit check and is then refused by the 65535 bound. Leading zeros
// are accepted: "080" gives 80.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Only http and https have a default port, so for any other scheme an explicit port is always
// kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

struct Split {
  std::string_view scheme;
  std::string_view authority;
  std::string_view rest;  // starts with "/", "?" or "#", or is empty
};

// "scheme://authority rest"; the authority ends at the first "/", "?" or "#".
std::optional<Split> split_hierarchical(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  Split split;
  split.scheme = text.substr(0, colon);
  auto after = text.substr(colon + 1);
  if (!after.starts_with("//")) return std::nullopt;
  after.remove_prefix(2);
  auto end = after.find_first_of("/?#");
  split.authority = after.substr(0, end);
  split.rest = end == std::string_view::npos ? std::string_view{} : after.substr(end);
  return split;
}

// Host and optional port text of an authority; a colon inside an IPv6 literal is no port separator.
std::pair<std::string_view, std::optional<std::string_view>> split_host_port(std::string_view authority) {
  // For "[::1]:8080" the search starts at the "]", so the colons inside the literal are skipped.
  // An unclosed "[" returns the whole authority as the host with no port, and no host check
  // accepts that.
  auto search_from = authority.starts_with('[') ? authority.find(']') : 0;
  if (search_from == std::string_view::npos) return {authority, std::nullopt};
  auto colon = authority.find(':', search_from);
  if (colon == std::string_view::npos) return {authority, std::nullopt};
  return {authority.substr(0, colon), authority.substr(colon + 1)};
}

}  // namespace

std::string PageOrigin::serialize() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::optional<PageOrigin> parse_page_origin(std::string_view url) {
  // A space, control byte or DEL anywhere in the URL refuses it before any splitting. Bytes of
  // 0x80 and above pass here, but the host checks refuse them inside the authority.
  if (std::any_of(url.begin(), url.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
      })) {
    return std::nullopt;
  }
  auto split = split_hierarchical(url);
  if (!split || !is_scheme(split->scheme)) return std::nullopt;
  auto authority = split->authority;
  if (authority.find_first_of("@\\%") != std::string_view::npos) return std::nullopt;

  PageOrigin origin;
  origin.scheme = lower(split->scheme);
  auto [host, port_text] = split_host_port(authority);
  if (!is_plain_host(host) && !is_ipv6_literal(host)) return std::nullopt;
  origin.host = is_special(origin.scheme) ? lower(host) : std::string(host);
  if (port_text) {
    auto port = parse_port(*port_text);
    if (!port) return std::nullopt;
    if (port != default_port(origin.scheme)) origin.port = port;
  }
  return origin;
}

std::expected<UrlPattern, std::string> UrlPattern::parse(std::string_view text) {
  auto refuse = [&](std::string_view why) {
    return std::unexpected("unsupported URL pattern " + std::string(text) + ": " + std::string(why));
  };
  auto split = split_hierarchical(text);
  if (!split) return refuse("expected scheme://host");

  UrlPattern pattern;
  pattern.text_ = std::string(text);
  // A "*" protocol leaves protocol_ empty, which matches any scheme.
  if (split->scheme != "*") {
    if (!is_scheme(split->scheme)) return refuse("bad protocol");
    pattern.protocol_ = lower(split->scheme);
  }
  if (split->authority.find('@') != std::string_view::npos) return refuse("user information");
  auto [host, port_text] = split_host_port(split->authority);
  if (host != "*") {
    // Patterns accept no IPv6 literal, because only is_plain_host is consulted here.
    if (!is_plain_host(host)) return refuse("bad hostname");
    pattern.hostname_ = lower(host);
  }
  // With no port written, port_ holds an empty inner optional, so only origins without a port
  // match (for http, also ":80" after normalisation). With "*", port_ stays disengaged and any
  // port matches.
  if (!port_text) {
    pattern.port_ = std::optional<std::uint16_t>{};
  } else if (*port_text != "*") {
    auto port = parse_port(*port_text);
    if (!port) return refuse("bad port");
    bool is_default = pattern.protocol_ && port == default_port(*pattern.protocol_);
    pattern.port_ = is_default ? std::optional<std::uint16_t>{} : port;
  }

  // Path, query and fragment: only the forms that match everything are supported.
  auto rest = split->rest;
  // The fragment is cut off first, because a "?" inside a fragment would otherwise be read as the
  // start of a query.
  auto hash_at = rest.find('#');
  auto fragment = hash_at == std::string_view::npos ? std::string_view{} : rest.substr(hash_at + 1);
  rest = rest.substr(0, hash_at);
  auto query_at = rest.find('?');
  auto query = query_at == std::string_view::npos ? std::string_view{} : rest.substr(query_at + 1);
  auto path = rest.substr(0, query_at);
  if (!(path.empty() || path == "/" || path == "*" || path == "/*")) return refuse("fixed path");
  if (!(query.empty() || query == "*")) return refuse("fixed query");
  if (!(fragment.empty() || fragment == "*")) return refuse("fixed fragment");
  return pattern;
}

bool UrlPattern::matches(const PageOrigin& origin) const {
  if (protocol_ && *protocol_ != origin.scheme) return false;
  if (hostname_ && *hostname_ != origin.host) return false;
  if (port_ && *port_ != origin.port) return false;
  return true;
}

}  // namespace brenvo::config
