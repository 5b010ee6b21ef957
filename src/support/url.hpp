#pragma once
// A URL parser that follows the WHATWG URL Standard for absolute URLs (no base), as far as the
// host needs it: the scheme is lowercased, special schemes get their host lowercased,
// internationalised names in punycode, IPv4/IPv6 forms normalised, default ports dropped, paths
// normalised and percent-encoded. Failures carry the texts the host shows ("empty host", ...).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvo::url {

struct Url {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised host; nothing for URLs without one
  std::optional<std::uint16_t> port;
  bool opaque_path = false;
  std::string path_opaque;            // when opaque_path
  std::vector<std::string> path;      // otherwise, the segments
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The serialised, normalised form.
  std::string href() const;
};

std::expected<Url, std::string> parse(std::string_view input);

}  // namespace brenvo::url
