#pragma once
// A bounded set of long-lived request threads. Threads are started when a job finds no idle one,
// at once up to the eager count and beyond it only for jobs that waited for the stall time (the
// threads that run are then blocked, not busy), and end after waiting for work for the idle
// limit: a quiet bridge keeps no threads, a busy one neither pays for a thread per request nor
// wakes a sleeping thread for every one of them. How many requests may be under way at once is
// the caller's rule; jobs beyond the threads wait for the first that is free.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace brenvo::bridge {

class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  using Clock = std::chrono::steady_clock;
  using Job = std::move_only_function<void()>;

  struct Limits {
    std::size_t max_threads;
    std::size_t eager_threads;          // started without waiting, at most max_threads
    std::chrono::milliseconds idle;     // a thread idle this long ends
  };

  // Shared with its threads, which may outlive whoever made it.
  static std::shared_ptr<WorkerPool> create(const Limits& limits);

  // Threads alive.
  std::size_t threads() const;

  // Hands the job to an idle thread, to a new one while fewer than the eager count are alive,
  // or else to the first thread that becomes free. False, with `job` left as it was, when the
  // pool is closed, or when it has no thread and none could be started.
  bool try_run(Job& job);

  // When the oldest waiting job has waited `stall` or longer, starts a thread for each waiting
  // job, up to the bound.
  void relieve(Clock::time_point now, std::chrono::milliseconds stall);
  // When the oldest waiting job began to wait; nothing when none waits.
  std::optional<Clock::time_point> oldest_waiting() const;

  // Takes no more jobs; threads end once the jobs already taken have run.
  void close();

 private:
  struct Waiting {
    Job job;
    Clock::time_point since;
  };

  explicit WorkerPool(const Limits& limits) : limits_(limits) {}
  // With the lock held:
  bool start_thread();
  // Waiting jobs that no idle or starting thread will take.
  std::size_t uncovered() const;
  void work();

  const Limits limits_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Waiting> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;      // threads waiting for a job
  std::size_t starting_ = 0;  // threads started that have not looked for a job yet
  bool closed_ = false;
};

}  // namespace brenvo::bridge
