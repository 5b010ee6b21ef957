// The plugin recovery without a start-up: the page command's refusals and acceptance, the
// recovery thread's give-up path, a recovery made stale by a start-up, the removal command run
// through a runtime of the test's own, and the cutting of its output.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "app/startup.hpp"
#include "features/failsafe/plugin_recovery.hpp"
#include "platform/runtime/state.hpp"
#include "startup/host_fixture.hpp"
#include "support/known_secrets.hpp"
#include "support/processes.hpp"
#include "support/standin_runtime.hpp"
#include "support/utf8.hpp"

namespace brenvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const PluginLoadFailure kBroken{"boom", "@user/broken", "Error: boom"};
constexpr std::string_view kRecovering =
    "{\"state\":\"recovering\",\"message\":\"正在移除插件 @user/broken…\",\"url\":null}";

using Strings = std::vector<std::string>;

using testing::processes_running;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(TruncateCommandOutput, KeepsAtMost8192ScalarValues) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"8192 ASCII stay whole", std::string(8192, 'a'), std::string(8192, 'a')},
      {"8193 ASCII are cut", std::string(8193, 'a'), std::string(8192, 'a') + "…"},
      // Two bytes each: a byte count would cut these at 4096.
      {"8192 two-byte characters stay whole", repeat("é", 8192), repeat("é", 8192)},
      {"8193 two-byte characters are cut", repeat("é", 8193), repeat("é", 8192) + "…"},
      {"8193 four-byte characters are cut", repeat("😀", 8193), repeat("😀", 8192) + "…"},
  };
  for (const auto& c : cases) {
    std::string cut = truncate_command_output(c.text);
    EXPECT_EQ(cut, c.expected) << c.name;
    EXPECT_LE(utf8::count_scalars(cut), 8193u) << c.name;
  }
}

class RecoveryCommandTest : public testing::HostTest {
 protected:
  void set_pending(const PluginLoadFailure& failure) { app().state<FailsafeState>().record.lock()->pending = failure; }
};

TEST_F(RecoveryCommandTest, RefusesWhenNothingIsPending) {
  auto refused = recover_failed_plugin(app());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "没有可恢复的插件启动失败。");
  // No status, no log, no thread.
  EXPECT_TRUE(backend().events().empty());
  EXPECT_EQ(host_handle_copies(), 0);
  EXPECT_FALSE(failsafe().recovering);
  EXPECT_FALSE(fs::exists(data_dir() / "logs" / "desktop.log"));
}

TEST_F(RecoveryCommandTest, RefusesASecondRecoveryAndAStaleOneRemovesNothing) {
  set_pending(kBroken);
  {
    // A start-up holds the lifecycle lock: the accepted recovery's thread must wait for it.
    auto lifecycle = app().state<ZelkState>().startup_lifecycle.lock();
    auto accepted = recover_failed_plugin(app());
    ASSERT_TRUE(accepted) << accepted.error().text();
    EXPECT_EQ(json::dump_compact(to_json(*accepted)), kRecovering);
    EXPECT_EQ(backend().payloads("zelk-status"), std::vector<std::string>{std::string(kRecovering)});
    EXPECT_EQ(host_handle_copies(), 1);  // its thread, waiting
    EXPECT_TRUE(failsafe().recovering);
    EXPECT_EQ(failsafe().pending, kBroken);  // accepting copies the failure and keeps it

    auto again = recover_failed_plugin(app());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "插件恢复已在进行中。");
    EXPECT_EQ(backend().payloads("zelk-status").size(), 1u);
    EXPECT_EQ(host_handle_copies(), 1);

    // What the start-up holding the lock does first.
    clear_failsafe(app().state<FailsafeState>());
  }
  settle();
  // Had the thread acted, it would have tried the removal (no runtime is recorded here) and
  // shown its failure.
  EXPECT_EQ(backend().payloads("zelk-status").size(), 1u);
  EXPECT_EQ(log(), std::vector<std::string>{});
  EXPECT_FALSE(failsafe().pending);
  EXPECT_FALSE(failsafe().recovering);
}

