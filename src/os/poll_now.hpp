#pragma once
// Asks whether a descriptor is readable: now, or by a deadline.

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace brenvo {

// poll's answer for `fd` with no wait, retried when a signal interrupts it: above 0 readable (or
// ended, for a pidfd), 0 not yet, below 0 the question failed.
inline int poll_now(int fd) {
  pollfd entry{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready;
}

// Waits until `fd` is readable or the deadline has passed; true when it is readable. A failing
// poll counts as not readable.
inline bool readable_by(int fd, std::chrono::steady_clock::time_point deadline) {
  pollfd entry{fd, POLLIN, 0};
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

}  // namespace brenvo
