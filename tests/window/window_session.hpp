#pragma once
// A host with its real window under an X server of the test's own: Xvfb on a display that it
// picks free itself (so tests run side by side), the host with a sandboxed home and data
// directory, its desktop log, screenshots of the screen, and a user's key presses, clicks and
// close button.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/process.hpp"
#include "shell/log_lines.hpp"
#include "support/sandbox.hpp"
#include "support/x_display.hpp"

#if !defined(BRENVO_X11_CLOSE) || !defined(BRENVO_X11_INPUT)
#error "the window session needs the paths of the X11 helpers"
#endif

namespace brenvo::testing {

using namespace std::chrono_literals;

// Generous bounds for a slow machine; they only keep a broken run from hanging.
inline constexpr auto kWindowBound = 120s;

// One screenshot as 8-bit RGB rows.
struct Screenshot {
  int width = 0;
  int height = 0;
  std::string rgb;
  // As ImageMagick counts them (%k).
  std::size_t distinct_colours = 0;

  // How many pixels have exactly the colour 0xRRGGBB.
  std::size_t count(std::uint32_t colour) const {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) n += pixel_at(i) == colour;
    return n;
  }
  // The middle of the pixels of one colour, or nothing when there are none.
  std::optional<std::pair<int, int>> centre_of(std::uint32_t colour) const {
    std::uint64_t sx = 0, sy = 0, n = 0;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
      if (pixel_at(i) != colour) continue;
      std::size_t index = i / 3;
      sx += index % static_cast<std::size_t>(width);
      sy += index / static_cast<std::size_t>(width);
      ++n;
    }
    if (n == 0) return std::nullopt;
    return std::pair<int, int>(static_cast<int>(sx / n), static_cast<int>(sy / n));
  }

 private:
  std::uint32_t pixel_at(std::size_t i) const {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(rgb[i])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(rgb[i + 1])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(rgb[i + 2]));
  }
};

class WindowSession : public Sandbox {
 protected:
  void TearDown() override {
    host_.reset();
    stop_display();
    Sandbox::TearDown();
  }

  // Starts Xvfb on the first free display.
  void start_display() {
    // A log of its own for each server: the number in an earlier one names a display that is gone.
    auto display = start_xvfb(root() / fmt::format("xvfb-{}.log", ++displays_started_), xvfb_, kWindowBound);
    ASSERT_TRUE(display) << display.error();
    display_ = *display;
  }

