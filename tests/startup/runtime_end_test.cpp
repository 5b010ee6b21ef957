// A runtime that ends after the host showed it: the end by itself is shown as a failed start with
// the runtime's output, its origin is revoked and Retry starts it again, also while a helper of the
// dead runtime cannot end; a stop by the host is never taken for such an end; and a keeper killed
// outright leaves nothing of the runtime's, helpers that carry no mark but the runtime's cgroup
// included.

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
#include "os/cgroup.hpp"
#include "platform/runtime/embedded_runtime.hpp"
#include "platform/zelk/process.hpp"
#include "startup/host_fixture.hpp"
#include "support/cgroup_hooks.hpp"
#include "support/hung_fuse.hpp"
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
  static pid_t pid_in(const fs::path& pid_file) {
    std::ifstream in(pid_file);
    pid_t pid = 0;
    return in >> pid ? pid : 0;
  }
  // Ends a helper a failed test left running.
  static void end_if_running(const fs::path& pid_file) {
    if (runs(pid_file)) ::kill(pid_in(pid_file), SIGKILL);
  }
};

std::string milliseconds(std::chrono::steady_clock::duration took) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + " ms";
}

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

// ----- A helper that cannot end at once -----

// A helper of the runtime holds a file of a file system that never answers (as a hung network
// file system): once killed, its end waits in the kernel for as long as the file system hangs.
// The runtime's end is shown all the same, its origin revoked; Retry starts a new runtime, whose
// own helper holds the file too; and the host's end goes through, all while both helpers hang.
TEST_F(RuntimeEndTest, AHelperThatCannotEndHoldsBackNeitherTheEndNorRetryNorTheHostsEnd) {
  auto fuse = testing::HungFileSystem::mount(root() / "hung");
  if (!fuse) GTEST_SKIP() << fuse.error();
  const fs::path helper = root() / "helper.pid";
  testing::WatchEnds watches;
  set_env("ZELK_STANDIN_MODE", "grandchild=" + helper.string() + ",helper-opens=" + (*fuse)->file().string());
  run_startup(app());
  ZelkStatus ready = status();
  ASSERT_EQ(ready.state, "ready") << json::dump_compact(to_json(ready));
  // The helper holds the file: the runtime went on only once it did.
  ASSERT_TRUE(runs(helper)) << read(helper);
  const pid_t first_helper = pid_in(helper);
  auto first = runtime();
  ASSERT_TRUE(first);

  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(first->first, SIGKILL), 0);
  // A hang guard only; the time it took is reported.
  bool ended = false;
  for (int i = 0; i < 120000 && !ended; ++i) {
    ended = !backend().revocations().empty() && !log().empty();
    if (!ended) std::this_thread::sleep_for(1ms);
  }
  const auto took = std::chrono::steady_clock::now() - killed;
  ASSERT_TRUE(ended) << "the runtime's end was not shown while its helper hung";
  ASSERT_TRUE(watches.wait_for(first->second));
  EXPECT_EQ(status().state, "failed");
  EXPECT_EQ(status().message, exited_message());
  EXPECT_EQ(log(), Strings{"Zelk startup: " + exited_message()});
  EXPECT_EQ(backend().revocations(), Strings{*ready.url});
  // The keeper killed the helper, whose end waits in the file system.
  ASSERT_TRUE(eventually([&] { return (*fuse)->flushes_waiting() > 0; }));
  EXPECT_FALSE(testing::process_has_ended(first_helper));

  start_zelk(app());
  settle();
  ZelkStatus again = status();
  ASSERT_EQ(again.state, "ready") << json::dump_compact(to_json(again));
  EXPECT_NE(again.url, ready.url);
  ASSERT_TRUE(runs(helper)) << read(helper);
  const pid_t second_helper = pid_in(helper);
  EXPECT_FALSE(testing::process_has_ended(first_helper));

  const auto ending = std::chrono::steady_clock::now();
  shutdown(app());
  const auto end_took = std::chrono::steady_clock::now() - ending;
  ASSERT_TRUE(eventually([&] { return (*fuse)->flushes_waiting() > 1; }));
  for (pid_t hung : {first_helper, second_helper}) {
    EXPECT_FALSE(testing::process_has_ended(hung)) << "the file system let a helper end: nothing was shown";
  }
  std::printf("with helpers that cannot end: the end shown and the origin revoked %s after the kill; "
              "the host's end took %s\n",
              milliseconds(took).c_str(), milliseconds(end_took).c_str());

  // The file system goes, and the helpers' ends with it.
  fuse->reset();
  for (pid_t hung : {first_helper, second_helper}) {
    EXPECT_TRUE(eventually([&] { return testing::process_has_ended(hung); })) << hung;
  }
}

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
  EXPECT_EQ(::kill(shown->first, 0), -1) << testing::read_proc_text("/proc/" + std::to_string(shown->first) + "/stat");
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
  bool cgroup = true;  // false: as on a system that delegates no cgroup, the marks alone reach them
};

