// The whole run on the headless shell: the holders, the hooks, invocations through the
// allow-list, navigation from another thread, and the exit with `shutdown`.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <thread>

#include "app/bridge/state.hpp"
#include "app/lifecycle.hpp"
#include "app/startup.hpp"
#include "features/local_models/state.hpp"
#include "lib.hpp"
#include "platform/zelk/state.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/log_lines.hpp"
#include "support/recording_backend.hpp"
#include "support/sandbox.hpp"

namespace brenvo {
namespace {

using json::Json;
using namespace std::chrono_literals;

constexpr std::string_view kPreparing = R"({"state":"preparing","message":null,"url":null})";
constexpr std::string_view kStopped = R"({"state":"stopped"})";
constexpr std::string_view kAppPage = "brenvo://localhost/index.html";

shell::InvokeResult refused(std::string_view command) {
  return std::unexpected(fmt::format("Command {} not allowed by ACL", command));
}

class RunTest : public testing::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    set_env("XDG_DATA_HOME", (root() / "data").string());
    set_env("ZELK_HOME", (root() / "zelk").string());
  }
  std::vector<std::string> log() const { return testing::desktop_log_lines(root() / "data"); }
};

// A runtime source that never answers: the start-up stays at "preparing" for the whole test,
// holding the lifecycle lock, so that what the test sees does not race with it.
EmbeddedRuntime runtime_that_never_arrives() {
  for (;;) std::this_thread::sleep_for(1h);
}

TEST_F(RunTest, RunsFromStartToTheExitOfClosingMain) {
  set_runtime_archive_source(runtime_that_never_arrives);
  int code = -1;
  std::thread main_thread([&] { code = run_with([] { return app_shell_context(config::embedded_status_page_assets()); }); });
  auto app = shell::headless::wait_for_app(60s);
  ASSERT_TRUE(app);
  shell::AppHandle handle = app->handle();

  EXPECT_EQ(handle.core().registered_types(),
            (std::vector<std::string>{"brenvo::ZelkState", "brenvo::RuntimeState", "brenvo::LocalModelsState",
                                      "brenvo::ControlBridgeState", "brenvo::FailsafeState"}));
  EXPECT_EQ(app->page("main"), std::string(kAppPage));
  EXPECT_TRUE(handle.has_window("main"));
  EXPECT_FALSE(handle.has_window("models"));
  ASSERT_TRUE(app->flush());
  // The setup hook logged the start and started the start-up, which announced "preparing".
  EXPECT_EQ(log(), std::vector<std::string>{"desktop: Brenvo started"});
  EXPECT_EQ(app->payloads("zelk-status"), std::vector<std::string>{std::string(kPreparing)});

  // Pages reach the commands only through the allow-list.
  EXPECT_EQ(app->invoke("main", kAppPage, "zelk_status"), shell::InvokeResult(std::string(kPreparing)));
  EXPECT_EQ(app->invoke("main", "https://example.com/", "zelk_status"), refused("zelk_status"));
  EXPECT_EQ(app->invoke("main", kAppPage, "no_such_command"), refused("no_such_command"));
  EXPECT_EQ(app->invoke("main", kAppPage, "plugin:event|listen", Json{{"event", "zelk-status"}, {"handler", 1}}),
            shell::InvokeResult("1"));
  EXPECT_EQ(app->invoke("main", kAppPage, "open_external_url"),
            shell::InvokeResult(std::unexpected(std::string(
                "invalid args `url` for command `open_external_url`: command open_external_url missing required key url"))));
  EXPECT_EQ(app->invoke_bytes("main", kAppPage, "record_client_error", {1, 2}),
            shell::InvokeResult(std::unexpected(std::string(
                "invalid args `message` for command `record_client_error`: command record_client_error expected a value "
                "for key message but the IPC call used a bytes payload"))));
  EXPECT_EQ(app->invoke("main", kAppPage, "restart_zelk"), shell::InvokeResult(std::string(kPreparing)));
  EXPECT_EQ(app->payloads("zelk-status").size(), 2u);

  // Navigation asked for from another thread goes through the loop; the runtime's page may then call.
  constexpr std::string_view runtime = "http://127.0.0.1:4321/";
  ASSERT_TRUE(handle.navigate("main", runtime));
  auto missing = handle.navigate("models", runtime);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "models window does not exist");
  ASSERT_EQ(app->navigations().size(), 1u);
  EXPECT_EQ(app->navigations()[0].window, "main");
  EXPECT_EQ(app->navigations()[0].url, runtime);
  EXPECT_EQ(app->invoke("main", "http://127.0.0.1:4321/chat?x=1", "zelk_status"),
            shell::InvokeResult(std::string(kPreparing)));
  EXPECT_EQ(app->invoke("main", "http://127.0.0.1:4322/", "zelk_status"), refused("zelk_status"));
  EXPECT_EQ(app->invoke("main", "http://127.0.0.1:4321/", "record_client_error", Json{{"message", "from the runtime"}}),
            shell::InvokeResult("null"));

  // What shutdown must end: a bridge, a download and a runtime child.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  handle.state<ControlBridgeState>().handle.lock()->emplace(ControlBridgeHandle{"http://127.0.0.1:1", "token", stop});
  std::stop_source download;
  handle.state<LocalModelsState>().downloads.lock()->emplace("model-a", download);
  auto child = KeptChild::start(SpawnOptions{{"/bin/sleep", "60"}});
  ASSERT_TRUE(child) << child.error().error.text();
  pid_t pid = child->pid();
  handle.state<ZelkState>().child.lock()->emplace(std::move(*child));

  app->close_window("main");
  main_thread.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(app->exit_code(), 0);
  // shutdown ran for the exit request and again for the exit.
  EXPECT_EQ(app->payloads("llama-status"), (std::vector<std::string>{std::string(kStopped), std::string(kStopped)}));
  EXPECT_TRUE(stop->load());
  EXPECT_FALSE(handle.state<ControlBridgeState>().handle.lock()->has_value());
  EXPECT_TRUE(download.stop_requested());
  EXPECT_TRUE(handle.state<LocalModelsState>().downloads.lock()->contains("model-a"));
  EXPECT_FALSE(handle.state<ZelkState>().child.lock()->has_value());
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(handle.has_window("main"));
  // One start line per process, however often the runtime restarts; shutdown logs nothing.
  EXPECT_EQ(log(), (std::vector<std::string>{"desktop: Brenvo started", "webview: from the runtime"}));
  EXPECT_EQ(app->invoke("main", kAppPage, "zelk_status"),
            shell::InvokeResult(std::unexpected(std::string("the application has exited"))));
  EXPECT_FALSE(handle.emit("zelk-status", "{}"));
}

