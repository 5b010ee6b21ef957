#include "os/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "os/pidfd.hpp"

extern char** environ;

namespace brenvo {
namespace {

ExitStatus decode(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

ExitStatus decode(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED) status.code = info.si_status;
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) status.signal = info.si_status;
  return status;
}

// How child `pid` ended, without reaping it; nothing while it runs (with `block`, waits for its
// end). `gone` is set when the kernel does not know it as our child any more.
std::optional<ExitStatus> peek_end(pid_t pid, bool block, bool& gone) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    gone = true;
    return ExitStatus{};
  }
  if (info.si_pid == 0) return std::nullopt;
  return decode(info);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

class SpawnResources {
 public:
  SpawnResources() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnResources() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    for (int& fd : fds) close_fd(fd);
    close_fd(passed_copy);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int fds[4] = {-1, -1, -1, -1};  // stdout read/write, stderr read/write
  int passed_copy = -1;
};

}  // namespace

std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit code {}", *code);
  if (signal) return fmt::format("signal {}", *signal);
  return "unknown status";
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      leads_group_(std::exchange(other.leads_group_, false)),
      status_(std::exchange(other.status_, std::nullopt)),
      reaped_(std::exchange(other.reaped_, false)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    leads_group_ = std::exchange(other.leads_group_, false);
    status_ = std::exchange(other.status_, std::nullopt);
    reaped_ = std::exchange(other.reaped_, false);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  if (pid_ > 0 && !reaped_) {
    kill();
    wait();
  }
  close_pipes();
  close_fd(pidfd_);
  pid_ = -1;
}

void Child::close_pipes() {
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

std::optional<ExitStatus> Child::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  bool gone = false;
  status_ = peek_end(pid_, false, gone);
  if (gone) reaped_ = true;  // someone else reaped it; treat it as gone
  return status_;
}

ExitStatus Child::wait() {
  if (reaped_) return status_.value_or(ExitStatus{});
  if (pid_ <= 0) return ExitStatus{};
  if (leads_group_) {
    // The leader has ended but is not reaped: its pid still names the group, and nothing it
    // left running in the group outlives it.
    bool gone = false;
    if (!status_) status_ = peek_end(pid_, true, gone);
    if (gone) {
      reaped_ = true;
      return *status_;
    }
    (void)::kill(-pid_, SIGKILL);
  }
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  status_ = r == pid_ ? decode(raw) : status_.value_or(ExitStatus{});
  reaped_ = true;
  return *status_;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds timeout) {
  if (try_wait()) return wait();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (pidfd_ < 0) {
    // Nothing to poll on: look again every few milliseconds until the deadline.
    for (;;) {
      if (try_wait()) return wait();
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(5)));
    }
  }
  // Readable, timed out or failed: whatever the poll said, the look tells whether it ended.
  (void)pidfd_wait_until(pidfd_, deadline);
  if (try_wait()) return wait();
  return std::nullopt;
}

bool Child::signal(int signo) {
  if (reaped_ || pid_ <= 0) return false;
  if (leads_group_) {
    // The group's id is the unreaped child's pid, which cannot name another group. The child
    // itself is signalled on its own as well, in case it has left the group.
    bool group = ::kill(-pid_, signo) == 0;
    bool leader = pidfd_ >= 0 ? pidfd_send_signal(pidfd_, signo) == 0 : ::kill(pid_, signo) == 0;
    return group || leader;
  }
  if (pidfd_ >= 0) return pidfd_send_signal(pidfd_, signo) == 0;
  // No pidfd (descriptors used up, or a sandbox without pidfd_open): the child is ours and not
  // yet reaped, so its pid still names it.
  return ::kill(pid_, signo) == 0;
}

bool Child::kill() { return signal(SIGKILL); }

