/*
 * Runs the control bridge: a non-blocking listener on a loopback port that the system picks, an
 * accept loop that hands each connection to a detached request thread counted by a shared atomic,
 * and request handling that checks the bearer token, looks the method and path up in a fixed route
 * table, runs the route and writes a JSON reply. Start-up stores the handle under the bridge state
 * lock, so a later start-up reuses a running bridge, and the loop removes that handle after a
 * listener failure. Route failures become 400 or 409 replies carrying a code.
 */
#include "app/control_bridge.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <span>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/control_state_reply.hpp"
#include "features/local_models/llama.hpp"
#include "features/local_models/state.hpp"
#include "os/random.hpp"
#include "support/ascii.hpp"
#include "support/fatal.hpp"

namespace brenvo {
namespace {

// Takes as long for every value of the same length, so the time of a refusal tells nothing
// about how much of the token was right.
bool constant_time_equals(std::string_view given, std::string_view expected) {
  // Only the length can end the comparison early; every token of the right length costs the same
  // loop.
  if (given.size() != expected.size()) return false;
  // Being volatile, each OR is a real store, so the loop walks every byte instead of stopping at
  // the first difference.
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    difference = difference | static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return difference == 0;
}

// Only the first Authorization header counts, compared byte for byte with "Bearer {token}".
bool is_authorized(const bridge::ControlRequest& request, const std::string& token) {
  for (const auto& header : request.headers()) {
    // The header name matches in any case, but the decision is made at the first Authorization
    // header even when it fails; a later, correct one is never looked at.
    if (ascii_iequals(header.name, "Authorization")) {
      return constant_time_equals(header.value, "Bearer " + token);
    }
  }
  return false;
}

Result<json::Json> parse_record_object(std::string_view body, std::string_view record) {
  auto tree = json::parse_strict(body);
  if (!tree) return fail(tree.error());
  if (!tree->is_object()) {
    // The message names the JSON type that was found and the record that was expected.
    return fail(json::json_error(fmt::format("invalid type: {}, expected struct {}", json::type_word(*tree), record)));
  }
  return tree;
}

Result<std::string> read_request_body(bridge::ControlRequest& request) {
  auto body = request.read_body(kControlBodyLimit);
  if (!body) {
    // An oversized body gets its own message so the client can tell it from a broken connection.
    if (body.error().too_large) return fail_message("control request body is too large");
    return fail_message(fmt::format("read control request: {}", body.error().text));
  }
  return std::move(*body);
}

json::Json ok_tree() { return json::Json{{"ok", true}}; }

struct RouteReply {
  unsigned status;
  json::Json tree;
};
using RouteResult = Result<RouteReply>;

// The GET route never reads a body; any body that was sent is left unread.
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
  // The stop runs only when local inference is allowed; the reply is the status read after
  // stopping.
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

struct Route {
  std::string_view method;
  std::string_view path;
  RouteResult (*run)(const shell::AppHandle&, bridge::ControlRequest&);
};

// Method and path are compared exactly; any other pair answers 404.
constexpr Route kRoutes[] = {
    {"GET", "/v1/state", state_route},
    {"POST", "/v1/llama/ensure", llama_ensure_route},
    {"POST", "/v1/llama/stop", llama_stop_route},
    {"POST", "/v1/marketplace", marketplace_route},
};

// A linear scan over four entries; the query has already been cut from the path by the caller.
const Route* find_route(std::string_view method, std::string_view path) {
  for (const auto& route : kRoutes) {
    if (route.method == method && route.path == path) return &route;
  }
  return nullptr;
}

// Removes the stored handle when it is this loop's, so the next start-up starts a new bridge
// instead of handing the runtime the address of a dead one.
void forget_control_bridge(const shell::AppHandle& app, const std::shared_ptr<std::atomic<bool>>& stop) {
  auto stored = app.state<ControlBridgeState>().handle.lock();
  // The stop flag identifies the bridge: a newer bridge stored after this one has its own flag and
  // is left in place.
  if (stored->has_value() && (*stored)->stop == stop) stored->reset();
}

std::string busy_body() { return R"({"error":"busy"})"; }

}  // namespace

ControlBridgeServer& ControlBridgeServer::operator=(ControlBridgeServer&& other) noexcept {
  // Without the self check, assigning a server to itself would close its own socket.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ControlBridgeServer::~ControlBridgeServer() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::optional<bridge::Socket>, std::string> ControlBridgeServer::accept(std::chrono::milliseconds wait) {
  pollfd entry{fd_, POLLIN, 0};
  // The poll timeout bounds how late the stop flag is noticed.
  int ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
  if (ready < 0) {
    // An interrupted wait counts as no connection, and the loop reads the stop flag again.
    if (errno == EINTR) return std::nullopt;
    return std::unexpected(system_error_text(errno));
  }
  if (ready == 0) return std::nullopt;
  // The connection is made non-blocking and close-on-exec in the same call, so a child started at
  // that moment cannot inherit it.
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) return bridge::Socket(fd);
  switch (errno) {
    // Gone before it was taken, or a network error of that one connection (which Linux reports
    // through accept): the listener is fine.
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
      return std::nullopt;
    // Out of descriptors or memory for now: the pending connection stays queued, so wait
    // before trying again instead of spinning.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      std::this_thread::sleep_for(wait);
      return std::nullopt;
    default:
      // Any other error is taken as a failure of the listener itself and ends the accept loop.
      return std::unexpected(system_error_text(errno));
  }
}