// The host revokes the origin of a runtime that has gone: at once no page there gets the page API,
// the window goes back to its start page and may load nothing of that origin, until the host
// navigates it there again.
TEST_F(RunTest, ARevokedOriginCallsNothingAndIsLoadedNoMoreUntilTheHostGoesThereAgain) {
  set_runtime_archive_source(runtime_that_never_arrives);
  std::thread main_thread([&] { (void)run_with([] { return app_shell_context(config::embedded_status_page_assets()); }); });
  auto app = shell::headless::wait_for_app(60s);
  ASSERT_TRUE(app);
  shell::AppHandle handle = app->handle();
  ASSERT_TRUE(app->flush());

  constexpr std::string_view runtime = "http://127.0.0.1:4321/";
  constexpr std::string_view page = "http://127.0.0.1:4321/chat?x=1";
  ASSERT_TRUE(handle.navigate("main", runtime));
  EXPECT_EQ(app->invoke("main", page, "zelk_status"), shell::InvokeResult(std::string(kPreparing)));
  EXPECT_TRUE(app->may_load(page));

  ASSERT_TRUE(handle.revoke_origin("http://127.0.0.1:4321"));
  for (std::string_view command : {"zelk_status", "restart_zelk", "record_client_error", "plugin:event|listen"}) {
    EXPECT_EQ(app->invoke("main", page, command), refused(command));
  }
  EXPECT_EQ(app->page("main"), std::string(kAppPage));
  EXPECT_EQ(app->navigations().back().url, std::string(kAppPage));
  EXPECT_EQ(app->invoke("main", kAppPage, "zelk_status"), shell::InvokeResult(std::string(kPreparing)));
  // The port, not one spelling of its origin: every name that reaches this machine's listener
  // there, and an address whose host and port cannot be read, are refused.
  struct Load {
    std::string_view url;
    bool allowed;
  };
  constexpr Load loads[] = {
      {runtime, false},
      {page, false},
      {"http://x@127.0.0.1:4321/", false},
      {"http://x:y@localhost:4321/", false},
      {"http://LOCALHOST:4321/", false},
      {"http://sub.localhost:4321/a", false},
      {"http://127.0.0.2:4321/", false},
      {"http://127.1:4321/", false},
      {"http://0x7f000001:4321/", false},
      {"http://0.0.0.0:4321/", false},
      {"http://[::1]:4321/", false},
      {"http://[0:0:0:0:0:0:0:1]:4321/", false},
      {"http://[::ffff:127.0.0.1]:4321/", false},
      {"http://machine.example:4321/", false},
      {"https://127.0.0.1:4321/", false},
      {"ws://127.0.0.1:4321/socket", false},
      {" \tHtTp://127.0.0.1:4321/", false},
      {"http://127.0.0.1:4321", false},
      {"http://127.0.0.1:99999/", false},
      {"http://[::1/", false},
      {"http:///", false},
      {"http://127.0.0.1:4322/", true},
      {"http://localhost:4322/", true},
      {"https://127.0.0.1/", true},
      {kAppPage, true},
      {"about:blank", true},
      {"data:text/html,x", true},
  };
  for (const auto& load : loads) EXPECT_EQ(app->may_load(load.url), load.allowed) << load.url;

  // A runtime ready there again.
  ASSERT_TRUE(handle.navigate("main", runtime));
  EXPECT_TRUE(app->may_load(page));
  EXPECT_EQ(app->invoke("main", page, "zelk_status"), shell::InvokeResult(std::string(kPreparing)));

  app->close_window("main");
  main_thread.join();
}

