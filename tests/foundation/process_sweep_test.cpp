// Ending what a run left behind: every process of this user that carries one of the run's marks,
// whatever it started while it was being ended, and no other; and the search for one whole
// environment entry in pieces of any size.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "os/process.hpp"
#include "os/process_sweep.hpp"
#include "support/processes.hpp"
#include "support/sandbox.hpp"

namespace brenvo {
namespace {

using namespace std::chrono_literals;

bool still_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

class StrayProcessesTest : public testing::Sandbox {
 protected:
  // This process's environment with `entries` added.
  static std::vector<std::string> env_with(std::vector<std::string> entries) {
    std::vector<std::string> env = current_environment();
    env.insert(env.end(), entries.begin(), entries.end());
    return env;
  }
  Child start(std::vector<std::string> argv, std::vector<std::string> env) {
    auto child = spawn_process({.argv = std::move(argv), .env = std::move(env)});
    EXPECT_TRUE(child) << child.error().text();
    return child ? std::move(*child) : Child();
  }
  // The live processes whose environment holds `entry`.
  static std::vector<std::string> carrying(const std::string& entry) {
    std::vector<std::string> found;
    for (const auto& pid : testing::processes_where([](const std::filesystem::path&) { return true; })) {
      auto entries = testing::proc_entries(pid, "environ");
      if (std::find(entries.begin(), entries.end(), entry) != entries.end() && still_running(std::stoi(pid))) {
        found.push_back(pid);
      }
    }
    return found;
  }
};

TEST_F(StrayProcessesTest, EndsThoseThatCarryAMarkWithWhatTheyStartMeanwhileAndNoOther) {
  // One marker per test, so that tests beside it are never hit.
  const std::string marker = "BRENVO_STRAY_MARK=" + root().filename().string();
  const auto group_pids = root() / "group.pids";
  const auto other_pids = root() / "other.pids";

  Child marked = start({"/bin/sleep", "1000"}, env_with({marker}));
  // One that keeps starting more while it is being ended.
  Child starter = start({"/bin/sh", "-c", "while :; do /bin/sleep 1000 & /bin/sleep 0.05; done"}, env_with({marker}));
  // Look-alikes: another value, and the marker inside another entry.
  Child other_value = start({"/bin/sleep", "1000"}, env_with({marker + "x"}));
  Child inside_other = start({"/bin/sleep", "1000"}, env_with({"OTHER=" + marker}));
  // A group of its own without the marker, and another one.
  const std::string script = "/bin/sleep 1000 & echo $! > \"$0\"; echo $$ >> \"$0\"; exec /bin/sleep 1000";
  Child group = start({"/usr/bin/setsid", "/bin/sh", "-c", script, group_pids.string()}, current_environment());
  Child other_group = start({"/usr/bin/setsid", "/bin/sh", "-c", script, other_pids.string()}, current_environment());
  auto pids_in = [&](const std::filesystem::path& file) {
    std::vector<pid_t> pids;
    std::ifstream in(file);
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
  };
  // A hang guard only.
  for (int i = 0; i < 24000 && (pids_in(group_pids).size() < 2 || pids_in(other_pids).size() < 2 ||
                                carrying(marker).size() < 3);
       ++i) {
    std::this_thread::sleep_for(5ms);
  }
  const std::vector<pid_t> grouped = pids_in(group_pids);
  const std::vector<pid_t> others = pids_in(other_pids);
  ASSERT_EQ(grouped.size(), 2u);
  ASSERT_EQ(others.size(), 2u);
  auto started = process_start_ticks(group.pid());
  ASSERT_TRUE(started);

  StrayMarks marks{StrayMarks::Group{group.pid(), *started, boot_ticks_now() + 1}, marker};
  EXPECT_GE(end_stray_processes(marks), 5u);

  EXPECT_EQ(carrying(marker), std::vector<std::string>{});
  EXPECT_FALSE(still_running(marked.pid()));
  EXPECT_FALSE(still_running(starter.pid()));
  for (pid_t pid : grouped) EXPECT_FALSE(still_running(pid)) << pid;
  EXPECT_TRUE(still_running(other_value.pid()));
  EXPECT_TRUE(still_running(inside_other.pid()));
  for (pid_t pid : others) EXPECT_TRUE(still_running(pid)) << pid;

  // Group members that started after the span are not the run's.
  EXPECT_EQ(end_stray_processes(StrayMarks{StrayMarks::Group{other_group.pid(), 0, *started - 1}, ""}), 0u);
  for (pid_t pid : others) EXPECT_TRUE(still_running(pid)) << pid;
  for (pid_t pid : others) ::kill(pid, SIGKILL);
}

TEST(StrayTextTest, AnEntryIsFoundWholeHoweverTheEnvironmentIsCutIntoPieces) {
  struct Case {
    std::string environment;
    bool found;
  };
  const std::string entry = "MARK=abc";
  const Case cases[] = {
      {std::string("A=1\0MARK=abc\0B=2\0", 17), true},
      {std::string("MARK=abc\0", 9), true},
      {std::string("A=1\0MARK=abc", 12), true},  // the last entry, unterminated
      {std::string("A=1\0MARK=abcd\0", 14), false},
      {std::string("A=1\0MARK=ab\0", 12), false},
      {std::string("XMARK=abc\0", 10), false},
      {std::string("A=MARK=abc\0", 11), false},
      {std::string("MARK=ab\0MARK=abc\0", 17), true},
      {std::string("MARK=abX\0MARK=abc", 17), true},
      {"", false},
  };
  for (const Case& c : cases) {
    for (std::size_t piece = 1; piece <= c.environment.size() + 1; ++piece) {
      SCOPED_TRACE(::testing::PrintToString(c.environment) + " in pieces of " + std::to_string(piece));
      stray_text::EnvironmentEntryFinder finder(entry);
      for (std::size_t at = 0; at < c.environment.size(); at += piece) {
        finder.feed(std::string_view(c.environment).substr(at, piece));
      }
      EXPECT_EQ(finder.finish(), c.found);
    }
  }
  stray_text::EnvironmentEntryFinder nothing("");
  nothing.feed(std::string_view("\0\0", 2));
  EXPECT_FALSE(nothing.finish());
}

TEST(StrayTextTest, TheGroupAndTheUserIdsAreReadFromTheirFields) {
  EXPECT_EQ(stray_text::stat_group("12 (sh) S 1 34 34 0 -1"), 34);
  EXPECT_EQ(stray_text::stat_group("12 (a ) b (c) S 1 34 34"), 34);  // a name with blanks and ')'
  EXPECT_EQ(stray_text::stat_group("12 (sh) S 1"), std::nullopt);
  EXPECT_EQ(stray_text::stat_group("12 (sh) S 1 0 0"), std::nullopt);
  EXPECT_EQ(stray_text::stat_group("12 (sh) S 1 -3 0"), std::nullopt);
  EXPECT_EQ(stray_text::stat_group("12 sh S 1 34"), std::nullopt);

  EXPECT_TRUE(stray_text::status_uids_are("Name:\tsh\nUid:\t1000\t1000\t1000\t1000\nGid:\t1\n", 1000));
  EXPECT_TRUE(stray_text::status_uids_are("Uid:\t1000\t1000\t1000\t0\n", 1000));  // the file system id aside
  EXPECT_FALSE(stray_text::status_uids_are("Uid:\t1000\t0\t1000\t1000\n", 1000));  // a setuid program
  EXPECT_FALSE(stray_text::status_uids_are("Uid:\t1000\t1000\t0\t1000\n", 1000));
  EXPECT_FALSE(stray_text::status_uids_are("Uid:\t1000\t1000\n", 1000));
  EXPECT_FALSE(stray_text::status_uids_are("Name:\tUid: 1000 1000 1000\n", 1000));
  EXPECT_FALSE(stray_text::status_uids_are("", 1000));
}

}  // namespace
}  // namespace brenvo
