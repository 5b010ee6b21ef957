#include "app/startup.hpp"

#include "platform/zelk/state.hpp"
#include "support/fatal.hpp"

namespace brenvo {

void start_zelk(const shell::AppHandle& app) {
  auto& state = app.state<ZelkState>();
  set_status(state, app, ZelkStatus::of("preparing"));
  spawn_detached([app] { startup_thread_main(app); });
}

void startup_thread_main(const shell::AppHandle& app) {
  auto& state = app.state<ZelkState>();
  auto lifecycle = state.startup_lifecycle.lock();
  run_startup(app);
}

void run_startup(const shell::AppHandle& /*app*/) {
  // The installation, profile, bridge and launch steps come here.
}

}  // namespace brenvo
