#pragma once
// What the keeper program tells its host. The host starts the keeper with a pipe as the keeper's
// descriptor 3; the keeper writes fixed-size reports there, each one write (atomic on a pipe):
// first that the child started (its pid), could not be started or that the keeper itself could not
// set up what keeping it takes (the error number), later how the child ended. Shared by the host
// and the keeper, which links nothing else of the host.

#include <chrono>
#include <cstdint>

namespace brenvo::keeper {

// The keeper's name: the host carries it inside its own executable and runs it under this name.
inline constexpr const char* kProgramName = "brenvo-keeper";
inline constexpr int kReportFd = 3;

// How long the keeper waits, at each clean-up, for the processes it has killed to end. A killed
// process ends as soon as the kernel lets it; one caught in an uninterruptible wait (a file system
// that does not answer) ends whenever it can, and the keeper goes on without it.
inline constexpr std::chrono::milliseconds kCleanUpWait{2000};

enum class ReportKind : std::int32_t {
  Started = 1,      // value: the child's pid
  StartFailed = 2,  // value: the errno of the failed start (fork, chdir, exec)
  Exited = 3,       // value: the child's exit code
  Killed = 4,       // value: the signal that ended the child
  KeeperFailed = 5,  // value: the errno of the keeper's own set-up, before the child was started
  Uncontained = 6,  // value: the errno with which the child could not join its cgroup; before Started
};

struct Report {
  ReportKind kind;
  std::int32_t value;
};
static_assert(sizeof(Report) == 8);

}  // namespace brenvo::keeper
