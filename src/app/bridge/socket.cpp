/*
 * Implements `Socket` over a non-blocking descriptor. Each read or write is tried first, and only
 * when it would block does it wait in poll() for readiness, then try again, until it succeeds,
 * fails or the deadline passes. EINTR is retried everywhere. `read_available` and `write_now`
 * never wait: a would-block there ends the call with what was done.
 */
#include "app/bridge/socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace brenvo::bridge {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Waits until the socket is ready for `events` or the deadline passes.
std::expected<void, std::error_code> wait_ready(int fd, short events, Deadline deadline) {
  for (;;) {
    // Rounding up makes 0.4 ms left count as 1 ms, so a deadline that has not yet passed is never
    // reported as timed out.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
    pollfd entry{fd, events, 0};
    // Each poll waits at most 60 s, which also keeps the value within an int; the loop recomputes
    // the time left after each wake-up.
    int timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
    int ready = ::poll(&entry, 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // Errors and hang-ups are reported by the read or write that follows.
    if (ready > 0) return {};
  }
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Socket::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::expected<std::size_t, std::error_code> Socket::read_some(std::span<char> into, Deadline deadline) {
  for (;;) {
    ssize_t got = ::recv(fd_, into.data(), into.size(), 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    // Only "would block" leads to a wait; any other error ends the read.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(last_error());
    if (auto waited = wait_ready(fd_, POLLIN, deadline); !waited) return std::unexpected(waited.error());
  }
}

std::size_t Socket::read_available(std::span<char> into) {
  for (;;) {
    ssize_t got = ::recv(fd_, into.data(), into.size(), MSG_DONTWAIT);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    // Every error but EINTR, including "would block", is reported as 0, the same as a closed peer.
    return 0;
  }
}

std::expected<void, std::error_code> Socket::write_all(std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE to the
    // process.
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      // A partial send only advances the view; the rest goes out on the next pass.
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(last_error());
    if (auto waited = wait_ready(fd_, POLLOUT, deadline); !waited) return std::unexpected(waited.error());
  }
  return {};
}

bool Socket::write_now(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    // A zero or failed send, "would block" included, gives false, even though part of the bytes
    // may already have gone out.
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void Socket::shutdown_write() noexcept {
  // Only the sending side ends; the descriptor stays open, so what the client still sends can be
  // read and dropped before closing.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

}  // namespace brenvo::bridge