Result<OpenedControlBridge> open_control_bridge() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_message(fmt::format("bind Brenvo control bridge: {}", system_error_text(errno)));
  // From here the server owns the descriptor, so each early return below closes it.
  ControlBridgeServer server(fd);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the system pick a free port; the address is loopback only, so only local processes
  // can connect.
  address.sin_port = htons(0);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    return fail_message(fmt::format("bind Brenvo control bridge: {}", system_error_text(errno)));
  }

  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return fail_message(fmt::format("read control bridge address: {}", system_error_text(errno)));
  }
  char host[INET_ADDRSTRLEN] = {};
  if (bound.sin_family != AF_INET || ::inet_ntop(AF_INET, &bound.sin_addr, host, sizeof host) == nullptr) {
    return fail_message(fmt::format("read control bridge address: {}", system_error_text(EAFNOSUPPORT)));
  }

  // The accept loop waits in poll() and must never block inside accept().
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail_message(fmt::format("start Brenvo control bridge: {}", system_error_text(errno)));
  }
  return OpenedControlBridge{std::move(server), fmt::format("http://{}:{}", host, ntohs(bound.sin_port))};
}

Result<ControlBridgeHandle> start_control_bridge(const shell::AppHandle& app, const ControlBridgeOptions& options) {
  // The lock is held through the whole start-up, so two start-ups at once cannot open two bridges.
  auto stored = app.state<ControlBridgeState>().handle.lock();
  if (stored->has_value()) return **stored;

  auto opened = open_control_bridge();
  if (!opened) return fail(opened.error());
  // The stop flag is shared by the stored handle and the accept loop; whoever holds the handle can
  // end the loop by setting it.
  ControlBridgeHandle handle{opened->url, make_secret(), std::make_shared<std::atomic<bool>>(false)};
  // The bundle holds the move-only server; through a shared pointer the lambda can capture it by
  // copy, and the thread moves the contents out once.
  auto bundle = std::make_shared<BridgeServerBundle>(
      BridgeServerBundle{app, handle.token, std::move(opened->server), handle.stop, options});
  spawn_detached([bundle] { bridge_server_thread_main(std::move(*bundle)); });
  *stored = handle;
  return handle;
}

void bridge_server_thread_main(BridgeServerBundle bundle) {
  serve_control_bridge(std::move(bundle.app), std::move(bundle.server), std::move(bundle.token), std::move(bundle.stop),
                       bundle.options);
}

