#pragma once
// A child whose whole process tree ends with it, however the host ends: it is started through the
// keeper, a small program of ours ("brenvo-keeper", carried inside the host's executable and run
// from a sealed copy in memory, so that no file beside the host is needed or trusted), which
// starts it as `spawn_process` would (same command line, environment, working directory and
// standard streams; a process group of its own) and stays its parent. Where the system delegates a
// cgroup to the host, the child runs in a cgroup of its own (see os/cgroup.hpp), and so does every
// process it starts. The keeper is a child subreaper and dies with the host. It reports the child's
// end the moment it learns it; then, and when the host stops the child or is gone (killed outright,
// crashed), it kills the child's group, its cgroup and every process descended from the child,
// those in sessions of their own included, and reaps them, waiting for them at most
// keeper::kCleanUpWait. A process the kernel holds in an uninterruptible wait (a file system that
// does not answer) has been killed by then and ends whenever the kernel lets it; nothing waits
// for it.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>

#include "os/cgroup.hpp"
#include "os/keeper_protocol.hpp"
#include "os/process.hpp"
#include "os/unique_fd.hpp"
#include "support/error.hpp"

namespace brenvo {

class KeptChild {
 public:
  struct StartError {
    std::filesystem::path program;  // the child's program; empty when the keeper could not run
    IoError error;
    // When the keeper itself could not run (the system refused it, or lacked what it takes): the
    // step that failed, such as "memfd_create" or "exec".
    const char* keeper_step = nullptr;
  };

  // How long the host waits for the keeper: for its first report (the program started, or could
  // not), and for its end at the stop, which comes after its own clean-up's wait. Past either the
  // keeper is killed, and so is everything in the child's cgroup.
  static constexpr std::chrono::milliseconds kStartBound{30000};
  static constexpr std::chrono::milliseconds kStopBound = keeper::kCleanUpWait + std::chrono::milliseconds(3000);

  // Starts `options.argv` with its environment, working directory and output (Null, Inherit or
  // AppendFd). The child always leads a process group of its own and dies with the host.
  static std::expected<KeptChild, StartError> start(const SpawnOptions& options);

  KeptChild() = default;
  KeptChild(KeptChild&& other) noexcept;
  KeptChild& operator=(KeptChild&& other) noexcept;
  KeptChild(const KeptChild&) = delete;
  KeptChild& operator=(const KeptChild&) = delete;
  // Stops the child unless it was let go with `detach`.
  ~KeptChild();

  // The child's own pid. The keeper reaps the child only when it is stopped, so until then the
  // pid names the child (or its zombie) and no other process.
  pid_t pid() const { return pid_; }
  // The keeper's pid: the root of the child's whole tree, since whatever the child's processes
  // leave behind is handed to the keeper. It too stays unreaped until the stop.
  pid_t keeper_pid() const { return keeper_.pid(); }
  bool valid() const { return keeper_.valid(); }

  // How the child ended, as its keeper reported it the moment it learned it; nothing while it
  // runs. Its keeper is ending its group and what it started meanwhile.
  std::optional<ExitStatus> try_wait();
  // Ends the child, its group and every process descended from it, and waits until the keeper has
  // killed and reaped them and ended, at most kStopBound; past that the keeper is killed, and so is
  // everything in the child's cgroup (`keeper_lost` then tells that the rest may still run). How
  // the child ended; "unknown status" when it had not ended when its keeper did. Harmless when
  // repeated.
  ExitStatus stop();
  // Lets go of the child without stopping it; its keeper ends with the host.
  void detach();

  // A descriptor of its own that becomes readable when the keeper reports the child's end, or
  // when the keeper is gone; polling it takes nothing from the reports. Empty once stopped.
  std::expected<UniqueFd, IoError> end_notifier() const;
  // The keeper ended without the host's stop (it was killed outright), or did not end within its
  // bound at the stop and was killed then: it may not have ended what the child started. The child
  // died with it (its parent-death signal), and everything in the child's cgroup was killed as soon
  // as the host learned it; what left the cgroup, or what ran where the system delegated none,
  // may still run.
  bool keeper_lost() const { return keeper_lost_; }
  // Every process the child starts runs in a cgroup of the child's own.
  bool contained() const { return cgroup_.valid(); }

 private:
  // Takes in the reports the keeper has written; with `block`, waits for one first.
  void read_reports(bool block);
  // The keeper is gone without having ended what the child started: what is in the cgroup ends.
  void lose_keeper();
  Child keeper_;
  UniqueFd reports_;
  ProcessCgroup cgroup_;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  bool keeper_lost_ = false;
  bool stopping_ = false;
};

// The keeper program's executable, as the build carries it in the host's own (statically linked:
// it loads no library).
std::span<const unsigned char> keeper_image();

}  // namespace brenvo
