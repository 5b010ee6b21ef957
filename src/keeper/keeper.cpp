// brenvo-keeper: the parent the host gives a child whose whole process tree must end with it.
//
//   brenvo-keeper HOST-PID DIRECTORY CGROUP PROGRAM [ARGUMENT...]
//
// Started by the host with the child's environment, its standard streams as descriptors 0 to 2 and
// a report pipe as descriptor 3. It starts PROGRAM with those streams, that environment and
// DIRECTORY as its working directory (none when empty), in a process group of its own and, when
// CGROUP names one (a cgroup v2 directory the host made for the child), in that cgroup; and stays
// its parent. As a child subreaper it also becomes the parent of every process that the child's
// tree leaves behind, whatever session or group that process moved to.
//
// The moment it learns that the child has ended, it reports how. Then it cleans up: it kills the
// child's group, the cgroup and every process descended from it, and reaps them, waiting for them
// at most kCleanUpWait; a process the kernel holds in an uninterruptible wait (a file system that
// does not answer) has been killed and ends whenever it can, reaped then by the keeper while it
// runs and by whoever takes in orphans afterwards. The same clean-up runs when the host asks for
// the stop (SIGTERM) and when the host is gone however it went (the parent-death signal, SIGTERM
// too); then the keeper ends. The child itself is reaped only when the keeper ends, so its pid (and
// its group's id) stay reserved until the host has stopped it: a check by pid never hits another
// process. The keeper never runs anything of the child's in its own process.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "os/keeper_protocol.hpp"
#include "os/pidfd.hpp"
#include "os/poll_now.hpp"

extern char** environ;

namespace {

using brenvo::keeper::kReportFd;
using brenvo::keeper::Report;
using brenvo::keeper::ReportKind;
using Clock = std::chrono::steady_clock;

void send_report(ReportKind kind, int value) {
  const Report report{kind, value};
  // A host that is gone cannot read it; SIGPIPE is ignored, so the write just fails.
  while (::write(kReportFd, &report, sizeof report) < 0 && errno == EINTR) {
  }
}

void report_end(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) {
    send_report(ReportKind::Exited, info.si_status);
  } else {
    send_report(ReportKind::Killed, info.si_status);
  }
}

bool parse_pid(const char* text, pid_t& pid) {
  if (*text == '\0') return false;
  long value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || value > INT_MAX / 10) return false;
    value = value * 10 + (*c - '0');
  }
  if (value < 1 || value > INT_MAX) return false;
  pid = static_cast<pid_t>(value);
  return true;
}

struct ProcessEntry {
  pid_t pid;
  pid_t parent;
  char state;  // 'Z' once its leader thread has ended; the process ends with its last thread
};

// The parent and state in /proc/<pid>/stat; false when it cannot be read (the process is gone).
bool read_stat(pid_t pid, ProcessEntry& entry) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char stat[512];
  ssize_t got;
  do {
    got = ::read(fd, stat, sizeof stat - 1);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return false;
  stat[got] = '\0';
  // "pid (name) state ppid ...": the name may hold any character, so the fields follow the last ')'.
  const char* close = std::strrchr(stat, ')');
  char state = 0;
  int parent = -1;
  if (close == nullptr || std::sscanf(close + 1, " %c %d", &state, &parent) != 2) return false;
  entry = ProcessEntry{pid, parent, state};
  return true;
}

// Every process in the table, from a fresh look.
std::vector<ProcessEntry> process_table() {
  std::vector<ProcessEntry> table;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return table;
  while (const dirent* entry = ::readdir(proc)) {
    pid_t pid = 0;
    ProcessEntry process{};
    if (parse_pid(entry->d_name, pid) && read_stat(pid, process)) table.push_back(process);
  }
  ::closedir(proc);
  return table;
}

// A process held through a pidfd: a signal sent through it reaches that process or none.
class Held {
 public:
  Held(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  Held(Held&& other) noexcept : pid_(other.pid_), fd_(std::exchange(other.fd_, -1)) {}
  Held& operator=(Held&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      pid_ = other.pid_;
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (fd_ >= 0) ::close(fd_);
  }

  pid_t pid() const { return pid_; }
  int fd() const { return fd_; }
  bool ended() const { return brenvo::poll_now(fd_) != 0; }
  // False when the process may not be signalled (it changed its user).
  bool kill() const {
    return brenvo::pidfd_send_signal(fd_, SIGKILL) == 0 || errno != EPERM;
  }

 private:
  pid_t pid_;
  int fd_;
};

class Keeper {
 public:
  Keeper(int signals, std::string cgroup) : signals_(signals), cgroup_(std::move(cgroup)) {}

  void set_child(pid_t child) { child_ = child; }
  bool stop_requested() const { return stop_requested_; }

