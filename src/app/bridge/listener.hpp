#pragma once
// The bridge's listening socket on 127.0.0.1 at a port the system picks.

#include <expected>
#include <string>
#include <utility>

#include "app/bridge/socket.hpp"
#include "support/error.hpp"

namespace brenvo {

// The connection loop owns it; destroying it closes the port.
class ControlBridgeServer {
 public:
  // Takes ownership of a listening, non-blocking, close-on-exec socket.
  explicit ControlBridgeServer(int fd) : fd_(fd) {}
  ControlBridgeServer(const ControlBridgeServer&) = delete;
  ControlBridgeServer& operator=(const ControlBridgeServer&) = delete;
  ControlBridgeServer(ControlBridgeServer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ControlBridgeServer& operator=(ControlBridgeServer&& other) noexcept;
  ~ControlBridgeServer();

  struct Accepted {
    enum class Kind {
      Connection,        // `connection` holds it
      Nothing,           // none is waiting, or the one that was is gone
      OutOfDescriptors,  // one is waiting, but the process has no descriptor or memory for it now
    };
    Kind kind = Kind::Nothing;
    bridge::Socket connection;
  };
  // Takes the next waiting connection without blocking. An error of the listener itself is its
  // text; failures that concern one connection are no error.
  std::expected<Accepted, std::string> accept_next();

  int native_handle() const { return fd_; }

 private:
  bool has_waiting_connection() const;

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

}  // namespace brenvo
