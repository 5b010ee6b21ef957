/*
 * Starts the control bridge at most once: under the state lock it returns the stored handle, or
 * opens the listener, draws a token and stop flag, and hands the server to a detached thread
 * running the connection loop.
 */
#include "app/bridge/control_bridge.hpp"

#include <utility>

#include "os/random.hpp"
#include "support/fatal.hpp"

namespace brenvo {

Result<ControlBridgeHandle> start_control_bridge(const shell::AppHandle& app, const ControlBridgeOptions& options,
                                                 const std::atomic<bool>* shutting_down) {
  // The lock is held until return, so the shutdown check and the store cannot interleave with
  // shutdown taking the handle.
  auto stored = app.state<ControlBridgeState>().handle.lock();
  if (shutting_down != nullptr && shutting_down->load()) return fail_message("Brenvo is shutting down");
  if (stored->has_value()) return **stored;

  auto opened = open_control_bridge();
  if (!opened) return fail(opened.error());
  // The stop flag is shared with the server thread; setting it through the handle ends the loop.
  ControlBridgeHandle handle{opened->url, make_secret(), std::make_shared<std::atomic<bool>>(false)};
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

}  // namespace brenvo