  // Waits at most `timeout_ms` (-1: for ever) for a signal, and notes a stop; false when the wait
  // ran out. An unreadable signal descriptor leaves nothing to wait for: it counts as a stop.
  bool wait_for_signal(int timeout_ms) {
    pollfd entry{signals_, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&entry, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return false;
    signalfd_siginfo received{};
    ssize_t got = -1;
    if (ready > 0) {
      do {
        got = ::read(signals_, &received, sizeof received);
      } while (got < 0 && errno == EINTR);
    }
    if (got != static_cast<ssize_t>(sizeof received) || received.ssi_signo == SIGTERM) stop_requested_ = true;
    return true;
  }

  // How the child ended, without reaping it; false while it runs.
  bool child_ended(siginfo_t& info) const {
    info = siginfo_t{};
    return ::waitid(P_PID, static_cast<id_t>(child_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child_;
  }

  // Reaps every child of ours that has ended but the child, as the process table shows them.
  void reap_ended(const std::vector<ProcessEntry>& table) const {
    const pid_t self = ::getpid();
    for (const ProcessEntry& process : table) {
      if (process.parent == self && process.state == 'Z' && process.pid != child_) {
        (void)::waitpid(process.pid, nullptr, WNOHANG);
      }
    }
  }

  // Reaps every child of ours that has ended but the child, and holds every process descended
  // from us that still runs, the child among them. A descendant that moved to a session of its own
  // is still ours: once its parent is gone, the kernel hands it to us, the nearest subreaper above
  // it, and it stays below us until then. Each one counts only when its parent, held already, and
  // itself both still ran after its parent was read from its /proc entry: a pid that ended and was
  // given to another process meanwhile is never taken for ours.
  std::vector<Held> running_descendants() const {
    const std::vector<ProcessEntry> table = process_table();
    reap_ended(table);
    const pid_t self = ::getpid();
    std::vector<Held> found;
    // -1 stands for ourselves, whose children's pids stay theirs until we reap them.
    std::vector<int> parents{-1};
    for (std::size_t next = 0; next < parents.size(); ++next) {
      const int parent_index = parents[next];
      const pid_t parent = parent_index < 0 ? self : found[static_cast<std::size_t>(parent_index)].pid();
      for (const ProcessEntry& process : table) {
        if (process.parent != parent) continue;
        int fd = brenvo::pidfd_open(process.pid);
        if (fd < 0) continue;
        Held held(process.pid, fd);
        // Not the state of the leader's stat, which reads "Z" as soon as the leader thread has
        // ended: a process has ended once all its threads have, as its pidfd tells.
        ProcessEntry now{};
        if (!read_stat(process.pid, now) || now.parent != parent || held.ended()) continue;
        if (parent_index >= 0 && found[static_cast<std::size_t>(parent_index)].ended()) continue;
        parents.push_back(static_cast<int>(found.size()));
        found.push_back(std::move(held));
      }
    }
    return found;
  }

  // Kills the child's group, its cgroup and every process descended from us, and waits until they
  // have ended, at most kCleanUpWait. The unreaped child keeps its group's id reserved, so the
  // group signalled is its own. What still runs after the wait has been killed and ends whenever
  // the kernel lets it; it is not waited for again.
  void clean_up() {
    (void)::kill(-child_, SIGKILL);
    (void)::kill(child_, SIGKILL);
    kill_cgroup();
    const auto deadline = Clock::now() + brenvo::keeper::kCleanUpWait;
    std::erase_if(given_up_, [](const Held& held) { return held.ended(); });
    for (;;) {
      std::vector<Held> waited;
      for (Held& held : running_descendants()) {
        // Processes we may not signal (a program that changed its user) are left alone.
        const bool killed = held.kill();
        const bool known = std::any_of(given_up_.begin(), given_up_.end(),
                                       [&](const Held& other) { return other.pid() == held.pid(); });
        if (known) continue;
        if (killed) {
          waited.push_back(std::move(held));
        } else {
          given_up_.push_back(std::move(held));
        }
      }
      // Each look finds only what was started, or handed to us, since the last.
      if (waited.empty()) return;
      for (;;) {
        std::erase_if(waited, [](const Held& held) { return held.ended(); });
        if (waited.empty()) break;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
          for (Held& held : waited) given_up_.push_back(std::move(held));
          return;
        }
        std::vector<pollfd> entries;
        for (const Held& held : waited) entries.push_back(pollfd{held.fd(), POLLIN, 0});
        entries.push_back(pollfd{signals_, POLLIN, 0});
        int ready;
        do {
          ready = ::poll(entries.data(), entries.size(), static_cast<int>(left.count()));
        } while (ready < 0 && errno == EINTR);
        if (entries.back().revents != 0) (void)wait_for_signal(0);
      }
    }
  }

 private:
  // Everything in the cgroup at once, so that nothing in it starts another process meanwhile.
  void kill_cgroup() const {
    if (cgroup_.empty()) return;
    const std::string file = cgroup_ + "/cgroup.kill";
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;  // before Linux 5.14: the descendants are found one by one
    while (::write(fd, "1", 1) < 0 && errno == EINTR) {
    }
    ::close(fd);
  }

  int signals_;
  std::string cgroup_;
  pid_t child_ = -1;
  bool stop_requested_ = false;
  // Killed, and still running after a clean-up's wait: held, so that their pids stay known as theirs.
  std::vector<Held> given_up_;
};

// What the child tells the keeper before its program runs: each one write on a close-on-exec pipe.
enum class ChildStep : int { Joined = 1, Failed = 2 };
struct ChildNote {
  ChildStep step;
  int error;  // Joined: 0, or why the cgroup could not be joined; Failed: why the start failed
};

void tell(int fd, ChildStep step, int error) {
  const ChildNote note{step, error};
  while (::write(fd, &note, sizeof note) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void start_failed(int report_fd, int error) {
  tell(report_fd, ChildStep::Failed, error);
  ::_exit(127);
}

// Starts the program as the host would have started it, in `cgroup` when one is named; its pid, or
// -1 after the failure was reported.
pid_t start_child(const char* directory, const std::string& cgroup, char** argv) {
  int exec_report[2];
  if (::pipe2(exec_report, O_CLOEXEC) != 0) {
    send_report(ReportKind::StartFailed, errno);
    return -1;
  }
  // Made before the fork: the child only makes system calls.
  const std::string procs = cgroup.empty() ? std::string() : cgroup + "/cgroup.procs";
  const pid_t keeper = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(exec_report[0]);
    // Should the keeper itself be killed outright, the child does not outlive it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) start_failed(exec_report[1], errno);
    if (::getppid() != keeper) ::_exit(127);
    if (::setpgid(0, 0) != 0) start_failed(exec_report[1], errno);
    // Before the program runs, so that every process it starts is born in the cgroup.
    if (!procs.empty()) {
      int joined = 0;
      int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) {
        joined = errno;
      } else {
        ssize_t n;
        do {
          n = ::write(fd, "0", 1);
        } while (n < 0 && errno == EINTR);
        if (n != 1) joined = n < 0 ? errno : EIO;
        ::close(fd);
      }
      tell(exec_report[1], ChildStep::Joined, joined);
    }
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signo = 1; signo < NSIG; ++signo) {
      if (signo != SIGKILL && signo != SIGSTOP) ::sigaction(signo, &default_action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (*directory != '\0' && ::chdir(directory) != 0) start_failed(exec_report[1], errno);
    ::execve(argv[0], argv, environ);
    start_failed(exec_report[1], errno);
  }
  const int fork_error = errno;
  ::close(exec_report[1]);
  if (pid < 0) {
    ::close(exec_report[0]);
    send_report(ReportKind::StartFailed, fork_error);
    return -1;
  }
  // Either side may set the group first: the parent's signal must never miss it.
  (void)::setpgid(pid, pid);
  int failed = 0;
  for (;;) {
    ChildNote note{};
    ssize_t got;
    do {
      got = ::read(exec_report[0], &note, sizeof note);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof note)) break;  // the program runs
    if (note.step == ChildStep::Joined && note.error != 0) send_report(ReportKind::Uncontained, note.error);
    if (note.step == ChildStep::Failed) {
      failed = note.error;
      break;
    }
  }
  ::close(exec_report[0]);
  if (failed != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    send_report(ReportKind::StartFailed, failed);
    return -1;
  }
  send_report(ReportKind::Started, pid);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  pid_t host = 0;
  if (argc < 5 || !parse_pid(argv[1], host)) {
    std::fprintf(stderr, "usage: %s HOST-PID DIRECTORY CGROUP PROGRAM [ARGUMENT...]\n", brenvo::keeper::kProgramName);
    return 2;
  }
  // Run from a descriptor, the keeper would otherwise be listed under that descriptor's number.
  (void)::prctl(PR_SET_NAME, brenvo::keeper::kProgramName);
  // The report pipe is the host's alone: the child must not inherit it.
  if (::fcntl(kReportFd, F_SETFD, FD_CLOEXEC) != 0) return 2;
  // The host decides when the child stops: a terminal's Ctrl-C or hang-up reaches the host, which
  // stops the child in order. A report to a host that is gone fails instead of killing us.
  for (int signo : {SIGINT, SIGQUIT, SIGHUP, SIGPIPE}) ::signal(signo, SIG_IGN);
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &handled, nullptr);
  const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC);
  if (signals < 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
    send_report(ReportKind::KeeperFailed, errno);
    return 1;
  }
  // The host may have died before the parent-death signal was set: then nobody would stop us.
  if (::getppid() != host) return 0;
  // Nothing of ours pins the host's working directory or a mount.
  (void)::chdir("/");

  Keeper keeper(signals, argv[3]);
  const pid_t child = start_child(argv[2], argv[3], argv + 4);
  if (child < 0) return 1;
  keeper.set_child(child);

  bool reported = false;
  while (!keeper.stop_requested()) {
    // A stop, the end of the child, or the end of a process handed to us.
    (void)keeper.wait_for_signal(-1);
    if (keeper.stop_requested()) break;
    siginfo_t info{};
    if (!reported && keeper.child_ended(info)) {
      // Told first: nothing that the clean-up waits for may hold back the news.
      report_end(info);
      reported = true;
      keeper.clean_up();
      continue;
    }
    keeper.reap_ended(process_table());
  }

  // The host stops the child, or is gone: the child and everything it started end now.
  keeper.clean_up();
  siginfo_t info{};
  if (keeper.child_ended(info)) {
    if (!reported) report_end(info);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return 0;
}