TEST_F(RecoveryCommandTest, AStartupThatRunsRightAfterTheAcceptanceKeepsItsStatusShown) {
  set_pending(kBroken);
  // Without a runtime archive the start-up fails at once, with a status of its own.
  set_runtime_archive_source(nullptr);
  const std::string reason = "no runtime archive is built into this program";
  // A restart that waited for the lifecycle lock gets it the moment the command has accepted:
  // it clears the failsafe (the recovery is then stale) and stores its status.
  auto accepted = recover_failed_plugin(app(), [&] {
    spawn_detached([app = app()] { startup_thread_main(app); });
    for (int i = 0; i < 24000 && status().message != reason; ++i) std::this_thread::sleep_for(5ms);  // hang guard
  });
  ASSERT_TRUE(accepted) << accepted.error().text();
  settle();

  // The stale recovery sets nothing; what the page shows last is what is stored: the start-up's
  // failure, not a "recovering" that nothing would ever replace.
  ZelkStatus shown = status();
  EXPECT_EQ(shown.state, "failed");
  EXPECT_EQ(shown.message, reason);
  EXPECT_EQ(backend().payloads("zelk-status").back(), json::dump_compact(to_json(shown)));
  EXPECT_EQ(backend().payloads("zelk-status").front(), kRecovering);
  EXPECT_FALSE(failsafe().recovering);
  EXPECT_FALSE(failsafe().pending);
  EXPECT_EQ(log(), std::vector<std::string>{"Zelk startup: " + reason});
}

TEST_F(RecoveryCommandTest, AFailedRemovalShowsTheFailureAgainAndAllowsARetry) {
  set_pending(kBroken);
  ASSERT_TRUE(recover_failed_plugin(app()));
  settle();
  const std::string text = "无法移除插件 @user/broken：Zelk runtime is unavailable for plugin recovery.";
  ZelkStatus failed = ZelkStatus::of("failed");
  failed.message = text;
  failed.recovery = kBroken;
  EXPECT_EQ(status(), failed);
  EXPECT_EQ(backend().payloads("zelk-status"),
            (std::vector<std::string>{std::string(kRecovering), json::dump_compact(to_json(failed))}));
  EXPECT_EQ(log(), std::vector<std::string>{"plugin failsafe: " + text});
  EXPECT_EQ(failsafe().pending, kBroken);
  EXPECT_FALSE(failsafe().recovering);

  // The user may try again at once.
  ASSERT_TRUE(recover_failed_plugin(app()));
  settle();
  EXPECT_EQ(log().size(), 2u);
  EXPECT_EQ(status(), failed);
}

// A runtime of the test's own: the removal command is its "node", a shell script that records
// what it was given and then behaves as the case says.
class RemovalTest : public testing::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    runtime_ = testing::standin_runtime_info(root() / "runtime");
  }

  void record_runtime(const RuntimeInfo& runtime) { *app().state<RuntimeState>().info.lock() = runtime; }

  void fake_node(const std::string& behaviour) {
    fs::path node = runtime_.root / "bin" / "node";
    write(node, "#!/bin/sh\n"
                "printf '%s\\n' \"$@\" > \"" + (root() / "args").string() + "\"\n"
                "printf '%s' \"$ZELK_HOME\" > \"" + (root() / "zelk-home").string() + "\"\n"
                "printf '%s' \"$PATH\" > \"" + (root() / "path").string() + "\"\n" + behaviour + "\n");
    fs::permissions(node, fs::perms::owner_all);
  }

  // The real node and the stand-in runtime's packages, as the archive lays them out.
  void real_runtime() { testing::lay_out_standin_runtime(runtime_.root); }

  std::optional<std::string> remove(std::chrono::milliseconds limit = kPluginRemovalTimeLimit) {
    auto removed = remove_failed_plugin(app(), kBroken, limit);
    if (removed) return std::nullopt;
    return removed.error().text();
  }

  RuntimeInfo runtime_;
};

TEST_F(RemovalTest, TheCommandsOutcomeBecomesTheResult) {
  struct Case {
    const char* name;
    std::string behaviour;
    std::optional<std::string> expected;  // nothing: success
  };
  const Case cases[] = {
      {"exit 0 with text on standard error", "echo 'warning: nothing to do' >&2; exit 0", std::nullopt},
      {"standard error wins over standard output", "echo out; printf '  reason of the failure \\n\\n' >&2; exit 1",
       "reason of the failure"},
      {"blank standard error falls back to standard output", "printf ' \\n\\t\\r\\n' >&2; echo x; exit 1", "x"},
      {"no output names the exit code", "exit 1", "命令退出码 exit code: 1"},
      {"a larger exit code", "exit 255", "命令退出码 exit code: 255"},
      {"a signal has no exit code", "kill -9 $$", "命令退出码 signal 9"},
      {"invalid UTF-8 is replaced", "printf 'bad \\377\\200 bytes' >&2; exit 1", "bad \ufffd\ufffd bytes"},
      {"8192 characters stay whole", "printf '" + repeat("é", 8192) + "' >&2; exit 1", repeat("é", 8192)},
      {"8193 characters are cut", "printf '" + repeat("é", 8193) + "' >&2; exit 1", repeat("é", 8192) + "…"},
      {"of a long output only the start counts", "head -c 1000000 /dev/zero | tr '\\0' y >&2; exit 1",
       std::string(8192, 'y') + "…"},
  };
  record_runtime(runtime_);
  for (const auto& c : cases) {
    fake_node(c.behaviour);
    EXPECT_EQ(remove(), c.expected) << c.name;
  }
  // The command line: the runtime's script, then the removal of exactly that package.
  EXPECT_EQ(read(root() / "args"), (runtime_.root / runtime_.manifest.entries.zelk).string() +
                                       "\nplugin\n--profile\nbrenvo\nremove\n--\n@user/broken\n");
}

