#pragma once
// Holds a program's open of one file for as long as a test wants: the program runs under
// brenvo_open_hold_launcher, whose seccomp filter stops every openat() with the flags it was
// given until the supervisor here answers it. The open of the held path is never answered (the
// opening thread stays in it until the program ends); every other goes on at once.

#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brenvo::testing {

// Receives a descriptor sent over `socket` (SCM_RIGHTS), waiting at most `bound`; -1 when none came.
inline int receive_fd(int socket, std::chrono::milliseconds bound) {
  pollfd ready{socket, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(bound.count())) != 1) return -1;
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (::recvmsg(socket, &message, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

class OpenHold {
 public:
  // Supervises the filter behind `listener` (taken over) and holds the opens of `path`.
  OpenHold(int listener, std::filesystem::path path) : listener_(listener), path_(std::move(path)) {
    thread_ = std::thread([this] { supervise(); });
  }
  OpenHold(const OpenHold&) = delete;
  OpenHold& operator=(const OpenHold&) = delete;
  ~OpenHold() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  // Waits until an open of the path is held, at most `bound`: the id of the thread that opened it.
  std::optional<pid_t> wait_for_held(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, bound, [&] { return !held_.empty() || ended_; });
    if (held_.empty()) return std::nullopt;
    return held_.front();
  }

 private:
  // The text at `address` in the memory of thread `tid`, up to its NUL; nothing when unreadable.
  static std::optional<std::string> text_in(pid_t tid, std::uint64_t address) {
    int memory = ::open(fmt::format("/proc/{}/mem", tid).c_str(), O_RDONLY | O_CLOEXEC);
    if (memory < 0) return std::nullopt;
    std::string text;
    char chunk[256];
    bool done = false;
    while (!done && text.size() < 4096) {
      // Never across a page end: the next page may not be mapped.
      const std::uint64_t in_page = 4096 - (address % 4096);
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, in_page));
      ssize_t n = ::pread(memory, chunk, want, static_cast<off_t>(address));
      if (n <= 0) break;
      for (ssize_t i = 0; i < n && !done; ++i) {
        if (chunk[i] == '\0') done = true;
        else text += chunk[i];
      }
      address += static_cast<std::uint64_t>(n);
    }
    ::close(memory);
    if (!done) return std::nullopt;
    return text;
  }

  void supervise() {
    seccomp_notif_sizes sizes{};
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return end();
    std::vector<unsigned char> request_buffer(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    std::vector<unsigned char> response_buffer(
        std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    auto* request = reinterpret_cast<seccomp_notif*>(request_buffer.data());
    auto* response = reinterpret_cast<seccomp_notif_resp*>(response_buffer.data());
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      int polled = ::poll(&ready, 1, 100);
      if (polled < 0 && errno != EINTR) return end();
      if (polled <= 0) continue;
      if ((ready.revents & POLLIN) == 0) return end();  // nothing runs under the filter any more
      std::memset(request_buffer.data(), 0, request_buffer.size());
      if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, request) != 0) continue;  // the caller went away
      auto path = request->pid > 0 ? text_in(static_cast<pid_t>(request->pid), request->data.args[1]) : std::nullopt;
      std::uint64_t id = request->id;
      if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) != 0) continue;
      if (path && std::filesystem::path(*path) == path_) {
        std::lock_guard lock(mutex_);
        held_.push_back(static_cast<pid_t>(request->pid));
        changed_.notify_all();
        continue;  // never answered
      }
      std::memset(response_buffer.data(), 0, response_buffer.size());
      response->id = request->id;
      response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      (void)::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, response);
    }
  }

  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  int listener_;
  std::filesystem::path path_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<pid_t> held_;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace brenvo::testing
