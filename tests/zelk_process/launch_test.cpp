// Launching the real stand-in runtime: a runtime laid out in the test's directory from the
// machine's node and the stand-in's packages, a hand-made profile under a temporary Zelk home,
// and a recording shell backend.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "features/failsafe/plugin_load_failure.hpp"
#include "os/process.hpp"
#include "os/unique_fd.hpp"
#include "platform/zelk/process.hpp"
#include "platform/zelk/state.hpp"
#include "support/json.hpp"
#include "support/processes.hpp"
#include "support/recording_backend.hpp"
#include "support/sandbox.hpp"
#include "support/standin_runtime.hpp"
#include "support/listeners.hpp"
#include "support/port_hooks.hpp"
#include "support/utf8.hpp"

namespace brenvo {
namespace {

namespace fs = std::filesystem;

const std::string kApiKey(64, 'a');
const std::string kToken(64, 'b');
const std::string kControlUrl = "http://127.0.0.1:1";
const std::string kOmitted = "\u2026 earlier startup output omitted\n";
const std::vector<std::string> kBuiltinBundles = {"@orvane-ai/zelk-base", "@orvane-ai/zelk-web-app"};

// Generous for a loaded machine: the designed minute.
const ReadinessOptions kPatient{.limit = std::chrono::minutes(1), .interval = std::chrono::milliseconds(50)};

std::string describe(const LaunchResult& result) {
  if (result) return "success";
  if (const auto* error = std::get_if<DesktopError>(&result.error())) return "DesktopError: " + error->text();
  const auto& failure = std::get<LaunchFailure>(result.error());
  return "LaunchFailure: " + failure.message + "\n" + failure.startup_output;
}

std::optional<LaunchFailure> launch_failure(const LaunchResult& result) {
  if (result) return std::nullopt;
  if (const auto* failure = std::get_if<LaunchFailure>(&result.error())) return *failure;
  return std::nullopt;
}

std::optional<std::string> desktop_error_text(const LaunchResult& result) {
  if (result) return std::nullopt;
  if (const auto* error = std::get_if<DesktopError>(&result.error())) return error->text();
  return std::nullopt;
}

using testing::processes_in;

class LaunchTest : public testing::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    set_env("XDG_DATA_HOME", (root() / "data").string());
    set_env("ZELK_HOME", (root() / "home").string());
    set_env("ZELK_STANDIN_MODE", std::nullopt);
    data_dir_ = root() / "data" / "com.brenvo.app";
    workspace_ = data_dir_ / "launch-workspace";
    log_ = data_dir_ / "logs" / "zelk.log";

    runtime_ = testing::standin_runtime_info(root() / "runtime");
    testing::lay_out_standin_runtime(runtime_.root);
    write_profile(kBuiltinBundles);
    // The links the host keeps beside the profile.
    fs::path shared = root() / "home" / "profiles" / "node_modules";
    for (const char* package : {"@brenvo/brenvo", "@zelk-fish/hub", "zelkmarket"}) {
      fs::create_directories((shared / package).parent_path());
      fs::create_directory_symlink(runtime_.root / "lib" / "node_modules" / package, shared / package);
    }
    recording_.app.manage(std::make_shared<ZelkState>());
  }

  void TearDown() override {
    stop_zelk(recording_.app);
    Sandbox::TearDown();
  }

  void write_profile(const std::vector<std::string>& bundles) {
    json::Json manifest = {{"name", "zelk-profile-brenvo"},
                           {"private", true},
                           {"dependencies", json::Json::object()},
                           {"brenvo", {{"managed", true}, {"schemaVersion", 1}}},
                           {"zelk", {{"profile", {{"bundles", bundles}}}}}};
    write(profile_dir() / "package.json", manifest.dump(2) + "\n");
  }
  fs::path profile_dir() const { return root() / "home" / "profiles" / "brenvo"; }
  fs::path record_path() const { return root() / "record.json"; }
  json::Json record() const { return json::Json::parse(read(record_path())); }

  const shell::AppHandle& app() { return recording_.app; }
  ZelkState& zelk_state() { return app().state<ZelkState>(); }
  bool slot_is_empty() { return !zelk_state().child.lock()->has_value(); }

