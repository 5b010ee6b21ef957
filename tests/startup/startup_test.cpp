// The start-up sequence with the runtime archive built into the host: installation and reuse,
// the profile, the control bridge, the launch of the stand-in runtime, every failure shape,
// the plugin recovery round trip, restarts and a shutdown that overtakes a start-up.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "app/startup.hpp"
#include "bridge/bridge_client.hpp"
#include "features/local_models/state.hpp"
#include "platform/runtime/embedded_runtime.hpp"
#include "platform/runtime/state.hpp"
#include "platform/zelk/process.hpp"
#include "shell/headless/headless_shell.hpp"
#include "startup/host_fixture.hpp"
#include "support/processes.hpp"
#include "support/seccomp.hpp"
#include "support/zelk_watch_hook.hpp"

#ifndef BRENVO_RECOVERY_HOST
#error "BRENVO_RECOVERY_HOST must name the recovery host program"
#endif

namespace brenvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

const PluginLoadFailure kBroken{"boom", "@user/broken", "Error: boom"};

// The built-in archive cut short: its size no longer matches its manifest.
EmbeddedRuntime short_runtime() {
  EmbeddedRuntime runtime = embedded_runtime();
  runtime.archive = runtime.archive.first(runtime.archive.size() / 2);
  return runtime;
}

// The built-in archive with damaged compressed data near its start.
EmbeddedRuntime damaged_runtime() {
  static const std::vector<std::byte> bytes = [] {
    auto archive = embedded_runtime().archive;
    std::vector<std::byte> copy(archive.begin(), archive.end());
    for (std::size_t i = 1000; i < 1400 && i < copy.size(); ++i) copy[i] = ~copy[i];
    return copy;
  }();
  return EmbeddedRuntime{embedded_runtime().outer_manifest, bytes};
}

std::string status_text(const json::Json& status) { return status.dump(); }

// What GET "/v1/state" answers for the lite runtime that is recorded.
std::string lite_state(const RuntimeManifest& manifest) {
  json::Json versions = {{"brenvo", "v0.1.3"},
                         {"llamaCpp", nullptr},
                         {"node", manifest.versions.node},
                         {"pnpm", manifest.versions.pnpm},
                         {"zelk", manifest.versions.zelk}};
  return json::dump_compact(json::Json{{"hardware", {{"platform", "unavailable"}}},
                                       {"llama", {{"state", "stopped"}}},
                                       {"models", json::Json::array()},
                                       {"runtime", {{"edition", "lite"}}},
                                       {"versions", versions}});
}

// The stand-in runtime's page shows the host's state only when it reached the bridge with the
// address and token it was given, and only to its page in the window, which gets the run's page
// token from the host.
void expect_runtime_page_reaches_the_bridge(const shell::AppHandle& app, const std::string& runtime_url) {
  auto token = zelk_page_token(app, runtime_url + "/");
  ASSERT_TRUE(token) << token.error();
  testing::HttpReply refused = testing::http_call(runtime_url, {"GET", "/brenvo/state"});
  EXPECT_EQ(refused.status, 403) << refused.body;
  testing::HttpReply section =
      testing::http_call(runtime_url, {"GET", "/brenvo/state", {"X-Brenvo-Page-Token: " + *token}});
  EXPECT_EQ(section.status, 200) << section.error;
  auto shown = json::Json::parse(section.body, nullptr, false);
  ASSERT_TRUE(shown.is_object()) << section.body;
  EXPECT_EQ(shown["status"], "ok") << section.body;
  EXPECT_NE(shown["html"].get<std::string>().find("Runtime edition: <strong>lite</strong>"), std::string::npos)
      << section.body;
}