TEST(ContextThreadTest, BuildsOnALargeStackAndEndsTheProcessWhenTheBuildFails) {
  auto context = build_context_on_large_stack([] {
    // It runs on a thread of its own, named for its job, with at least 8 MiB of stack.
    pthread_attr_t attributes;
    std::size_t size = 0;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    shell::ShellContext built;
    built.page_api_global = fmt::format("{} {}", std::string(name), size >= 8u * 1024 * 1024);
    return built;
  });
  EXPECT_EQ(context.page_api_global, "app-context true");
  EXPECT_EXIT(build_context_on_large_stack([]() -> shell::ShellContext { fatal("state of the build is broken"); }),
              ::testing::ExitedWithCode(101), "state of the build is broken\nbuilding the application context failed");
}

TEST(WindowEventTest, OnlyClosingMainAsksForTheExit) {
  testing::RecordingApp rec;
  handle_window_event(shell::Window{"main", rec.app}, shell::WindowEvent{shell::WindowEventKind::Destroyed});
  handle_window_event(shell::Window{"models", rec.app}, shell::WindowEvent{shell::WindowEventKind::CloseRequested});
  EXPECT_TRUE(rec.backend.exit_codes().empty());
  handle_window_event(shell::Window{"main", rec.app}, shell::WindowEvent{shell::WindowEventKind::CloseRequested});
  EXPECT_EQ(rec.backend.exit_codes(), std::vector<int>{0});
}

class ShutdownTest : public testing::Sandbox {};

TEST_F(ShutdownTest, RepeatsHarmlesslyWithNothingStarted) {
  set_env("XDG_DATA_HOME", (root() / "data").string());
  testing::RecordingApp rec;
  register_state_holders(rec.app);
  handle_run_event(rec.app, shell::RunEvent{shell::RunEventKind::Ready, 0});
  EXPECT_TRUE(rec.backend.events().empty());
  handle_run_event(rec.app, shell::RunEvent{shell::RunEventKind::ExitRequested, 0});
  handle_run_event(rec.app, shell::RunEvent{shell::RunEventKind::Exit, 0});
  shutdown(rec.app);
  EXPECT_EQ(rec.backend.payloads("llama-status"), std::vector<std::string>(3, std::string(kStopped)));
  EXPECT_EQ(rec.backend.events().size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(root() / "data" / "com.brenvo.app" / "logs" / "desktop.log"));
}

}  // namespace
}  // namespace brenvo
