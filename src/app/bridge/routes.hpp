#pragma once
// The bridge's routes: the token check, the route table, the replies and error replies. Every
// route answers with a JSON tree; a route's failure is a `DesktopError`.

#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/http.hpp"
#include "shell/app.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace brenvo {

inline constexpr std::string_view kControlContentType = "application/json; charset=utf-8";

// Only the first Authorization header counts, compared byte for byte (in constant time) with
// "Bearer {token}".
bool is_authorized(const std::vector<bridge::RawHeader>& headers, const std::string& token);

// Which request threads a route runs on. Most routes answer at once; a route that can wait long
// (llama-server's start waits up to a minute for the server's readiness, and its stop waits for
// a start in progress) runs on threads of its own, so that such waits can never take the
// threads that GET "/v1/state" needs.
enum class RouteLane { Quick, Long };
// The lane of the route that a method and target would reach; Quick for those without a route.
RouteLane route_lane(std::string_view method, std::string_view target);

// Answers one request exactly once: token, route, body, reply.
void handle_control_request(const shell::AppHandle& app, bridge::ControlRequest request, const std::string& token);

// {"error": text}: the body of the fixed refusals (401, 404, 503).
json::Json error_tree(std::string_view text);
// The tree as compact JSON, or {"error":"serialization failed"} when it cannot be written.
std::string reply_text(const json::Json& tree);

// Writes the tree as compact JSON with the bridge's content type and consumes the request.
void respond_json(bridge::ControlRequest& request, unsigned status, const json::Json& tree);
// The reply of a route's error: {"code", "error"} with 400 or 409.
void respond_error(bridge::ControlRequest& request, const DesktopError& error);

}  // namespace brenvo