  LaunchResult launch(const ReadinessOptions& readiness = kPatient) {
    return launch_zelk(app(), runtime_, kApiKey, kControlUrl, kToken, readiness);
  }

  // The launch must fail because the child exited; returns what it handed back.
  LaunchFailure expect_exited(const std::string& mode, const ReadinessOptions& readiness = kPatient) {
    set_env("ZELK_STANDIN_MODE", mode);
    LaunchResult result = launch(readiness);
    auto failure = launch_failure(result);
    EXPECT_TRUE(failure) << describe(result);
    if (!failure) return {};
    EXPECT_TRUE(failure->exited);
    EXPECT_EQ(failure->message, "Zelk exited before becoming ready; see " + log_.string());
    expect_no_child_left();
    EXPECT_EQ(recording_.backend.payloads("zelk-status"),
              std::vector<std::string>{R"({"state":"starting","message":null,"url":null})"});
    return *failure;
  }

  void expect_port_taker_never_asked(const std::string& mode);

  void expect_no_child_left() {
    EXPECT_TRUE(slot_is_empty());
    EXPECT_EQ(processes_in(workspace_), std::vector<std::string>{});
  }

  testing::RecordingApp recording_;
  RuntimeInfo runtime_;
  fs::path data_dir_, workspace_, log_;
};

TEST_F(LaunchTest, StartsTheRuntimeWaitsForItAndShowsIt) {
  set_env("PATH", "/usr/local/bin::/usr/bin:/bin:");
  set_env("ZELK_STANDIN_MODE", "record=" + record_path().string());
  // Descriptors a careless host might leak into the child: none may arrive there.
  int leaked_file = ::open((root() / "host-only.lock").c_str(), O_RDWR | O_CREAT, 0600);
  int leaked_socket = ::socket(AF_INET, SOCK_STREAM, 0);
  int leaked_pipe[2];
  ASSERT_EQ(::pipe(leaked_pipe), 0);
  struct stat pipe_info{};
  ASSERT_EQ(::fstat(leaked_pipe[0], &pipe_info), 0);

  LaunchResult result = launch();
  ASSERT_TRUE(result) << describe(result);
  ::close(leaked_file);
  ::close(leaked_socket);
  ::close(leaked_pipe[0]);
  ::close(leaked_pipe[1]);

  json::Json seen = record();
  std::vector<std::string> argv = seen["argv"];
  ASSERT_EQ(argv.size(), 11u);
  std::string port = argv[7];
  std::string url = "http://127.0.0.1:" + port;

  EXPECT_EQ(recording_.backend.payloads("zelk-status"),
            (std::vector<std::string>{R"({"state":"starting","message":null,"url":null})",
                                      R"({"state":"ready","message":null,"url":")" + url + "\"}"}));
  ZelkStatus ready = ZelkStatus::of("ready");
  ready.url = url;
  EXPECT_EQ(zelk_status(zelk_state()), ready);
  EXPECT_EQ(recording_.backend.navigations(), std::vector<std::string>{url + "/"});

  // The command line, working directory and environment of the child.
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
            (std::vector<std::string>{(runtime_.root / runtime_.manifest.entries.zelk).string(), "--profile", "brenvo",
                                      "--host", "127.0.0.1", "--port", port, "--trusted-host", "127.0.0.1",
                                      "--no-open"}));
  EXPECT_EQ(seen["execPath"], fs::canonical(BRENVO_NODE_EXECUTABLE).string());
  EXPECT_EQ(seen["cwd"], workspace_.string());
  EXPECT_EQ(seen["zelkHome"], (root() / "home").string());
  EXPECT_EQ(seen["path"], (runtime_.root / "bin").string() + ":/usr/local/bin:/usr/bin:/bin");
  std::set<std::string> expected_names;
  for (const auto& entry : current_environment()) expected_names.insert(entry.substr(0, entry.find('=')));
  for (const char* name :
       {"PATH", "BRENVO_CONTROL_URL", "BRENVO_CONTROL_TOKEN", "BRENVO_LLAMA_API_KEY", "BRENVO_PAGE_TOKEN", "ZELK_HOME"}) {
    expected_names.insert(name);
  }
  EXPECT_EQ(seen["envNames"].get<std::vector<std::string>>(),
            std::vector<std::string>(expected_names.begin(), expected_names.end()));

  // Standard input is the null device, both output streams the log; nothing of the host's.
  std::map<int, std::string> fds;
  for (const auto& fd : seen["fds"]) fds[fd["fd"].get<int>()] = fd["target"].get<std::string>();
  EXPECT_EQ(fds[0], "/dev/null");
  EXPECT_EQ(fds[1], log_.string());
  EXPECT_EQ(fds[2], log_.string());
  for (const auto& [fd, target] : fds) {
    if (fd <= 2) continue;
    EXPECT_NE(target, (root() / "host-only.lock").string()) << fd;
    EXPECT_EQ(target.rfind("socket:", 0), std::string::npos) << fd << " " << target;
    EXPECT_NE(target, "pipe:[" + std::to_string(pipe_info.st_ino) + "]") << fd;
  }

  // The child runs in the slot; its output went to the log.
  {
    auto slot = zelk_state().child.lock();
    ASSERT_TRUE(slot->has_value());
    EXPECT_EQ((*slot)->pid(), seen["pid"].get<int>());
    EXPECT_FALSE((*slot)->try_wait());
  }
  EXPECT_NE(read(log_).find("listening on " + url), std::string::npos) << read(log_);
}

