#pragma once
// Ending what a child left behind once nothing keeps it any more, where its cgroup (os/cgroup.hpp)
// does not reach: every process of this user that carries a mark of the child's run, found in
// /proc afresh and ended through a pidfd, so that a pid reused meanwhile is never hit. The marks
// are weaker than a cgroup, and the sweep reaches exactly this:
// - a member of the run's process group that started within the run's span; a process that moved
//   to a group or session of its own carries no such mark;
// - a process whose environment block, as /proc/<pid>/environ shows it, holds the entry. That block
//   is the process's own memory, not a record the kernel keeps: a process started without the
//   entry, or one that wrote over it, carries no such mark. And reading it takes the right to trace
//   the process: a non-dumpable one (it made itself so, or runs a program its user may not read)
//   hides it from a looker of an ordinary user, neither root nor holding CAP_SYS_PTRACE.
// A process of another user is never reached.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenvo {

struct StrayMarks {
  // The members of a process group that started within a span of time (clock ticks after boot,
  // as /proc/<pid>/stat counts them, both ends included). A group's id names a process that led
  // it; once that process and every member are gone, another process may get the id and lead a
  // group of its own, but only one that started after them.
  struct Group {
    pid_t id = 0;
    std::uint64_t started_from = 0;
    std::uint64_t started_until = 0;
  };
  std::optional<Group> group;
  // A whole entry ("NAME=value") of the environment block in the process's memory, as
  // /proc/<pid>/environ shows it (see above for what that misses). Empty: no process is marked by
  // its environment.
  std::string environment_entry;
};

// Kills (SIGKILL) every process of this user (its real, effective and saved user ids all this
// process's real one), this process excepted, that carries one of the marks, and waits for it to
// end (at most a second for each look: a process the kernel holds in an uninterruptible wait ends
// whenever it can); looks again until a look finds no new one, so that what a process started
// while it was being ended is found too. A process whose environment this process may not read
// is reached only through its group. Returns how many processes it killed.
std::size_t end_stray_processes(const StrayMarks& marks);

// Now, in the clock ticks after boot that /proc/<pid>/stat counts start times in.
std::uint64_t boot_ticks_now();

// The start time in clock ticks after boot of process `pid`, while it runs; nothing once it is
// gone or when this user may not look at it.
std::optional<std::uint64_t> process_start_ticks(pid_t pid);

// The readers of /proc text on their own, apart from the files they come from.
namespace stray_text {
// Field 5 of a /proc/<pid>/stat text: the process group id.
std::optional<pid_t> stat_group(std::string_view stat);
// The real, effective and saved user ids of a /proc/<pid>/status text are all `uid`.
bool status_uids_are(std::string_view status, uid_t uid);

// Looks for one whole entry in a NUL-separated environment fed to it in pieces of any size.
class EnvironmentEntryFinder {
 public:
  explicit EnvironmentEntryFinder(std::string_view entry) : entry_(entry) {}
  void feed(std::string_view piece);
  // Whether a whole entry fed so far is the one looked for.
  bool found() const { return found_; }
  // The text has ended: whether it held the entry, its last one included, ended or not.
  bool finish();

 private:
  std::string_view entry_;
  bool found_ = false;
  bool matching_ = true;  // the entry under way still agrees with the one looked for
  std::size_t matched_ = 0;
};
}  // namespace stray_text

}  // namespace brenvo
