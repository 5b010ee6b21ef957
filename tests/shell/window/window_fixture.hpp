#pragma once
// The host with its real window under an X server of the test's own: Xvfb on the first free
// display, the host started with a fresh home and data directories in the test's sandbox, its
// desktop log read back, and the window closed as a window manager's close button does.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "os/process.hpp"
#include "shell/log_lines.hpp"
#include "support/sandbox.hpp"

#if !defined(BRENVO_X11_CLOSE)
#error "the real-window tests need the path of the close helper"
#endif

namespace brenvo::testing {

// Generous bounds for a slow machine; they only keep a broken run from hanging.
constexpr auto kStartBound = std::chrono::seconds(180);

class RealWindowTest : public Sandbox {
 protected:
  void TearDown() override {
    host_.reset();
    xvfb_.reset();
    Sandbox::TearDown();
  }

  // Starts Xvfb on the first free display; returns its name (":N").
  std::string start_display() {
    auto log = root() / "xvfb.log";
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    auto child = spawn_process(SpawnOptions{
        {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, std::nullopt,
        std::nullopt, OutputMode::AppendFd, fd});
    ::close(fd);
    EXPECT_TRUE(child) << (child ? "" : child.error().text());
    if (!child) return {};
    xvfb_ = std::move(*child);
    auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(log);
      for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) return ":" + line;
      }
      if (xvfb_->try_wait()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "Xvfb gave no display:\n" << read(log);
    return {};
  }

  std::vector<std::string> host_env(const std::optional<std::string>& display) {
    auto env = current_environment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"}) {
      remove_environment_variable(env, name);
    }
    if (display) set_environment_variable(env, "DISPLAY", *display);
    for (const char* dir : {"home", "data", "cache", "config", "runtime", "zelk"}) {
      std::filesystem::create_directories(root() / dir);
    }
    std::filesystem::permissions(root() / "runtime", std::filesystem::perms::owner_all);
    set_environment_variable(env, "HOME", (root() / "home").string());
    set_environment_variable(env, "XDG_DATA_HOME", (root() / "data").string());
    set_environment_variable(env, "XDG_CACHE_HOME", (root() / "cache").string());
    set_environment_variable(env, "XDG_CONFIG_HOME", (root() / "config").string());
    set_environment_variable(env, "XDG_RUNTIME_DIR", (root() / "runtime").string());
    set_environment_variable(env, "ZELK_HOME", (root() / "zelk").string());
    set_environment_variable(env, "NO_AT_BRIDGE", "1");
    set_environment_variable(env, "LIBGL_ALWAYS_SOFTWARE", "1");
    set_environment_variable(env, "WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    set_environment_variable(env, "GDK_BACKEND", "x11");
    return env;
  }

  void start_host(const std::string& program, const std::optional<std::string>& display) {
    auto log = root() / "host.log";
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    auto child = spawn_process(SpawnOptions{{program, "--ignored-argument"}, host_env(display), std::nullopt,
                                            OutputMode::AppendFd, fd});
    ::close(fd);
    ASSERT_TRUE(child) << child.error().text();
    host_ = std::move(*child);
  }

  std::string host_output() const { return read(root() / "host.log"); }
  std::vector<std::string> log() const { return desktop_log_lines(root() / "data"); }

  // Waits until the desktop log holds `line` (or a line that starts with `line` and `prefix` is
  // set); false when the host ended or the bound passed.
  bool wait_for_log(const std::string& line, bool prefix = false) {
    auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& entry : log()) {
        if (prefix ? entry.starts_with(line) : entry == line) return true;
      }
      if (host_->try_wait()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Asks the window "Brenvo" to close, as a window manager's close button does.
  bool close_window(const std::string& display) {
    auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (std::chrono::steady_clock::now() < deadline) {
      auto env = current_environment();
      set_environment_variable(env, "DISPLAY", display);
      auto closer = run_captured(SpawnOptions{{BRENVO_X11_CLOSE, "Brenvo"}, env}, std::chrono::seconds(30));
      if (closer && closer->status.success()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::optional<ExitStatus> wait_for_exit() { return host_->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kStartBound)); }

  std::optional<Child> xvfb_;
  std::optional<Child> host_;
};

}  // namespace brenvo::testing
