// A cgroup of a process's own: found through the mounts and the process's cgroup as /proc shows
// them, never at an assumed path; made inside the process's own cgroup, ended at once, removed.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "os/cgroup.hpp"
#include "os/process.hpp"
#include "support/processes.hpp"
#include "support/sandbox.hpp"

namespace brenvo {
namespace {

using namespace std::chrono_literals;

// Polls `done` every 5 ms for up to 24000 rounds, about 120 s in all, and returns true as soon as
// it holds.
template <class Predicate>
bool eventually(Predicate done) {
  for (int i = 0; i < 24000; ++i) {  // a hang guard, not a timing check
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check after the final sleep, so a condition met during it still counts.
  return done();
}

// Fixture on testing::Sandbox, whose root() directory holds the pid files that the shells it
// starts write.
class CgroupTest : public testing::Sandbox {
 protected:
  // A shell that joins `cgroup` and then sleeps there; its pid.
  std::optional<pid_t> start_in(const ProcessCgroup& cgroup) {
    // The pid file is named after the cgroup's last path component, so shells started in different
    // cgroups write to different files.
    const auto pid_file = root() / ("in-" + cgroup.path().filename().string());
    // In the shell, $0 is the cgroup directory and $1 the pid file. Writing 0 to cgroup.procs
    // moves the writing shell itself. Because of the `&&`, the pid is written only once the move
    // has succeeded, and `exec` keeps that pid for the sleep.
    auto started = spawn_process({.argv = {"/bin/sh", "-c", "echo 0 > \"$0/cgroup.procs\" && echo $$ > \"$1\" && exec sleep 1000",
                                           cgroup.path().string(), pid_file.string()}});
    EXPECT_TRUE(started) << started.error().text();
    if (!started) return std::nullopt;
    started->detach_reaper();
    pid_t pid = 0;
    // atoi gives 0 for a file that is missing or still empty, so polling goes on until a positive
    // pid appears. On timeout the caller gets nullopt and its ASSERT fails.
    if (!eventually([&] { return (pid = std::atoi(read(pid_file).c_str())) > 0; })) return std::nullopt;
    return pid;
  }
};

TEST_F(CgroupTest, ACgroupOfItsOwnHoldsWhatIsMovedThereAndEndsIt) {
  auto cgroup = ProcessCgroup::create();
  // Where no cgroup can be made, the test is skipped, not failed.
  if (!cgroup) GTEST_SKIP() << "the system delegates no cgroup to this process: " << cgroup.error().text();
  const std::filesystem::path path = cgroup->path();
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_FALSE(cgroup->populated());
  auto member = start_in(*cgroup);
  ASSERT_TRUE(member);
  EXPECT_TRUE(cgroup->populated());
  EXPECT_TRUE(cgroup->holds(*member));
  // The test process made the cgroup but never joined it, so it is not held.
  EXPECT_FALSE(cgroup->holds(::getpid()));
  cgroup->kill_all();
  // kill_all only signals; the cgroup empties once the kernel has ended the shell, so the check is
  // polled.
  EXPECT_TRUE(eventually([&] { return !cgroup->populated(); }));
  *cgroup = ProcessCgroup();
  // Assigning an empty ProcessCgroup lets the old one go; with no process left in it, its
  // directory is removed right then.
  EXPECT_FALSE(std::filesystem::exists(path));
}

// One let go while a process is still in it stays until that process has gone; the next cgroup
// made removes it then.
TEST_F(CgroupTest, OneLetGoWhileItHeldAProcessIsRemovedByTheNextOnceEmpty) {
  auto first = ProcessCgroup::create();
  if (!first) GTEST_SKIP() << "the system delegates no cgroup to this process: " << first.error().text();
  const std::filesystem::path path = first->path();
  auto member = start_in(*first);
  ASSERT_TRUE(member);
  *first = ProcessCgroup();
  // Let go while its member still lives, the directory has to stay.
  EXPECT_TRUE(std::filesystem::exists(path));
  ASSERT_EQ(::kill(*member, SIGKILL), 0);
  // The member must have ended before the second create, because only an empty cgroup can be
  // removed then.
  ASSERT_TRUE(eventually([&] { return testing::process_has_ended(*member); }));
  auto second = ProcessCgroup::create();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(std::filesystem::exists(path));
}

// One parsing case: mountinfo text, the process's own /proc/self/cgroup text, and the expected
// directory, or nullopt when none should be found.
struct MountCase {
  std::string name;
  std::string mountinfo;
  std::string own;  // /proc/self/cgroup
  std::optional<std::string> directory;
};

void PrintTo(const MountCase& c, std::ostream* out) { *out << c.name; }

class CgroupTextTest : public ::testing::TestWithParam<MountCase> {};

// unified_path takes the path of the "0::" entry, cgroup2_mounts keeps the cgroup2 lines of
// mountinfo, and directory_of places the path under the mount whose root contains it. A failure at
// either step leaves `found` empty.
TEST_P(CgroupTextTest, TheOwnCgroupIsFoundThroughTheMountThatShowsIt) {
  const MountCase& c = GetParam();
  auto path = cgroup_text::unified_path(c.own);
  std::optional<std::string> found;
  if (path) {
    auto directory = cgroup_text::directory_of(cgroup_text::cgroup2_mounts(c.mountinfo), *path);
    if (directory) found = directory->string();
  }
  EXPECT_EQ(found, c.directory);
}

// A tmpfs, a v1 freezer mount and a cgroup2 mount at /sys/fs/cgroup/unified; only the cgroup2 line
// may be used.
constexpr const char* kHybrid =
    "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 31 0:34 / /sys/fs/cgroup/freezer rw,relatime - cgroup cgroup rw,freezer\n"
    "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime shared:9 - cgroup2 cgroup2 rw\n";
constexpr const char* kUnified = "29 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";

// In AMountOfASubtree, mount root /user.slice sits at /mnt/cg\040x, \040 being mountinfo's escaped
// space. /user.slice/a b loses that root to leave /a b, which lands at /mnt/cg x/a b. In
// ASiblingWithTheSamePrefix, /user is a string prefix of /user.slice but not a path prefix, so
// nothing matches. A " (deleted)" path and a relative path are refused. Each instance is named
// after its case.
INSTANTIATE_TEST_SUITE_P(
    Cgroup, CgroupTextTest,
    ::testing::Values(
        MountCase{"HybridAtTheRoot", kHybrid, "6:freezer:/\n0::/\n", "/sys/fs/cgroup/unified"},
        MountCase{"UnifiedInAUserService", kUnified,
                  "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-brenvo.scope\n",
                  "/sys/fs/cgroup/user.slice/user-1000.slice/user@1000.service/app.slice/app-brenvo.scope"},
        MountCase{"AMountOfASubtree",
                  "50 23 0:26 /user.slice /mnt/cg\\040x rw - cgroup2 cgroup2 rw\n", "0::/user.slice/a b\n",
                  "/mnt/cg x/a b"},
        MountCase{"OutsideTheMountedSubtree", "50 23 0:26 /user.slice /mnt/cg rw - cgroup2 cgroup2 rw\n",
                  "0::/system.slice/x\n", std::nullopt},
        MountCase{"ASiblingWithTheSamePrefix", "50 23 0:26 /user /mnt/cg rw - cgroup2 cgroup2 rw\n",
                  "0::/user.slice/x\n", std::nullopt},
        MountCase{"OnlyVersionOne", "37 31 0:34 / /sys/fs/cgroup/freezer rw - cgroup cgroup rw,freezer\n",
                  "6:freezer:/\n0::/\n", std::nullopt},
        MountCase{"NoUnifiedEntry", kHybrid, "6:freezer:/\n", std::nullopt},
        MountCase{"ARemovedCgroup", kUnified, "0::/gone (deleted)\n", std::nullopt},
        MountCase{"NotAPath", kUnified, "0::relative\n", std::nullopt}),
    [](const ::testing::TestParamInfo<MountCase>& info) { return info.param.name; });

}  // namespace
}  // namespace brenvo