void serve_control_bridge(shell::AppHandle app, ControlBridgeServer server, std::string token,
                          std::shared_ptr<std::atomic<bool>> stop, const ControlBridgeOptions& options) {
  // Shared with the request threads, which may outlive this loop.
  auto active = std::make_shared<std::atomic<std::size_t>>(0);
  std::optional<std::string> failure;
  // The flag is read once per turn, so a set flag takes effect within one `accept_wait`.
  while (!stop->load()) {
    auto next = server.accept(options.accept_wait);
    if (!next) {
      failure = std::move(next.error());
      break;
    }
    // No connection this turn, from the timeout or a failure of one connection only.
    if (!next->has_value()) continue;
    bridge::Socket connection = std::move(**next);

    // Only this thread increments the count and request threads only decrement it, so the real
    // count can be lower than the value read but never higher.
    if (active->load() >= options.max_request_threads) {
      // Answered without reading the request, so a flood of clients never blocks the accept loop.
      bridge::respond_unread(std::move(connection), 503, kControlContentType, busy_body());
      continue;
    }
    // The slot in the bundle takes the count back down when the bundle is destroyed, whether the
    // request thread ends or the thread could not be started.
    active->fetch_add(1);
    auto bundle = std::make_shared<BridgeRequestBundle>(
        BridgeRequestBundle{app, std::move(connection), token, options.http, RequestThreadSlot(active)});
    try {
      std::thread([bundle] { run_worker_thread([&] { bridge_request_thread_main(std::move(*bundle)); }); }).detach();
    } catch (const std::system_error&) {
      // No thread for it: the client hears so, and the bridge goes on.
      bridge::respond_unread(std::move(bundle->connection), 503, kControlContentType, busy_body());
    }
  }
  // A loop ended by the stop flag leaves the stored handle alone; only a listener failure removes
  // it.
  if (failure) {
    std::fprintf(stderr, "Brenvo control bridge stopped: %s\n", failure->c_str());
    std::fflush(stderr);
    forget_control_bridge(app, stop);
  }
  // Leaving releases the listener (the port closes), the token, the handle and the flag.
}

void bridge_request_thread_main(BridgeRequestBundle bundle) {
  auto request = bridge::receive_request(std::move(bundle.connection), bundle.limits);
  // Reading the head happens here, on the request thread, under the head deadline.
  if (!request) return;  // the server layer has answered or the client is gone
  handle_control_request(bundle.app, std::move(*request), bundle.token);
}

void handle_control_request(const shell::AppHandle& app, bridge::ControlRequest request, const std::string& token) {
  // The token is checked before routing, so an unauthorized caller gets 401 even for a path that
  // does not exist.
  if (!is_authorized(request, token)) {
    respond_json(request, 401, json::Json{{"error", "unauthorized"}});
    return;
  }
  std::string_view target = request.target();
  // The query is cut off before matching: "/v1/state?x=1" routes as "/v1/state".
  std::string_view path = target.substr(0, target.find('?'));
  const Route* route = find_route(request.method(), path);
  if (route == nullptr) {
    respond_json(request, 404, json::Json{{"error", "not found"}});
    return;
  }
  auto reply = route->run(app, request);
  if (!reply) {
    // The route may already have read the body; the error is answered on the same request.
    respond_error(request, reply.error());
    return;
  }
  respond_json(request, reply->status, reply->tree);
}

void respond_json(bridge::ControlRequest& request, unsigned status, const json::Json& tree) {
  std::string body;
  try {
    body = json::dump_compact(tree);
  } catch (const std::exception&) {
    // A tree that cannot be serialized still gets a JSON body, and the status the route chose is
    // kept.
    body = R"({"error":"serialization failed"})";
  }
  request.respond(status, kControlContentType, body);
}

void respond_error(bridge::ControlRequest& request, const DesktopError& error) {
  // By default an error is 400 with a null code; only the two known errors carry a code.
  unsigned status = 400;
  json::Json code = nullptr;
  if (error.is<DesktopError::LlamaOwnerConflict>()) {
    code = "llama_owner_conflict";
  } else if (error.is<DesktopError::LocalInferenceUnavailable>()) {
    // An unavailable local inference is the only error answered 409.
    status = 409;
    code = "local_inference_unavailable";
  }
  respond_json(request, status, json::Json{{"code", std::move(code)}, {"error", error.text()}});
}

Result<ModelRequest> parse_model_request(std::string_view body) {
  auto tree = parse_record_object(body, "ModelRequest");
  if (!tree) return fail(tree.error());
  // The body must be an object with a string "modelId"; other fields are not read.
  auto model_id = json::require_string(*tree, "modelId");
  if (!model_id) return fail(model_id.error());
  return ModelRequest{std::move(*model_id)};
}

Result<MarketplaceRequest> parse_marketplace_request(std::string_view body) {
  auto tree = parse_record_object(body, "MarketplaceRequest");
  if (!tree) return fail(tree.error());
  auto text = json::require_string(*tree, "marketplace");
  if (!text) return fail(text.error());
  auto selection = parse_marketplace_selection(*text);
  if (!selection) {
    // A string that names no known selection is refused with the list of accepted values.
    return fail(json::json_error(
        fmt::format("unknown variant `{}`, expected one of `none`, `zelkmarket`, `zelk-fish`", *text)));
  }
  return MarketplaceRequest{*selection};
}

Result<ModelRequest> read_model_request(bridge::ControlRequest& request) {
  // The body is read in full, up to the bridge's limit, before any JSON is parsed.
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
