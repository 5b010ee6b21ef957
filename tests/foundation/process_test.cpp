#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cstddef>
#include <cstdio>
#include <thread>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "os/file_lock.hpp"
#include "os/kept_child.hpp"
#include "os/process.hpp"
#include "support/sandbox.hpp"
#include "support/seccomp.hpp"

#ifndef BRENVO_FD_PROBE
#error "BRENVO_FD_PROBE must name the fd_probe helper"
#endif

namespace brenvo {
namespace {

class ProcessTest : public testing::Sandbox {};

// Every contract of a child holds whether it is started plainly or so that it dies with the host.
class SpawnTest : public testing::Sandbox, public ::testing::WithParamInterface<bool> {
 protected:
  SpawnOptions options(SpawnOptions base) const {
    base.die_with_host = GetParam();
    return base;
  }
};
INSTANTIATE_TEST_SUITE_P(Spawn, SpawnTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "DyingWithTheHost" : "Plain"; });

TEST_P(SpawnTest, ChildSeesOnlyStandardStreamsAndEmptyStdin) {
  // Leak candidates: a plain fd, a lock fd, and a pipe, all opened by the host.
  int extra = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto lock = FileLock::open(root() / "x.lock");
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock->lock());
  auto run = run_captured(options({.argv = {BRENVO_FD_PROBE, "a b", "$HOME"}, .env = std::vector<std::string>{"ONLY=1"},
                                   .cwd = root()}),
                          std::chrono::seconds(20));
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(run->out, "fd 0\nfd 1\nfd 2\nstdin eof\ncwd " + root().string() + "\narg 0 " BRENVO_FD_PROBE
                      "\narg 1 a b\narg 2 $HOME\nenv ONLY\n");
  ::close(extra);
}

TEST_P(SpawnTest, APassedDescriptorArrivesAsThreeAndAloneBesideTheStandardStreams) {
  int passed = ::open((root() / "passed").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto run = run_captured(options({.argv = {BRENVO_FD_PROBE}, .env = std::vector<std::string>{}, .pass_fd = passed}),
                          std::chrono::seconds(20));
  ::close(passed);
  ::close(other);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out.substr(0, run->out.find("stdin")), "fd 0\nfd 1\nfd 2\nfd 3\n");
}

TEST_P(SpawnTest, ANewSessionLeavesTheHostsSessionAndGroup) {
  for (bool new_session : {false, true}) {
    auto run = run_captured(options({.argv = {"/bin/sh", "-c", "echo $$; cat /proc/$$/stat"}, .new_session = new_session}),
                            std::chrono::seconds(20));
    ASSERT_TRUE(run);
    std::istringstream out(run->out);
    pid_t shell = 0;
    out >> shell;
    std::string stat((std::istreambuf_iterator<char>(out)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    char state;
    pid_t parent, group, session;
    fields >> state >> parent >> group >> session;
    EXPECT_EQ(session == shell, new_session) << run->out;
    EXPECT_EQ(group == shell, new_session) << run->out;
    EXPECT_EQ(session == ::getsid(0), !new_session) << run->out;
  }
}

TEST_P(SpawnTest, OutputIsAppendedToTheLogFile) {
  auto log = root() / "child.log";
  write(log, "earlier\n");
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  auto child = spawn_process(options({.argv = {"/bin/sh", "-c", "echo out; echo err >&2"},
                                      .output = OutputMode::AppendFd, .output_fd = fd}));
  ::close(fd);
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->wait().success());
  EXPECT_EQ(read(log), "earlier\nout\nerr\n");
}

TEST_P(SpawnTest, KilledChildIsReapedAndDescribedBySignal) {
  auto child = spawn_process(options({.argv = {BRENVO_FD_PROBE, "sleep"}}));
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->wait_for(std::chrono::milliseconds(50)));
  EXPECT_TRUE(child->kill());
  ExitStatus status = child->wait();
  EXPECT_EQ(status.describe(), "signal 9");
  EXPECT_FALSE(child->kill());  // reaped: never signalled again
  EXPECT_EQ(::kill(child->pid(), 0), -1);
}

TEST_P(SpawnTest, ExitCodeAndTimeout) {
  auto exited = run_captured(options({.argv = {BRENVO_FD_PROBE, "exit", "7"}}), std::chrono::seconds(20));
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->status.describe(), "exit code 7");
  auto slow = run_captured(options({.argv = {BRENVO_FD_PROBE, "sleep"}}), std::chrono::milliseconds(300));
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->timed_out);
  EXPECT_EQ(slow->status.signal, SIGKILL);
}

