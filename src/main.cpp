// The program entry: runs the host. Its arguments are not looked at.

#include <csignal>
#include <cstdio>
#include <cstdlib>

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

}  // namespace brenvo

int main() {
  // Writes to closed sockets and pipes fail with EPIPE instead of ending the host.
  std::signal(SIGPIPE, SIG_IGN);
  int code = 101;
  brenvo::run_main_thread([&] { code = brenvo::run(); });
  // Detached threads may still run; nothing is joined or unwound.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