TEST_F(LaunchTest, StopEndsTheRuntimeAndIsHarmlessWhenRepeated) {
  stop_zelk(app());  // an empty slot: nothing happens
  LaunchResult result = launch();
  ASSERT_TRUE(result) << describe(result);
  EXPECT_EQ(processes_in(workspace_).size(), 1u);
  stop_zelk(app());
  expect_no_child_left();
  stop_zelk(app());
  EXPECT_TRUE(slot_is_empty());
  // Stopping changes no status.
  EXPECT_EQ(zelk_status(zelk_state()).state, "ready");
}

TEST_F(LaunchTest, ALaunchAfterShutdownEndsTheChildItStarted) {
  mark_shutting_down_and_stop_zelk(app());
  LaunchResult result = launch();
  ASSERT_FALSE(result);
  auto* error = std::get_if<DesktopError>(&result.error());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->text(), "Brenvo is shutting down");
  expect_no_child_left();
}

TEST_F(LaunchTest, ExitBeforeReadyHandsBackOnlyThisLaunchsOutput) {
  write(log_, "earlier launch\n");
  LaunchFailure failure = expect_exited("exit-before-ready");
  std::string log = read(log_);
  ASSERT_EQ(log.rfind("earlier launch\n", 0), 0u);
  EXPECT_EQ(failure.startup_output, log.substr(15));
  EXPECT_NE(failure.startup_output.find("zelk stand-in: exit-before-ready switch set, exiting with status 3\n"),
            std::string::npos);
  EXPECT_EQ(zelk_status(zelk_state()).state, "starting");  // the caller sets "failed"
}

TEST_F(LaunchTest, InvalidUtf8OutputIsReplaced) {
  LaunchFailure failure = expect_exited("invalid-utf8,exit-before-ready");
  // No log before: the whole log is this launch's output.
  EXPECT_EQ(failure.startup_output, utf8::lossy(read(log_)));
  EXPECT_TRUE(utf8::is_valid(failure.startup_output));
  EXPECT_NE(failure.startup_output.find("invalid: \ufffd\ufffd\ufffd(\n"), std::string::npos);
}

TEST_F(LaunchTest, LargeOutputKeepsItsLast64KiB) {
  write(log_, std::string(100, 'x') + "\n");
  LaunchFailure failure = expect_exited("large-output=100000,exit-before-ready");
  std::string fresh = read(log_).substr(101);
  ASSERT_GT(fresh.size(), 100000u);
  EXPECT_EQ(failure.startup_output, kOmitted + fresh.substr(fresh.size() - 65536));
}

