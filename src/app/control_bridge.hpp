#pragma once
// The control bridge: the host's loopback HTTP endpoint for the runtime's integration plugin,
// guarded by a bearer token. One accept thread waits for connections and hands each to a new
// detached request thread, which reads the request, checks the token, routes and replies.

#include <atomic>
#include <expected>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/control_bridge_http.hpp"
#include "app/control_bridge_socket.hpp"
#include "app/control_bridge_state.hpp"
#include "platform/zelk/marketplace.hpp"
#include "shell/app.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace brenvo {

// Limits of the bridge. Tests shorten them; the defaults are what the host uses.
struct ControlBridgeOptions {
  // The longest wait for a connection before the stop flag is read again.
  std::chrono::milliseconds accept_wait{250};
  // Request threads alive at once; a connection beyond them is answered 503 {"error":"busy"}.
  std::size_t max_request_threads = 64;
  bridge::HttpLimits http;
};

// Largest accepted request body, in bytes.
inline constexpr std::size_t kControlBodyLimit = 65'536;
inline constexpr std::string_view kControlContentType = "application/json; charset=utf-8";

// The bridge's listening socket on 127.0.0.1. The accept loop owns it; destroying it closes the port.
class ControlBridgeServer {
 public:
  // Takes ownership of a listening, non-blocking, close-on-exec socket.
  explicit ControlBridgeServer(int fd) : fd_(fd) {}
  ControlBridgeServer(const ControlBridgeServer&) = delete;
  ControlBridgeServer& operator=(const ControlBridgeServer&) = delete;
  ControlBridgeServer(ControlBridgeServer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ControlBridgeServer& operator=(ControlBridgeServer&& other) noexcept;
  ~ControlBridgeServer();

  // Waits up to `wait` for a connection; nothing when none came. An error of the listener itself
  // is its text; failures that concern one connection, or a momentary lack of descriptors or
  // memory, are no error.
  std::expected<std::optional<bridge::Socket>, std::string> accept(std::chrono::milliseconds wait);

  int native_handle() const { return fd_; }

 private:
  int fd_ = -1;
};

struct OpenedControlBridge {
  ControlBridgeServer server;
  std::string url;  // "http://127.0.0.1:{port}"
};

// Binds 127.0.0.1 at a port the system picks, reads the bound address and readies the server.
// Failures: "bind Brenvo control bridge: {}", "read control bridge address: {}",
// "start Brenvo control bridge: {}".
Result<OpenedControlBridge> open_control_bridge();

// The bridge step of a start-up, under the lock "control bridge state": the stored handle when
// there is one; otherwise opens the bridge, draws the token, starts the accept thread and stores
// the handle. Gives a copy of the handle (its `url` and `token` go to the runtime child). A
// failure stores nothing. An accept thread that cannot be started is fatal.
Result<ControlBridgeHandle> start_control_bridge(const shell::AppHandle& app, const ControlBridgeOptions& options = {});

// Everything the accept thread owns.
struct BridgeServerBundle {
  shell::AppHandle app;
  std::string token;
  ControlBridgeServer server;
  std::shared_ptr<std::atomic<bool>> stop;
  ControlBridgeOptions options;
};
void bridge_server_thread_main(BridgeServerBundle bundle);

// The accept loop: returns when the stop flag is found set or the listener fails. After a
// listener failure it writes "Brenvo control bridge stopped: {}" to standard error and removes
// its handle from `ControlBridgeState`, so the next start-up starts a new bridge.
void serve_control_bridge(shell::AppHandle app, ControlBridgeServer server, std::string token,
                          std::shared_ptr<std::atomic<bool>> stop, const ControlBridgeOptions& options = {});

// One request thread counted against the limit; the count drops when this is destroyed.
class RequestThreadSlot {
 public:
  explicit RequestThreadSlot(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
  RequestThreadSlot(RequestThreadSlot&&) noexcept = default;
  RequestThreadSlot& operator=(RequestThreadSlot&&) = delete;
  ~RequestThreadSlot() {
    if (count_) count_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

// Everything one request thread owns: the accepted connection, whose request head the thread
// reads itself so that a slow client never holds up the accept loop.
struct BridgeRequestBundle {
  shell::AppHandle app;
  bridge::Socket connection;
  std::string token;
  bridge::HttpLimits limits;
  RequestThreadSlot slot;
};
void bridge_request_thread_main(BridgeRequestBundle bundle);

// Answers one request exactly once: token, route, body, reply.
void handle_control_request(const shell::AppHandle& app, bridge::ControlRequest request, const std::string& token);

// Writes the tree as compact JSON with the bridge's content type and consumes the request.
void respond_json(bridge::ControlRequest& request, unsigned status, const json::Json& tree);

// Request bodies.
struct ModelRequest {
  std::string model_id;
};
struct MarketplaceRequest {
  MarketplaceSelection marketplace;
};
Result<ModelRequest> read_model_request(bridge::ControlRequest& request);
Result<MarketplaceRequest> read_marketplace_request(bridge::ControlRequest& request);
// The JSON side of the two readers.
Result<ModelRequest> parse_model_request(std::string_view body);
Result<MarketplaceRequest> parse_marketplace_request(std::string_view body);

// The reply of a route's error: {"code", "error"} with 400 or 409.
void respond_error(bridge::ControlRequest& request, const DesktopError& error);

}  // namespace brenvo
