#pragma once
// The control bridge: the host's loopback HTTP endpoint for the runtime's integration plugin,
// guarded by a bearer token. The bridge step of a start-up opens it and starts its accept thread,
// which runs the connection loop; requests run on a bounded set of reused request threads.

#include <atomic>
#include <memory>
#include <string>

#include "app/bridge/bodies.hpp"
#include "app/bridge/connection_loop.hpp"
#include "app/bridge/http.hpp"
#include "app/bridge/listener.hpp"
#include "app/bridge/routes.hpp"
#include "app/bridge/state.hpp"
#include "shell/app.hpp"
#include "support/error.hpp"

namespace brenvo {

// The bridge step of a start-up, under the lock "control bridge state": the stored handle when
// there is one; otherwise opens the bridge, draws the token, starts the accept thread and stores
// the handle. Gives a copy of the handle (its `url` and `token` go to the runtime child). A
// failure stores nothing. An accept thread that cannot be started is fatal.
// Once `shutting_down` is set it fails with "Brenvo is shutting down" and starts nothing. The
// flag is read under the lock that shutdown takes the handle with, after setting the flag: a
// bridge is either stored before the shutdown takes the handle, and stopped by it, or not started.
Result<ControlBridgeHandle> start_control_bridge(const shell::AppHandle& app, const ControlBridgeOptions& options = {},
                                                 const std::atomic<bool>* shutting_down = nullptr);

// Everything the accept thread owns.
struct BridgeServerBundle {
  shell::AppHandle app;
  std::string token;
  ControlBridgeServer server;
  std::shared_ptr<std::atomic<bool>> stop;
  ControlBridgeOptions options;
};
void bridge_server_thread_main(BridgeServerBundle bundle);

}  // namespace brenvo