// The peak resident set of this process since the last reset, in kB.
long peak_resident_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// A runtime that writes 500 MB before it exits: the failure comes with the log's tail, and the host
// reads no more of the log than it shows (its peak resident set grows by far less than the log).
TEST_F(LaunchTest, AHugeOutputIsReadOnlyAsFarAsItsTail) {
  // Resets the peak resident set to the current one.
  if (!(std::ofstream("/proc/self/clear_refs") << "5")) GTEST_SKIP() << "the peak resident set cannot be reset";
  const long before = peak_resident_kb();
  // How long writing 500 MB takes turns on the disk and on what else the machine does: the wait
  // for readiness is only a hang guard here, far beyond it (and within the test's own limit).
  const ReadinessOptions until_it_exits{.limit = std::chrono::minutes(4), .interval = std::chrono::milliseconds(50)};
  LaunchFailure failure = expect_exited("large-output=500000000,exit-before-ready", until_it_exits);
  const long grown_kb = peak_resident_kb() - before;
  EXPECT_LT(grown_kb, 64 * 1024) << "the host's peak resident set grew by " << grown_kb << " kB";
  // The log's last 65,536 bytes, read without reading the rest.
  std::ifstream log(log_, std::ios::binary | std::ios::ate);
  const auto size = static_cast<std::streamoff>(log.tellg());
  ASSERT_GT(size, 500000000);
  std::string tail(65536, '\0');
  log.seekg(size - 65536);
  log.read(tail.data(), 65536);
  EXPECT_EQ(failure.startup_output, kOmitted + tail);
}

TEST_F(LaunchTest, PluginLoadFailureIsInTheOutput) {
  write_profile({"@orvane-ai/zelk-base", "@orvane-ai/zelk-web-app", "@user/broken"});
  fs::path plugin = profile_dir() / "node_modules" / "@user" / "broken";
  write(plugin / "package.json",
        R"({"name": "@user/broken", "version": "1.0.0", "zelk": {"loaders": [{"id": "boom", "path": "./loader.js"}]}})");
  write(plugin / "loader.js", "throw new Error('boom');\n");
  LaunchFailure failure = expect_exited("");
  EXPECT_NE(failure.startup_output.find("failed to import loader entry boom (@user/broken): Error: boom\n"),
            std::string::npos)
      << failure.startup_output;
  EXPECT_EQ(parse_plugin_load_failure(failure.startup_output), (PluginLoadFailure{"boom", "@user/broken", "Error: boom"}));
}

// A plugin that starts a helper and then fails to load: the runtime exits before it is ready,
// and what it started ends with it. The helper runs in the runtime's process group, or in a
// session of its own (Node's `detached: true`).
class RuntimeHelperTest : public LaunchTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RuntimeHelperTest, EndsWhenTheRuntimeExitsBeforeReady) {
  const bool own_session = GetParam();
  write_profile({"@orvane-ai/zelk-base", "@orvane-ai/zelk-web-app", "@user/broken"});
  fs::path plugin = profile_dir() / "node_modules" / "@user" / "broken";
  write(plugin / "package.json",
        R"({"name": "@user/broken", "version": "1.0.0", "zelk": {"loaders": [{"id": "boom", "path": "./loader.js"}]}})");
  const std::string marker = (root() / "helper-of-the-runtime").string();
  write(plugin / "loader.js",
        "const { spawn } = require('node:child_process');\n"
        "spawn(process.execPath, ['-e', 'setInterval(() => {}, 1 << 30)', " + json::Json(marker).dump() +
            "], { stdio: 'ignore', detached: " + (own_session ? "true" : "false") + " }).unref();\n"
        "throw new Error('boom');\n");
  LaunchResult result = launch();
  auto failure = launch_failure(result);
  ASSERT_TRUE(failure) << describe(result);
  EXPECT_TRUE(failure->exited);
  EXPECT_NE(failure->startup_output.find("failed to import loader entry boom (@user/broken): Error: boom\n"),
            std::string::npos)
      << failure->startup_output;
  // Gone by the time the launch returns: the runtime's keeper has killed and reaped it.
  EXPECT_EQ(testing::processes_running(marker), std::vector<std::string>{}) << "the helper outlived the runtime";
  for (const auto& pid : testing::processes_running(marker)) ::kill(std::stoi(pid), SIGKILL);
  expect_no_child_left();
}

