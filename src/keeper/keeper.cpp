// brenvo-keeper: the parent the host gives a child whose whole process tree must end with it.
//
//   brenvo-keeper HOST-PID DIRECTORY PROGRAM [ARGUMENT...]
//
// Started by the host with the child's environment, its standard streams as descriptors 0 to 2 and
// a report pipe as descriptor 3. It starts PROGRAM with those streams, that environment and
// DIRECTORY as its working directory (none when empty), in a process group of its own, and stays
// its parent. As a child subreaper it also becomes the parent of every process that the child's
// tree leaves behind, whatever session or group that process moved to. When the child ends by
// itself, when the host asks for the stop (SIGTERM), and when the host is gone however it went
// (the parent-death signal, SIGTERM too), it kills the child's group and every process descended
// from the child, and reaps them. The child itself is reaped only when the keeper ends, so its
// pid (and its group's id) stay reserved until the host has stopped it: a check by pid never hits
// another process. The keeper never runs anything of the child's in its own process.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "os/keeper_protocol.hpp"

extern char** environ;

namespace {

using brenvo::keeper::kReportFd;
using brenvo::keeper::Report;
using brenvo::keeper::ReportKind;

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

// The parent pid in /proc/<pid>/stat; -1 when it cannot be read (the process is gone).
pid_t parent_of(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char stat[512];
  ssize_t got;
  do {
    got = ::read(fd, stat, sizeof stat - 1);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return -1;
  stat[got] = '\0';
  // "pid (name) state ppid ...": the name may hold any character, so the fields follow the last ')'.
  const char* close = std::strrchr(stat, ')');
  int parent = -1;
  if (close == nullptr || std::sscanf(close + 1, " %*c %d", &parent) != 1) return -1;
  return parent;
}

// This process's children other than `except`, from a fresh look at the process table.
std::vector<pid_t> children_except(pid_t except) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    pid_t pid = 0;
    if (!parse_pid(entry->d_name, pid) || pid == except) continue;
    if (parent_of(pid) == self) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

// Kills the child's group and every process descended from the child, and reaps all but the
// child. The unreaped child keeps its group's id reserved, so the group signalled is its own.
// A descendant that moved to a session of its own is still ours: once its parent is gone, the
// kernel hands it to us, the nearest subreaper above it, and the next look finds it.
void end_descendants(pid_t child) {
  (void)::kill(-child, SIGKILL);
  (void)::kill(child, SIGKILL);
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  // Processes we may not signal (a program that changed its user): left alone, not waited for.
  std::vector<pid_t> spared;
  for (;;) {
    std::vector<pid_t> killed;
    for (pid_t pid : children_except(child)) {
      if (std::find(spared.begin(), spared.end(), pid) != spared.end()) continue;
      if (::kill(pid, SIGKILL) != 0 && errno == EPERM) {
        spared.push_back(pid);
        continue;
      }
      killed.push_back(pid);
    }
    if (killed.empty()) return;
    // Each one's own children are ours once it has ended: the next round finds them.
    for (pid_t pid : killed) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

[[noreturn]] void start_failed(int report_fd, int error) {
  while (::write(report_fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Starts the program as the host would have started it; its pid, or -1 after the failure was
// reported.
pid_t start_child(const char* directory, char** argv) {
  int exec_report[2];
  if (::pipe2(exec_report, O_CLOEXEC) != 0) {
    send_report(ReportKind::StartFailed, errno);
    return -1;
  }
  const pid_t keeper = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(exec_report[0]);
    // Should the keeper itself be killed outright, the child does not outlive it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) start_failed(exec_report[1], errno);
    if (::getppid() != keeper) ::_exit(127);
    if (::setpgid(0, 0) != 0) start_failed(exec_report[1], errno);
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
  int error = 0;
  ssize_t got;
  do {
    got = ::read(exec_report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(exec_report[0]);
  if (got > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    send_report(ReportKind::StartFailed, error);
    return -1;
  }
  send_report(ReportKind::Started, pid);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  pid_t host = 0;
  if (argc < 4 || !parse_pid(argv[1], host)) {
    std::fprintf(stderr, "usage: %s HOST-PID DIRECTORY PROGRAM [ARGUMENT...]\n", brenvo::keeper::kProgramName);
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

  const pid_t child = start_child(argv[2], argv + 3);
  if (child < 0) return 1;

  bool ended = false;
  for (;;) {
    signalfd_siginfo received{};
    ssize_t got = ::read(signals, &received, sizeof received);
    if (got < 0 && errno == EINTR) continue;
    // A stop (or an unreadable signal descriptor, which leaves nothing to wait for).
    if (got != static_cast<ssize_t>(sizeof received) || received.ssi_signo == SIGTERM) break;
    // SIGCHLD: the child has ended, or a process handed to us has. Zombies are looked at without
    // reaping; the child's comes first once it has ended and stays until the end.
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) break;
      if (info.si_pid == child) {
        if (!ended) {
          end_descendants(child);
          report_end(info);
          ended = true;
        }
        break;
      }
      (void)::waitpid(info.si_pid, nullptr, WNOHANG);
    }
  }

  // The host stops the child, or is gone: the child and everything it started end now.
  end_descendants(child);
  if (!ended) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    report_end(info);
  }
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return 0;
}
