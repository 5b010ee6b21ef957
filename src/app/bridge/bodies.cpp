/*
 * Turns a control request's body into a native record: read_request_body takes at most
 * kControlBodyLimit bytes, parse_record_object parses it strictly for the one named member and
 * requires an object at the root, then the member's string is pulled out. Each read_* reader
 * chains the body read into its parse_* counterpart, and every failure travels back as a Result
 * error.
 */
#include "app/bridge/bodies.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "support/json.hpp"

namespace brenvo {
namespace {

constexpr std::array<std::string_view, 1> kModelRequestMembers{"modelId"};
constexpr std::array<std::string_view, 1> kMarketplaceRequestMembers{"marketplace"};

// Returns the whole parsed tree rather than the object, so callers read their member straight from
// it.
Result<json::Json> parse_record_object(std::string_view body, std::string_view record,
                                       std::span<const std::string_view> members) {
  auto tree = json::parse_strict_reading(body, members);
  if (!tree) return fail(tree.error());
  if (auto object = json::require_record_object(*tree, record); !object) return fail(object.error());
  return tree;
}

Result<std::string> read_request_body(bridge::ControlRequest& request) {
  auto body = request.read_body(kControlBodyLimit);
  if (!body) {
    // An over-limit body gets its own message instead of the read error's text.
    if (body.error().too_large) return fail_message("control request body is too large");
    return fail_message(fmt::format("read control request: {}", body.error().text));
  }
  return std::move(*body);
}

}  // namespace

Result<ModelRequest> parse_model_request(std::string_view body) {
  auto tree = parse_record_object(body, "ModelRequest", kModelRequestMembers);
  if (!tree) return fail(tree.error());
  auto model_id = json::require_string(*tree, "modelId");
  if (!model_id) return fail(model_id.error());
  return ModelRequest{std::move(*model_id)};
}

Result<MarketplaceRequest> parse_marketplace_request(std::string_view body) {
  auto tree = parse_record_object(body, "MarketplaceRequest", kMarketplaceRequestMembers);
  if (!tree) return fail(tree.error());
  auto text = json::require_string(*tree, "marketplace");
  if (!text) return fail(text.error());
  // A string that names no known selection is refused with a JSON error listing the three accepted
  // names.
  auto selection = parse_marketplace_selection(*text);
  if (!selection) {
    return fail(json::json_error(
        fmt::format("unknown variant `{}`, expected one of `none`, `zelkmarket`, `zelk-fish`", *text)));
  }
  return MarketplaceRequest{*selection};
}

Result<ModelRequest> read_model_request(bridge::ControlRequest& request) {
  auto body = read_request_body(request);
  if (!body) return fail(body.error());
  return parse_model_request(*body);
}

Result<MarketplaceRequest> read_marketplace_request(bridge::ControlRequest& request) {
  auto body = read_request_body(request);
  if (!body) return fail(body.error());
  return parse_marketplace_request(*body);
}

}  // namespace brenvo
