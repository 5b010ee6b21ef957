#pragma once
// Fatal conditions: a broken lock, a missing state holder, a thread that cannot be started.
// `fatal` throws FatalError; only thread entry points catch it. On a worker thread it ends
// that thread, on the main thread the process (exit code 101).

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace brenvo {

class FatalError : public std::exception {
 public:
  explicit FatalError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

[[noreturn]] void fatal(std::string message);

// Runs `body` as the whole of a worker thread: a FatalError is written to standard error and
// ends the thread alone.
void run_worker_thread(const std::function<void()>& body) noexcept;

// Runs `body` on the main thread: a FatalError is written to standard error and ends the
// process with exit code 101 (stdio flushed first).
void run_main_thread(const std::function<void()>& body) noexcept;

// Starts a detached, unnamed worker thread running `body` under `run_worker_thread`. A thread
// that cannot be started is fatal ("failed to spawn thread") on the calling thread.
void spawn_detached(std::function<void()> body);

// A named lock over a value. A guard that is unwound by an exception (a fatal condition while
// the lock was held) marks the lock broken; every later lock() is then fatal with
// "{name} poisoned". A plain std::mutex would silently unlock instead.
template <class T>
class PoisonMutex {
 public:
  template <class... Args>
  explicit PoisonMutex(std::string name, Args&&... args)
      : name_(std::move(name)), value_(std::forward<Args>(args)...) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    ~Guard() {
      if (owner_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_ = true;
      }
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // For condition-variable waits on this lock.
    std::unique_lock<std::mutex>& native() { return lock_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(PoisonMutex* owner, std::try_to_lock_t)
        : owner_(owner), lock_(owner->mutex_, std::try_to_lock), exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guard lock() {
    Guard guard(this);
    if (poisoned_) {
      guard.lock_.unlock();
      fatal(name_ + " poisoned");
    }
    return guard;
  }

  // The lock only when nobody holds it right now; nothing otherwise. Broken is fatal as above.
  std::optional<Guard> try_lock() {
    Guard guard(this, std::try_to_lock);
    if (!guard.lock_.owns_lock()) return std::nullopt;
    if (poisoned_) {
      guard.lock_.unlock();
      fatal(name_ + " poisoned");
    }
    return std::optional<Guard>(std::move(guard));
  }

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace brenvo
