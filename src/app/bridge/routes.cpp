/*
 * Answers one bridge request: it checks the bearer token, finds the route by exact method and
 * path, runs the route, and sends the route's status and JSON tree, or the mapped reply for its
 * `DesktopError`. Each route reads its own body through the body readers and calls into the
 * local-model features, returning a `RouteReply` rather than sending anything itself, so
 * `handle_control_request` sends once on every path it takes. `route_lane` uses the same table
 * lookup, so the lane a request is given and the route that later runs it always agree.
 */
#include "app/bridge/routes.hpp"

#include "app/bridge/bodies.hpp"
#include "app/bridge/state_reply.hpp"
#include "features/local_models/download_task.hpp"
#include "features/local_models/llama.hpp"
#include "features/local_models/state.hpp"
#include "support/ascii.hpp"

namespace brenvo {
namespace {

// Takes as long for every value of the same length, so the time of a refusal tells nothing
// about how much of the token was right.
bool constant_time_equals(std::string_view given, std::string_view expected) {
  // A length mismatch is refused at once, so timing can reveal only the token's length, never how
  // many of its bytes matched.
  if (given.size() != expected.size()) return false;
  // `volatile` makes each OR a real store, so the compiler cannot turn the loop into one that
  // stops at the first differing byte.
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    // Every byte pair is XORed and ORed in: comparing "ab" with "ac" leaves 'b'^'c' = 1, so the
    // result is false only after all bytes were seen.
    difference = difference | static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return difference == 0;
}

json::Json ok_tree() { return json::Json{{"ok", true}}; }

struct RouteReply {
  unsigned status;
  json::Json tree;
};
using RouteResult = Result<RouteReply>;

RouteResult state_route(const shell::AppHandle& app, bridge::ControlRequest&) {
  auto tree = build_control_snapshot(app);
  if (!tree) return fail(tree.error());
  return RouteReply{200, std::move(*tree)};
}

RouteResult llama_ensure_route(const shell::AppHandle& app, bridge::ControlRequest& request) {
  auto body = read_model_request(request);
  if (!body) return fail(body.error());
  auto status = ensure_llama(app, body->model_id);
  if (!status) return fail(status.error());
  return RouteReply{200, to_tree_json(*status)};
}

RouteResult llama_stop_route(const shell::AppHandle& app, bridge::ControlRequest&) {
  // The gate's error is returned unchanged, before anything is stopped.
  if (auto gate = require_local_inference(app); !gate) return fail(gate.error());
  stop_llama(app);
  return RouteReply{200, to_tree_json(llama_status(app))};
}

RouteResult marketplace_route(const shell::AppHandle&, bridge::ControlRequest& request) {
  auto body = read_marketplace_request(request);
  if (!body) return fail(body.error());
  if (auto written = set_marketplace_selection(body->marketplace); !written) return fail(written.error());
  return RouteReply{200, ok_tree()};
}

RouteResult download_route(const shell::AppHandle& app, bridge::ControlRequest& request) {
  auto body = read_model_request(request);
  if (!body) return fail(body.error());
  if (auto started = start_download(app, body->model_id); !started) return fail(started.error());
  // 202 rather than 200: the download has been started, not finished.
  return RouteReply{202, ok_tree()};
}

RouteResult download_cancel_route(const shell::AppHandle& app, bridge::ControlRequest& request) {
  // The gate comes before the body read, so without local inference the body is never read.
  if (auto gate = require_local_inference(app); !gate) return fail(gate.error());
  auto body = read_model_request(request);
  if (!body) return fail(body.error());
  cancel_download(app, body->model_id);
  return RouteReply{200, ok_tree()};
}

struct Route {
  std::string_view method;
  std::string_view path;
  RouteResult (*run)(const shell::AppHandle&, bridge::ControlRequest&);
  // Routes that leave the lane out run in the Quick lane.
  RouteLane lane = RouteLane::Quick;
};

// Method and path are compared exactly; any other pair answers 404. A route that can wait for
// llama-server belongs in the long lane.
constexpr Route kRoutes[] = {
    {"GET", "/v1/state", state_route},
    {"POST", "/v1/llama/ensure", llama_ensure_route, RouteLane::Long},
    {"POST", "/v1/llama/stop", llama_stop_route, RouteLane::Long},
    {"POST", "/v1/models/download", download_route},
    {"POST", "/v1/models/download/cancel", download_cancel_route},
    {"POST", "/v1/marketplace", marketplace_route},
};

// The path is the target up to its first "?", compared unchanged.
const Route* find_route(std::string_view method, std::string_view target) {
  // With no "?", `find` gives npos and `substr` keeps the whole target; "/v1/state?x=1" becomes
  // "/v1/state", while "/v1/state/" matches nothing and gets 404.
  std::string_view path = target.substr(0, target.find('?'));
  for (const auto& route : kRoutes) {
    if (route.method == method && route.path == path) return &route;
  }
  return nullptr;
}

}  // namespace

bool is_authorized(const std::vector<bridge::RawHeader>& headers, const std::string& token) {
  for (const auto& header : headers) {
    if (ascii_iequals(header.name, "Authorization")) {
      // Only the first Authorization header decides. Its value keeps trailing blanks, so "Bearer
      // {token} " with a trailing space is refused.
      return constant_time_equals(header.value, "Bearer " + token);
    }
  }
  return false;
}

RouteLane route_lane(std::string_view method, std::string_view target) {
  const Route* route = find_route(method, target);
  return route == nullptr ? RouteLane::Quick : route->lane;
}

void handle_control_request(const shell::AppHandle& app, bridge::ControlRequest request, const std::string& token) {
  // The token is checked before the route is looked up, so a caller without it gets 401 for every
  // path and learns nothing about which routes exist.
  if (!is_authorized(request.headers(), token)) {
    respond_json(request, 401, error_tree("unauthorized"));
    return;
  }
  const Route* route = find_route(request.method(), request.target());
  if (route == nullptr) {
    respond_json(request, 404, error_tree("not found"));
    return;
  }
  // The route may read the body; any failure of its own, including a body error, arrives here and
  // is answered by `respond_error`.
  auto reply = route->run(app, request);
  if (!reply) {
    respond_error(request, reply.error());
    return;
  }
  respond_json(request, reply->status, reply->tree);
}

json::Json error_tree(std::string_view text) { return json::Json{{"error", std::string(text)}}; }

std::string reply_text(const json::Json& tree) {
  try {
    return json::dump_compact(tree);
  } catch (const std::exception&) {
    // When dumping throws, this fixed body is sent instead, with the status the caller chose, so
    // the request still gets its reply.
    return R"({"error":"serialization failed"})";
  }
}

void respond_json(bridge::ControlRequest& request, unsigned status, const json::Json& tree) {
  request.respond(status, kControlContentType, reply_text(tree));
}

void respond_error(bridge::ControlRequest& request, const DesktopError& error) {
  // Any other error stays at 400 with "code" null, e.g. {"code":null,"error":"..."}. An owner
  // conflict keeps 400 but gets a code, and only unavailable local inference becomes 409.
  unsigned status = 400;
  json::Json code = nullptr;
  if (error.is<DesktopError::LlamaOwnerConflict>()) {
    code = "llama_owner_conflict";
  } else if (error.is<DesktopError::LocalInferenceUnavailable>()) {
    status = 409;
    code = "local_inference_unavailable";
  }
  respond_json(request, status, json::Json{{"code", std::move(code)}, {"error", error.text()}});
}

}  // namespace brenvo
