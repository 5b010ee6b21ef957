#pragma once
// The bridge's request bodies: JSON objects of at most 65,536 bytes, read into native records at
// the HTTP edge so that no JSON travels further in.

#include <cstddef>
#include <string>
#include <string_view>

#include "app/bridge/http.hpp"
#include "platform/zelk/marketplace.hpp"
#include "support/error.hpp"

namespace brenvo {

// Largest accepted request body, in bytes.
inline constexpr std::size_t kControlBodyLimit = 65'536;

struct ModelRequest {
  std::string model_id;
};
struct MarketplaceRequest {
  MarketplaceSelection marketplace;
};

// Read the body (refusing one over the limit), then parse it.
Result<ModelRequest> read_model_request(bridge::ControlRequest& request);
Result<MarketplaceRequest> read_marketplace_request(bridge::ControlRequest& request);
// The JSON side of the two readers. Members other than the one read are ignored at every depth,
// repeats among them included; the read member given twice is refused.
Result<ModelRequest> parse_model_request(std::string_view body);
Result<MarketplaceRequest> parse_marketplace_request(std::string_view body);

}  // namespace brenvo
