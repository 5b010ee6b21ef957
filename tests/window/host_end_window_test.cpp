// How the real program ends when it is not closed through its window: a signal asking it to end,
// or the loss of its X display. Each goes the orderly way of closing the window (the runtime child
// is stopped, nothing is logged) and ends with its own exit code. And the webview's renderer
// setting that the program gives itself unless the user gave one.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/processes.hpp"
#include "window/window_session.hpp"

#if !defined(BRENVO_EXE)
#error "the host-end tests need the path of brenvo"
#endif

namespace brenvo {
namespace {

using Strings = std::vector<std::string>;

class HostEndTest : public testing::WindowSession {
 protected:
  std::filesystem::path record_path() const { return root() / "runtime-record.json"; }
  std::filesystem::path workspace() const { return app_data_dir() / "launch-workspace"; }

  // The program with the stand-in runtime recording itself; `renderer` is the user's
  // WEBKIT_DISABLE_DMABUF_RENDERER (unset when absent).
  void start_program(const std::optional<std::string>& renderer = std::nullopt) {
    auto env = host_env();
    set_environment_variable(env, "ZELK_STANDIN_MODE", "record=" + record_path().string());
    if (renderer) {
      set_environment_variable(env, "WEBKIT_DISABLE_DMABUF_RENDERER", *renderer);
    } else {
      remove_environment_variable(env, "WEBKIT_DISABLE_DMABUF_RENDERER");
    }
    auto child = testing::spawn_with_output_in({BRENVO_EXE}, env, root() / "host.log");
    ASSERT_TRUE(child) << child.error().text();
    host_ = std::move(*child);
  }

  // Waits until the runtime child runs (it has written its record); its pid.
  std::optional<pid_t> wait_for_runtime() {
    bool started = wait_until([&] {
      std::ifstream in(record_path());
      std::string text((std::istreambuf_iterator<char>(in)), {});
      return json::Json::accept(text);
    });
    if (!started) return std::nullopt;
    std::ifstream in(record_path());
    return json::Json::parse(in)["pid"].get<pid_t>();
  }

  // What an orderly end leaves: the runtime child stopped, and no line of the end's own. A
  // start-up still under way when the end came may report how it was cut short (the runtime it
  // waited for went away, or the window it was to show it in).
  void expect_ended_in_order(pid_t runtime) {
    EXPECT_EQ(testing::processes_in(workspace()), Strings{}) << host_output();
    EXPECT_EQ(::kill(runtime, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    const Strings lines = log();
    ASSERT_FALSE(lines.empty()) << host_output();
    EXPECT_EQ(lines.front(), "desktop: Brenvo started");
    EXPECT_LE(lines.size(), 2u) << log_text();
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with("Zelk startup: ")) << log_text();
  }
};

struct EndSignal {
  std::string name;
  int signo;
  int exit_code;
};

void PrintTo(const EndSignal& c, std::ostream* out) { *out << c.name; }

class EndSignalTest : public HostEndTest, public ::testing::WithParamInterface<EndSignal> {};

TEST_P(EndSignalTest, EndsTheHostAsClosingTheWindowDoesWithItsOwnExitCode) {
  const EndSignal& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_display());
  ASSERT_NO_FATAL_FAILURE(start_program());
  auto runtime = wait_for_runtime();
  ASSERT_TRUE(runtime) << host_output() << log_text();

  ASSERT_TRUE(host_->signal(c.signo));
  auto status = wait_for_exit();
  ASSERT_TRUE(status) << host_output();
  EXPECT_EQ(status->code, c.exit_code) << status->describe() << "\n" << host_output();
  expect_ended_in_order(*runtime);
}

INSTANTIATE_TEST_SUITE_P(Host, EndSignalTest,
                         ::testing::Values(EndSignal{"SIGTERM", SIGTERM, 143}, EndSignal{"SIGHUP", SIGHUP, 129},
                                           EndSignal{"SIGINT", SIGINT, 130}),
                         [](const ::testing::TestParamInfo<EndSignal>& info) { return info.param.name; });

TEST_F(HostEndTest, AKilledXServerEndsTheHostInOrderWithExitCodeOne) {
  ASSERT_NO_FATAL_FAILURE(start_display());
  ASSERT_NO_FATAL_FAILURE(start_program());
  auto runtime = wait_for_runtime();
  ASSERT_TRUE(runtime) << host_output() << log_text();

  // The server dies without a word to its clients, as a crashed one does.
  const pid_t server = xvfb_->pid();
  ASSERT_TRUE(xvfb_->kill());
  (void)xvfb_->wait();
  xvfb_.reset();
  // What a killed server leaves behind: its lock file and socket.
  const std::string number = display_.substr(1);
  std::ifstream lock(fmt::format("/tmp/.X{}-lock", number));
  if (pid_t owner = 0; lock >> owner && owner == server) {
    std::filesystem::remove(fmt::format("/tmp/.X{}-lock", number));
    std::filesystem::remove(fmt::format("/tmp/.X11-unix/X{}", number));
  }

  auto status = wait_for_exit();
  ASSERT_TRUE(status) << host_output();
  EXPECT_EQ(status->code, 1) << status->describe() << "\n" << host_output();
  EXPECT_NE(host_output().find(fmt::format("Brenvo lost its connection to the display {}\n", display_)),
            std::string::npos)
      << host_output();
  expect_ended_in_order(*runtime);
}

// The renderer setting the runtime child got is the one the host ran with.
std::string variable_of(pid_t pid, std::string_view name) {
  return testing::environment_value(std::to_string(pid), name).value_or("(unset)");
}

TEST_F(HostEndTest, TheDmabufRendererIsTurnedOffUnlessTheUserSaidOtherwise) {
  struct Case {
    std::optional<std::string> given;
    std::string seen;
  };
  const Case cases[] = {{std::nullopt, "1"}, {"0", "0"}, {"", ""}, {"1", "1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given.value_or("(unset)"));
    ASSERT_NO_FATAL_FAILURE(start_display());
    ASSERT_NO_FATAL_FAILURE(start_program(c.given));
    auto runtime = wait_for_runtime();
    ASSERT_TRUE(runtime) << host_output() << log_text();
    EXPECT_EQ(variable_of(*runtime, "WEBKIT_DISABLE_DMABUF_RENDERER"), c.seen);
    ASSERT_NO_FATAL_FAILURE(close_and_expect_clean_exit());
    host_.reset();
    stop_display();
    std::filesystem::remove(record_path());
  }
}

}  // namespace
}  // namespace brenvo
