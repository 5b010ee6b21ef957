#include "app/bridge/worker_pool.hpp"

#include <system_error>
#include <thread>

#include "support/fatal.hpp"

namespace brenvo::bridge {

std::shared_ptr<WorkerPool> WorkerPool::create(std::size_t max_threads, std::chrono::milliseconds idle_limit) {
  return std::shared_ptr<WorkerPool>(new WorkerPool(max_threads, idle_limit));
}

bool WorkerPool::has_room() const {
  std::lock_guard lock(mutex_);
  return !closed_ && busy_ < max_threads_;
}

std::size_t WorkerPool::busy() const {
  std::lock_guard lock(mutex_);
  return busy_;
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

bool WorkerPool::try_run(Job& job) {
  std::lock_guard lock(mutex_);
  if (closed_ || busy_ >= max_threads_) return false;
  queue_.push_back(std::move(job));
  ++busy_;
  // Every queued job needs a thread that is not running another one.
  if (threads_ < busy_) {
    try {
      std::thread([self = shared_from_this()] { self->work(); }).detach();
      ++threads_;
    } catch (const std::system_error&) {
      job = std::move(queue_.back());
      queue_.pop_back();
      --busy_;
      return false;
    }
  } else {
    wake_.notify_one();
  }
  return true;
}

void WorkerPool::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  wake_.notify_all();
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (closed_) break;
      if (!wake_.wait_for(lock, idle_limit_, [&] { return !queue_.empty() || closed_; })) break;
      continue;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    bool completed = false;
    // A fatal stop inside a request ends this thread, as it would end a thread of its own; the
    // job's request is answered while the stop unwinds, and the next request that finds no idle
    // thread starts a new one.
    run_worker_thread([&] {
      job();
      completed = true;
    });
    // What the job holds (the request, its copy of the application handle) goes before the
    // thread counts as free again.
    job = nullptr;
    lock.lock();
    --busy_;
    if (!completed) break;
  }
  --threads_;
}

}  // namespace brenvo::bridge