TEST_P(SpawnTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  auto run = run_captured(
      options({.argv = {"/bin/sh", "-c", "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2; echo done"}}),
      std::chrono::seconds(30));
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->out.size(), 1000005u);
  EXPECT_EQ(run->err.size(), 1000000u);
}

TEST_P(SpawnTest, MissingProgramFailsToSpawn) {
  auto child = spawn_process(options({.argv = {(root() / "nope").string()}}));
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().code.value(), ENOENT);
}

TEST_P(SpawnTest, DroppedChildHandleKillsAndReapsTheChild) {
  pid_t pid;
  {
    auto child = spawn_process(options({.argv = {BRENVO_FD_PROBE, "sleep"}}));
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST_F(ProcessTest, SecondLockHolderIsRefusedUntilTheFirstCloses) {
  auto first = FileLock::open(root() / "owner.lock");
  auto second = FileLock::open(root() / "owner.lock");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->try_lock().value());
  EXPECT_FALSE(second->try_lock().value());
  first->close();
  EXPECT_TRUE(second->try_lock().value());
}

// Waits for a child of this process without blocking past `bound`; nothing when it still runs.
std::optional<int> reap_within(pid_t pid, std::chrono::seconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    int raw = 0;
    pid_t got = ::waitpid(pid, &raw, WNOHANG);
    if (got == pid) return raw;
    if (got < 0 && errno != EINTR) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

bool still_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST_F(ProcessTest, AChildThatDiesWithTheHostOutlivesTheThreadThatStartedItButNotTheHost) {
  // This process adopts the orphaned grandchild, so it can see how the grandchild ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  pid_t host = ::fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    // A host that starts the child from a thread which then ends, as a start-up thread does.
    pid_t started = -1;
    std::thread([&] {
      auto child = spawn_process({.argv = {BRENVO_FD_PROBE, "sleep"}, .die_with_host = true});
      if (!child) return;
      started = child->pid();
      new Child(std::move(*child));  // kept running: only the host's death may end it
    }).join();
    (void)::write(report[1], &started, sizeof started);
    for (;;) ::pause();
  }
  ::close(report[1]);
  pid_t grandchild = -1;
  // Whatever the outcome, neither the stand-in host nor its child may outlive the test.
  struct Reaper {
    pid_t& host;
    pid_t& grandchild;
    ~Reaper() {
      for (pid_t pid : {host, grandchild}) {
        if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
      }
    }
  } reaper{host, grandchild};
  ASSERT_EQ(::read(report[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  ::close(report[0]);
  ASSERT_GT(grandchild, 0);

  // The thread that started it has ended; the child lives on while its host does.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(still_running(grandchild)) << "the child died with the thread that started it";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  ASSERT_TRUE(reap_within(host, std::chrono::seconds(60)));
  host = -1;
  auto ended = reap_within(grandchild, std::chrono::seconds(60));
  ASSERT_TRUE(ended) << "the child outlived its host";
  grandchild = -1;
  EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGKILL);
}

// A group leader that ended by itself, seen ended before it is stopped or reaped: what it left
// running in its group ends with it, however its end is dealt with afterwards.
TEST_F(ProcessTest, WhatAGroupLeaderLeftRunningEndsWhenItsEndIsDealtWith) {
  struct Case {
    const char* name;
    std::function<void(Child&)> deal_with_the_end;
  };
  const Case cases[] = {
      {"stopped after its end was seen", [](Child& child) {
         (void)child.kill();
         (void)child.wait();
       }},
      {"reaped after its end was seen", [](Child& child) { (void)child.wait(); }},
      {"waited for", [](Child& child) { (void)child.wait_for(std::chrono::minutes(1)); }},
      {"handle let go", [](Child& child) { Child gone = std::move(child); }},
  };
  for (const auto& c : cases) {
    const auto pid_file = root() / "helper.pid";
    std::filesystem::remove(pid_file);
    auto child = spawn_process({.argv = {"/bin/sh", "-c", "sleep 1000 & echo $! > \"$0\"", pid_file.string()},
                                .own_process_group = true});
    ASSERT_TRUE(child) << c.name;
    // A hang guard only.
    std::optional<ExitStatus> ended;
    for (int i = 0; i < 12000 && !(ended = child->try_wait()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(ended) << c.name;
    EXPECT_EQ(ended->describe(), "exit code 0") << c.name;
    const pid_t helper = std::stoi(read(pid_file));
    ASSERT_TRUE(still_running(helper)) << c.name;
    c.deal_with_the_end(*child);
    for (int i = 0; i < 12000 && still_running(helper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(still_running(helper)) << c.name << ": the leader's helper outlived it";
    if (still_running(helper)) ::kill(helper, SIGKILL);
  }
}

// A child started through its keeper.
class KeptChildTest : public testing::Sandbox {};

TEST_F(KeptChildTest, StartsTheProgramAsASpawnWouldAndHandsOnNothingOfItsOwn) {
  const auto out = root() / "probe.out";
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  auto child = KeptChild::start({.argv = {BRENVO_FD_PROBE, "a b"}, .env = std::vector<std::string>{"ONLY=1"},
                                 .cwd = root(), .output = OutputMode::AppendFd, .output_fd = fd});
  ::close(fd);
  ASSERT_TRUE(child) << child.error().error.text();
  // A hang guard only.
  for (int i = 0; i < 12000 && !child->try_wait(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(child->stop().describe(), "exit code 0");
  EXPECT_EQ(read(out), "fd 0\nfd 1\nfd 2\nstdin eof\ncwd " + root().string() + "\narg 0 " BRENVO_FD_PROBE
                       "\narg 1 a b\nenv ONLY\n");
}

TEST_F(KeptChildTest, AProgramThatCannotStartIsNamed) {
  auto child = KeptChild::start({.argv = {(root() / "nope").string()}});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().program, root() / "nope");
  EXPECT_EQ(child.error().error.code.value(), ENOENT);
  auto nowhere = KeptChild::start({.argv = {"/bin/true"}, .cwd = root() / "missing"});
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().program, "/bin/true");
  EXPECT_EQ(nowhere.error().error.code.value(), ENOENT);
}

// The child's end is told without reaping it, the moment the keeper learns it: until the stop,
// its pid names its zombie and no other process. What it left running the keeper ends right
// after it has told, and before the stop returns.
TEST_F(KeptChildTest, AChildThatEndsKeepsItsPidUntilItIsStopped) {
  const auto pid_file = root() / "helper.pid";
  auto child = KeptChild::start({.argv = {"/bin/sh", "-c", "setsid sleep 1000 & echo $! > \"$0\"; exit 7",
                                          pid_file.string()}});
  ASSERT_TRUE(child) << child.error().error.text();
  std::optional<ExitStatus> ended;
  // A hang guard only.
  for (int i = 0; i < 12000 && !(ended = child->try_wait()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->describe(), "exit code 7");
  const pid_t helper = std::stoi(read(pid_file));
  for (int i = 0; i < 12000 && still_running(helper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(still_running(helper)) << "the helper in a session of its own outlived the child";
  EXPECT_FALSE(still_running(child->pid()));
  EXPECT_EQ(::kill(child->pid(), 0), 0) << "the child's pid was given up before the stop";
  EXPECT_EQ(child->stop().describe(), "exit code 7");
  EXPECT_EQ(::kill(child->pid(), 0), -1);
}

// A stop ends the child with its group and every process descended from it, wherever it moved,
// before it returns.
TEST_F(KeptChildTest, AStopEndsEveryDescendantBeforeItReturns) {
  const auto pids = root() / "pids";
  // A helper in the group, one in a session of its own, and one whose parent has already gone.
  auto child = KeptChild::start({.argv = {"/bin/sh", "-c",
                                          "sleep 1000 & echo $! >> \"$0\"; setsid sleep 1000 & echo $! >> \"$0\"; "
                                          "sh -c 'setsid sleep 1000 & echo $! >> \"$0\"' \"$0\"; echo done >> \"$0\"; "
                                          "exec sleep 1000",
                                          pids.string()}});
  ASSERT_TRUE(child) << child.error().error.text();
  for (int i = 0; i < 12000 && read(pids).find("done") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<pid_t> helpers;
  std::istringstream lines(read(pids));
  for (std::string line; std::getline(lines, line) && line != "done";) helpers.push_back(std::stoi(line));
  ASSERT_EQ(helpers.size(), 3u) << read(pids);
  for (pid_t helper : helpers) ASSERT_TRUE(still_running(helper)) << helper;
  EXPECT_FALSE(child->try_wait());
  EXPECT_EQ(child->stop().describe(), "signal 9");
  for (pid_t helper : helpers) EXPECT_FALSE(still_running(helper)) << helper;
  EXPECT_FALSE(still_running(child->pid()));
}

// The keeper comes from the program itself, whatever lies beside it: the process that keeps a
// child runs from a sealed copy in memory, never from a file, and has no library mapped (it
// loads neither the host's nor one that the child's environment would name).
TEST_F(KeptChildTest, TheKeeperRunsFromTheProgramItselfAndLoadsNoLibrary) {
  auto child = KeptChild::start({.argv = {"/bin/sleep", "1000"},
                                 .env = std::vector<std::string>{"LD_PRELOAD=" + (root() / "nowhere.so").string()}});
  ASSERT_TRUE(child) << child.error().error.text();
  // The child's parent, from the fields after its name.
  const std::string stat_text = read("/proc/" + std::to_string(child->pid()) + "/stat");
  std::istringstream stat(stat_text.substr(stat_text.rfind(')') + 2));
  char state = 0;
  pid_t keeper = 0;
  stat >> state >> keeper;
  ASSERT_GT(keeper, 1);
  const std::string proc = "/proc/" + std::to_string(keeper);
  EXPECT_EQ(read(proc + "/comm"), "brenvo-keeper\n");
  const std::string exe = std::filesystem::read_symlink(proc + "/exe").string();
  EXPECT_TRUE(exe.starts_with("/memfd:brenvo-keeper")) << exe;
  std::istringstream maps(read(proc + "/maps"));
  for (std::string line; std::getline(maps, line);) {
    EXPECT_EQ(line.find(".so"), std::string::npos) << line;
  }
  EXPECT_EQ(child->stop().describe(), "signal 9");
}

// A system that refuses to run a program from memory, or refuses the keeper what keeping a child
// takes: the start fails as the keeper's, told by the step that failed, and names no program of
// the child's.
TEST_F(KeptChildTest, AKeeperTheSystemRefusesIsToldApartFromTheChildsProgram) {
  struct Case {
    const char* name;
    std::function<bool()> refuse;
    std::string expected;
  };
  const Case cases[] = {
      {"running it from memory", [] { return testing::refuse_system_call(SYS_execveat, EACCES); },
       "exec [] Permission denied (os error 13)"},
      {"becoming a subreaper",
       [] { return testing::refuse_system_call_with(SYS_prctl, 0, PR_SET_CHILD_SUBREAPER, EPERM); },
       "set-up [] Operation not permitted (os error 1)"},
  };
  for (const auto& c : cases) {
    auto answer = testing::answer_in_forked_copy(c.refuse, [] {
      auto child = KeptChild::start({.argv = {"/bin/true"}});
      if (child) return std::string("started");
      return std::string(child.error().keeper_step ? child.error().keeper_step : "(no step)") + " [" +
             child.error().program.string() + "] " + child.error().error.text();
    });
    ASSERT_TRUE(answer) << c.name << ": seccomp filters are not available";
    ASSERT_TRUE(*answer) << c.name << ": " << answer->error();
    EXPECT_EQ(**answer, c.expected) << c.name;
  }
}

TEST_F(ProcessTest, WithoutAPidfdAChildIsStillKilledAndReaped) {
  constexpr int kNoSeccomp = 77;
  pid_t tester = ::fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    // As a sandbox or a full descriptor table does.
    if (!testing::refuse_system_call(SYS_pidfd_open, EMFILE)) ::_exit(kNoSeccomp);
    int failures = 0;
    auto check = [&](bool ok, const char* what) {
      if (!ok) {
        std::fprintf(stderr, "%s\n", what);
        ++failures;
      }
    };
    for (bool dying : {false, true}) {
      auto child = spawn_process({.argv = {BRENVO_FD_PROBE, "sleep"}, .die_with_host = dying});
      check(child.has_value(), "spawn failed");
      if (!child) continue;
      check(child->pidfd() < 0, "pidfd_open was not refused");
      check(!child->wait_for(std::chrono::milliseconds(20)), "the child ended by itself");
      check(child->kill(), "kill failed");
      auto status = child->wait_for(std::chrono::seconds(60));
      check(status && status->describe() == "signal 9", "the child was not ended by SIGKILL");
      check(!child->kill(), "a reaped child was signalled again");
    }
    std::fflush(stderr);
    ::_exit(failures == 0 ? 0 : 1);
  }
  auto status = reap_within(tester, std::chrono::seconds(120));
  if (!status && ::kill(tester, SIGKILL) == 0) ::waitpid(tester, nullptr, 0);
  ASSERT_TRUE(status);
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == kNoSeccomp) GTEST_SKIP() << "seccomp filters are not available";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace
}  // namespace brenvo
