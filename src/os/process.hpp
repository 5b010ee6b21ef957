#pragma once
// Child processes: argv passed as is (no shell, no quoting), stdin /dev/null, every fd above 2
// closed in the child, signal dispositions and the signal mask reset. Children are signalled
// through a pidfd, so a reused pid is never hit, and every child is reaped.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace brenvo {

struct ExitStatus {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code && *code == 0; }
  // "exit code {}" or "signal {}".
  std::string describe() const;
};

enum class OutputMode {
  Null,      // both streams to /dev/null
  Inherit,   // the host's own stdout and stderr
  AppendFd,  // both streams appended to `output_fd` (a file opened O_APPEND by the caller)
  Pipe,      // stdout and stderr through pipes the caller drains
};

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program path; no PATH search
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; nullopt inherits ours
  std::optional<std::filesystem::path> cwd;
  OutputMode output = OutputMode::Null;
  int output_fd = -1;
  int error_fd = -1;  // with AppendFd: standard error goes here instead of `output_fd`
  // The child is killed (SIGKILL) when the host process dies, however it dies. Such children are
  // started from one thread that lives as long as the host, because the kernel sends the signal
  // when the starting *thread* ends. Not for programs that must outlive the host (a browser).
  bool die_with_host = false;
  // The child leads a new process group, and every signal sent through its handle goes to the
  // whole group: what the child starts in turn ends with it. The group is also killed when the
  // child has ended by itself, before it is reaped: the unreaped leader keeps the group's id from
  // being reused, so what it left running is ended and no other group is ever hit.
  bool own_process_group = false;
  // A descriptor of the caller's that the child gets as its descriptor 3 (-1: none).
  int pass_fd = -1;
  // The program as an open executable (-1: none), run through this descriptor rather than by a
  // path; argv[0] then only names it. Only with `die_with_host`.
  int exec_fd = -1;
  // The child starts a session of its own (setsid), which also makes it lead a new group: a
  // terminal's signals to the host's job (a Ctrl-C) do not reach it.
  bool new_session = false;
};

class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child still running when its owner lets go of it is killed and reaped: nothing the host
  // starts outlives the handle unless it was handed to `detach_reaper`.
  ~Child();

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  bool valid() const { return pid_ > 0; }

  // How the child ended, once it has; nothing while it runs. It is not reaped: its pid stays its
  // own (and its group's id reserved) until `wait` or `wait_for` reaps it.
  std::optional<ExitStatus> try_wait();
  // Waits until the child has ended and reaps it; a group leader's group is killed first.
  ExitStatus wait();
  // Waits at most `timeout`, and reaps the child as `wait` does when it has ended; nothing when
  // the child still runs then.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  // Sends a signal through the pidfd, or by pid when no pidfd could be had (safe while the child
  // is unreaped: its pid cannot have been reused); false after the child was reaped or on failure.
  // A child that leads its own process group is signalled with its whole group, also once it
  // has ended and until it is reaped.
  bool signal(int signo);
  bool kill();
  // Hands the child to a detached thread that reaps it whenever it ends.
  void detach_reaper();
  // Closes the pipes of the standard streams.
  void close_pipes();

 private:
  friend std::expected<Child, IoError> spawn_process(const SpawnOptions& options);
  void release();
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  bool leads_group_ = false;
  std::optional<ExitStatus> status_;  // set once the child is known to have ended
  bool reaped_ = false;
};

std::expected<Child, IoError> spawn_process(const SpawnOptions& options);

struct CapturedRun {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Runs a child with piped output, draining both pipes without deadlock. Past `timeout` the child
// is killed and `timed_out` is set.
std::expected<CapturedRun, IoError> run_captured(SpawnOptions options, std::chrono::milliseconds timeout);

// The host's environment as "NAME=value" entries.
std::vector<std::string> current_environment();
// Sets (replacing) or adds one variable in an environment list.
void set_environment_variable(std::vector<std::string>& env, std::string_view name, std::string_view value);
void remove_environment_variable(std::vector<std::string>& env, std::string_view name);

}  // namespace brenvo
