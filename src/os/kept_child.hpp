#pragma once
// A child whose whole process tree ends with it, however the host ends: it is started through the
// keeper, a small program of ours ("brenvo-keeper", carried inside the host's executable and run
// from a sealed copy in memory, so that no file beside the host is needed or trusted), which
// starts it as `spawn_process` would (same command line, environment, working directory and
// standard streams; a process group of its own) and stays its parent. The keeper is a child
// subreaper and dies with the host: when the child ends by itself, when the host stops it, and
// when the host is gone (killed outright, crashed), it kills the child's group and every process
// descended from the child, those in sessions of their own included, reaps them and ends.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <span>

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

  // How the child ended, as its keeper reported it; nothing while it runs. By then its group and
  // what it started have been ended.
  std::optional<ExitStatus> try_wait();
  // Ends the child, its group and every process descended from it, and waits until the keeper has
  // reaped them and ended; how the child ended. Harmless when repeated.
  ExitStatus stop();
  // Lets go of the child without stopping it; its keeper ends with the host.
  void detach();

  // A descriptor of its own that becomes readable when the keeper reports the child's end, or
  // when the keeper is gone; polling it takes nothing from the reports. Empty once stopped.
  std::expected<UniqueFd, IoError> end_notifier() const;
  // The keeper ended before it reported how the child ended: it was killed outright. The child
  // died with it, but what the child started may still run.
  bool keeper_lost() const { return keeper_lost_; }

 private:
  // Takes in the reports the keeper has written; with `block`, waits for one first.
  void read_reports(bool block);
  Child keeper_;
  UniqueFd reports_;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  bool keeper_lost_ = false;
};

// The keeper program's executable, as the build carries it in the host's own (statically linked:
// it loads no library).
std::span<const unsigned char> keeper_image();

}  // namespace brenvo
