#pragma once

#include <string_view>

namespace brenvo::config {

// The shell serves the host's own pages (the status page) on a custom scheme of its own. This is
// the only origin that counts as the application's: no http host does, so a page on a loopback
// port can never pass for the status page.
inline constexpr std::string_view kAppScheme = "brenvo";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "brenvo://localhost";

}  // namespace brenvo::config
