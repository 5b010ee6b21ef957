// The program's run on the headless shell, in a process of its own, driven as a user would drive
// it: once the start-up has failed with a plugin to recover, it confirms the recovery from the
// status page, waits until the runtime's removal command runs, and closes the window. The process
// then ends as the program does, at once, with the run's exit code. With "stay" it does not close
// the window: it runs on until something else ends it (a signal from the test).
//
//   brenvo_recovery_host PACKAGE [stay]
//
// The data directory, the Zelk home and the stand-in's switches come from the environment.
// "closing" (or "removing", with "stay") goes to standard output once the removal runs.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/startup.hpp"
#include "config/status_page_assets.hpp"
#include "lib.hpp"
#include "platform/runtime/embedded_runtime.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/processes.hpp"

namespace {

using namespace std::chrono_literals;

// A hang guard only.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 24000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

void drive(const std::string& package, bool stay) {
  auto host = brenvo::shell::headless::wait_for_app(60s);
  if (!host) {
    std::fprintf(stderr, "the host did not start\n");
    std::_Exit(3);
  }
  const bool failed = eventually([&] {
    auto payloads = host->payloads("zelk-status");
    return !payloads.empty() && payloads.back().find(R"("recovery":{)") != std::string::npos;
  });
  if (!failed) {
    std::fprintf(stderr, "no plugin to recover was offered\n");
    std::_Exit(3);
  }
  auto accepted = host->invoke("main", "brenvo://localhost/index.html", "recover_failed_plugin");
  std::printf("recover_failed_plugin: %s\n", accepted ? accepted->c_str() : accepted.error().c_str());
  // The removal command's own arguments, as on its command line.
  const std::string removal = std::string("remove") + '\0' + "--" + '\0' + package;
  // Ours, not one of a test that runs beside this one under another Zelk home.
  const char* home = std::getenv("ZELK_HOME");
  const std::string zelk_home = home != nullptr ? home : "";
  if (!eventually([&] {
        return !brenvo::testing::processes_running_with(removal, "ZELK_HOME", zelk_home).empty();
      })) {
    std::fprintf(stderr, "the removal command did not start\n");
    std::_Exit(3);
  }
  if (stay) {
    std::printf("removing\n");
    std::fflush(stdout);
    return;
  }
  std::printf("closing\n");
  std::fflush(stdout);
  host->close_window("main");
}

}  // namespace

int main(int argc, char** argv) {
  const bool stay = argc == 3 && std::string(argv[2]) == "stay";
  if (argc != 2 && !stay) {
    std::fprintf(stderr, "usage: brenvo_recovery_host PACKAGE [stay]\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  brenvo::set_runtime_archive_source(brenvo::embedded_runtime);
  std::thread(drive, std::string(argv[1]), stay).detach();
  int code = brenvo::run_with(
      [] { return brenvo::app_shell_context(brenvo::config::embedded_status_page_assets()); });
  // As the program ends: nothing is joined or unwound.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
