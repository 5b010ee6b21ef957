// The program's run with the built-in runtime archive, the built-in pages and the WebKitGTK
// shell, as the executable runs it.

#include <csignal>
#include <cstdio>

#include "app/startup.hpp"
#include "config/status_page_assets.hpp"
#include "lib.hpp"
#include "platform/runtime/embedded_runtime.hpp"
#include "support/fatal.hpp"

namespace brenvo {

int run() {
  set_runtime_archive_source(embedded_runtime);
  return run_with([] { return app_shell_context(config::embedded_status_page_assets()); });
}

int run_program() {
  // Writes to closed sockets and pipes fail with EPIPE instead of ending the host.
  std::signal(SIGPIPE, SIG_IGN);
  int code = 101;
  run_main_thread([&] { code = run(); });
  // Detached threads may still run; nothing is joined or unwound.
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}

}  // namespace brenvo