TEST_F(RemovalTest, TheCommandGetsTheResolvedZelkHomeAndTheRuntimesPath) {
  record_runtime(runtime_);
  fake_node("exit 0");
  set_env("PATH", "/usr/bin::/bin");

  // Without ZELK_HOME in the host's environment the command still gets the home the host uses.
  set_env("ZELK_HOME", std::nullopt);
  set_env("HOME", (root() / "user").string());
  EXPECT_EQ(remove(), std::nullopt);
  EXPECT_EQ(read(root() / "zelk-home"), (root() / "user" / ".zelk").string());
  EXPECT_EQ(read(root() / "path"), (runtime_.root / "bin").string() + ":/usr/bin:/bin");

  // A relative home is made absolute: the command must find the very profile the host prepared.
  fs::path previous = fs::current_path();
  fs::current_path(root());
  set_env("ZELK_HOME", "relative-home");
  EXPECT_EQ(remove(), std::nullopt);
  fs::current_path(previous);
  EXPECT_EQ(read(root() / "zelk-home"), (root() / "relative-home").string());
}

TEST_F(RemovalTest, FailuresBeforeTheCommandRuns) {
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
         return "remove failed Zelk plugin (" + (r.root / "bin/missing").string() +
                "): No such file or directory (os error 2)";
       }},
      {"runtime bin cannot join PATH", [this](RuntimeInfo& r) { r.root = root() / "run:time"; },
       [](const RuntimeInfo&) { return std::string("construct runtime PATH: path segment contains `:`"); }},
  };
  EXPECT_EQ(remove(), "Zelk runtime is unavailable for plugin recovery.");
  fake_node("touch \"" + (root() / "ran").string() + "\"");
  for (const auto& c : cases) {
    RuntimeInfo runtime = runtime_;
    c.prepare(runtime);
    record_runtime(runtime);
    EXPECT_EQ(remove(), c.expected(runtime)) << c.name;
  }
  EXPECT_FALSE(fs::exists(root() / "ran"));
}

TEST_F(RemovalTest, ACommandThatHangsIsEndedAtTheTimeLimit) {
  EXPECT_EQ(kPluginRemovalTimeLimit, 120s);
  real_runtime();
  record_runtime(runtime_);
  set_env("ZELK_STANDIN_MODE", "plugin-remove-hang");
  EXPECT_EQ(remove(2s), "the plugin removal command did not finish within 2 seconds and was ended");
  // The command was ended and reaped: no process runs the runtime's script any more.
  EXPECT_EQ(processes_running((runtime_.root / runtime_.manifest.entries.zelk).string()), Strings{});
}

TEST_F(RemovalTest, TheStandInsRefusalReachesTheResult) {
  real_runtime();
  record_runtime(runtime_);
  set_env("ZELK_STANDIN_MODE", "plugin-remove-fail");
  EXPECT_EQ(remove(), "cannot remove plugin @user/broken: failing as ZELK_STANDIN_MODE asks");
  // Without the switch, a package the profile does not hold is the runtime's own refusal.
  set_env("ZELK_STANDIN_MODE", std::nullopt);
  write(profile_dir() / "package.json", R"({"zelk": {"profile": {"bundles": []}}})");
  EXPECT_EQ(remove(), "plugin @user/broken is not in the profile \"brenvo\"");
}

// Of each stream only the start is kept. A secret cut where that start ends could not be recognised
// and is not shown in pieces, even when the text shown reaches that far (after many blank lines).
TEST_F(RemovalTest, NoPieceOfASecretCutWhereTheKeptOutputEndsIsShown) {
  const std::string secret(64, 'f');
  remember_secret(secret);
  record_runtime(runtime_);
  fake_node("head -c 60000 /dev/zero | tr '\\0' '\\n' >&2; i=0; while [ $i -lt 5000 ]; do printf '%s' " + secret +
            " >&2; i=$((i + 1)); done; exit 1");
  auto shown = remove();
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->starts_with("<redacted><redacted>")) << shown->substr(0, 100);
  EXPECT_EQ(shown->find("ffff"), std::string::npos) << *shown;
}

