#pragma once
// The parts of a real-window test that deal with its X server: Xvfb started on a display it picks
// free itself (so tests run side by side), the host's environment on that display with every
// per-user directory in the test's sandbox, and the window closed as a window manager's close
// button does.

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/process.hpp"
#include "support/processes.hpp"

#if !defined(BRENVO_X11_CLOSE)
#error "the real-window tests need the path of the close helper"
#endif

namespace brenvo::testing {

// Starts Xvfb with its output in `log`; Xvfb finds the first free display and tells through
// -displayfd. The display's name (":N") once it has told, or why there is none by `bound`.
inline std::expected<std::string, std::string> start_xvfb(const std::filesystem::path& log,
                                                          std::optional<Child>& xvfb,
                                                          std::chrono::milliseconds bound) {
  auto child = spawn_with_output_in(
      {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, std::nullopt, log);
  if (!child) return std::unexpected(child.error().text());
  xvfb = std::move(*child);
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) return ":" + line;
    }
    if (xvfb->try_wait()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ifstream in(log, std::ios::binary);
  return std::unexpected("Xvfb gave no display:\n" + std::string(std::istreambuf_iterator<char>(in), {}));
}

// This process's environment with `display` as the only display (none when it is not given), and
// every per-user directory under `root`, made there.
inline std::vector<std::string> sandboxed_host_env(const std::filesystem::path& root,
                                                   const std::optional<std::string>& display) {
  auto env = current_environment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"}) {
    remove_environment_variable(env, name);
  }
  if (display) set_environment_variable(env, "DISPLAY", *display);
  for (const char* dir : {"home", "data", "cache", "config", "runtime", "zelk"}) {
    std::filesystem::create_directories(root / dir);
  }
  std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
  set_environment_variable(env, "HOME", (root / "home").string());
  set_environment_variable(env, "XDG_DATA_HOME", (root / "data").string());
  set_environment_variable(env, "XDG_CACHE_HOME", (root / "cache").string());
  set_environment_variable(env, "XDG_CONFIG_HOME", (root / "config").string());
  set_environment_variable(env, "XDG_RUNTIME_DIR", (root / "runtime").string());
  set_environment_variable(env, "ZELK_HOME", (root / "zelk").string());
  set_environment_variable(env, "NO_AT_BRIDGE", "1");
  set_environment_variable(env, "LIBGL_ALWAYS_SOFTWARE", "1");
  set_environment_variable(env, "WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  set_environment_variable(env, "GDK_BACKEND", "x11");
  return env;
}

inline std::vector<std::string> display_env(const std::string& display) {
  auto env = current_environment();
  set_environment_variable(env, "DISPLAY", display);
  return env;
}

// Asks the window "Brenvo" on `display` to close, as a window manager's close button does, until
// the close helper finds it or `bound` passes.
inline bool close_brenvo_window(const std::string& display, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    auto closer = run_captured(SpawnOptions{{BRENVO_X11_CLOSE, "Brenvo"}, display_env(display)}, std::chrono::seconds(30));
    if (closer && closer->status.success()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace brenvo::testing
