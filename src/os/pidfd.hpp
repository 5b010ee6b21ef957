#pragma once
// Processes held through pidfds: a signal sent through one reaches that process or none, even
// when its pid has been reused meanwhile.

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace brenvo {

inline int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

inline int pidfd_send_signal(int pidfd, int signo) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0));
}

// Waits until the process has ended (its pidfd is readable) or the deadline has passed; true when
// it has ended. A failing poll counts as not ended.
inline bool pidfd_wait_until(int pidfd, std::chrono::steady_clock::time_point deadline) {
  pollfd entry{pidfd, POLLIN, 0};
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

}  // namespace brenvo