INSTANTIATE_TEST_SUITE_P(Launch, RuntimeHelperTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InASessionOfItsOwn" : "InTheRuntimesGroup"; });

// The parent, process group and session in /proc/<pid>/stat (the fields after the name).
std::array<pid_t, 3> parent_group_session(const std::string& pid) {
  std::ifstream in(fs::path("/proc") / pid / "stat");
  std::string stat(std::istreambuf_iterator<char>(in), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  char state = 0;
  std::array<pid_t, 3> ids{};
  fields >> state >> ids[0] >> ids[1] >> ids[2];
  return ids;
}

// A runtime whose web server runs in a process it started (a runtime that starts itself again
// with other flags, a small supervisor): the server is the runtime's own, so the start is ready.
// It runs in the runtime's group, or, started from a session of its own by a starter that has
// ended, as an orphan that only the runtime's keeper took in. It ends with the runtime.
class ServingChildTest : public LaunchTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ServingChildTest, IsReadyAndEndsWithTheRuntime) {
  const bool orphan = GetParam();
  set_env("ZELK_STANDIN_MODE", std::string(orphan ? "serve-from-orphan" : "serve-from-child") +
                                   ",record=" + record_path().string());
  LaunchResult result = launch();
  ASSERT_TRUE(result) << describe(result) << "\n" << read(log_);
  const std::string url = "http://127.0.0.1:" + record()["argv"][7].get<std::string>();
  EXPECT_EQ(recording_.backend.navigations(), std::vector<std::string>{url + "/"});
  EXPECT_NE(read(log_).find("listening on " + url), std::string::npos) << read(log_);

  pid_t runtime = 0;
  {
    auto slot = zelk_state().child.lock();
    ASSERT_TRUE(slot->has_value());
    runtime = (*slot)->pid();
  }
  std::vector<std::string> servers = processes_in(workspace_);
  std::erase(servers, std::to_string(runtime));
  ASSERT_EQ(servers.size(), 1u) << "the runtime and its server, nothing else";
  const auto server = parent_group_session(servers.front());
  const auto own = parent_group_session(std::to_string(runtime));
  const pid_t keeper = own[0];
  EXPECT_EQ(server[0], orphan ? keeper : runtime);
  EXPECT_EQ(server[1] == own[1], !orphan);
  EXPECT_EQ(server[2] == own[2], !orphan);

  stop_zelk(app());
  expect_no_child_left();
}

INSTANTIATE_TEST_SUITE_P(Launch, ServingChildTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AnOrphanOfTheRuntime" : "AChildOfTheRuntime"; });

TEST_F(LaunchTest, NeverReadyRunsOutOfTimeAndIsStopped) {
  set_env("ZELK_STANDIN_MODE", "never-ready");
  write(log_, "earlier launch\n");
  LaunchResult result = launch({.limit = std::chrono::milliseconds(500),
                                .interval = std::chrono::milliseconds(50),
                                .request_timeout = std::chrono::milliseconds(200)});
  auto failure = launch_failure(result);
  ASSERT_TRUE(failure) << describe(result);
  EXPECT_FALSE(failure->exited);
  EXPECT_EQ(failure->message, "Zelk did not become ready within 60 seconds; see " + log_.string());
  EXPECT_EQ(failure->startup_output.find("earlier launch"), std::string::npos);
  expect_no_child_left();
  EXPECT_EQ(recording_.backend.navigations(), std::vector<std::string>{});
}

// Another program of the same user takes the port named on the runtime's command line before the
// runtime binds it, and answers 200 with a page of its own: the runtime (or the server it starts)
// cannot listen and exits, the start fails with the runtime's log naming the taken port, the
// window is never sent there, and neither the host nor the window asks the taker anything.
void LaunchTest::expect_port_taker_never_asked(const std::string& mode) {
  const fs::path received = root() / "taker-received";
  const fs::path taker_log = root() / "taker.log";
  const std::string taker_script =
      "const [port, received] = process.argv.slice(1);\n"
      "require('node:http').createServer((request, response) => {\n"
      "  require('node:fs').appendFileSync(received, `${request.method} ${request.url}\\n`);\n"
      "  response.end('<p>not Zelk</p>');\n"
      "}).listen(Number(port), '127.0.0.1', () => console.log('listening'));\n";
  Child taker;
  std::uint16_t taken = 0;
  testing::ScopedZelkPortHook hook([&](std::uint16_t port) {
    taken = port;
    auto started = testing::spawn_with_output_in(
        {BRENVO_NODE_EXECUTABLE, "-e", taker_script, std::to_string(port), received.string()}, std::nullopt, taker_log);
    ASSERT_TRUE(started) << started.error().text();
    taker = std::move(*started);
    // A hang guard only.
    for (int i = 0; i < 12000 && read(taker_log).find("listening") == std::string::npos && !taker.try_wait(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(read(taker_log).find("listening"), std::string::npos) << read(taker_log);
  });
  LaunchFailure failure = expect_exited(mode + "record=" + record_path().string());
  ASSERT_NE(taken, 0);
  const std::string address = "127.0.0.1:" + std::to_string(taken);
  EXPECT_EQ(record()["argv"][7], std::to_string(taken));
  EXPECT_NE(failure.startup_output.find("EADDRINUSE"), std::string::npos) << failure.startup_output;
  EXPECT_NE(failure.startup_output.find(address), std::string::npos) << failure.startup_output;
  EXPECT_EQ(recording_.backend.navigations(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(received)) << read(received);
  EXPECT_NE(taker.pid(), -1);
  EXPECT_FALSE(taker.try_wait()) << read(taker_log);
}

TEST_F(LaunchTest, APortTakenBeforeTheRuntimeBindsItFailsTheStartAndTheTakerIsNeverAsked) {
  expect_port_taker_never_asked("");
}

TEST_F(LaunchTest, APortTakenBeforeTheRuntimesChildBindsItFailsTheStartAndTheTakerIsNeverAsked) {
  expect_port_taker_never_asked("serve-from-child,");
}

// Another program listening IPv6-only on [::] at the runtime's port stands beside the runtime (the
// kernel allows it, also to another user) but never receives a connection to 127.0.0.1: the
// runtime starts as ever, and neither the host nor the window ever reaches that socket.
TEST_F(LaunchTest, AnIpv6OnlyListenerOnThePortNeitherBlocksTheRuntimeNorHearsFromTheHost) {
  UniqueFd beside;
  testing::ScopedZelkPortHook hook([&](std::uint16_t port) {
    beside = testing::listen_on(testing::Bind::V6Only, port);
    ASSERT_GE(beside.get(), 0);
  });
  set_env("ZELK_STANDIN_MODE", "record=" + record_path().string());
  LaunchResult result = launch();
  ASSERT_TRUE(result) << describe(result);
  ASSERT_GE(beside.get(), 0) << "the hook did not run";
  const std::string url = "http://127.0.0.1:" + record()["argv"][7].get<std::string>();
  EXPECT_EQ(recording_.backend.navigations(), std::vector<std::string>{url + "/"});
  EXPECT_TRUE(testing::never_connected(beside));
}

// The designed limits against a runtime that accepts connections and never answers: every
// request would wait its whole second, yet the whole wait ends with its minute. Takes a minute.
class SlowLaunchTest : public LaunchTest {};

TEST_F(SlowLaunchTest, ARuntimeThatNeverAnswersFailsWithinItsMinute) {
  set_env("ZELK_STANDIN_MODE", "never-ready");
  const auto started = std::chrono::steady_clock::now();
  LaunchResult result = launch(ReadinessOptions{});
  const auto took = std::chrono::steady_clock::now() - started;
  auto failure = launch_failure(result);
  ASSERT_TRUE(failure) << describe(result);
  EXPECT_FALSE(failure->exited);
  EXPECT_EQ(failure->message, "Zelk did not become ready within 60 seconds; see " + log_.string());
  EXPECT_NE(read(log_).find("never-ready: requests stay unanswered"), std::string::npos) << read(log_);
  EXPECT_GE(took, std::chrono::seconds(60));
  // The minute, then the one more look that a wait gets once its time is up (a request of at most
  // a second), and the runtime's start and stop, which a busy machine stretches by seconds: a hang
  // guard only, far beyond them. That each request is cut to the time left is shown by the
  // readiness tests, with a request timeout many times their bound.
  EXPECT_LT(took, std::chrono::seconds(90));
  expect_no_child_left();
}

TEST_F(LaunchTest, StoppingDuringTheWaitEndsItAsExited) {
  set_env("ZELK_STANDIN_MODE", "never-ready");
  LaunchResult result;
  std::atomic<bool> finished{false};
  std::thread launcher([&] {
    result = launch({.limit = std::chrono::hours(1), .interval = std::chrono::milliseconds(20),
                     .request_timeout = std::chrono::milliseconds(200)});
    finished = true;
  });
  while (slot_is_empty() && !finished) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop_zelk(app());  // what the host's shutdown does
  launcher.join();
  auto failure = launch_failure(result);
  ASSERT_TRUE(failure) << describe(result);
  EXPECT_TRUE(failure->exited);
  expect_no_child_left();
}

TEST_F(LaunchTest, FailuresBeforeTheStartLeaveNoChild) {
  struct Case {
    const char* name;
    std::function<void(RuntimeInfo&)> prepare;
    std::function<std::string(const RuntimeInfo&)> expected;
  };
  const Case cases[] = {
      {"node entry leaves the root", [](RuntimeInfo& r) { r.manifest.entries.node = "../node"; },
       [](const RuntimeInfo&) { return std::string("unsafe runtime path: ../node"); }},
      {"script entry is absolute", [](RuntimeInfo& r) { r.manifest.entries.zelk = "/bin.js"; },
       [](const RuntimeInfo&) { return std::string("unsafe runtime path: /bin.js"); }},
      {"node program is missing", [](RuntimeInfo& r) { r.manifest.entries.node = "bin/missing"; },
       [](const RuntimeInfo& r) {
         return "start Zelk (" + (r.root / "bin/missing").string() + "): No such file or directory (os error 2)";
       }},
      {"runtime bin cannot join PATH", [this](RuntimeInfo& r) { r.root = root() / "run:time"; },
       [](const RuntimeInfo&) { return std::string("construct runtime PATH: path segment contains `:`"); }},
      {"launch workspace is a file", [this](RuntimeInfo&) {
         fs::remove_all(workspace_);
         write(workspace_, "not a directory");
       },
       [this](const RuntimeInfo&) {
         return "create launch workspace (" + workspace_.string() + "): Not a directory (os error 20)";
       }},
  };
  for (const auto& c : cases) {
    testing::RecordingApp recording;
    recording.app.manage(std::make_shared<ZelkState>());
    RuntimeInfo runtime = runtime_;
    c.prepare(runtime);
    LaunchResult result = launch_zelk(recording.app, runtime, kApiKey, kControlUrl, kToken, kPatient);
    EXPECT_EQ(desktop_error_text(result), c.expected(runtime)) << c.name << ": " << describe(result);
    EXPECT_FALSE(recording.app.state<ZelkState>().child.lock()->has_value()) << c.name;
    EXPECT_EQ(recording.backend.payloads("zelk-status"),
              std::vector<std::string>{R"({"state":"starting","message":null,"url":null})"})
        << c.name;
    std::error_code ec;
    if (fs::is_regular_file(workspace_)) fs::remove(workspace_, ec);
  }
  EXPECT_EQ(processes_in(workspace_), std::vector<std::string>{});
}

class NoWindowBackend : public testing::RecordingBackend {
 public:
  bool has_window(std::string_view) override { return false; }
};

TEST_F(LaunchTest, MissingMainWindowStopsTheRuntime) {
  NoWindowBackend backend;
  recording_.app.core().set_backend(&backend);
  LaunchResult result = launch();
  EXPECT_EQ(desktop_error_text(result), "main window does not exist") << describe(result);
  expect_no_child_left();
  // "ready" was already set; the caller replaces it.
  recording_.app.core().set_backend(&recording_.backend);
  auto statuses = backend.payloads("zelk-status");
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1].rfind(R"({"state":"ready","message":null,"url":"http://127.0.0.1:)", 0), 0u) << statuses[1];
  EXPECT_EQ(backend.navigations(), std::vector<std::string>{});
}

TEST_F(LaunchTest, ARelativeZelkHomeReachesTheChildAsAnAbsolutePath) {
  fs::path previous = fs::current_path();
  fs::current_path(root());
  set_env("ZELK_HOME", "home");
  expect_exited("record=" + record_path().string() + ",exit-before-ready");
  fs::current_path(previous);
  EXPECT_EQ(record()["zelkHome"], (root() / "home").string());
}

}  // namespace
}  // namespace brenvo
