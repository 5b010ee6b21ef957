#include "os/kept_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "os/keeper_protocol.hpp"
#include "os/poll_now.hpp"

namespace brenvo {
namespace {

// A kernel older than 6.3 knows no MFD_EXEC and refuses it; it makes every memfd executable.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

// A killed keeper ends at once: it waits for nothing the kernel could hold it in. Should it not,
// a thread of its own reaps it whenever it ends.
constexpr std::chrono::milliseconds kKilledKeeperWait{1000};

struct KeeperFailure {
  const char* step;
  IoError error;
};

// The keeper's executable in a sealed memfd, made at the first start and kept for the host's
// life: once sealed, nothing can change its bytes, and it is run through its descriptor, so no
// path is looked up that another file could stand in for.
std::mutex keeper_mutex;
int keeper_fd = -1;

std::expected<int, KeeperFailure> sealed_keeper() {
  std::lock_guard lock(keeper_mutex);
  if (keeper_fd >= 0) return keeper_fd;
  int fd = ::memfd_create(keeper::kProgramName, MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(keeper::kProgramName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return std::unexpected(KeeperFailure{"memfd_create", IoError::last()});
  UniqueFd memfd(fd);
  const std::span<const unsigned char> image = keeper_image();
  for (std::size_t written = 0; written < image.size();) {
    ssize_t n = ::write(memfd.get(), image.data() + written, image.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(KeeperFailure{"write", n < 0 ? IoError::last() : IoError::from_errno(EIO)});
    written += static_cast<std::size_t>(n);
  }
  if (::fcntl(memfd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return std::unexpected(KeeperFailure{"fcntl F_ADD_SEALS", IoError::last()});
  }
  keeper_fd = memfd.release();
  return keeper_fd;
}

// Tests take the cgroup away here, to see what is reached where the system delegates none.
std::atomic<bool> without_cgroup{false};

}  // namespace

// Declared only in tests/support/cgroup_hooks.hpp.
namespace testing_hooks {
void keep_children_without_cgroup(bool without) { without_cgroup.store(without); }
}  // namespace testing_hooks

std::expected<KeptChild, KeptChild::StartError> KeptChild::start(const SpawnOptions& options) {
  if (options.argv.empty()) {
    return std::unexpected(StartError{{}, IoError::custom(std::errc::invalid_argument, "empty command line")});
  }
  auto keeper_failed = [](const char* step, IoError error) {
    return std::unexpected(StartError{{}, std::move(error), step});
  };
  auto program = sealed_keeper();
  if (!program) return keeper_failed(program.error().step, program.error().error);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return keeper_failed("pipe2", IoError::last());
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  // Where the system delegates none, the child's tree is known by its keeper alone.
  std::expected<ProcessCgroup, IoError> cgroup = std::unexpected(IoError::from_errno(EPERM));
  if (!without_cgroup.load()) cgroup = ProcessCgroup::create();

  SpawnOptions keeper_options;
  keeper_options.argv = {keeper::kProgramName, std::to_string(::getpid()), options.cwd ? options.cwd->string() : "",
                         cgroup ? cgroup->path().string() : ""};
  keeper_options.argv.insert(keeper_options.argv.end(), options.argv.begin(), options.argv.end());
  keeper_options.exec_fd = *program;
  // The keeper hands its own environment and standard streams to the child unchanged.
  keeper_options.env = options.env;
  keeper_options.output = options.output;
  keeper_options.output_fd = options.output_fd;
  keeper_options.error_fd = options.error_fd;
  keeper_options.die_with_host = true;
  keeper_options.pass_fd = write_end.get();
  auto spawned = spawn_process(keeper_options);
  write_end.reset();
  if (!spawned) return keeper_failed("exec", spawned.error());

  KeptChild kept;
  kept.keeper_ = std::move(*spawned);
  kept.reports_ = std::move(read_end);
  if (cgroup) kept.cgroup_ = std::move(*cgroup);
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  keeper::Report first{};
  ssize_t got = 0;
  for (;;) {
    if (!readable_by(kept.reports_.get(), deadline)) {
      got = -1;
      break;
    }
    do {
      got = ::read(kept.reports_.get(), &first, sizeof first);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof first) || first.kind != keeper::ReportKind::Uncontained) break;
    // The child could not join its cgroup: it is known by its keeper alone, as without one.
    kept.cgroup_ = ProcessCgroup();
  }
  if (got == static_cast<ssize_t>(sizeof first) && first.kind == keeper::ReportKind::Started) {
    kept.pid_ = first.value;
    return kept;
  }
  const bool timed_out = got < 0;
  // The keeper has ended, or ends now: nothing was started, or what was dies with it.
  kept.stopping_ = true;
  if (timed_out || !kept.keeper_.wait_for(kStopBound)) {
    (void)kept.keeper_.kill();
    if (!kept.keeper_.wait_for(kKilledKeeperWait)) kept.keeper_.detach_reaper();
    kept.cgroup_.kill_all();
  }
  kept.keeper_ = Child();
  kept.reports_.reset();
  if (timed_out) {
    return keeper_failed("start", IoError::custom(std::errc::timed_out, "the keeper did not start the program in time"));
  }
  if (got == static_cast<ssize_t>(sizeof first) && first.kind == keeper::ReportKind::StartFailed) {
    return std::unexpected(StartError{options.argv.front(), IoError::from_errno(first.value)});
  }
  if (got == static_cast<ssize_t>(sizeof first) && first.kind == keeper::ReportKind::KeeperFailed) {
    return keeper_failed("set-up", IoError::from_errno(first.value));
  }
  return keeper_failed("start", IoError::custom(std::errc::io_error, "the keeper ended before it started the program"));
}

KeptChild::KeptChild(KeptChild&& other) noexcept
    : keeper_(std::move(other.keeper_)),
      reports_(std::move(other.reports_)),
      cgroup_(std::move(other.cgroup_)),
      pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      keeper_lost_(std::exchange(other.keeper_lost_, false)),
      stopping_(std::exchange(other.stopping_, false)) {}

KeptChild& KeptChild::operator=(KeptChild&& other) noexcept {
  if (this != &other) {
    if (valid()) stop();
    keeper_ = std::move(other.keeper_);
    reports_ = std::move(other.reports_);
    cgroup_ = std::move(other.cgroup_);
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    keeper_lost_ = std::exchange(other.keeper_lost_, false);
    stopping_ = std::exchange(other.stopping_, false);
  }
  return *this;
}

KeptChild::~KeptChild() {
  if (valid()) stop();
}

void KeptChild::read_reports(bool block) {
  while (reports_.get() >= 0) {
    if (!block && poll_now(reports_.get()) <= 0) return;
    keeper::Report report{};
    ssize_t got;
    do {
      got = ::read(reports_.get(), &report, sizeof report);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof report)) {
      // The keeper is gone (or broke its pipe): nothing keeps the child any more. Outside the
      // host's stop it was killed, perhaps before it had ended what the child started.
      reports_.reset();
      if (!stopping_) lose_keeper();
      if (!status_) status_ = ExitStatus{};
      return;
    }
    if (report.kind == keeper::ReportKind::Exited) status_ = ExitStatus{report.value, std::nullopt};
    if (report.kind == keeper::ReportKind::Killed) status_ = ExitStatus{std::nullopt, report.value};
    block = false;
  }
}

std::optional<ExitStatus> KeptChild::try_wait() {
  if (!status_) read_reports(false);
  return status_;
}

void KeptChild::lose_keeper() {
  keeper_lost_ = true;
  cgroup_.kill_all();
}

ExitStatus KeptChild::stop() {
  if (keeper_.valid()) {
    // What it reported before it was stopped is taken in first: a pipe found at its end then
    // tells of a keeper that was killed.
    read_reports(false);
    stopping_ = true;
    // The keeper's stop: the child's whole tree is killed and reaped, then the keeper ends.
    (void)keeper_.signal(SIGTERM);
    if (!keeper_.wait_for(kStopBound)) {
      // A keeper that does not end in time is killed, and what it kept is ended without it.
      (void)keeper_.kill();
      if (!keeper_.wait_for(kKilledKeeperWait)) keeper_.detach_reaper();
      lose_keeper();
    }
    keeper_ = Child();
    // Whatever it reported is in the pipe by now; past that, the pipe is at its end.
    read_reports(false);
    reports_.reset();
  }
  // A cgroup that still holds a process (a killed one the kernel holds) is removed later.
  cgroup_ = ProcessCgroup();
  if (!status_) status_ = ExitStatus{};
  return *status_;
}

std::expected<UniqueFd, IoError> KeptChild::end_notifier() const {
  if (reports_.get() < 0) return std::unexpected(IoError::from_errno(EBADF));
  UniqueFd copy(::fcntl(reports_.get(), F_DUPFD_CLOEXEC, 0));
  if (copy.get() < 0) return std::unexpected(IoError::last());
  return copy;
}

void KeptChild::detach() {
  if (!keeper_.valid()) return;
  keeper_.detach_reaper();
  keeper_ = Child();
  reports_.reset();
  // Still the child's: a later program removes it once it is empty.
  cgroup_.release();
}

}  // namespace brenvo
