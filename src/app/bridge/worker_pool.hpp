#pragma once
// A bounded set of long-lived request threads. A thread is started only when no idle one can take
// a request, and ends after it has waited for work for the idle limit, so a quiet bridge keeps no
// threads while a busy one stops paying for a new thread per request.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace brenvo::bridge {

class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  using Job = std::move_only_function<void()>;

  // Shared with its threads, which may outlive whoever made it.
  static std::shared_ptr<WorkerPool> create(std::size_t max_threads, std::chrono::milliseconds idle_limit);

  // True while fewer jobs than the bound are queued or running. Only `try_run` adds jobs, so
  // for a single caller a true answer holds until its next `try_run`.
  bool has_room() const;
  // Jobs queued or running.
  std::size_t busy() const;
  // Threads alive.
  std::size_t threads() const;

  // Hands the job to an idle thread, or to a new one. False, with `job` left as it was, when
  // the bound is reached, the pool is closed, or no thread could be started.
  bool try_run(Job& job);

  // Takes no more jobs; threads end once the jobs already taken have run.
  void close();

 private:
  WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_limit)
      : max_threads_(max_threads), idle_limit_(idle_limit) {}
  void work();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_limit_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::size_t busy_ = 0;     // queued or running; never more than the threads alive
  std::size_t threads_ = 0;
  bool closed_ = false;
};

}  // namespace brenvo::bridge
