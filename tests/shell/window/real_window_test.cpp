// The host with its real window, under an X server of the test's own (Xvfb on a free display):
// it shows pages of its own scheme, pages invoke commands and receive events, the runtime's page
// reached by navigation finds the API too, and closing the window ends the process with code 0.

#include <gtest/gtest.h>

#include "os/file_lock.hpp"
#include "shell/window/window_fixture.hpp"

#if !defined(BRENVO_EXE) || !defined(BRENVO_WINDOW_PROBE)
#error "the real-window test needs the paths of brenvo and the probe"
#endif

namespace brenvo {
namespace {

using testing::RealWindowTest;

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
                       "webview: probe: frame api undefined, handler undefined",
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
  ASSERT_NO_FATAL_FAILURE(close_and_expect_clean_exit(display));
}

TEST_F(RealWindowTest, TheProgramShowsItsWindowAndEndsWithCodeZeroWhenClosed) {
  std::string display = start_display();
  ASSERT_FALSE(display.empty());
  // Another installation holds the runtime's install lock: the start-up, which runs beside the
  // window, waits there and has nothing to report when the window closes.
  const auto data_dir = root() / "data" / "com.brenvo.app";
  std::filesystem::create_directories(data_dir);
  auto install_lock = FileLock::open(data_dir / "runtime.install.lock");
  ASSERT_TRUE(install_lock);
  ASSERT_TRUE(install_lock->lock());
  start_host(BRENVO_EXE, display);
  ASSERT_TRUE(wait_for_log("desktop: Brenvo started")) << host_output();
  ASSERT_NO_FATAL_FAILURE(close_and_expect_clean_exit(display));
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
