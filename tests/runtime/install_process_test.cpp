// Installations in other processes: a second host that waits for the install lock, and hosts
// killed in the middle of an installation.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "os/process.hpp"
#include "runtime/install_fixture.hpp"
#include "runtime/test_archive.hpp"

#ifndef BRENVO_INSTALL_CHILD
#error "BRENVO_INSTALL_CHILD must name the installation helper"
#endif

namespace brenvo {
namespace {

namespace fs = std::filesystem;
const std::string kId = "linux-x64-lite-0123456789abcdef0123";

// Waits for a condition that another process brings about. The limit only keeps a broken build
// from hanging; nothing is asserted about how long it takes.
bool eventually(const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// True while the process waits for an flock (a "->" line of /proc/locks names its pid).
bool waits_for_flock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, arrow, kind, mode, access, owner;
    fields >> number >> arrow >> kind >> mode >> access >> owner;
    if (arrow == "->" && kind == "FLOCK" && owner == std::to_string(pid)) return true;
  }
  return false;
}

class InstallProcesses : public testing::InstallFixture {
 protected:
  void SetUp() override {
    InstallFixture::SetUp();
    runtime = testing::make_runtime(kId);
    write(archive_path(), std::string_view(reinterpret_cast<const char*>(runtime.archive.data()), runtime.archive.size()));
    write(outer_path(), runtime.outer);
  }
  fs::path archive_path() const { return root() / "archive.tar.gz"; }
  fs::path outer_path() const { return root() / "outer.json"; }

  // Starts the helper with its output in `log`.
  Child spawn_child(std::vector<std::string> extra, const fs::path& log) {
    std::vector<std::string> argv = {BRENVO_INSTALL_CHILD, archive_path().string(), outer_path().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    auto child = spawn_process({.argv = argv, .output = OutputMode::AppendFd, .output_fd = fd});
    ::close(fd);
    EXPECT_TRUE(child);
    return child ? std::move(*child) : Child();
  }

  testing::TestRuntime runtime;
};

TEST_F(InstallProcesses, ASecondHostWaitsForTheLockAndThenReusesTheFirstOnesRuntime) {
  const fs::path locked = root() / "first-holds-the-lock";
  const fs::path go = root() / "first-may-go-on";
  Child first = spawn_child({"pause", "lock", locked.string(), go.string()}, root() / "first.out");
  ASSERT_TRUE(eventually([&] { return fs::exists(locked); }));

  Child second = spawn_child({}, root() / "second.out");
  ASSERT_TRUE(eventually([&] { return waits_for_flock(second.pid()) || second.try_wait(); }));
  ASSERT_TRUE(waits_for_flock(second.pid())) << "the second host went on without the lock: " << read(root() / "second.out");
  EXPECT_FALSE(fs::exists(runtime_dir() / kId));  // nothing installed yet: the second one waits

  write(go, "");
  EXPECT_TRUE(first.wait().success());
  EXPECT_TRUE(second.wait().success());
  const std::string target = (runtime_dir() / kId).string();
  EXPECT_EQ(read(root() / "first.out"), "installing=1 root=" + target + "\n");
  EXPECT_EQ(read(root() / "second.out"), "installing=0 root=" + target + "\n");
  EXPECT_EQ(runtime_listing(), std::vector<std::string>{kId});
}

TEST_F(InstallProcesses, AHostKilledInTheMiddleOfAnInstallationIsRepairedByTheNextStart) {
  const auto outer = parse_outer_manifest(runtime.outer);
  ASSERT_TRUE(outer);
  for (std::string step : {"lock", "entry:5", "extracted", "marked"}) {
    SCOPED_TRACE(step);
    fs::remove_all(data_dir());
    const fs::path reached = root() / ("reached-" + step);
    Child child = spawn_child({"pause", step, reached.string()}, root() / "child.out");
    ASSERT_TRUE(eventually([&] { return fs::exists(reached); }));
    const pid_t pid = child.pid();
    ASSERT_TRUE(child.kill());
    EXPECT_EQ(child.wait().describe(), "signal 9");
    if (step != "lock") {
      EXPECT_EQ(runtime_listing(), std::vector<std::string>{fmt::format(".partial-{}-{}", kId, pid)});
    }
    EXPECT_FALSE(fs::exists(runtime_dir() / kId));

    const std::size_t installs_before = installing_events();
    auto info = ensure_runtime_installed(app(), runtime.view());
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(installing_events(), installs_before + 1);
    EXPECT_EQ(runtime_listing(), std::vector<std::string>{kId});
    EXPECT_TRUE(installed_marker_matches(runtime_dir() / kId, *outer));
  }
}

// A host of a newer build removes the runtime an older build installed and is killed half-way,
// at each point of the removal in turn (so whatever order the file system lists entries in). When the older build starts again, it must not take what
// is left of its runtime for an installation: the tree lacks files, though its marker, manifest
// and checked entries may remain.
TEST_F(InstallProcesses, AHostKilledWhileRemovingARuntimeLeavesNothingThatTheNextStartReuses) {
  const std::string old_id = "linux-x64-lite-00000000000000000000";
  auto old_entries = testing::runtime_entries(testing::manifest_text(testing::lite_manifest(old_id)));
  // Files that no reuse test looks at, beside the checked ones, as the built runtime has them.
  old_entries.push_back(testing::file_entry("./licenses/nodejs/LICENSE", "Node.js licence\n"));
  old_entries.push_back(testing::file_entry("./licenses/pnpm/LICENSE", "pnpm licence\n"));
  const testing::TestRuntime old_runtime = testing::make_runtime(old_id, old_entries);
  std::size_t entries_on_disk = 0;
  for (int point = 1;; ++point) {
    SCOPED_TRACE(point);
    fs::remove_all(data_dir());
    auto installed = ensure_runtime_installed(app(), old_runtime.view());
    ASSERT_TRUE(installed) << installed.error().text();
    if (point == 1) {
      for (const auto& entry : fs::recursive_directory_iterator(installed->root)) entries_on_disk += !entry.is_symlink();
    }
    if (static_cast<std::size_t>(point) > entries_on_disk) break;

    const fs::path reached = root() / ("reached-discard-" + std::to_string(point));
    Child child = spawn_child({"pause", "discard:" + std::to_string(point), reached.string()}, root() / "child.out");
    ASSERT_TRUE(eventually([&] { return fs::exists(reached); })) << read(root() / "child.out");
    ASSERT_TRUE(child.kill());
    EXPECT_EQ(child.wait().describe(), "signal 9");

    const std::size_t installs_before = installing_events();
    auto again = ensure_runtime_installed(app(), old_runtime.view());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(installing_events(), installs_before + 1);
    EXPECT_EQ(runtime_listing(), std::vector<std::string>{old_id});
    // Every file of the archive is there again, whole.
    for (const auto& entry : old_entries) {
      if (entry.kind != testing::ArchiveEntry::Kind::File) continue;
      EXPECT_EQ(read(runtime_dir() / old_id / entry.path), entry.content) << entry.path;
    }
  }
  EXPECT_GT(entries_on_disk, 10u);
}

}  // namespace
}  // namespace brenvo
