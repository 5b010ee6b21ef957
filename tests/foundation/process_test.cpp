#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "os/file_lock.hpp"
#include "os/process.hpp"
#include "support/sandbox.hpp"

#ifndef BRENVO_FD_PROBE
#error "BRENVO_FD_PROBE must name the fd_probe helper"
#endif

namespace brenvo {
namespace {

class ProcessTest : public testing::Sandbox {};

TEST_F(ProcessTest, ChildSeesOnlyStandardStreamsAndEmptyStdin) {
  // Leak candidates: a plain fd, a lock fd, and a pipe, all opened by the host.
  int extra = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto lock = FileLock::open(root() / "x.lock");
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock->lock());
  auto run = run_captured({.argv = {BRENVO_FD_PROBE, "a b", "$HOME"}, .env = std::vector<std::string>{"ONLY=1"},
                           .cwd = root()},
                          std::chrono::seconds(20));
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(run->out, "fd 0\nfd 1\nfd 2\nstdin eof\ncwd " + root().string() + "\narg 0 " BRENVO_FD_PROBE
                      "\narg 1 a b\narg 2 $HOME\nenv ONLY\n");
  ::close(extra);
}

TEST_F(ProcessTest, OutputIsAppendedToTheLogFile) {
  auto log = root() / "child.log";
  write(log, "earlier\n");
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  auto child = spawn_process({.argv = {"/bin/sh", "-c", "echo out; echo err >&2"},
                              .output = OutputMode::AppendFd, .output_fd = fd});
  ::close(fd);
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->wait().success());
  EXPECT_EQ(read(log), "earlier\nout\nerr\n");
}

TEST_F(ProcessTest, KilledChildIsReapedAndDescribedBySignal) {
  auto child = spawn_process({.argv = {BRENVO_FD_PROBE, "sleep"}});
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->wait_for(std::chrono::milliseconds(50)));
  EXPECT_TRUE(child->kill());
  ExitStatus status = child->wait();
  EXPECT_EQ(status.describe(), "signal 9");
  EXPECT_FALSE(child->kill());  // reaped: never signalled again
  EXPECT_EQ(::kill(child->pid(), 0), -1);
}

TEST_F(ProcessTest, ExitCodeAndTimeout) {
  auto exited = run_captured({.argv = {BRENVO_FD_PROBE, "exit", "7"}}, std::chrono::seconds(20));
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->status.describe(), "exit code 7");
  auto slow = run_captured({.argv = {BRENVO_FD_PROBE, "sleep"}}, std::chrono::milliseconds(300));
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->timed_out);
  EXPECT_EQ(slow->status.signal, SIGKILL);
}

TEST_F(ProcessTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  auto run = run_captured(
      {.argv = {"/bin/sh", "-c", "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2; echo done"}},
      std::chrono::seconds(30));
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->out.size(), 1000005u);
  EXPECT_EQ(run->err.size(), 1000000u);
}

TEST_F(ProcessTest, MissingProgramFailsToSpawn) {
  auto child = spawn_process({.argv = {(root() / "nope").string()}});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().code.value(), ENOENT);
}

TEST_F(ProcessTest, DroppedChildHandleKillsAndReapsTheChild) {
  pid_t pid;
  {
    auto child = spawn_process({.argv = {BRENVO_FD_PROBE, "sleep"}});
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

}  // namespace
}  // namespace brenvo