void PrintTo(const KeeperCase& c, std::ostream* out) { *out << c.name; }

class KilledKeeperTest : public RuntimeEndTest, public ::testing::WithParamInterface<KeeperCase> {};

// What the runtime started, a helper in its process group and one in a session of its own, is
// ended as soon as the host learns that the keeper is gone, and is looked for again by the next
// start and the host's end; the end is shown as the runtime's.
TEST_P(KilledKeeperTest, LeavesNothingOfTheRuntimesAndIsShownAsItsEnd) {
  const KeeperCase& c = GetParam();
  std::optional<testing::WithoutCgroup> without_cgroup;
  if (!c.cgroup) without_cgroup.emplace();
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
                      KeeperCase{"WhileTheHostWaitedThenTheHostsEnd", ",never-ready", false, false},
                      KeeperCase{"WithoutACgroupAfterReadyThenTheNextStart", "", true, true, false},
                      KeeperCase{"WithoutACgroupWhileTheHostWaitedThenTheHostsEnd", ",never-ready", false, false, false}),
    [](const ::testing::TestParamInfo<KeeperCase>& info) { return info.param.name; });

// ----- Helpers that carry no mark but the runtime's cgroup -----

struct MarklessCase {
  std::string name;
  std::string mode;  // the helper's switch
};

void PrintTo(const MarklessCase& c, std::ostream* out) { *out << c.name; }

class MarklessHelperTest : public RuntimeEndTest, public ::testing::WithParamInterface<MarklessCase> {};

// A helper in a session of its own that was started without the bridge token, or wrote over it in
// its own environment: nothing of the runtime's marks it but the runtime's cgroup, where the
// system delegates one, and it ends with that cgroup when the keeper is killed outright. (A
// non-dumpable one is seen from the real program, which runs as a user's would, in
// tests/window/runtime_end_window_test.cpp.)
TEST_P(MarklessHelperTest, EndsWithTheRuntimesCgroupWhenItsKeeperIsKilled) {
  const MarklessCase& c = GetParam();
  if (auto probe = ProcessCgroup::create(); !probe) {
    GTEST_SKIP() << "the system delegates no cgroup to this process: " << probe.error().text();
  }
  testing::WatchEnds watches;
  const fs::path helper = root() / "helper.pid";
  set_env("ZELK_STANDIN_MODE", "detached-grandchild=" + helper.string() + "," + c.mode);
  start_zelk(app());
  ASSERT_TRUE(eventually([&] { return runs(helper) || read(helper).starts_with("refused: "); }));
  if (!runs(helper)) GTEST_SKIP() << "the system refuses the helper's " << c.mode << ": " << read(helper);
  ASSERT_TRUE(eventually([&] { return status().state == "ready"; })) << json::dump_compact(to_json(status()));
  auto run = runtime();
  ASSERT_TRUE(run);
  const pid_t keeper = parent_of(run->first);
  ASSERT_GT(keeper, 1);

  ASSERT_EQ(::kill(keeper, SIGKILL), 0);
  ASSERT_TRUE(watches.wait_for(run->second));
  EXPECT_TRUE(eventually([&] { return !runs(helper); }));
  EXPECT_EQ(status().message, exited_message());
  end_if_running(helper);
}

INSTANTIATE_TEST_SUITE_P(RuntimeEnd, MarklessHelperTest,
                         ::testing::Values(MarklessCase{"StartedWithoutTheToken", "helper-without-token"},
                                           MarklessCase{"WroteOverTheToken", "helper-overwrites-token"}),
                         [](const ::testing::TestParamInfo<MarklessCase>& info) { return info.param.name; });

}  // namespace
}  // namespace brenvo