void Child::detach_reaper() {
  if (pid_ <= 0) return;
  auto* moved = new Child(std::move(*this));
  moved->close_pipes();
  try {
    std::thread([moved] {
      moved->wait();
      delete moved;
    }).detach();
  } catch (...) {
    // Without a thread the child is reaped right here rather than left as a zombie.
    moved->wait();
    delete moved;
  }
}

namespace {

// The one thread that starts children which must die with the host. It is never joined and
// never ends, so the kernel's parent-death signal, which follows the starting thread, fires only
// when the whole host goes.
class SpawnerThread {
 public:
  // Runs `job` on the spawner thread and waits for it. False when the thread cannot be started.
  bool run(const std::function<void()>& job) {
    std::packaged_task<void()> task(job);
    auto done = task.get_future();
    {
      std::lock_guard lock(mutex_);
      // A process forked from the host (tests do this) has no copy of the thread.
      if (owner_ != ::getpid()) {
        try {
          std::thread([this] { loop(); }).detach();
        } catch (const std::system_error&) {
          return false;
        }
        owner_ = ::getpid();
      }
      jobs_.push_back(std::move(task));
    }
    ready_.notify_one();
    done.get();
    return true;
  }

 private:
  void loop() {
    for (;;) {
      std::packaged_task<void()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !jobs_.empty(); });
        task = std::move(jobs_.front());
        jobs_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<void()>> jobs_;
  pid_t owner_ = 0;
};

SpawnerThread& spawner_thread() {
  static auto* thread = new SpawnerThread();  // never freed: the thread uses it until the end
  return *thread;
}

// In the child between fork and exec: only system calls, no allocation, no locks.
[[noreturn]] void child_fail(int report_fd, int error) {
  while (::write(report_fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Closes every descriptor from `first` on but `keep` and `also_keep` (-1: none).
void child_close_from(int first, int keep, int also_keep) {
  auto close_range = [](int from, int to) {
    return ::syscall(SYS_close_range, static_cast<unsigned>(from), static_cast<unsigned>(to), 0) == 0;
  };
  int kept[2] = {keep < also_keep ? keep : also_keep, keep < also_keep ? also_keep : keep};
  bool closed = true;
  int from = first;
  for (int fd : kept) {
    if (fd < from) continue;
    if (fd > from) closed = closed && close_range(from, fd - 1);
    from = fd + 1;
  }
  if (closed && close_range(from, -1)) return;
  for (int fd = first; fd < 65536; ++fd) {
    if (fd != keep && fd != also_keep) ::close(fd);
  }
}

// fork and exec with what posix_spawn cannot do: the parent-death signal. Runs on the spawner
// thread. The child tells an exec failure through a close-on-exec pipe.
std::expected<pid_t, IoError> fork_exec_dying_with_host(const SpawnOptions& options, char** argv, char** env,
                                                        const int output_fds[2]) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(IoError::last());
  // Nothing may run a signal handler in the child between fork and exec.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t parent = ::getpid();
  const char* cwd = options.cwd ? options.cwd->c_str() : nullptr;
  const bool own_group = options.own_process_group;
  const bool new_session = options.new_session;
  const int pass_fd = options.pass_fd;
  int exec_fd = options.exec_fd;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    int report_fd = report[1];
    // Descriptor 3 is the passed one's place.
    if (pass_fd >= 0 && report_fd <= 3) {
      report_fd = ::fcntl(report[1], F_DUPFD_CLOEXEC, 4);
      if (report_fd < 0) child_fail(report[1], errno);
    }
    // Out of the way of the standard streams and the passed descriptor.
    if (exec_fd >= 0 && exec_fd <= 3) {
      exec_fd = ::fcntl(exec_fd, F_DUPFD_CLOEXEC, 4);
      if (exec_fd < 0) child_fail(report_fd, errno);
    }
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd, errno);
    // The host may have died before the line above: then nobody would ever stop this child.
    if (::getppid() != parent) ::_exit(127);
    // Before exec, so that the group exists by the time the parent may signal it. A new session
    // leads a new group as well.
    if (new_session) {
      if (::setsid() < 0) child_fail(report_fd, errno);
    } else if (own_group && ::setpgid(0, 0) != 0) {
      child_fail(report_fd, errno);
    }
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signo = 1; signo < NSIG; ++signo) {
      if (signo != SIGKILL && signo != SIGSTOP) ::sigaction(signo, &default_action, nullptr);
    }
    int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in < 0 || ::dup2(null_in, 0) < 0) child_fail(report_fd, errno);
    switch (options.output) {
      case OutputMode::Null: {
        int null_out = ::open("/dev/null", O_WRONLY);
        if (null_out < 0 || ::dup2(null_out, 1) < 0 || ::dup2(null_out, 2) < 0) child_fail(report_fd, errno);
        break;
      }
      case OutputMode::Inherit:
        break;
      case OutputMode::AppendFd:
      case OutputMode::Pipe:
        if (::dup2(output_fds[0], 1) < 0 || ::dup2(output_fds[1], 2) < 0) child_fail(report_fd, errno);
        break;
    }
    if (pass_fd == 3) {
      if (::fcntl(3, F_SETFD, 0) != 0) child_fail(report_fd, errno);
    } else if (pass_fd >= 0 && ::dup2(pass_fd, 3) < 0) {
      child_fail(report_fd, errno);
    }
    if (cwd != nullptr && ::chdir(cwd) != 0) child_fail(report_fd, errno);
    child_close_from(pass_fd >= 0 ? 4 : 3, report_fd, exec_fd);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (exec_fd >= 0) {
      // Close-on-exec as it is, the descriptor is closed only once the program is loaded from it.
      ::syscall(SYS_execveat, exec_fd, "", argv, env, AT_EMPTY_PATH);
    } else {
      ::execve(argv[0], argv, env);
    }
    child_fail(report_fd, errno);
  }
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected(IoError::from_errno(fork_errno));
  }
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got > 0) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(IoError::from_errno(child_errno));
  }
  return pid;
}

}  // namespace

