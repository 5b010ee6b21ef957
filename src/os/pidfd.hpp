#pragma once
// Processes held through pidfds: a signal sent through one reaches that process or none, even
// when its pid has been reused meanwhile.

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>

#include "os/poll_now.hpp"

namespace brenvo {

inline int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

inline int pidfd_send_signal(int pidfd, int signo) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0));
}

// Waits until the process has ended (its pidfd is readable) or the deadline has passed; true when
// it has ended. A failing poll counts as not ended.
inline bool pidfd_wait_until(int pidfd, std::chrono::steady_clock::time_point deadline) {
  return readable_by(pidfd, deadline);
}

}  // namespace brenvo
