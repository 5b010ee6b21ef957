// The real program answers the status page's question for the saved language off its main
// thread: while "settings.yaml" is still being read, the window goes on and its close is acted on.
// The read is held by the test itself: the program runs with its opens of regular files stopped
// for the test, which lets every one go on but that of the settings file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "support/open_hold.hpp"
#include "window/window_session.hpp"

#if !defined(BRENVO_EXE) || !defined(BRENVO_OPEN_HOLD_LAUNCHER)
#error "the settings window test needs the paths of brenvo and the open-hold launcher"
#endif

namespace brenvo {
namespace {

// The flags with which the host opens a file of the user's homes.
constexpr int kUserFileOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

class SettingsWindowTest : public testing::WindowSession {
 protected:
  std::filesystem::path settings() const { return root() / "zelk" / "settings.yaml"; }

  // Starts the program with its opens of user files stopped for `hold_`.
  void start_held_program() {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    int log = ::open((root() / "host.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(log, 0);
    auto child = spawn_process(SpawnOptions{{BRENVO_OPEN_HOLD_LAUNCHER, std::to_string(kUserFileOpenFlags), BRENVO_EXE},
                                            host_env(), std::nullopt, OutputMode::AppendFd, log, -1, false, false,
                                            pair[1]});
    ::close(log);
    ::close(pair[1]);
    ASSERT_TRUE(child) << child.error().text();
    host_ = std::move(*child);
    const int listener = testing::receive_fd(pair[0], std::chrono::duration_cast<std::chrono::milliseconds>(testing::kWindowBound));
    ::close(pair[0]);
    ASSERT_GE(listener, 0) << host_output();
    hold_.emplace(listener, settings());
  }

  std::optional<testing::OpenHold> hold_;
};

TEST_F(SettingsWindowTest, TheWindowClosesWhileTheSavedLanguageIsStillBeingRead) {
  write(settings(), "locale:\n  preference: zh\n");
  // A file where the runtime's directory belongs: the start-up fails at once and the status page
  // stays in the window, whatever the speed of the machine.
  write(app_data_dir() / "runtime", "not a directory");
  ASSERT_NO_FATAL_FAILURE(start_display());
  ASSERT_NO_FATAL_FAILURE(start_held_program());

  // The status page asks for the language as it loads; the settings file is opened, and held.
  auto reader = hold_->wait_for_held(std::chrono::duration_cast<std::chrono::milliseconds>(testing::kWindowBound));
  ASSERT_TRUE(reader) << host_output() << log_text();
  EXPECT_NE(*reader, host_->pid()) << "the settings file is read on the window's main thread";

  // The read never ends; the window's close is acted on all the same.
  ASSERT_TRUE(close_window()) << host_output();
  auto status = wait_for_exit();
  ASSERT_TRUE(status) << "the host did not act on the close while the settings file was read\n" << host_output();
  EXPECT_EQ(status->code, 0) << status->describe() << "\n" << host_output();
  EXPECT_EQ(log().front(), "desktop: Brenvo started") << log_text();
}

}  // namespace
}  // namespace brenvo
