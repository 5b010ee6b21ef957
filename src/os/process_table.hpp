#pragma once
// The process table, read from /proc afresh on every call: a process's executable and start
// time, and forced termination through a pidfd. Only processes of this host's own user are ever
// reported, so a pid written in a file can never lead the host to another user's process.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "os/unique_fd.hpp"
#include "support/error.hpp"

namespace brenvo {

struct ProcessInfo {
  std::filesystem::path executable;  // without the " (deleted)" of a replaced executable
  std::uint64_t started_at_unix = 0;  // whole seconds since the Unix epoch
};

// The running process `pid` when it is in 2..INT_MAX, belongs to this user (real uid) and has a
// known executable; nothing otherwise (also for a zombie, whose executable is gone). The kernel's
// "no such file" and "no such process" (it is gone) and "access denied" or "not permitted" (this
// user may not look at it, so it is none of ours) give nothing; any other failure to read /proc
// (descriptors or memory used up, an I/O error) is a failure to look: an error, never "gone".
// With `started_at_unix` (not 0), a process that started at another time is given with its start
// time and an empty executable, which is then never read.
std::expected<std::optional<ProcessInfo>, IoError> look_up_process(std::uint64_t pid, std::uint64_t started_at_unix = 0);
// The same, with a failure to look read as nothing: for callers that only ever wait for a process.
std::optional<ProcessInfo> find_process(std::uint64_t pid);

// True when the processes of the tree rooted at `root` (the root and every process of this user
// descended from it, whatever group or session it moved to) together hold among their open
// descriptors every IPv4 socket that listens on TCP `port` for connections to 127.0.0.1 (bound
// there or to 0.0.0.0), and there is one. False otherwise, also when /proc cannot be read. Another
// user, or another program of this one, can bind a loopback port the moment it is free: a listener
// proven this way is the tree's own. A process counts only while the chain of parents from the
// root down to it holds as it is read, so a pid that was reused meanwhile never joins the tree; the
// root itself must be the caller or a child of the caller's that is not reaped, so that its pid
// stays its own. A process whose parent ended is handed to the nearest subreaper above it: it stays
// in the tree only when that is the root (as the runtime's keeper is). IPv6 listeners are not
// counted: an IPv6-only one never takes a connection to 127.0.0.1, and the kernel refuses a
// dual-stack or IPv4-mapped one beside a listener on 127.0.0.1:N.
bool holds_loopback_listener(pid_t root, std::uint16_t port);

// The executable path as /proc/<pid>/exe reads it, without the suffix " (deleted)" that the
// kernel adds once the file was removed or replaced.
std::filesystem::path strip_deleted_suffix(std::string_view link_text);

// The readers of /proc text on their own, apart from the files they come from.
namespace proc_text {
// Field 22 of a /proc/<pid>/stat text: the start time in clock ticks after boot.
std::optional<std::uint64_t> stat_start_ticks(std::string_view stat);
// The value after `key` at the start of a line ("Uid:", "btime"), up to the next blank.
std::optional<std::string_view> line_field(std::string_view text, std::string_view key);
// The inode of a socket table line's socket when it listens on `port` for connections to 127.0.0.1.
std::optional<std::uint64_t> loopback_listener_inode(std::string_view line, std::uint16_t port);
}  // namespace proc_text

// A process that is not a child of ours, held through a pidfd: once opened, signals reach that
// process or none, even if its pid is reused meanwhile.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  // ESRCH when no such process runs.
  static std::expected<ProcessHandle, IoError> open(pid_t pid);

  pid_t pid() const { return pid_; }
  // True while the process has not ended (a zombie has ended).
  bool running() const;
  // SIGKILL through the pidfd. A process that has already ended counts as done.
  std::expected<void, IoError> kill() const;
  // Waits at most `timeout` for the process to end; true when it has ended.
  bool wait_for_end(std::chrono::milliseconds timeout) const;

 private:
  ProcessHandle(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  pid_t pid_ = -1;
  UniqueFd pidfd_;
};

}  // namespace brenvo
