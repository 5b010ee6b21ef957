// The host with its real window, under an X server of the test's own (Xvfb on a free display):
// it shows pages of its own scheme, pages invoke commands and receive events, the runtime's page
// reached by navigation finds the API too, and closing the window ends the process with code 0.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "os/process.hpp"
#include "shell/log_lines.hpp"
#include "support/sandbox.hpp"

#if !defined(BRENVO_EXE) || !defined(BRENVO_WINDOW_PROBE) || !defined(BRENVO_X11_CLOSE)
#error "the real-window test needs the paths of brenvo, the probe and the close helper"
#endif

namespace brenvo {
namespace {

using namespace std::chrono_literals;

// Generous bounds for a slow machine; they only keep a broken run from hanging.
constexpr auto kStartBound = 180s;

class RealWindowTest : public testing::Sandbox {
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
      std::this_thread::sleep_for(50ms);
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
  std::vector<std::string> log() const { return testing::desktop_log_lines(root() / "data"); }

  // Waits until the desktop log holds `line`; false when the host ended or the bound passed.
  bool wait_for_log(const std::string& line) {
    auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& entry : log()) {
        if (entry == line) return true;
      }
      if (host_->try_wait()) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Asks the window "Brenvo" to close, as a window manager's close button does.
  bool close_window(const std::string& display) {
    auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (std::chrono::steady_clock::now() < deadline) {
      auto env = current_environment();
      set_environment_variable(env, "DISPLAY", display);
      auto closer = run_captured(SpawnOptions{{BRENVO_X11_CLOSE, "Brenvo"}, env}, 30s);
      if (closer && closer->status.success()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::optional<ExitStatus> wait_for_exit() { return host_->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kStartBound)); }

  std::optional<Child> xvfb_;
  std::optional<Child> host_;
};

TEST_F(RealWindowTest, PagesInvokeCommandsAndGetEventsUntilTheWindowCloses) {
  std::string display = start_display();
  ASSERT_FALSE(display.empty());
  start_host(BRENVO_WINDOW_PROBE, display);
  ASSERT_TRUE(wait_for_log("webview: runtime: status preparing")) << host_output() << "\nlog:\n"
                                                                   << ::testing::PrintToString(log());
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "desktop: Brenvo started",
                       "webview: probe: loaded brenvo://localhost/index.html",
                       "webview: probe: status preparing",
                       "webview: probe: refused Command no_such_command not allowed by ACL",
                       "webview: probe: rejected invalid args `url` for command `open_external_url`: command "
                       "open_external_url missing required key url",
                       "webview: probe: event preparing after restart preparing",
                       "webview: probe: frame undefined Command record_client_error not allowed by ACL",
                       "webview: probe: done",
                       "webview: runtime: loaded http://127.0.0.1:" +
                           [&] {
                             auto lines = log();
                             auto at = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
                               return l.starts_with("webview: runtime: loaded http://127.0.0.1:");
                             });
                             return at == lines.end() ? std::string("?") : at->substr(at->rfind(':') + 1);
                           }(),
                       "webview: runtime: status preparing",
                   }));
  ASSERT_TRUE(close_window(display)) << host_output();
  auto status = wait_for_exit();
  ASSERT_TRUE(status) << host_output();
  EXPECT_EQ(status->code, 0) << status->describe() << "\n" << host_output();
}

TEST_F(RealWindowTest, TheProgramShowsItsWindowAndEndsWithCodeZeroWhenClosed) {
  std::string display = start_display();
  ASSERT_FALSE(display.empty());
  start_host(BRENVO_EXE, display);
  ASSERT_TRUE(wait_for_log("desktop: Brenvo started")) << host_output();
  ASSERT_TRUE(close_window(display)) << host_output();
  auto status = wait_for_exit();
  ASSERT_TRUE(status) << host_output();
  EXPECT_EQ(status->code, 0) << status->describe() << "\n" << host_output();
  EXPECT_EQ(log(), std::vector<std::string>{"desktop: Brenvo started"});
}

TEST_F(RealWindowTest, WithoutADisplayTheProgramFailsToBuildItsShell) {
  start_host(BRENVO_EXE, std::nullopt);
  auto status = wait_for_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 101);
  EXPECT_EQ(host_output(), "failed to build Brenvo: cannot open a display: neither DISPLAY nor WAYLAND_DISPLAY is set\n");
  EXPECT_FALSE(std::filesystem::exists(root() / "data" / "com.brenvo.app" / "logs" / "desktop.log"));
}

}  // namespace
}  // namespace brenvo
