// A kept child's whole tree ends with it, and nothing of the tree holds back the host: the
// child's end is told while a process it started cannot end (it hangs in a file system that never
// answers), the stop is bounded then and when the keeper itself does not end, and every process
// the child starts is in a cgroup of its own where the system delegates one, which ends with the
// keeper however the keeper ends.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/kept_child.hpp"
#include "support/hung_fuse.hpp"
#include "support/processes.hpp"
#include "support/sandbox.hpp"

namespace brenvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A hang guard far beyond what a busy machine takes, never a timing check.
constexpr auto kHangGuard = 120s;

bool still_running(pid_t pid) { return !testing::process_has_ended(pid); }

template <class Predicate>
bool eventually(Predicate done) {
  const auto deadline = Clock::now() + kHangGuard;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

std::vector<pid_t> pids_in(const std::filesystem::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

class KeptTreeTest : public testing::Sandbox {
 protected:
  // Runs `step` on a thread of its own and waits for it, at most the hang guard. False when it
  // did not return by then: `release` then takes away what holds it, and it is waited for.
  static bool returns(const std::function<void()>& step, const std::function<void()>& release) {
    auto done = std::async(std::launch::async, step);
    if (done.wait_for(kHangGuard) == std::future_status::ready) return true;
    release();
    done.wait();
    return false;
  }
};

// A helper that holds a file of a file system that never answers: once it is killed, its end
// waits in the kernel for as long as the file system hangs. The child's end is told all the same,
// and the stop returns, while the helper still hangs.
TEST_F(KeptTreeTest, TheEndIsToldAndTheStopReturnsWhileAProcessOfTheTreeCannotEnd) {
  auto fuse = testing::HungFileSystem::mount(root() / "hung");
  if (!fuse) GTEST_SKIP() << fuse.error();
  const auto pid_file = root() / "helper.pid";
  // The helper opens the file as its descriptor 3 and sleeps; the child sleeps beside it.
  auto child = KeptChild::start(
      {.argv = {"/bin/sh", "-c",
                "sh -c 'exec 3<\"$0\"; echo $$ > \"$1.new\"; mv \"$1.new\" \"$1\"; exec sleep 1000' \"$0\" \"$1\" & "
                "exec sleep 1000",
                (*fuse)->file().string(), pid_file.string()}});
  ASSERT_TRUE(child) << child.error().error.text();
  // However the test ends, the file system goes before the child is stopped.
  struct Release {
    std::unique_ptr<testing::HungFileSystem>& fuse;
    ~Release() { fuse.reset(); }
  } release{*fuse};
  ASSERT_TRUE(eventually([&] { return pids_in(pid_file).size() == 1; }));
  const pid_t helper = pids_in(pid_file).front();
  ASSERT_TRUE(still_running(helper));

  // The child dies (a crash, the OOM killer); its keeper kills the helper, which cannot end.
  const auto killed = Clock::now();
  ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
  std::optional<ExitStatus> ended;
  ASSERT_TRUE(eventually([&] { return (ended = child->try_wait()).has_value(); }));
  const auto told = Clock::now() - killed;
  EXPECT_EQ(ended->describe(), "signal 9");
  ASSERT_TRUE(eventually([&] { return (*fuse)->flushes_waiting() > 0; }));
  EXPECT_TRUE(still_running(helper));

  const auto stopping = Clock::now();
  ASSERT_TRUE(returns([&] { (void)child->stop(); }, [&] { fuse->reset(); })) << "the stop waited for the helper";
  const auto stopped = Clock::now() - stopping;
  EXPECT_FALSE(child->keeper_lost());
  EXPECT_TRUE(still_running(helper)) << "the file system let the helper end: nothing was shown";
  std::printf("the end was told %lld ms after the kill; the stop took %lld ms, while the helper hung\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(told).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(stopped).count()));

  // The file system goes: the helper's end goes through.
  fuse->reset();
  EXPECT_TRUE(eventually([&] { return !still_running(helper); }));
}

// Helpers that leave the child's group and session, carry nothing of the child's and outlive
// their parent: where the system delegates a cgroup, they are in the child's, and end with it
// however the keeper ends, also when it is killed outright or does not end at the stop.
struct KeeperEnd {
  std::string name;
  bool stop_after = false;  // the keeper is stopped (SIGSTOP) and the host stops the child
};

void PrintTo(const KeeperEnd& c, std::ostream* out) { *out << c.name; }

class KeptTreeCgroupTest : public KeptTreeTest, public ::testing::WithParamInterface<KeeperEnd> {};

TEST_P(KeptTreeCgroupTest, EveryProcessTheChildStartedEndsWithItsCgroup) {
  const KeeperEnd& c = GetParam();
  const auto pids = root() / "helpers.pids";
  // One in a session of its own, and one whose parent has already gone.
  auto child = KeptChild::start(
      {.argv = {"/bin/sh", "-c",
                "setsid sleep 1000 & echo $! >> \"$0\"; sh -c 'setsid sleep 1000 & echo $! >> \"$0\"' \"$0\"; "
                "echo 0 >> \"$0\"; exec sleep 1000",
                pids.string()},
       .env = std::vector<std::string>{"PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(child) << child.error().error.text();
  if (!child->contained()) GTEST_SKIP() << "the system delegates no cgroup to this process";
  ASSERT_TRUE(eventually([&] { return pids_in(pids).size() == 3; }));
  std::vector<pid_t> helpers = pids_in(pids);
  helpers.pop_back();
  for (pid_t helper : helpers) ASSERT_TRUE(still_running(helper)) << helper;
  const pid_t keeper = child->keeper_pid();

  if (c.stop_after) {
    // A keeper that cannot act: the stop kills it past its bound, and what it kept with it.
    ASSERT_EQ(::kill(keeper, SIGSTOP), 0);
    ASSERT_TRUE(returns([&] { (void)child->stop(); }, [&] { ::kill(keeper, SIGKILL); }));
  } else {
    ASSERT_EQ(::kill(keeper, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return child->try_wait().has_value(); }));
  }
  EXPECT_TRUE(child->keeper_lost());
  for (pid_t helper : helpers) EXPECT_TRUE(eventually([&] { return !still_running(helper); })) << helper;
  (void)child->stop();
  for (pid_t helper : helpers) {
    if (still_running(helper)) ::kill(helper, SIGKILL);
  }
}

INSTANTIATE_TEST_SUITE_P(KeptTree, KeptTreeCgroupTest,
                         ::testing::Values(KeeperEnd{"KilledOutright", false}, KeeperEnd{"NotEndingAtTheStop", true}),
                         [](const ::testing::TestParamInfo<KeeperEnd>& info) { return info.param.name; });

}  // namespace
}  // namespace brenvo
