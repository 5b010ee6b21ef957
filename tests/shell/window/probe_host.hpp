#pragma once
// The host of the shell's window probes: the real host and WebKitGTK shell, its app origin served
// by the probe's own pages, and a runtime that never arrives, so the pages see the status
// "preparing" throughout. Once the probe page has logged "probe: done", a thread moves the window
// "main" to the probe's loopback page.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "app/startup.hpp"
#include "config/status_page_assets.hpp"
#include "lib.hpp"
#include "support/fatal.hpp"

namespace brenvo::testing {

inline bool file_contains(const std::string& path, std::string_view text) {
  std::ifstream in(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  return content.find(text) != std::string::npos;
}

// The start-up waits here for good.
inline EmbeddedRuntime runtime_that_never_arrives() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Runs the host until its window closes, then ends the process with the run's code.
// `start_page_server` starts the loopback server and gives the URL the window moves to.
[[noreturn]] inline void run_probe_host(shell::AppRequestHandler probe_page,
                                        std::function<std::string(shell::AppHandle)> start_page_server) {
  std::signal(SIGPIPE, SIG_IGN);
  set_runtime_archive_source(runtime_that_never_arrives);
  int code = 101;
  run_main_thread([&] {
    shell::Builder builder;
    prepare_app(builder);
    auto context = build_context_on_large_stack([&] {
      auto context = app_shell_context(config::embedded_status_page_assets());
      context.serve_app_request = probe_page;
      return context;
    });
    auto application = builder.build(std::move(context));
    if (!application) fatal(fmt::format("failed to build Brenvo: {}", application.error()));
    shell::AppHandle app = builder.handle();
    std::string url = start_page_server(app);
    std::string log = (app.app_local_data_dir().value() / "logs" / "desktop.log").string();
    std::thread([app, url, log] {
      while (!file_contains(log, "probe: done")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto navigated = app.navigate("main", url);
      std::string outcome = navigated ? "navigated" : "navigation failed: " + navigated.error();
      std::fprintf(stderr, "probe: %s\n", outcome.c_str());
    }).detach();
    code = application->release()->run(handle_run_event);
  });
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace brenvo::testing
