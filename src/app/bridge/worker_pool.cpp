#include "app/bridge/worker_pool.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "support/fatal.hpp"

namespace brenvo::bridge {

std::shared_ptr<WorkerPool> WorkerPool::create(const Limits& limits) {
  return std::shared_ptr<WorkerPool>(new WorkerPool(limits));
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

bool WorkerPool::start_thread() {
  try {
    std::thread([self = shared_from_this()] { self->work(); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  ++threads_;
  ++starting_;
  return true;
}

std::size_t WorkerPool::uncovered() const {
  std::size_t covered = idle_ + starting_;
  return queue_.size() > covered ? queue_.size() - covered : 0;
}

bool WorkerPool::try_run(Job& job) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  queue_.push_back({std::move(job), Clock::now()});
  if (uncovered() == 0) {
    wake_.notify_one();
    return true;
  }
  if (threads_ < std::min(limits_.eager_threads, limits_.max_threads) && !start_thread() && threads_ == 0) {
    job = std::move(queue_.back().job);
    queue_.pop_back();
    return false;
  }
  return true;
}

void WorkerPool::relieve(Clock::time_point now, std::chrono::milliseconds stall) {
  std::lock_guard lock(mutex_);
  if (queue_.empty() || now - queue_.front().since < stall) return;
  for (std::size_t wanted = uncovered(); wanted > 0 && threads_ < limits_.max_threads && start_thread(); --wanted) {
  }
}

std::optional<WorkerPool::Clock::time_point> WorkerPool::oldest_waiting() const {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  return queue_.front().since;
}

void WorkerPool::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  wake_.notify_all();
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  --starting_;
  for (;;) {
    if (queue_.empty()) {
      if (closed_) break;
      ++idle_;
      bool woken = wake_.wait_for(lock, limits_.idle, [&] { return !queue_.empty() || closed_; });
      --idle_;
      if (!woken) break;  // idle for too long
      continue;
    }
    Job job = std::move(queue_.front().job);
    queue_.pop_front();
    lock.unlock();
    // A fatal stop inside a job ends that job, with its text on standard error; its request is
    // answered while the stop unwinds. The thread itself holds nothing the job held, so it goes
    // on with the next job.
    run_worker_thread([&] { job(); });
    // What the job holds (the request, its copy of the application handle) goes before the
    // thread looks for more work.
    job = nullptr;
    lock.lock();
  }
  --threads_;
}

}  // namespace brenvo::bridge