std::expected<Child, IoError> spawn_process(const SpawnOptions& options) {
  if (options.argv.empty()) return std::unexpected(IoError::custom(std::errc::invalid_argument, "empty command line"));
  if (options.exec_fd >= 0 && !options.die_with_host) {
    return std::unexpected(IoError::custom(std::errc::invalid_argument, "a program descriptor needs die_with_host"));
  }
  SpawnResources res;
  if (options.output == OutputMode::Pipe) {
    if (::pipe2(&res.fds[0], O_CLOEXEC) != 0 || ::pipe2(&res.fds[2], O_CLOEXEC) != 0) {
      return std::unexpected(IoError::last());
    }
  }

  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (options.env) {
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  const int error_fd = options.error_fd >= 0 ? options.error_fd : options.output_fd;
  pid_t pid = -1;
  if (options.die_with_host) {
    const int output_fds[2] = {options.output == OutputMode::Pipe ? res.fds[1] : options.output_fd,
                               options.output == OutputMode::Pipe ? res.fds[3] : error_fd};
    std::expected<pid_t, IoError> started = std::unexpected(IoError::from_errno(EAGAIN));
    bool ran = spawner_thread().run([&] { started = fork_exec_dying_with_host(options, argv.data(), env, output_fds); });
    if (!ran) return std::unexpected(IoError::custom(std::errc::resource_unavailable_try_again,
                                                     "cannot start the thread that starts children"));
    if (!started) return std::unexpected(started.error());
    pid = *started;
  } else {
    auto& fa = res.actions;
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    switch (options.output) {
      case OutputMode::Null:
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        break;
      case OutputMode::Inherit:
        break;
      case OutputMode::AppendFd:
        posix_spawn_file_actions_adddup2(&fa, options.output_fd, 1);
        posix_spawn_file_actions_adddup2(&fa, error_fd, 2);
        break;
      case OutputMode::Pipe:
        posix_spawn_file_actions_adddup2(&fa, res.fds[1], 1);
        posix_spawn_file_actions_adddup2(&fa, res.fds[3], 2);
        break;
    }
    if (options.pass_fd >= 0) {
      // A descriptor already numbered 3 would keep its close-on-exec flag through a dup2 to itself.
      int passed = options.pass_fd;
      if (passed == 3) {
        res.passed_copy = ::fcntl(passed, F_DUPFD_CLOEXEC, 4);
        if (res.passed_copy < 0) return std::unexpected(IoError::last());
        passed = res.passed_copy;
      }
      posix_spawn_file_actions_adddup2(&fa, passed, 3);
    }
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&fa, options.cwd->c_str());
    posix_spawn_file_actions_addclosefrom_np(&fa, options.pass_fd >= 0 ? 4 : 3);

    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&res.attr, &mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&res.attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_session) {
      flags |= POSIX_SPAWN_SETSID;
    } else if (options.own_process_group) {
      posix_spawnattr_setpgroup(&res.attr, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&res.attr, flags);

    int rc = ::posix_spawn(&pid, argv[0], &fa, &res.attr, argv.data(), env);
    if (rc != 0) return std::unexpected(IoError::from_errno(rc));
  }

  Child child;
  child.pid_ = pid;
  child.leads_group_ = options.own_process_group;
  // The child is ours and unreaped, so the pid cannot be reused yet. Without a pidfd (none
  // left, or a sandbox that refuses the call) the child is signalled by pid instead.
  child.pidfd_ = pidfd_open(pid);
  if (options.output == OutputMode::Pipe) {
    child.stdout_fd_ = std::exchange(res.fds[0], -1);
    child.stderr_fd_ = std::exchange(res.fds[2], -1);
  }
  return child;
}

