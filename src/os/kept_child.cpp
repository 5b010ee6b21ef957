#include "os/kept_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "os/keeper_protocol.hpp"
#include "os/process_table.hpp"

namespace brenvo {

std::expected<std::filesystem::path, IoError> keeper_program() {
  char link[4096];
  ssize_t length = ::readlink("/proc/self/exe", link, sizeof link);
  if (length < 0) return std::unexpected(IoError::last());
  if (static_cast<std::size_t>(length) >= sizeof link) {
    return std::unexpected(IoError::custom(std::errc::filename_too_long, "executable path too long"));
  }
  // A rebuilt executable reads "<path> (deleted)"; its keeper still lies beside that path.
  std::filesystem::path self = strip_deleted_suffix(std::string_view(link, static_cast<std::size_t>(length)));
  return self.parent_path() / keeper::kProgramName;
}

std::expected<KeptChild, KeptChild::StartError> KeptChild::start(const SpawnOptions& options) {
  if (options.argv.empty()) {
    return std::unexpected(StartError{{}, IoError::custom(std::errc::invalid_argument, "empty command line")});
  }
  auto program = keeper_program();
  if (!program) return std::unexpected(StartError{"/proc/self/exe", program.error()});
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(StartError{*program, IoError::last()});
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);

  SpawnOptions keeper_options;
  keeper_options.argv = {program->string(), std::to_string(::getpid()), options.cwd ? options.cwd->string() : ""};
  keeper_options.argv.insert(keeper_options.argv.end(), options.argv.begin(), options.argv.end());
  // The keeper hands its own environment and standard streams to the child unchanged.
  keeper_options.env = options.env;
  keeper_options.output = options.output;
  keeper_options.output_fd = options.output_fd;
  keeper_options.error_fd = options.error_fd;
  keeper_options.die_with_host = true;
  keeper_options.pass_fd = write_end.get();
  auto spawned = spawn_process(keeper_options);
  write_end.reset();
  if (!spawned) return std::unexpected(StartError{*program, spawned.error()});

  KeptChild kept;
  kept.keeper_ = std::move(*spawned);
  kept.reports_ = std::move(read_end);
  keeper::Report first{};
  ssize_t got;
  do {
    got = ::read(kept.reports_.get(), &first, sizeof first);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof first) && first.kind == keeper::ReportKind::Started) {
    kept.pid_ = first.value;
    return kept;
  }
  // The keeper has ended, or ends now: nothing was started.
  (void)kept.keeper_.wait();
  kept.reports_.reset();
  if (got == static_cast<ssize_t>(sizeof first) && first.kind == keeper::ReportKind::StartFailed) {
    return std::unexpected(StartError{options.argv.front(), IoError::from_errno(first.value)});
  }
  return std::unexpected(StartError{*program, IoError::custom(std::errc::io_error, "the keeper ended before it started the program")});
}

KeptChild::KeptChild(KeptChild&& other) noexcept
    : keeper_(std::move(other.keeper_)),
      reports_(std::move(other.reports_)),
      pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      keeper_lost_(std::exchange(other.keeper_lost_, false)) {}

KeptChild& KeptChild::operator=(KeptChild&& other) noexcept {
  if (this != &other) {
    if (valid()) stop();
    keeper_ = std::move(other.keeper_);
    reports_ = std::move(other.reports_);
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    keeper_lost_ = std::exchange(other.keeper_lost_, false);
  }
  return *this;
}

KeptChild::~KeptChild() {
  if (valid()) stop();
}

void KeptChild::read_reports(bool block) {
  while (reports_.get() >= 0) {
    if (!block) {
      pollfd entry{reports_.get(), POLLIN, 0};
      int ready;
      do {
        ready = ::poll(&entry, 1, 0);
      } while (ready < 0 && errno == EINTR);
      if (ready <= 0) return;
    }
    keeper::Report report{};
    ssize_t got;
    do {
      got = ::read(reports_.get(), &report, sizeof report);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof report)) {
      // The keeper is gone (or broke its pipe): nothing keeps the child any more.
      reports_.reset();
      if (!status_) {
        status_ = ExitStatus{};
        keeper_lost_ = true;
      }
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

ExitStatus KeptChild::stop() {
  if (keeper_.valid()) {
    // The keeper's stop: the child's whole tree is killed and reaped, then the keeper ends.
    (void)keeper_.signal(SIGTERM);
    (void)keeper_.wait();
    keeper_ = Child();
    // Whatever it reported is in the pipe by now; past that, the pipe is at its end.
    read_reports(false);
    reports_.reset();
  }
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
}

}  // namespace brenvo
