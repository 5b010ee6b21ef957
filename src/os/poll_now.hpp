#pragma once
// Asks whether a descriptor is readable without waiting.

#include <poll.h>

#include <cerrno>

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

}  // namespace brenvo
