// A runtime that ends after the host showed it: the end by itself is shown as a failed start with
// the runtime's output, its origin is revoked and Retry starts it again; a stop by the host is
// never taken for such an end; and a keeper killed outright leaves nothing of the runtime's.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/startup.hpp"
#include "platform/runtime/embedded_runtime.hpp"
#include "platform/zelk/process.hpp"
#include "startup/host_fixture.hpp"
#include "support/processes.hpp"
#include "support/zelk_watch_hook.hpp"

namespace brenvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

template <class Predicate>
bool eventually(Predicate done) {
  for (int i = 0; i < 24000; ++i) {  // a hang guard, not a timing check
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The parent pid in /proc/<pid>/stat: for the runtime, its keeper.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  char state = 0;
  int parent = -1;
  return std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 ? parent : -1;
}

class RuntimeEndTest : public testing::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    set_runtime_archive_source(embedded_runtime);
  }

  ZelkState& zelk() const { return app().state<ZelkState>(); }
  // The runtime in the slot and its run; nothing when the slot is empty.
  std::optional<std::pair<pid_t, std::uint64_t>> runtime() const {
    auto slot = zelk().child.lock();
    if (!*slot) return std::nullopt;
    return std::pair<pid_t, std::uint64_t>((*slot)->pid(), zelk().run.id);
  }

  std::string exited_message() const { return "Zelk exited; see " + zelk_log().string(); }

  // A helper the stand-in runtime started runs while its pid file names a live process whose
  // command line holds that file.
  static bool runs(const fs::path& pid_file) {
    std::ifstream in(pid_file);
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0) return false;
    auto args = testing::proc_entries(std::to_string(pid), "cmdline");
    return std::find(args.begin(), args.end(), pid_file.string()) != args.end();
  }
};

// ----- An end by itself after "ready" -----

