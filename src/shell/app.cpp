/*
 * Keeps the host's state holders by type and routes every call to the shell backend through
 * counted holds. While the stage is Building, `emit` queues events. `set_backend` replays that
 * queue and marks the stage Attached, and detaching it with null marks it Ended. `hold_backend`
 * and `wait_for_backend` return a `BackendHold`, whose destructor lowers the backend's count and
 * wakes `wait_for_holds`. A thread-local list of each thread's own holds lets a thread that
 * detaches from inside a backend call skip waiting for itself.
 */
#include "shell/app.hpp"

#include <algorithm>
#include <iterator>

#include "os/paths.hpp"

namespace brenvo::shell {

std::string demangled_type_name(const std::type_info& type) {
  int status = 0;
  // `__cxa_demangle` allocates its result with malloc and sets status 0 only on success; otherwise
  // the mangled name is kept, and `std::free(nullptr)` does nothing.
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string result = status == 0 && name != nullptr ? name : type.name();
  std::free(name);
  return result;
}

namespace {

// The backends that this thread holds, with their cores: a thread that detaches a backend while
// it is itself inside a call of that backend must not wait for its own call.
thread_local std::vector<std::pair<const AppCore*, const Backend*>> holds_of_this_thread;

// Counts only this thread's entries for the pair, so nested calls into the same backend on one
// thread count twice.
std::size_t own_holds(const AppCore* core, const Backend* backend) {
  return static_cast<std::size_t>(std::count(holds_of_this_thread.begin(), holds_of_this_thread.end(),
                                             std::pair<const AppCore*, const Backend*>(core, backend)));
}

}  // namespace

// An empty hold (null backend) took no count, so it releases nothing.
AppCore::BackendHold::~BackendHold() {
  if (backend_ != nullptr) core_->release(backend_);
}

// Caller holds `backend_mutex_`. The shared count and the thread-local entry are raised together,
// so `wait_for_holds` can subtract this thread's share.
AppCore::BackendHold AppCore::hold_locked(Backend* backend) {
  ++holds_[backend];
  holds_of_this_thread.emplace_back(this, backend);
  return BackendHold(this, backend);
}

void AppCore::release(Backend* backend) {
  auto mine = std::find(holds_of_this_thread.rbegin(), holds_of_this_thread.rend(),
                        std::pair<const AppCore*, const Backend*>(this, backend));
  // Removes the newest matching entry; `std::next(mine).base()` is the forward iterator to the
  // same element the reverse iterator points at.
  if (mine != holds_of_this_thread.rend()) holds_of_this_thread.erase(std::next(mine).base());
  // The thread-local list needs no lock, but the shared count does.
  std::lock_guard lock(backend_mutex_);
  auto it = holds_.find(backend);
  if (--it->second == 0) holds_.erase(it);
  hold_released_.notify_all();
}

// A null previous backend means nothing was attached, so there is nothing to wait for.
void AppCore::wait_for_holds(std::unique_lock<std::mutex>& lock, const Backend* backend) {
  if (backend == nullptr) return;
  hold_released_.wait(lock, [&] {
    auto it = holds_.find(backend);
    // For example, with `holds_[b] == 3` and one hold by the caller, this waits until the other
    // two are released.
    return it == holds_.end() || it->second == own_holds(this, backend);
  });
}

void AppCore::set_backend(Backend* backend) {
  std::unique_lock lock(backend_mutex_);
  Backend* previous = backend_;
  // Detach: waiters in `wait_for_backend` are woken to get an empty hold, and the queued events
  // are dropped undelivered.
  if (backend == nullptr) {
    stage_ = Stage::Ended;
    backend_ = nullptr;
    early_events_.clear();
    backend_changed_.notify_all();
    wait_for_holds(lock, previous);
    return;
  }
  // Re-attaching the backend already attached changes nothing.
  if (backend == previous && stage_ == Stage::Attached) return;
  backend_ = backend;
  // Replacing an attached backend keeps the stage Attached; new calls reach the new one at once.
  if (stage_ == Stage::Attached) {
    // Replaced: calls under way may still be in the one before.
    wait_for_holds(lock, previous);
    return;
  }
  // The kept events go first. Emits that arrive meanwhile are kept too (the stage is still
  // Building), so the order holds; the backend is called without the lock held.
  while (!early_events_.empty()) {
    // The exchange leaves `early_events_` empty, so emits made while this batch is delivered form
    // the next batch of the loop.
    auto events = std::exchange(early_events_, {});
    {
      // The hold makes a concurrent detach wait until this batch has reached the backend.
      BackendHold hold = hold_locked(backend);
      lock.unlock();
      for (auto& [name, payload] : events) hold->emit(name, std::move(payload));
    }
    lock.lock();
    // Detached or replaced meanwhile by another thread: that stands.
    if (backend_ != backend) return;
  }
  // The stage changes only under the lock with the queue empty, so no Building-stage event is left
  // behind.
  stage_ = Stage::Attached;
  backend_changed_.notify_all();
}

void AppCore::detach_backend(const Backend* backend) {
  {
    std::lock_guard lock(backend_mutex_);
    // A null `backend_` (never attached or already detached) still leads to a detach, which marks
    // the stage Ended.
    if (backend_ != nullptr && backend_ != backend) return;
  }
  set_backend(nullptr);
}

// Does not wait: Building and Ended both give an empty hold.
AppCore::BackendHold AppCore::hold_backend() {
  std::lock_guard lock(backend_mutex_);
  if (stage_ != Stage::Attached) return BackendHold(this, nullptr);
  return hold_locked(backend_);
}

AppCore::BackendHold AppCore::wait_for_backend() {
  std::unique_lock lock(backend_mutex_);
  // Blocks through Building; wakes when `set_backend` attaches or detaches.
  backend_changed_.wait(lock, [this] { return stage_ != Stage::Building; });
  if (stage_ != Stage::Attached) return BackendHold(this, nullptr);
  return hold_locked(backend_);
}

// True while Building means queued, not delivered; false once Ended; otherwise the backend's
// answer, called outside the lock.
bool AppCore::emit(std::string_view event, std::string payload_json) {
  std::unique_lock lock(backend_mutex_);
  switch (stage_) {
    case Stage::Building:
      early_events_.emplace_back(std::string(event), std::move(payload_json));
      return true;
    case Stage::Ended: return false;
    case Stage::Attached: break;
  }
  BackendHold attached = hold_locked(backend_);
  lock.unlock();
  return attached->emit(event, std::move(payload_json));
}

bool AppHandle::emit(std::string_view event, std::string payload_json) const {
  return core_->emit(event, std::move(payload_json));
}

std::expected<void, std::string> AppHandle::navigate(std::string_view window, std::string_view url) const {
  auto backend = core_->wait_for_backend();
  if (!backend) return std::unexpected(std::string("the application shell is not running"));
  return backend->navigate(window, url);
}

std::expected<void, std::string> AppHandle::revoke_origin(std::string_view url) const {
  // Not waiting here: with nothing attached, no window shows anything, so success is returned.
  auto backend = core_->hold_backend();
  if (!backend) return {};
  return backend->revoke_origin(url);
}

bool AppHandle::has_window(std::string_view label) const {
  auto backend = core_->wait_for_backend();
  return backend && backend->has_window(label);
}

void AppHandle::request_exit(int code) const {
  // Dropped silently when no backend is attached.
  if (auto backend = core_->hold_backend()) backend->request_exit(code);
}

std::expected<std::filesystem::path, std::string> AppHandle::app_local_data_dir() const { return local_data_dir(); }

}  // namespace brenvo::shell
