#pragma once
// Lets a test learn that the host's watch of a runtime run has ended: after it reported the run's
// end, or once it found the run stopped by the host. Only test code reaches it, through this header.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

namespace brenvo::testing_hooks {
void on_zelk_watch_ended(std::function<void(std::uint64_t)> hook);
}  // namespace brenvo::testing_hooks

namespace brenvo::testing {

// Records the runs whose watch has ended while it exists. What it records lives on with the hook,
// which a watch may be calling while the recorder goes.
class WatchEnds {
 public:
  WatchEnds() {
    testing_hooks::on_zelk_watch_ended([seen = seen_](std::uint64_t run) {
      std::lock_guard lock(seen->mutex);
      seen->ended.insert(run);
      seen->changed.notify_all();
    });
  }
  ~WatchEnds() { testing_hooks::on_zelk_watch_ended(nullptr); }
  WatchEnds(const WatchEnds&) = delete;
  WatchEnds& operator=(const WatchEnds&) = delete;

  // Waits until the watch of `run` has ended; false past `bound`, which only keeps a broken run
  // from hanging.
  bool wait_for(std::uint64_t run, std::chrono::seconds bound = std::chrono::seconds(120)) {
    std::unique_lock lock(seen_->mutex);
    return seen_->changed.wait_for(lock, bound, [&] { return seen_->ended.contains(run); });
  }

 private:
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::uint64_t> ended;
  };
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

}  // namespace brenvo::testing
