#pragma once
// A connected stream socket with deadline-bound reads and writes. Every wait is a poll() with the
// time left until the deadline, so a peer that stops sending (or stops reading) cannot hold the
// caller past it; blocking socket reads would wait forever.

#include <chrono>
#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

namespace brenvo::bridge {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

class Socket {
 public:
  Socket() = default;
  // Takes ownership of a non-blocking, close-on-exec stream socket.
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept;
  ~Socket() { close(); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void close() noexcept;

  // Reads what is there, waiting until the deadline for the first byte. 0 means the peer closed
  // its side. A passed deadline is `errc::timed_out`.
  std::expected<std::size_t, std::error_code> read_some(std::span<char> into, Deadline deadline);
  // Reads without waiting: 0 bytes when nothing is there (or the peer closed).
  std::size_t read_available(std::span<char> into);
  // Sends everything, waiting for buffer space until the deadline.
  std::expected<void, std::error_code> write_all(std::string_view bytes, Deadline deadline);
  // Sends what fits without waiting; true when all of it went out.
  bool write_now(std::string_view bytes);
  // Ends our sending side (the peer reads end of stream after what was sent).
  void shutdown_write() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace brenvo::bridge