struct EndCase {
  std::string name;
  std::function<void(RuntimeEndTest&, const fs::path& plugin)> prepare;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class EndAfterReadyTest : public RuntimeEndTest, public ::testing::WithParamInterface<EndCase> {
 public:
  using RuntimeEndTest::root;
  using Sandbox::write;
};

TEST_P(EndAfterReadyTest, IsShownAsAFailedStartWithTheRuntimesOutputAndRetryStartsItAgain) {
  const EndCase& c = GetParam();
  testing::WatchEnds watches;
  if (c.prepare) c.prepare(*this, root() / "plugins" / "talker");
  run_startup(app());
  ZelkStatus ready = status();
  ASSERT_EQ(ready.state, "ready") << json::dump_compact(to_json(ready));
  auto first = runtime();
  ASSERT_TRUE(first);

  // A crash, the OOM killer or a user's kill: the host stopped nothing.
  ASSERT_EQ(::kill(first->first, SIGKILL), 0);
  ASSERT_TRUE(watches.wait_for(first->second));

  ZelkStatus shown = status();
  EXPECT_EQ(shown.state, "failed");
  EXPECT_EQ(shown.message, exited_message());
  EXPECT_FALSE(shown.url);
  // Never searched for a plugin that failed to load: this was no start-up.
  EXPECT_FALSE(shown.recovery);
  EXPECT_FALSE(failsafe().pending);
  // No log before this launch: all of "zelk.log" is its output, which names where it listened.
  const std::string output = read(zelk_log());
  EXPECT_NE(output.find("listening on " + *ready.url), std::string::npos) << output;
  EXPECT_EQ(shown.startup_log, append_profile_diagnostics(output));
  EXPECT_EQ(states(), (Strings{"installing", "starting", "ready", "failed"}));
  // One line, written before the status turned "failed".
  EXPECT_EQ(log(), Strings{"Zelk startup: " + exited_message()});
  EXPECT_EQ(backend().logs_at_failure(), std::vector<Strings>{log()});
  // Its origin is no longer vouched for, and the window went back to the status page.
  EXPECT_EQ(backend().revocations(), Strings{*ready.url});

  // The status page's Retry starts it again.
  const std::size_t before = read(zelk_log()).size();
  start_zelk(app());
  settle();
  ZelkStatus again = status();
  ASSERT_EQ(again.state, "ready") << json::dump_compact(to_json(again));
  EXPECT_EQ(backend().navigations(), (Strings{*ready.url + "/", *again.url + "/"}));
  auto second = runtime();
  ASSERT_TRUE(second);

  // Its end shows only what it wrote since its own launch.
  ASSERT_EQ(::kill(second->first, SIGKILL), 0);
  ASSERT_TRUE(watches.wait_for(second->second));
  EXPECT_EQ(status().startup_log, append_profile_diagnostics(read(zelk_log()).substr(before)));
  EXPECT_NE(status().startup_log->find("listening on " + *again.url), std::string::npos);
  EXPECT_EQ(status().startup_log->find("listening on " + *ready.url), std::string::npos);
  EXPECT_EQ(log(), (Strings{"Zelk startup: " + exited_message(), "Zelk startup: " + exited_message()}));
  EXPECT_EQ(backend().revocations(), (Strings{*ready.url, *again.url}));
}

INSTANTIATE_TEST_SUITE_P(
    RuntimeEnd, EndAfterReadyTest,
    ::testing::Values(EndCase{"Killed", nullptr},
                      // A plugin whose loader merely prints what a failed load prints, and loads.
                      EndCase{"OutputNamesAPluginThatFailedToLoad",
                              [](RuntimeEndTest& t, const fs::path& plugin) {
                                auto& test = static_cast<EndAfterReadyTest&>(t);
                                test.write(plugin / "package.json",
                                           R"({"name": "@user/talker", "version": "1.0.0", "zelk": {"loaders": )"
                                           R"([{"id": "talk", "path": "./loader.js"}]}})");
                                test.write(plugin / "loader.js",
                                           "module.exports = (context) => context.log("
                                           "'failed to import loader entry talk (@user/talker): Error: only talk');\n");
                                const fs::path profile = test.root() / "zelk" / "profiles" / "brenvo";
                                fs::create_directories(profile / "node_modules" / "@user");
                                fs::create_directory_symlink(plugin, profile / "node_modules" / "@user" / "talker");
                                test.write(profile / "package.json",
                                           R"({"dependencies": {"@user/talker": "link:../../../plugins/talker"}, )"
                                           R"("zelk": {"profile": {"bundles": ["@user/talker"]}}})");
                              }}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

// ----- A stop by the host -----

struct StopCase {
  std::string name;
  std::function<void(RuntimeEndTest&)> stop;
  Strings states_after_ready;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class HostStopTest : public RuntimeEndTest, public ::testing::WithParamInterface<StopCase> {
 public:
  using RuntimeEndTest::app;
  using RuntimeEndTest::settle;
};

// Never shown as an end by itself, however the runtime's end and the watch's wake-up fall; the
// runtime the window showed has its origin revoked before its port is free.
TEST_P(HostStopTest, IsNeverShownAsAnEndAndRevokesTheShownRuntimesOrigin) {
  const StopCase& c = GetParam();
  testing::WatchEnds watches;
  run_startup(app());
  ZelkStatus ready = status();
  ASSERT_EQ(ready.state, "ready") << json::dump_compact(to_json(ready));
  auto shown = runtime();
  ASSERT_TRUE(shown);

  c.stop(*this);
  ASSERT_TRUE(watches.wait_for(shown->second));

  Strings expected{"installing", "starting", "ready"};
  expected.insert(expected.end(), c.states_after_ready.begin(), c.states_after_ready.end());
  EXPECT_EQ(states(), expected);
  EXPECT_EQ(log(), Strings{});
  EXPECT_EQ(::kill(shown->first, 0), -1);
  EXPECT_EQ(backend().revocations(), Strings{*ready.url});
}

INSTANTIATE_TEST_SUITE_P(
    RuntimeEnd, HostStopTest,
    ::testing::Values(
        // The status page's or the runtime page's Retry while the runtime is shown.
        StopCase{"RetryWhileReady",
                 [](RuntimeEndTest& t) {
                   auto& test = static_cast<HostStopTest&>(t);
                   start_zelk(test.app());
                   test.settle();
                 },
                 {"preparing", "starting", "ready"}},
        // What a plugin recovery runs: a start-up of its own, without "preparing".
        StopCase{"AStartupOfARecovery",
                 [](RuntimeEndTest& t) { run_startup(static_cast<HostStopTest&>(t).app()); }, {"starting", "ready"}},
        StopCase{"TheStopOfAStartup", [](RuntimeEndTest& t) { stop_zelk(static_cast<HostStopTest&>(t).app()); }, {}}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

// Closing the window: the windows close with the host, so nothing is revoked, and nothing fails.
TEST_F(RuntimeEndTest, TheHostsEndIsNeverShownAsAnEnd) {
  testing::WatchEnds watches;
  run_startup(app());
  ASSERT_EQ(status().state, "ready");
  auto shown = runtime();
  ASSERT_TRUE(shown);
  shutdown(app());
  ASSERT_TRUE(watches.wait_for(shown->second));
  EXPECT_EQ(states(), (Strings{"installing", "starting", "ready"}));
  EXPECT_EQ(log(), Strings{});
}

// ----- The keeper killed outright -----

struct KeeperCase {
  std::string name;
  std::string mode;  // added to the stand-in's switches
  bool ready;        // the runtime was shown before its keeper was killed
  bool then_retry;   // the next start follows; otherwise the host's end
};

void PrintTo(const KeeperCase& c, std::ostream* out) { *out << c.name; }

class KilledKeeperTest : public RuntimeEndTest, public ::testing::WithParamInterface<KeeperCase> {};

// What the runtime started, a helper in its process group and one in a session of its own, is
// ended as soon as the host learns that the keeper is gone, and is looked for again by the next
// start and the host's end; the end is shown as the runtime's.
TEST_P(KilledKeeperTest, LeavesNothingOfTheRuntimesAndIsShownAsItsEnd) {
  const KeeperCase& c = GetParam();
  testing::WatchEnds watches;
  const fs::path in_group = root() / "helper-in-group.pid";
  const fs::path own_session = root() / "helper-own-session.pid";
  set_env("ZELK_STANDIN_MODE",
          "grandchild=" + in_group.string() + ",detached-grandchild=" + own_session.string() + c.mode);
  start_zelk(app());
  ASSERT_TRUE(eventually([&] {
    if (!runs(in_group) || !runs(own_session)) return false;
    return !c.ready || status().state == "ready";
  })) << json::dump_compact(to_json(status()));
  auto run = runtime();
  ASSERT_TRUE(run);
  const pid_t keeper = parent_of(run->first);
  ASSERT_GT(keeper, 1);
  ASSERT_NE(keeper, ::getpid());

  ASSERT_EQ(::kill(keeper, SIGKILL), 0);
  ASSERT_TRUE(watches.wait_for(run->second));
  settle();

  ZelkStatus shown = status();
  EXPECT_EQ(shown.state, "failed");
  EXPECT_EQ(shown.message, (c.ready ? "Zelk exited; see " : "Zelk exited before becoming ready; see ") +
                               zelk_log().string());
  // Ended before the host showed that the runtime had.
  EXPECT_FALSE(runs(in_group));
  EXPECT_FALSE(runs(own_session));

  if (c.then_retry) {
    set_env("ZELK_STANDIN_MODE", std::nullopt);
    start_zelk(app());
    settle();
    EXPECT_EQ(status().state, "ready");
  } else {
    shutdown(app());
  }
  EXPECT_FALSE(runs(in_group));
  EXPECT_FALSE(runs(own_session));
  for (const auto& file : {in_group, own_session}) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (runs(file) && in >> pid) ::kill(pid, SIGKILL);
  }
}

INSTANTIATE_TEST_SUITE_P(
    RuntimeEnd, KilledKeeperTest,
    ::testing::Values(KeeperCase{"AfterReadyThenTheNextStart", "", true, true},
                      KeeperCase{"AfterReadyThenTheHostsEnd", "", true, false},
                      KeeperCase{"WhileTheHostWaitedThenTheHostsEnd", ",never-ready", false, false}),
    [](const ::testing::TestParamInfo<KeeperCase>& info) { return info.param.name; });

}  // namespace
}  // namespace brenvo