  // Ends the X server as its owner should, so that it removes its lock and socket.
  void stop_display() {
    if (!xvfb_) return;
    if (xvfb_->signal(SIGTERM)) (void)xvfb_->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kWindowBound));
    xvfb_.reset();
  }

  std::filesystem::path data_home() const { return root() / "data"; }
  std::filesystem::path app_data_dir() const { return data_home() / "com.brenvo.app"; }

  // The host's environment: this display only, and every per-user directory in the sandbox.
  std::vector<std::string> host_env() {
    auto env = sandboxed_host_env(root(), display_);
    // English pages whatever the machine's language.
    set_environment_variable(env, "LANG", "C.UTF-8");
    set_environment_variable(env, "LANGUAGE", "en");
    return env;
  }

  void start_host(std::vector<std::string> argv) {
    auto child = spawn_with_output_in(std::move(argv), host_env(), root() / "host.log");
    ASSERT_TRUE(child) << child.error().text();
    host_ = std::move(*child);
  }

  std::string host_output() const { return read(root() / "host.log"); }
  std::vector<std::string> log() const { return desktop_log_lines(data_home()); }
  std::string log_text() const { return ::testing::PrintToString(log()); }

  // Waits until `done` holds; false when the host ended first or the bound passed.
  bool wait_until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + kWindowBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      if (host_->try_wait()) return done();
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Waits until a line of the desktop log satisfies `wanted`.
  bool wait_for_log(const std::function<bool(const std::string&)>& wanted) {
    return wait_until([&] {
      auto lines = log();
      return std::any_of(lines.begin(), lines.end(), wanted);
    });
  }
  bool wait_for_log_line(const std::string& line) {
    return wait_for_log([&](const std::string& entry) { return entry == line; });
  }

  std::vector<std::string> display_env() const { return testing::display_env(display_); }

  // A screenshot of the whole screen, written to `file` (PNG).
  std::optional<Screenshot> screenshot(const std::filesystem::path& file) {
    auto taken = run_captured(SpawnOptions{{"/usr/bin/import", "-window", "root", file.string()}, display_env()}, 60s);
    if (!taken || !taken->status.success()) {
      ADD_FAILURE() << "import failed: " << (taken ? taken->err : taken.error().text());
      return std::nullopt;
    }
    Screenshot shot;
    auto colours = run_captured(SpawnOptions{{"/usr/bin/convert", file.string(), "-format", "%k", "info:"}}, 60s);
    auto pixels = run_captured(SpawnOptions{{"/usr/bin/convert", file.string(), "-depth", "8", "ppm:-"}}, 60s);
    if (!colours || !colours->status.success() || !pixels || !pixels->status.success()) {
      ADD_FAILURE() << "convert failed on " << file;
      return std::nullopt;
    }
    shot.distinct_colours = std::stoul(colours->out);
    // A binary PPM: "P6", width, height, maximum value, one blank, then the pixels.
    const std::string& ppm = pixels->out;
    std::size_t at = 0;
    std::vector<int> fields;
    while (fields.size() < 4 && at < ppm.size()) {
      while (at < ppm.size() && std::isspace(static_cast<unsigned char>(ppm[at]))) ++at;
      std::size_t end = ppm.find_first_of(" \t\r\n", at);
      if (end == std::string::npos) break;
      std::string field = ppm.substr(at, end - at);
      fields.push_back(fields.empty() ? (field == "P6" ? 6 : -1) : std::stoi(field));
      at = end + 1;
    }
    if (fields.size() != 4 || fields[0] != 6 || fields[3] != 255 ||
        ppm.size() - at != static_cast<std::size_t>(fields[1]) * static_cast<std::size_t>(fields[2]) * 3) {
      ADD_FAILURE() << "unexpected PPM from " << file;
      return std::nullopt;
    }
    shot.width = fields[1];
    shot.height = fields[2];
    shot.rgb = ppm.substr(at);
    return shot;
  }

  // Takes screenshots into `file` until one satisfies `wanted`; the last one taken otherwise.
  std::optional<Screenshot> wait_for_screen(const std::filesystem::path& file,
                                            const std::function<bool(const Screenshot&)>& wanted) {
    auto deadline = std::chrono::steady_clock::now() + kWindowBound;
    std::optional<Screenshot> shot;
    while (std::chrono::steady_clock::now() < deadline) {
      shot = screenshot(file);
      if (!shot || wanted(*shot) || host_->try_wait()) return shot;
      std::this_thread::sleep_for(100ms);
    }
    return shot;
  }

  // A key press or a click, as a user gives it to the window "Brenvo".
  bool user_input(std::vector<std::string> action) {
    std::vector<std::string> argv{BRENVO_X11_INPUT, "Brenvo"};
    argv.insert(argv.end(), action.begin(), action.end());
    auto done = run_captured(SpawnOptions{std::move(argv), display_env()}, 60s);
    EXPECT_TRUE(done && done->status.success()) << (done ? done->err : done.error().text());
    return done && done->status.success();
  }

  // Asks the window "Brenvo" to close, as a window manager's close button does.
  bool close_window() { return close_brenvo_window(display_, kWindowBound); }

  std::optional<ExitStatus> wait_for_exit() {
    return host_->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kWindowBound));
  }

  // Closing the window ends the host with code 0.
  void close_and_expect_clean_exit() {
    ASSERT_TRUE(close_window()) << host_output();
    auto status = wait_for_exit();
    ASSERT_TRUE(status) << host_output();
    EXPECT_EQ(status->code, 0) << status->describe() << "\n" << host_output();
  }

  std::string display_;
  int displays_started_ = 0;
  std::optional<Child> xvfb_;
  std::optional<Child> host_;
};

}  // namespace brenvo::testing
