#include "os/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <thread>
#include <utility>

extern char** environ;

namespace brenvo {
namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int signo) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0));
}

ExitStatus decode(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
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
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int fds[4] = {-1, -1, -1, -1};  // stdout read/write, stderr read/write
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
      status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  if (pid_ > 0 && !status_) {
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
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) status_ = decode(raw);
  else if (r < 0) status_ = ExitStatus{};  // someone else reaped it; treat it as gone
  return status_;
}

ExitStatus Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return ExitStatus{};
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  status_ = r == pid_ ? decode(raw) : ExitStatus{};
  return *status_;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds timeout) {
  if (auto done = try_wait()) return done;
  if (pidfd_ < 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{pidfd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // Readable, timed out or failed: whatever the poll said, the reap tells whether it ended.
    return try_wait();
  }
}

bool Child::signal(int signo) {
  if (status_ || pidfd_ < 0) return false;
  return pidfd_send_signal(pidfd_, signo) == 0;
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

std::expected<Child, IoError> spawn_process(const SpawnOptions& options) {
  if (options.argv.empty()) return std::unexpected(IoError::custom(std::errc::invalid_argument, "empty command line"));
  SpawnResources res;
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
      posix_spawn_file_actions_adddup2(&fa, options.output_fd, 2);
      break;
    case OutputMode::Pipe:
      if (::pipe2(&res.fds[0], O_CLOEXEC) != 0 || ::pipe2(&res.fds[2], O_CLOEXEC) != 0) {
        return std::unexpected(IoError::last());
      }
      posix_spawn_file_actions_adddup2(&fa, res.fds[1], 1);
      posix_spawn_file_actions_adddup2(&fa, res.fds[3], 2);
      break;
  }
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&fa, options.cwd->c_str());
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&res.attr, &mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&res.attr, &defaults);
  posix_spawnattr_setflags(&res.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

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

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &fa, &res.attr, argv.data(), env);
  if (rc != 0) return std::unexpected(IoError::from_errno(rc));

  Child child;
  child.pid_ = pid;
  child.pidfd_ = pidfd_open(pid);  // the child is ours and unreaped, so the pid cannot be reused yet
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