bool contains(const Strings& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

class StartupTest : public testing::HostTest {
 public:
  // Used by the failure cases' preparations.
  using HostTest::app;
  using HostTest::backend;
  using HostTest::data_dir;
  using HostTest::profile_dir;
  using HostTest::root;
  using HostTest::status;
  using HostTest::zelk_log;
  using Sandbox::set_env;
  using Sandbox::write;

  void SetUp() override {
    HostTest::SetUp();
    set_runtime_archive_source(embedded_runtime);
  }

  // The user's own bundle, whose loader throws: installed outside the profile, linked into the
  // profile's node_modules and named in its package.json.
  void add_broken_plugin(const std::string& loader = "throw new Error('boom');\n") {
    fs::path package = root() / "plugins" / "broken";
    write(package / "package.json",
          R"({"name": "@user/broken", "version": "1.0.0", "zelk": {"loaders": [{"id": "boom", "path": "./loader.js"}]}})");
    write(package / "loader.js", loader);
    fs::create_directories(broken_link().parent_path());
    fs::create_directory_symlink(package, broken_link());
    write(profile_dir() / "package.json",
          R"({"dependencies": {"@user/broken": "link:../../../plugins/broken"}, "zelk": {"profile": {"bundles": ["@user/broken"]}}})");
  }
  fs::path broken_link() const { return profile_dir() / "node_modules" / "@user" / "broken"; }

  fs::path record_path() const { return root() / "record.json"; }
  json::Json record() const { return json::Json::parse(read(record_path())); }

  Strings plugin_failsafe_lines() const {
    Strings out;
    for (const auto& line : log()) {
      if (line.starts_with("plugin failsafe: ")) out.push_back(line);
    }
    return out;
  }

  ZelkState& zelk() const { return app().state<ZelkState>(); }
  bool child_running() const { return zelk().child.lock()->has_value(); }
};

template <class Predicate>
bool eventually(Predicate done) {
  for (int i = 0; i < 24000; ++i) {  // a hang guard, not a timing check
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// ----- Failures: one desktop-log line, then "failed" in its shape -----

enum class Shape {
  ErrorTextAndDiagnostics,   // a DesktopError: its text, then the profile diagnostics
  OutputAndDiagnostics,      // a launch failure: the runtime's output, then the diagnostics
  Recovery,                  // the runtime named a plugin that failed to load
};

struct FailureCase {
  std::string name;
  std::function<void(StartupTest&)> prepare;
  Strings states;
  // The exact message, or a part of it when the rest comes from a library.
  std::function<std::string(StartupTest&)> message;
  bool message_is_part = false;
  Shape shape = Shape::ErrorTextAndDiagnostics;
  bool logged = true;
  bool runtime_recorded = false;
  // The failure offered for recovery (shape Recovery).
  std::function<PluginLoadFailure(StartupTest&)> recovery = [](StartupTest&) { return kBroken; };
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class StartupFailureTest : public StartupTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartupFailureTest, IsLoggedOnceAndThenShownAsFailed) {
  const FailureCase& c = GetParam();
  c.prepare(*this);
  start_zelk(app());
  settle();

  EXPECT_EQ(states(), c.states);
  ZelkStatus shown = status();
  ASSERT_EQ(shown.state, "failed");
  EXPECT_EQ(json::dump_compact(to_json(shown)), backend().payloads("zelk-status").back());
  EXPECT_FALSE(shown.url);
  ASSERT_TRUE(shown.message);
  const std::string expected_message = c.message(*this);
  if (c.message_is_part) {
    EXPECT_NE(shown.message->find(expected_message), std::string::npos) << *shown.message;
  } else {
    EXPECT_EQ(*shown.message, expected_message);
  }

  // One line with the text alone, written before the status turned "failed".
  Strings expected_log;
  if (c.logged) expected_log = {"Zelk startup: " + *shown.message};
  EXPECT_EQ(log(), expected_log);
  EXPECT_EQ(backend().logs_at_failure(), std::vector<Strings>{expected_log});

  switch (c.shape) {
    case Shape::ErrorTextAndDiagnostics:
      EXPECT_FALSE(shown.recovery);
      EXPECT_EQ(shown.startup_log, append_profile_diagnostics(*shown.message));
      EXPECT_FALSE(failsafe().pending);
      break;
    case Shape::OutputAndDiagnostics: {
      EXPECT_FALSE(shown.recovery);
      // No log before this start: all of "zelk.log" is this launch's output.
      std::string output = read(zelk_log());
      EXPECT_NE(output.find("zelk stand-in: exit-before-ready switch set, exiting with status 3\n"), std::string::npos);
      EXPECT_EQ(shown.startup_log, append_profile_diagnostics(output));
      EXPECT_FALSE(failsafe().pending);
      break;
    }
    case Shape::Recovery:
      EXPECT_EQ(shown.recovery, c.recovery(*this));
      EXPECT_FALSE(shown.startup_log);
      EXPECT_EQ(failsafe().pending, shown.recovery);
      break;
  }
  EXPECT_FALSE(failsafe().recovering);
  EXPECT_EQ(current_runtime(app().state<RuntimeState>()).has_value(), c.runtime_recorded);
  EXPECT_FALSE(child_running());
}

std::string exited_message(StartupTest& t) { return "Zelk exited before becoming ready; see " + t.zelk_log().string(); }

const Strings kFailedAfterLaunch = {"preparing", "installing", "starting", "failed"};

INSTANTIATE_TEST_SUITE_P(
    Startup, StartupFailureTest,
    ::testing::Values(
        FailureCase{"ArchiveSizeDoesNotMatch", [](StartupTest&) { set_runtime_archive_source(short_runtime); },
                    {"preparing", "failed"},
                    [](StartupTest&) { return std::string("embedded runtime archive size does not match manifest"); }},
        FailureCase{"ArchiveIsDamaged", [](StartupTest&) { set_runtime_archive_source(damaged_runtime); },
                    {"preparing", "installing", "failed"},
                    [](StartupTest&) { return std::string("gzip stream: "); },
                    true},
        FailureCase{"RuntimeDirectoryIsAFile",
                    [](StartupTest& t) { t.write(t.data_dir() / "runtime", "not a directory"); },
                    {"preparing", "failed"},
                    [](StartupTest& t) {
                      return "create runtime directory (" + (t.data_dir() / "runtime").string() + "): ";
                    },
                    true},
        // The log lives in the data directory too: the failure goes unlogged, and nothing breaks.
        FailureCase{"DataDirectoryCannotBeCreated",
                    [](StartupTest& t) {
                      t.write(t.root() / "blocked", "a file");
                      t.set_env("XDG_DATA_HOME", (t.root() / "blocked").string());
                    },
                    {"preparing", "failed"},
                    [](StartupTest& t) {
                      return "create app local data directory (" + (t.root() / "blocked" / "com.brenvo.app").string() +
                             "): Not a directory (os error 20)";
                    },
                    false, Shape::ErrorTextAndDiagnostics, false},
        // The runtime was installed and recorded before the profile step failed.
        FailureCase{"ProfileIsNotAnObject", [](StartupTest& t) { t.write(t.profile_dir() / "package.json", "[1, 2]\n"); },
                    {"preparing", "installing", "failed"},
                    [](StartupTest&) { return std::string("Brenvo profile package.json must be an object"); },
                    false, Shape::ErrorTextAndDiagnostics, true, true},
        FailureCase{"RuntimeExitsBeforeReady",
                    [](StartupTest& t) { t.set_env("ZELK_STANDIN_MODE", "exit-before-ready"); }, kFailedAfterLaunch,
                    exited_message, false, Shape::OutputAndDiagnostics, true, true},
        FailureCase{"PluginFailsToLoad", [](StartupTest& t) { t.add_broken_plugin(); }, kFailedAfterLaunch,
                    exited_message, false, Shape::Recovery, true, true},
        FailureCase{"BundleCannotBeResolved",
                    [](StartupTest& t) {
                      t.write(t.profile_dir() / "package.json", R"({"zelk": {"profile": {"bundles": ["@user/missing"]}}})");
                    },
                    kFailedAfterLaunch, exited_message, false, Shape::Recovery, true, true,
                    [](StartupTest& t) {
                      return PluginLoadFailure{"@user/missing", "@user/missing",
                                               "cannot resolve profile bundle \"@user/missing\" from " +
                                                   t.profile_dir().string()};
                    }},
        // "ready" was set before the window could not be shown; "failed" replaces it.
        FailureCase{"WindowCannotBeNavigated", [](StartupTest& t) { t.backend().fail_navigation = true; },
                    {"preparing", "installing", "starting", "ready", "failed"},
                    [](StartupTest&) { return std::string("open Zelk: the window is gone"); },
                    false, Shape::ErrorTextAndDiagnostics, true, true}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// A system that refuses to run the runtime's keeper from memory (a hardened kernel setting, a
// security policy): the start fails with that said in plain words, logged once, and shown with
// that text alone, since the profile's files have no part in it.
TEST_F(StartupTest, AKeeperTheSystemRefusesFailsTheStartInPlainWordsWithoutTheProfileFiles) {
  auto answer = testing::answer_in_forked_copy([] { return testing::refuse_system_call(SYS_execveat, EPERM); }, [this] {
    start_zelk(app());
    settle();
    json::Json seen = {{"states", states()}, {"status", json::Json::parse(json::dump_compact(to_json(status())))}, {"log", log()}};
    return seen.dump();
  });
  ASSERT_TRUE(answer) << "seccomp filters are not available";
  ASSERT_TRUE(*answer) << answer->error();
  const json::Json seen = json::Json::parse(**answer);
  const std::string message =
      "Zelk cannot start: this system does not let Brenvo run its process keeper from memory "
      "(exec: Operation not permitted (os error 1))";
  EXPECT_EQ(seen["states"], json::Json(kFailedAfterLaunch));
  EXPECT_EQ(seen["status"], (json::Json{{"state", "failed"}, {"message", message}, {"url", nullptr}, {"startupLog", message}}));
  EXPECT_EQ(seen["log"], json::Json(Strings{"Zelk startup: " + message}));
}

// ----- The plugin recovery round trip -----

TEST_F(StartupTest, RecoveryRemovesTheBrokenPluginWithTheRuntimesCommandAndStartsAgain) {
  add_broken_plugin();
  start_zelk(app());
  settle();
  ASSERT_EQ(status().recovery, kBroken) << status_text(statuses().back());

  // The runtime refuses the removal: the failure is shown again and may be retried.
  set_env("ZELK_STANDIN_MODE", "plugin-remove-fail");
  auto accepted = recover_failed_plugin(app());
  ASSERT_TRUE(accepted) << accepted.error().text();
  EXPECT_EQ(accepted->state, "recovering");
  EXPECT_EQ(accepted->message, "正在移除插件 @user/broken…");
  settle();
  const std::string refusal =
      "无法移除插件 @user/broken：cannot remove plugin @user/broken: failing as ZELK_STANDIN_MODE asks";
  ZelkStatus failed = ZelkStatus::of("failed");
  failed.message = refusal;
  failed.recovery = kBroken;
  EXPECT_EQ(status(), failed);
  EXPECT_EQ(states(), (Strings{"preparing", "installing", "starting", "failed", "recovering", "failed"}));
  EXPECT_EQ(failsafe().pending, kBroken);
  EXPECT_FALSE(failsafe().recovering);
  EXPECT_EQ(plugin_failsafe_lines(), Strings{"plugin failsafe: " + refusal});
  EXPECT_TRUE(fs::is_symlink(broken_link()));

  // Now the runtime removes it, and the start-up that follows reuses the installation.
  set_env("ZELK_STANDIN_MODE", std::nullopt);
  ASSERT_TRUE(recover_failed_plugin(app()));
  settle();
  EXPECT_EQ(states(), (Strings{"preparing", "installing", "starting", "failed", "recovering", "failed", "recovering",
                               "starting", "ready"}));
  ZelkStatus ready = status();
  ASSERT_EQ(ready.state, "ready");
  ASSERT_TRUE(ready.url);
  EXPECT_EQ(backend().navigations(), Strings{*ready.url + "/"});
  EXPECT_EQ(plugin_failsafe_lines(), (Strings{"plugin failsafe: " + refusal,
                                              "plugin failsafe: removed @user/broken after startup load failure"}));
  EXPECT_FALSE(failsafe().pending);
  EXPECT_FALSE(failsafe().recovering);

  // The runtime's own command took the bundle out of the profile and unlinked it; the user's
  // package itself stays where it was.
  EXPECT_FALSE(fs::exists(fs::symlink_status(broken_link())));
  EXPECT_TRUE(fs::exists(root() / "plugins" / "broken" / "loader.js"));
  auto manifest = json::Json::parse(read(profile_dir() / "package.json"));
  EXPECT_FALSE(manifest["dependencies"].contains("@user/broken"));
  for (const auto& bundle : manifest["zelk"]["profile"]["bundles"]) EXPECT_NE(bundle, "@user/broken");
  EXPECT_TRUE(child_running());
  expect_runtime_page_reaches_the_bridge(app(), *ready.url);
}

// A plugin that starts helpers and then fails to load, as the failsafe meets it: no helper is left
// after the start-up has failed, after a retry, or after the host's end.
TEST_F(StartupTest, HelpersOfAPluginThatFailsToLoadEndWithTheRuntime) {
  const std::vector<std::pair<std::string, bool>> helpers = {
      {(root() / "helper-in-the-group").string(), false},
      {(root() / "helper-in-a-session-of-its-own").string(), true},
  };
  std::string loader = "const { spawn } = require('node:child_process');\n";
  for (const auto& [marker, own_session] : helpers) {
    loader += "spawn(process.execPath, ['-e', 'setInterval(() => {}, 1 << 30)', " + json::Json(marker).dump() +
              "], { stdio: 'ignore', detached: " + (own_session ? "true" : "false") + " }).unref();\n";
  }
  add_broken_plugin(loader + "throw new Error('boom');\n");
  auto left = [&] {
    Strings running;
    // A bound only: the kernel ends a killed process a moment after the signal.
    for (int i = 0; i < 2000; ++i) {
      running.clear();
      for (const auto& [marker, own_session] : helpers) {
        for (const auto& pid : testing::processes_running(marker)) running.push_back(marker + " " + pid);
      }
      if (running.empty()) break;
      std::this_thread::sleep_for(5ms);
    }
    return running;
  };
  start_zelk(app());
  settle();
  ASSERT_EQ(status().recovery, kBroken) << status_text(statuses().back());
  EXPECT_EQ(left(), Strings{}) << "after the first start";
  start_zelk(app());  // the status page's retry
  settle();
  ASSERT_EQ(status().recovery, kBroken) << status_text(statuses().back());
  EXPECT_EQ(left(), Strings{}) << "after a retry";
  shutdown(app());
  EXPECT_EQ(left(), Strings{}) << "after the host's end";
  for (const auto& line : left()) ::kill(std::stoi(line.substr(line.rfind(' ') + 1)), SIGKILL);
}

TEST_F(StartupTest, ARecoveryOvertakenByAStartupRemovesNothingAndNoTwoRecoveriesRun) {
  testing::WatchEnds watches;
  add_broken_plugin();
  run_startup(app());
  ASSERT_EQ(status().recovery, kBroken) << status_text(statuses().back());
  auto& lifecycle = zelk().startup_lifecycle;

  // The user accepts a recovery while a start-up holds the lifecycle lock (the test plays that
  // start-up). The start-up clears the failsafe and fails on the same plugin again.
  {
    auto held = lifecycle.lock();
    ASSERT_TRUE(recover_failed_plugin(app()));
    run_startup(app());
    EXPECT_EQ(failsafe().pending, kBroken);
    EXPECT_FALSE(failsafe().recovering);
  }
  settle();
  // The overtaken recovery did nothing: no removal, no log line, no status of its own.
  EXPECT_TRUE(fs::is_symlink(broken_link()));
  EXPECT_EQ(plugin_failsafe_lines(), Strings{});
  EXPECT_EQ(states(), (Strings{"installing", "starting", "failed", "recovering", "starting", "failed"}));
  EXPECT_EQ(status().recovery, kBroken);

  // Again, and now the user also accepts a recovery of the new failure: an overtaken and a
  // current recovery wait for the lock together. Exactly one removal and one start-up follow.
  {
    auto held = lifecycle.lock();
    ASSERT_TRUE(recover_failed_plugin(app()));
    run_startup(app());
    auto current = recover_failed_plugin(app());
    ASSERT_TRUE(current) << current.error().text();
    // The watch of each run that ended holds the host a moment as it finds the run stopped.
    std::uint64_t runs = 0;
    {
      auto slot = zelk().child.lock();
      runs = zelk().last_run;
    }
    for (std::uint64_t run = 1; run <= runs; ++run) ASSERT_TRUE(watches.wait_for(run)) << run;
    EXPECT_EQ(host_handle_copies(), 3);  // the bridge's accept loop and two waiting recoveries
  }
  settle();
  EXPECT_EQ(plugin_failsafe_lines(), Strings{"plugin failsafe: removed @user/broken after startup load failure"});
  EXPECT_EQ(states(), (Strings{"installing", "starting", "failed", "recovering", "starting", "failed", "recovering",
                               "starting", "failed", "recovering", "starting", "ready"}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(broken_link())));
  EXPECT_FALSE(failsafe().pending);
  EXPECT_FALSE(failsafe().recovering);
}

// ----- A bundle of the host's own: repaired by a reinstall, never removed -----

std::size_t count_of(const Strings& states, const std::string& state) {
  return static_cast<std::size_t>(std::count(states.begin(), states.end(), state));
}

TEST_F(StartupTest, AHostBundleWhoseFilesWereDamagedIsRepairedByReinstallingTheRuntime) {
  run_startup(app());
  ASSERT_EQ(status().state, "ready") << status_text(statuses().back());
  // The integration plugin's loader in the installed runtime is damaged; the file is still there,
  // so the next start-up reuses the installation and the runtime fails to load the plugin.
  auto runtime = current_runtime(app().state<RuntimeState>());
  ASSERT_TRUE(runtime);
  const fs::path loader = runtime->root / runtime->manifest.entries.brenvo_plugin / "lib" / "index.js";
  const std::string intact = read(loader);
  write(loader, "throw new Error('damaged');\n");
  run_startup(app());
  const PluginLoadFailure damaged{"brenvo", "@brenvo/brenvo", "Error: damaged"};
  ASSERT_EQ(status().recovery, damaged) << status_text(statuses().back());

  auto accepted = recover_failed_plugin(app());
  ASSERT_TRUE(accepted) << accepted.error().text();
  EXPECT_EQ(accepted->state, "recovering");
  EXPECT_EQ(accepted->message, "正在重新安装运行环境以修复插件 @brenvo/brenvo…");
  settle();
  EXPECT_EQ(states(), (Strings{"installing", "starting", "ready", "starting", "failed", "recovering", "installing",
                               "starting", "ready"}));
  EXPECT_EQ(status().state, "ready");
  EXPECT_EQ(read(loader), intact);
  EXPECT_EQ(plugin_failsafe_lines(),
            Strings{"plugin failsafe: reinstalling the runtime after startup load failure of @brenvo/brenvo"});
  // Nothing was removed: the profile still loads the host's plugin.
  auto manifest = json::Json::parse(read(profile_dir() / "package.json"));
  EXPECT_TRUE(contains(manifest["zelk"]["profile"]["bundles"].get<Strings>(), "@brenvo/brenvo"));
  EXPECT_FALSE(failsafe().pending);
  EXPECT_FALSE(failsafe().recovering);
  expect_runtime_page_reaches_the_bridge(app(), *status().url);
}

TEST_F(StartupTest, AHostBundleThatFailsAgainAfterItsReinstallIsShownWithItsStartupLog) {
  set_env("ZELK_STANDIN_MODE", "fail-loader=@brenvo/brenvo");
  run_startup(app());
  const PluginLoadFailure failing{"brenvo", "@brenvo/brenvo", "Error: failing as ZELK_STANDIN_MODE asks"};
  ASSERT_EQ(status().recovery, failing) << status_text(statuses().back());

  ASSERT_TRUE(recover_failed_plugin(app()));
  settle();
  // One reinstall, then the failure with its log: no recovery is offered again.
  EXPECT_EQ(states(), (Strings{"installing", "starting", "failed", "recovering", "installing", "starting", "failed"}));
  ZelkStatus shown = status();
  EXPECT_EQ(shown.message, exited_message(*this));
  EXPECT_FALSE(shown.recovery);
  ASSERT_TRUE(shown.startup_log);
  EXPECT_NE(shown.startup_log->find("failed to import loader entry brenvo (@brenvo/brenvo): Error: failing as "
                                    "ZELK_STANDIN_MODE asks"),
            std::string::npos)
      << *shown.startup_log;
  EXPECT_FALSE(failsafe().pending);
  auto refused = recover_failed_plugin(app());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "没有可恢复的插件启动失败。");

  // A later restart that meets the same failure shows its log too, without another reinstall.
  run_startup(app());
  EXPECT_EQ(count_of(states(), "installing"), 2u);
  EXPECT_FALSE(status().recovery);
  EXPECT_TRUE(status().startup_log);
  EXPECT_EQ(plugin_failsafe_lines(),
            Strings{"plugin failsafe: reinstalling the runtime after startup load failure of @brenvo/brenvo"});
  auto manifest = json::Json::parse(read(profile_dir() / "package.json"));
  EXPECT_TRUE(contains(manifest["zelk"]["profile"]["bundles"].get<Strings>(), "@brenvo/brenvo"));

  // A user's plugin that fails meanwhile is still offered for removal.
  set_env("ZELK_STANDIN_MODE", std::nullopt);
  add_broken_plugin();
  run_startup(app());
  EXPECT_EQ(status().recovery, kBroken);
}

// ----- The secrets handed to the runtime -----

// What Node itself prints of a careless runtime's configuration and of its failures carries
// secrets nobody handed over; the status page gets none of them, and keeps what tells why the
// start failed.
TEST_F(StartupTest, TheStartUpLogShowsNoneOfTheSecretsNodePrintsOfAConfigAKeyOrAFailedSpawn) {
  set_env("ZELK_STANDIN_MODE", "print-config");
  run_startup(app());
  // The stand-in's made-up secrets (runtime-standin/README.md).
  const Strings secrets = {"sk-standin-config-A-0001", "sk-standin-config-B-0002", "sk-standin-config-T-0003",
                           "sk-standin-spawn-K-0004", "sk-standin-exec-K-0005", "PRIVATE KEY"};
  const std::string runtime_log = read(zelk_log());
  for (const std::string& secret : secrets) ASSERT_NE(runtime_log.find(secret), std::string::npos) << secret;
  // The lines of the private key the runtime made, as it printed them.
  Strings key_lines;
  const std::size_t begin = runtime_log.find("-----BEGIN PRIVATE KEY-----\\n' +\n");
  ASSERT_NE(begin, std::string::npos) << runtime_log;
  for (std::size_t at = runtime_log.find("'", runtime_log.find('\n', begin)); at != std::string::npos;) {
    const std::size_t end = runtime_log.find("\\n'", at);
    const std::string line = runtime_log.substr(at + 1, end - at - 1);
    if (line.starts_with("-----END")) break;
    key_lines.push_back(line);
    at = runtime_log.find("'", runtime_log.find('\n', end));
  }
  ASSERT_GE(key_lines.size(), 2u) << runtime_log;

  ZelkStatus shown = status();
  EXPECT_EQ(shown.state, "failed");
  ASSERT_TRUE(shown.startup_log);
  auto shows_a_secret = [&](const std::string& text) {
    for (const std::string& secret : secrets) {
      if (text.find(secret) != std::string::npos) return true;
    }
    for (const std::string& line : key_lines) {
      if (text.find(line) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_FALSE(shows_a_secret(*shown.startup_log)) << *shown.startup_log;
  for (const auto& payload : backend().payloads("zelk-status")) EXPECT_FALSE(shows_a_secret(payload)) << payload;
  EXPECT_FALSE(shows_a_secret(read(data_dir() / "logs" / "desktop.log")));
  // What tells why the start failed stays.
  for (const std::string line : {"  model: 'llama-3.2-1b',\n", "  max_tokens: 512,\n",
                                 "  spawnargs: [ '--port', '8080', '--api-key', '<redacted>' ]\n",
                                 "Error: spawn /nonexistent/zelk-plugin-server ENOENT\n",
                                 "zelk stand-in: print-config switch set, exiting with status 3\n"}) {
    EXPECT_NE(shown.startup_log->find(line), std::string::npos) << line << *shown.startup_log;
  }
}

TEST_F(StartupTest, NeitherTheTokenNorTheKeyHandedToTheRuntimeIsShownOrWritten) {
  const std::string key = app().state<LocalModelsState>().api_key();
  // The runtime prints both and writes them into a profile file under keys that look harmless.
  set_env("ZELK_STANDIN_MODE", "print-secrets");
  run_startup(app());
  auto handle = bridge();
  ASSERT_TRUE(handle);
  const std::string token = handle->token;
  auto shows_a_secret = [&](const std::string& text) {
    return text.find(token) != std::string::npos || text.find(key) != std::string::npos;
  };
  // The runtime did print them: its own log holds them.
  const std::string runtime_log = read(zelk_log());
  ASSERT_NE(runtime_log.find(token), std::string::npos);
  ASSERT_NE(runtime_log.find(key), std::string::npos);
  ASSERT_NE(read(profile_dir() / "dirizi.yml").find(token), std::string::npos);

  ZelkStatus shown = status();
  ASSERT_TRUE(shown.startup_log);
  EXPECT_FALSE(shows_a_secret(*shown.startup_log)) << *shown.startup_log;
  for (const std::string& line : {std::string("control token <redacted>\n"), std::string("Authorization: <redacted>\n"),
                                  std::string("llama key <redacted>\n"), std::string("  bridge: <redacted>\n"),
                                  std::string("  llama: <redacted>\n")}) {
    EXPECT_NE(shown.startup_log->find(line), std::string::npos) << line << *shown.startup_log;
  }

  // A profile file that the reader cannot take, whose error text quotes what it read.
  set_env("ZELK_STANDIN_MODE", std::nullopt);
  write(profile_dir() / "package.json", "{\"note\": \"" + token + " " + key + "\x01\"}\n");
  run_startup(app());
  shown = status();
  ASSERT_TRUE(shown.message);
  // It names the file and the place, and quotes nothing of it.
  EXPECT_TRUE(shown.message->starts_with((profile_dir() / "package.json").string() + " is not valid JSON: "))
      << *shown.message;
  EXPECT_TRUE(shown.message->ends_with(" at line 1 column 140")) << *shown.message;
  EXPECT_FALSE(shows_a_secret(*shown.message)) << *shown.message;
  ASSERT_TRUE(shown.startup_log);
  EXPECT_FALSE(shows_a_secret(*shown.startup_log)) << *shown.startup_log;
  Strings lines = log();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "Zelk startup: " + *shown.message);

  // Nothing the pages were told, and nothing in the desktop log, carries either.
  for (const auto& payload : backend().payloads("zelk-status")) EXPECT_FALSE(shows_a_secret(payload)) << payload;
  EXPECT_FALSE(shows_a_secret(read(data_dir() / "logs" / "desktop.log")));
}

// ----- Restarts, the bridge across them, shutdown -----

TEST_F(StartupTest, RestartsWaitForTheRunningStartupAndReuseTheBridge) {
  set_env("ZELK_STANDIN_MODE", "record=" + record_path().string());
  std::optional<ControlBridgeHandle> first_bridge;
  pid_t first_child = 0;
  {
    // The test plays the running start-up; two restarts are asked for meanwhile.
    auto held = zelk().startup_lifecycle.lock();
    start_zelk(app());
    start_zelk(app());
    EXPECT_EQ(states(), (Strings{"preparing", "preparing"}));
    EXPECT_EQ(host_handle_copies(), 2);  // both start-up threads wait
    run_startup(app());
    // Nothing of the waiting start-ups came between.
    EXPECT_EQ(states(), (Strings{"preparing", "preparing", "installing", "starting", "ready"}));
    first_bridge = bridge();
    ASSERT_TRUE(first_bridge);
    first_child = record()["pid"].get<pid_t>();
  }
  settle();

  // Two more whole start-ups, one after the other, none merged or dropped; no installation.
  EXPECT_EQ(states(), (Strings{"preparing", "preparing", "installing", "starting", "ready", "starting", "ready",
                               "starting", "ready"}));
  ASSERT_EQ(status().state, "ready");
  const std::string url = *status().url;
  EXPECT_EQ(backend().navigations().size(), 3u);
  EXPECT_EQ(backend().navigations().back(), url + "/");

  // Each restart stopped the child before it; one runtime runs, the newest.
  json::Json last = record();
  EXPECT_EQ(::kill(first_child, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(testing::processes_in(workspace()), Strings{std::to_string(last["pid"].get<pid_t>())});

  // The bridge kept its address, token and stop flag; the newest child got them and uses them.
  auto kept = bridge();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->url, first_bridge->url);
  EXPECT_EQ(kept->token, first_bridge->token);
  EXPECT_EQ(kept->stop, first_bridge->stop);
  Strings names = last["envNames"].get<Strings>();
  EXPECT_TRUE(contains(names, "BRENVO_CONTROL_URL"));
  EXPECT_TRUE(contains(names, "BRENVO_CONTROL_TOKEN"));
  expect_runtime_page_reaches_the_bridge(app(), url);

  testing::HttpReply state = testing::http_call(kept->url, {"GET", "/v1/state", {"Authorization: Bearer " + kept->token}});
  EXPECT_EQ(state.status, 200) << state.error;
  EXPECT_EQ(state.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(state.body, lite_state(current_runtime(app().state<RuntimeState>())->manifest));
}

TEST_F(StartupTest, AShutdownDuringTheLaunchEndsTheChildTheLaunchStarts) {
  // The exit arrives while the launcher gets ready to start the child.
  backend().on_status = [this](const std::string& payload) {
    if (payload.find(R"("state":"starting")") != std::string::npos) shutdown(app());
  };
  start_zelk(app());
  settle();
  EXPECT_EQ(states(), (Strings{"preparing", "installing", "starting", "failed"}));
  EXPECT_EQ(status().message, "Brenvo is shutting down");
  EXPECT_EQ(log(), Strings{"Zelk startup: Brenvo is shutting down"});
  EXPECT_FALSE(child_running());
  EXPECT_EQ(testing::processes_in(workspace()), Strings{});
  // The launch did start it: the runtime's log was opened for it.
  EXPECT_TRUE(fs::exists(zelk_log()));
  EXPECT_FALSE(bridge());
}

TEST_F(StartupTest, AShutdownBeforeTheBridgeStepStartsNoBridge) {
  backend().on_status = [this](const std::string& payload) {
    if (payload.find(R"("state":"installing")") != std::string::npos) shutdown(app());
  };
  start_zelk(app());
  settle();
  EXPECT_EQ(states(), (Strings{"preparing", "installing", "failed"}));
  EXPECT_EQ(status().message, "Brenvo is shutting down");
  EXPECT_FALSE(bridge());
  EXPECT_FALSE(child_running());
}

// A start-up that begins during the exit, or a reinstalling recovery that reaches its start-up
// then: what shutdown has already ended is not started again, and an installed runtime is not
// taken apart only to be cut short with the process.
struct ExitCase {
  std::string name;
  // Before the exit.
  std::function<void(StartupTest&)> prepare;
  // After it.
  std::function<void(StartupTest&)> start;
};

void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.name; }

class StartupDuringExitTest : public StartupTest, public ::testing::WithParamInterface<ExitCase> {
 public:
  fs::path marker() const {
    auto runtime = current_runtime(app().state<RuntimeState>());
    return runtime ? runtime->root / ".installed.json" : fs::path();
  }
  // The integration plugin's loader, damaged so that the runtime fails to load the plugin.
  void damage_host_bundle() {
    auto runtime = current_runtime(app().state<RuntimeState>());
    ASSERT_TRUE(runtime);
    write(runtime->root / runtime->manifest.entries.brenvo_plugin / "lib" / "index.js", "throw new Error('damaged');\n");
  }
};

TEST_P(StartupDuringExitTest, InstallsNothingAndStartsNoBridge) {
  GetParam().prepare(*this);
  ASSERT_FALSE(HasFatalFailure());
  const fs::path installed = marker();
  struct stat before{};
  if (!installed.empty()) {
    ASSERT_EQ(::stat(installed.c_str(), &before), 0);
  }
  const std::size_t earlier = states().size();

  shutdown(app());
  GetParam().start(*this);
  settle();

  const Strings all = states();
  const Strings during_exit(all.begin() + static_cast<std::ptrdiff_t>(earlier), all.end());
  EXPECT_FALSE(contains(during_exit, "installing")) << ::testing::PrintToString(during_exit);
  EXPECT_EQ(status().state, "failed");
  EXPECT_EQ(status().message, "Brenvo is shutting down");
  EXPECT_FALSE(bridge());
  EXPECT_EQ(host_handle_copies(), 0);  // no accept loop either
  EXPECT_FALSE(child_running());
  if (installed.empty()) {
    EXPECT_FALSE(fs::exists(data_dir() / "runtime"));
  } else {
    // The very file the installation wrote: nothing was removed and unpacked anew.
    struct stat after{};
    ASSERT_EQ(::stat(installed.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Startup, StartupDuringExitTest,
    ::testing::Values(
        ExitCase{"FirstStart", [](StartupTest&) {}, [](StartupTest& t) { start_zelk(t.app()); }},
        ExitCase{"Reinstall",
                 [](StartupTest& t) {
                   run_startup(t.app());
                   ASSERT_EQ(t.status().state, "ready");
                 },
                 [](StartupTest& t) { run_startup(t.app(), InstallMode::Reinstall); }},
        // The user accepted the repair of the host's own bundle, and closes the window before the
        // recovery thread got to its start-up.
        ExitCase{"HostBundleRecovery",
                 [](StartupTest& t) {
                   run_startup(t.app());
                   ASSERT_EQ(t.status().state, "ready");
                   static_cast<StartupDuringExitTest&>(t).damage_host_bundle();
                   run_startup(t.app());
                   ASSERT_TRUE(t.status().recovery);
                 },
                 [](StartupTest& t) { ASSERT_TRUE(recover_failed_plugin(t.app())); }}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return info.param.name; });

TEST_F(StartupTest, AShutdownThatTakesTheBridgeWhileTheStartupWaitsForItLeavesNoBridgeRunning) {
  std::atomic<pid_t> startup_thread{0};
  std::thread startup;
  {
    // The test holds the bridge lock: the start-up stops in front of it, past its profile step.
    auto handle = app().state<ControlBridgeState>().handle.lock();
    startup = std::thread([&] {
      startup_thread.store(::gettid());
      run_worker_thread([&] { startup_thread_main(app()); });
    });
    ASSERT_TRUE(eventually([&] { return fs::exists(profile_dir() / "pnpm-workspace.yaml"); }));
    // Asleep several times in a row: waiting for the lock, not between two steps.
    int asleep = 0;
    ASSERT_TRUE(eventually([&] {
      asleep = testing::thread_state(startup_thread.load()) == 'S' ? asleep + 1 : 0;
      return asleep == 20;
    }));
    // What shutdown does meanwhile: it marks the exit, and finds no bridge to take.
    mark_shutting_down_and_stop_zelk(app());
    EXPECT_FALSE(handle->has_value());
  }
  startup.join();
  settle();
  EXPECT_FALSE(bridge());
  EXPECT_EQ(host_handle_copies(), 0);  // no accept loop either
  EXPECT_EQ(status().message, "Brenvo is shutting down");
  EXPECT_EQ(states(), (Strings{"installing", "failed"}));
}

// ----- The whole host on the headless shell -----

std::string ready_payload(const std::string& url) {
  return R"({"state":"ready","message":null,"url":")" + url + "\"}";
}

constexpr std::string_view kStatusPage = "brenvo://localhost/index.html";

// The program's run on the headless shell, on a thread standing for the main thread; whatever
// fails, the window is closed and the loop joined at the end.
class HeadlessHostTest : public testing::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    set_env("XDG_DATA_HOME", (root() / "data").string());
    set_env("ZELK_HOME", (root() / "zelk").string());
    set_env("ZELK_STANDIN_MODE", "record=" + record_path().string());
    set_runtime_archive_source(embedded_runtime);
  }
  void TearDown() override {
    if (main_thread_.joinable()) {
      if (host_) host_->close_window("main");
      main_thread_.join();
    }
    Sandbox::TearDown();
  }

  // Starts the run; the host once its loop runs.
  std::shared_ptr<shell::headless::HeadlessApp> start() {
    main_thread_ = std::thread([this] {
      code_ = run_with([] { return app_shell_context(config::embedded_status_page_assets()); });
    });
    host_ = shell::headless::wait_for_app(60s);
    if (!host_) main_thread_.detach();
    return host_;
  }
  // Closes the window and waits for the run to end; its exit code.
  int close() {
    host_->close_window("main");
    main_thread_.join();
    return code_;
  }

  fs::path record_path() const { return root() / "record.json"; }
  json::Json record() const { return json::Json::parse(read(record_path())); }
  Strings log() const { return testing::desktop_log_lines(root() / "data"); }

 private:
  std::thread main_thread_;
  std::shared_ptr<shell::headless::HeadlessApp> host_;
  int code_ = -1;
};

TEST_F(HeadlessHostTest, ShowsTheBuiltInRuntimeAndRestartsItOnTheSameBridge) {
  auto host = start();
  ASSERT_TRUE(host) << "the host did not start";
  shell::AppHandle handle = host->handle();
  auto settled_after = [&](std::size_t count) {
    return eventually([&] {
      auto payloads = host->payloads("zelk-status");
      if (payloads.size() < count) return false;
      return payloads.back().find(R"("state":"ready")") != std::string::npos ||
             payloads.back().find(R"("state":"failed")") != std::string::npos;
    });
  };

  // First start: the runtime is installed, started and shown.
  EXPECT_TRUE(settled_after(4));
  auto payloads = host->payloads("zelk-status");
  ASSERT_EQ(payloads.size(), 4u) << payloads.back();
  const std::string first_url = *zelk_status(handle.state<ZelkState>()).url;
  EXPECT_EQ(payloads, (Strings{R"({"state":"preparing","message":null,"url":null})",
                               R"({"state":"installing","message":null,"url":null})",
                               R"({"state":"starting","message":null,"url":null})", ready_payload(first_url)}));
  // The window is sent to the runtime just after "ready" is announced.
  EXPECT_TRUE(eventually([&] { return host->page("main") == first_url + "/"; })) << host->page("main").value_or("");
  pid_t first_child = record()["pid"].get<pid_t>();
  auto first_bridge = *handle.state<ControlBridgeState>().handle.lock();
  ASSERT_TRUE(first_bridge);
  expect_runtime_page_reaches_the_bridge(host->handle(), first_url);

  // The bridge answers the lite state to the token, and nothing without it.
  const std::string bearer = "Authorization: Bearer " + first_bridge->token;
  const std::string expected_state = lite_state(current_runtime(handle.state<RuntimeState>())->manifest);
  testing::HttpReply state = testing::http_call(first_bridge->url, {"GET", "/v1/state", {bearer}});
  EXPECT_EQ(state.status, 200) << state.error;
  EXPECT_EQ(state.body, expected_state);
  EXPECT_EQ(testing::http_call(first_bridge->url, {"GET", "/v1/state"}).status, 401);

  // The runtime's own page asks for a restart: the installation is reused, the bridge kept.
  EXPECT_EQ(host->invoke("main", first_url + "/", "restart_zelk"),
            shell::InvokeResult(std::string(R"({"state":"preparing","message":null,"url":null})")));
  EXPECT_TRUE(settled_after(7));
  payloads = host->payloads("zelk-status");
  ASSERT_EQ(payloads.size(), 7u) << payloads.back();
  const std::string second_url = *zelk_status(handle.state<ZelkState>()).url;
  EXPECT_EQ(Strings(payloads.begin() + 4, payloads.end()),
            (Strings{R"({"state":"preparing","message":null,"url":null})",
                     R"({"state":"starting","message":null,"url":null})", ready_payload(second_url)}));
  EXPECT_TRUE(eventually([&] { return host->page("main") == second_url + "/"; })) << host->page("main").value_or("");
  // Before the first runtime's port was freed, the window left its origin for the status page,
  // and no page of that origin calls the host any more.
  Strings pages;
  for (const auto& navigation : host->navigations()) pages.push_back(navigation.url);
  EXPECT_EQ(pages, (Strings{first_url + "/", "brenvo://localhost/index.html", second_url + "/"}));
  EXPECT_EQ(host->invoke("main", first_url + "/", "zelk_status"),
            shell::InvokeResult(std::unexpected(std::string("Command zelk_status not allowed by ACL"))));
  pid_t second_child = record()["pid"].get<pid_t>();
  EXPECT_NE(second_child, first_child);
  EXPECT_EQ(::kill(first_child, 0), -1);
  auto kept = *handle.state<ControlBridgeState>().handle.lock();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->url, first_bridge->url);
  EXPECT_EQ(kept->token, first_bridge->token);
  EXPECT_EQ(kept->stop, first_bridge->stop);
  expect_runtime_page_reaches_the_bridge(host->handle(), second_url);
  state = testing::http_call(kept->url, {"GET", "/v1/state", {bearer}});
  EXPECT_EQ(state.status, 200) << state.error;
  EXPECT_EQ(state.body, expected_state);

  // Closing the window ends the host, the runtime child and the bridge.
  EXPECT_EQ(close(), 0);
  EXPECT_EQ(::kill(second_child, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(first_bridge->stop->load());
  EXPECT_EQ(log(), Strings{"desktop: Brenvo started"});
}

// Processes the runtime started (the stand-in's sleeping node children, one in the runtime's
// process group and one in a session of its own, found by their command lines) end with the
// runtime: at a restart and when the window closes.
TEST_F(HeadlessHostTest, WhatTheRuntimeStartedEndsWithItAtARestartAndWhenTheWindowCloses) {
  const std::vector<fs::path> pid_files = {root() / "grandchild.pid", root() / "detached-grandchild.pid"};
  set_env("ZELK_STANDIN_MODE",
          "grandchild=" + pid_files[0].string() + ",detached-grandchild=" + pid_files[1].string());
  auto running = [&](const std::string& pid, const fs::path& pid_file) {
    auto args = testing::proc_entries(pid, "cmdline");
    return std::find(args.begin(), args.end(), pid_file.string()) != args.end();
  };
  // A bound only: the kernel ends the group's processes a moment after the signal.
  auto ends = [&](const std::string& pid, const fs::path& pid_file) {
    for (int i = 0; i < 2000 && running(pid, pid_file); ++i) std::this_thread::sleep_for(5ms);
    return !running(pid, pid_file);
  };
  auto grandchild = [&](const fs::path& pid_file) {
    std::string text = read(pid_file);
    return text.substr(0, text.find('\n'));
  };
  auto host = start();
  ASSERT_TRUE(host) << "the host did not start";
  auto ready_after = [&](std::size_t count) {
    return eventually([&] {
      auto payloads = host->payloads("zelk-status");
      return payloads.size() >= count && payloads.back().find(R"("state":"ready")") != std::string::npos;
    });
  };
  ASSERT_TRUE(ready_after(4)) << host->payloads("zelk-status").back();
  std::vector<std::string> first;
  for (const auto& file : pid_files) {
    first.push_back(grandchild(file));
    ASSERT_TRUE(running(first.back(), file)) << file;
  }

  const std::string url = *zelk_status(host->handle().state<ZelkState>()).url;
  ASSERT_TRUE(host->invoke("main", url + "/", "restart_zelk"));
  ASSERT_TRUE(ready_after(7)) << host->payloads("zelk-status").back();
  std::vector<std::string> second;
  for (std::size_t i = 0; i < pid_files.size(); ++i) {
    second.push_back(grandchild(pid_files[i]));
    ASSERT_NE(second.back(), first[i]) << pid_files[i];
    EXPECT_TRUE(ends(first[i], pid_files[i])) << pid_files[i] << ": the first runtime's child outlived the restart";
    EXPECT_TRUE(running(second[i], pid_files[i])) << pid_files[i];
  }

  EXPECT_EQ(close(), 0);
  for (std::size_t i = 0; i < pid_files.size(); ++i) {
    EXPECT_TRUE(ends(second[i], pid_files[i])) << pid_files[i] << ": the runtime's child outlived the host's end";
  }
}

TEST_F(HeadlessHostTest, StatusesSetBeforeTheWindowExistsReachThePageAndTheNavigationWaitsForIt) {
  // The window is built only once the start-up has set "ready": every status of a first start
  // comes before the window exists, and the navigation has to wait for it.
  shell::headless::before_windows([](const shell::AppHandle& app) {
    eventually([&] {
      std::string state = zelk_status(app.state<ZelkState>()).state;
      return state == "ready" || state == "failed";
    });
  });
  auto host = start();
  ASSERT_TRUE(host) << "the host did not start";
  shell::AppHandle handle = host->handle();
  const ZelkStatus ready = zelk_status(handle.state<ZelkState>());
  ASSERT_EQ(ready.state, "ready") << json::dump_compact(to_json(ready));
  const std::string url = *ready.url;

  // Sent to the pages once the window existed, in the order they were set, "installing" among them.
  EXPECT_TRUE(eventually([&] { return host->page("main") == url + "/"; })) << host->page("main").value_or("");
  EXPECT_EQ(host->payloads("zelk-status"), (Strings{R"({"state":"preparing","message":null,"url":null})",
                                                    R"({"state":"installing","message":null,"url":null})",
                                                    R"({"state":"starting","message":null,"url":null})",
                                                    ready_payload(url)}));
  // The navigation came after the window, and only once.
  EXPECT_EQ(host->navigations().size(), 1u);
  // The status page, as it loads, listens and asks for the status: it gets the one the start-up
  // reached while no window existed. No event of the time before reached a page handler.
  EXPECT_EQ(host->invoke("main", kStatusPage, "plugin:event|listen", json::Json{{"event", "zelk-status"}, {"handler", 1}}),
            shell::InvokeResult("1"));
  EXPECT_EQ(host->invoke("main", kStatusPage, "zelk_status"), shell::InvokeResult(ready_payload(url)));
  EXPECT_TRUE(host->deliveries().empty());
  expect_runtime_page_reaches_the_bridge(host->handle(), url);

  const pid_t child = record()["pid"].get<pid_t>();
  EXPECT_EQ(close(), 0);
  EXPECT_EQ(::kill(child, 0), -1);
  EXPECT_EQ(log(), Strings{"desktop: Brenvo started"});
}

TEST_F(HeadlessHostTest, AStartupThatFailsBeforeTheWindowExistsIsShownAsFailedWithItsLog) {
  set_runtime_archive_source(short_runtime);
  shell::headless::before_windows([](const shell::AppHandle& app) {
    eventually([&] { return zelk_status(app.state<ZelkState>()).state == "failed"; });
  });
  auto host = start();
  ASSERT_TRUE(host) << "the host did not start";

  const std::string message = "embedded runtime archive size does not match manifest";
  ZelkStatus failed = ZelkStatus::of("failed");
  failed.message = message;
  failed.startup_log = append_profile_diagnostics(message);
  const std::string failed_json = json::dump_compact(to_json(failed));
  // The page that loads in the new window is told the failure and its log.
  EXPECT_EQ(host->invoke("main", kStatusPage, "zelk_status"), shell::InvokeResult(failed_json));
  EXPECT_EQ(host->payloads("zelk-status"), (Strings{R"({"state":"preparing","message":null,"url":null})", failed_json}));
  // The start was logged before the failure, as when the window came first.
  EXPECT_EQ(log(), (Strings{"desktop: Brenvo started", "Zelk startup: " + message}));
  EXPECT_TRUE(host->navigations().empty());
  EXPECT_EQ(close(), 0);
}

// ----- A removal that outlives its host -----

// The user confirms the recovery and the host ends while the runtime's removal command still runs
// (the stand-in removes only once the test lets it): the command, no longer the host's, finishes
// its work on the profile.
class RemovalBeyondTheHostTest : public testing::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    profile_ = root() / "zelk" / "profiles" / "brenvo";
    package_ = root() / "plugins" / "broken";
    link_ = profile_ / "node_modules" / "@user" / "broken";
    write(package_ / "package.json",
          R"({"name": "@user/broken", "version": "1.0.0", "zelk": {"loaders": [{"id": "boom", "path": "./loader.js"}]}})");
    write(package_ / "loader.js", "throw new Error('boom');\n");
    fs::create_directories(link_.parent_path());
    fs::create_directory_symlink(package_, link_);
    write(profile_ / "package.json",
          R"({"dependencies": {"@user/broken": "link:../../../plugins/broken"}, "zelk": {"profile": {"bundles": ["@user/broken"]}}})");
  }
  void TearDown() override {
    // However the test ended, no removal command of its own is left waiting.
    write(go(), "");
    eventually([&] { return removals_running().empty(); });
    for (const auto& pid : removals_running()) ::kill(std::stoi(pid), SIGKILL);
    Sandbox::TearDown();
  }

  // The recovery host; with `own_group`, in a process group of its own, as a terminal's job is.
  std::expected<Child, IoError> start_host(std::vector<std::string> args, bool own_group = false) {
    auto env = current_environment();
    set_environment_variable(env, "XDG_DATA_HOME", (root() / "data").string());
    set_environment_variable(env, "ZELK_HOME", (root() / "zelk").string());
    set_environment_variable(env, "ZELK_STANDIN_MODE", "plugin-remove-when=" + go().string());
    args.insert(args.begin(), BRENVO_RECOVERY_HOST);
    int fd = ::open((root() / "host.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    auto host = spawn_process({.argv = std::move(args), .env = std::move(env), .output = OutputMode::AppendFd,
                               .output_fd = fd, .own_process_group = own_group});
    ::close(fd);
    return host;
  }

  // This test's removal commands: tests beside it run the same command under another Zelk home.
  std::vector<std::string> removals_running() const {
    const std::string removal = std::string("remove") + '\0' + "--" + '\0' + "@user/broken";
    return testing::processes_running_with(removal, "ZELK_HOME", (root() / "zelk").string());
  }

  // Lets the removal command remove, and waits until it has.
  void expect_removal_finished() {
    write(go(), "");
    EXPECT_TRUE(eventually([&] { return removals_running().empty(); }));
    EXPECT_FALSE(fs::exists(fs::symlink_status(link_)));
    EXPECT_TRUE(fs::exists(package_ / "loader.js"));
    auto manifest = json::Json::parse(read(profile_ / "package.json"));
    EXPECT_FALSE(manifest["dependencies"].contains("@user/broken")) << manifest;
    for (const auto& bundle : manifest["zelk"]["profile"]["bundles"]) EXPECT_NE(bundle, "@user/broken");
  }

  std::string output() const { return read(root() / "host.out"); }
  // The file whose making lets the removal command remove.
  fs::path go() const { return root() / "go"; }

  // Set once the sandbox exists.
  fs::path profile_, package_, link_;
};

TEST_F(RemovalBeyondTheHostTest, ARemovalOutlivesTheClosedWindowAndFinishes) {
  auto host = start_host({"@user/broken"});
  ASSERT_TRUE(host) << host.error().text();
  auto ended = host->wait_for(std::chrono::minutes(2));  // a hang guard
  ASSERT_TRUE(ended) << output();
  EXPECT_EQ(ended->describe(), "exit code 0") << output();
  EXPECT_NE(output().find("recover_failed_plugin: {\"state\":\"recovering\""), std::string::npos) << output();
  ASSERT_NE(output().find("closing\n"), std::string::npos) << output();

  // The host has gone; its removal command has not.
  EXPECT_EQ(removals_running().size(), 1u) << "the removal ended with the host";
  expect_removal_finished();
}

// Ctrl-C in the terminal the host runs in: the terminal sends SIGINT to the host's whole job, its
// process group. The removal is in a session of its own and finishes.
TEST_F(RemovalBeyondTheHostTest, ARemovalFinishesWhenCtrlCEndsTheHostsProcessGroup) {
  auto host = start_host({"@user/broken", "stay"}, true);
  ASSERT_TRUE(host) << host.error().text();
  ASSERT_TRUE(eventually([&] { return output().find("removing\n") != std::string::npos || host->try_wait(); }));
  ASSERT_NE(output().find("removing\n"), std::string::npos) << output();
  // To the whole group, as the terminal does.
  ASSERT_TRUE(host->signal(SIGINT));
  auto ended = host->wait_for(std::chrono::minutes(2));  // a hang guard
  ASSERT_TRUE(ended) << output();
  EXPECT_EQ(ended->signal, SIGINT) << ended->describe() << "\n" << output();
  expect_removal_finished();
}

}  // namespace
}  // namespace brenvo
