#pragma once
// The host with its real window under an X server of the test's own: Xvfb on the first free
// display, the host started with a fresh home and data directories in the test's sandbox, its
// desktop log read back, and the window closed as a window manager's close button does.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "os/process.hpp"
#include "shell/log_lines.hpp"
#include "support/sandbox.hpp"
#include "support/x_display.hpp"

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

  // Starts Xvfb on the first free display; returns its name (":N"), or nothing after a failure.
  std::string start_display() {
    auto display = start_xvfb(root() / "xvfb.log", xvfb_, kStartBound);
    if (!display) {
      ADD_FAILURE() << display.error();
      return {};
    }
    return *display;
  }

  std::vector<std::string> host_env(const std::optional<std::string>& display) {
    return sandboxed_host_env(root(), display);
  }

  void start_host(const std::string& program, const std::optional<std::string>& display) {
    auto child = spawn_with_output_in({program, "--ignored-argument"}, host_env(display), root() / "host.log");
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
  bool close_window(const std::string& display) { return close_brenvo_window(display, kStartBound); }

  std::optional<ExitStatus> wait_for_exit() { return host_->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kStartBound)); }

  // Closing the window ends the host with code 0.
  void close_and_expect_clean_exit(const std::string& display) {
    ASSERT_TRUE(close_window(display)) << host_output();
    auto status = wait_for_exit();
    ASSERT_TRUE(status) << host_output();
    EXPECT_EQ(status->code, 0) << status->describe() << "\n" << host_output();
  }

  std::optional<Child> xvfb_;
  std::optional<Child> host_;
};

}  // namespace brenvo::testing