std::expected<CapturedRun, IoError> run_captured(SpawnOptions options, std::chrono::milliseconds timeout) {
  options.output = OutputMode::Pipe;
  auto spawned = spawn_process(options);
  if (!spawned) return std::unexpected(spawned.error());
  Child child = std::move(*spawned);
  CapturedRun run;
  int out = child.stdout_fd(), err = child.stderr_fd();
  bool out_open = true, err_open = true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // After a kill, a grandchild may still hold the pipes open: drain for a short while only.
  std::optional<std::chrono::steady_clock::time_point> drain_deadline;
  char buffer[65536];
  while (out_open || err_open) {
    auto now = std::chrono::steady_clock::now();
    if (!run.timed_out && now >= deadline) {
      run.timed_out = true;
      child.kill();
      drain_deadline = now + std::chrono::milliseconds(500);
    }
    if (drain_deadline && now >= *drain_deadline) break;
    auto until = drain_deadline ? *drain_deadline : deadline;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    pollfd fds[2];
    nfds_t n = 0;
    int which[2];
    if (out_open) { fds[n] = {out, POLLIN, 0}; which[n++] = 0; }
    if (err_open) { fds[n] = {err, POLLIN, 0}; which[n++] = 1; }
    int r = ::poll(fds, n, static_cast<int>(std::max<long long>(left, 0) + 1));
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        (which[i] == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        (which[i] == 0 ? out_open : err_open) = false;
      }
    }
  }
  child.close_pipes();
  if (!run.timed_out) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!child.wait_for(std::max(left, std::chrono::milliseconds(0)))) {
      run.timed_out = true;
      child.kill();
    }
  }
  run.status = child.wait();
  return run;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

void remove_environment_variable(std::vector<std::string>& env, std::string_view name) {
  std::erase_if(env, [&](const std::string& entry) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
  });
}

void set_environment_variable(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  remove_environment_variable(env, name);
  env.push_back(std::string(name) + "=" + std::string(value));
}

}  // namespace brenvo
