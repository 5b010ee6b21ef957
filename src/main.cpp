// The program entry: runs the host. Its arguments are not looked at.

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "lib.hpp"
#include "support/fatal.hpp"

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