// While the command runs, what it printed past the start that is kept is let go again: the memory
// that holds its standard error shrinks back once it has printed 100 MB.
TEST_F(RemovalTest, WhatTheCommandPrintsPastTheKeptStartIsLetGoWhileItRuns) {
  record_runtime(runtime_);
  const fs::path printed = root() / "printed";
  const fs::path release = root() / "release";
  fake_node("head -c 100000000 /dev/zero | tr '\\0' x >&2; touch '" + printed.string() + "'; while [ ! -e '" +
            release.string() + "' ]; do sleep 0.05; done; exit 1");
  auto removal = std::async(std::launch::async, [&] { return remove(); });
  // The bytes the host's memory file for the command's standard error holds.
  auto held = [] {
    std::uint64_t bytes = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(entry.path(), link_ec).string().find("zelk-plugin-remove-stderr") == std::string::npos) continue;
      struct stat info{};
      if (::stat(entry.path().c_str(), &info) == 0) bytes = static_cast<std::uint64_t>(info.st_blocks) * 512;
    }
    return bytes;
  };
  // Hang guards only.
  for (int i = 0; i < 24000 && !fs::exists(printed); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fs::exists(printed));
  std::uint64_t bytes = held();
  for (int i = 0; i < 24000 && bytes > (1u << 20); ++i) {
    std::this_thread::sleep_for(5ms);
    bytes = held();
  }
  EXPECT_LE(bytes, 1u << 20) << "the host holds " << bytes << " bytes of the command's output";
  write(release, "");
  EXPECT_EQ(removal.get(), std::string(8192, 'x') + "…");
}

// The host's address space in bytes (VmSize), or 0 when it cannot be read.
std::uint64_t address_space_bytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// A removal that prints 200 MB on standard error and fails, in a host whose address space allows
// its normal work and little more (what it has plus 256 MiB): the failure is shown with the text
// cut as usual, the recovery is offered again, and the locks of the start-up stay usable. Run in a
// forked process of its own, since the limit holds for the whole process.
TEST_F(RemovalTest, AFailedRemovalThatPrintsFarTooMuchIsShownCutAndOfferedAgain) {
  record_runtime(runtime_);
  fake_node("head -c 200000000 /dev/zero | tr '\\0' x >&2; exit 1");
  app().state<FailsafeState>().record.lock()->pending = kBroken;
  pid_t tester = ::fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    int failures = 0;
    auto check = [&](bool ok, const std::string& what) {
      if (!ok) {
        std::fprintf(stderr, "%s\n", what.c_str());
        ++failures;
      }
    };
    const std::uint64_t limit = address_space_bytes() + (256ull << 20);
    rlimit bound{limit, limit};
    check(address_space_bytes() > 0 && ::setrlimit(RLIMIT_AS, &bound) == 0, "cannot limit the address space");
    auto accepted = recover_failed_plugin(app());
    check(accepted.has_value(), "the recovery was refused");
    // Until the recovery thread has ended, which has then stored its status and let the start-up
    // lock go; "recovering" is cleared before either. A hang guard only.
    for (int i = 0; i < 12000 && host_handle_copies() > 0; ++i) std::this_thread::sleep_for(5ms);
    check(host_handle_copies() == 0, "the recovery thread still runs");
    const ZelkStatus shown = status();
    check(shown.state == "failed", "the status is " + shown.state);
    check(shown.message == "无法移除插件 @user/broken：" + std::string(8192, 'x') + "…",
          "the message is " + shown.message.value_or("<none>").substr(0, 200));
    check(shown.recovery == kBroken, "no recovery is offered");
    check(failsafe().pending == kBroken && !failsafe().recovering, "the failure is not pending again");
    try {
      auto lifecycle = app().state<ZelkState>().startup_lifecycle.try_lock();
      check(lifecycle.has_value(), "the start-up lifecycle lock is still held");
    } catch (const FatalError& error) {
      check(false, error.what());
    }
    std::fflush(stderr);
    ::_exit(failures == 0 ? 0 : 1);
  }
  int raw = 0;
  ASSERT_EQ(::waitpid(tester, &raw, 0), tester);
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << "see the lines above";
}

}  // namespace
}  // namespace brenvo
