#pragma once
// The application handle: how every thread of the host reaches the registered state holders,
// the pages (events), the window "main" (navigation), the path resolver and the exit request.
// It is a cheap copy of a shared pointer; the backend behind it is the only code that knows
// the webview.

#include <cxxabi.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "support/fatal.hpp"

namespace brenvo::shell {

// What a shell backend offers the host. Calls may come from any thread; a backend posts work
// that touches the window to its main loop.
class Backend {
 public:
  virtual ~Backend() = default;
  // Sends an event with a JSON payload (serialised) to every page of every window. Events are
  // delivered in the order of the calls. False when it could not be sent.
  virtual bool emit(std::string_view event, std::string payload_json) = 0;
  // Navigates a window to a URL and waits for the result. A URL on the app's own origin leaves
  // the window with no runtime address; any other makes it the window's runtime address, which
  // the host vouches for again if it had revoked its origin.
  virtual std::expected<void, std::string> navigate(std::string_view window, std::string_view url) = 0;
  // The host no longer vouches for the origin of `url` (its server has gone, and anyone may take
  // its port): at once no window has it as its runtime address, so no page of it gets the page
  // API and its handlers hear no more events; no window loads anything at its port any more,
  // under any name of the host (a reload, the history, a link, a redirect, a frame, a script, a
  // fetch, a download) until the host navigates one there again; and every window whose runtime
  // address it was leaves that page without asking it (its document ends at once) for its start
  // page. This waits, as a navigation does, until all of it is in force.
  virtual std::expected<void, std::string> revoke_origin(std::string_view url) = 0;
  virtual bool has_window(std::string_view label) = 0;
  // Asks the event loop to exit with this code.
  virtual void request_exit(int code) = 0;
  // Hands the shell the answer (result JSON, or error text) to the invocation it let another
  // thread work out under `id`; the shell answers the page on its main thread.
  virtual void deliver_answer(std::uint64_t /*id*/, std::expected<std::string, std::string> /*answer*/) {}
};

std::string demangled_type_name(const std::type_info& type);

class AppCore {
 public:
  template <class T>
  void manage(std::shared_ptr<T> holder) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = holders_.emplace(std::type_index(typeid(T)), std::move(holder));
    if (!inserted) fatal("state for type '" + demangled_type_name(typeid(T)) + "' is already being managed");
    order_.push_back(demangled_type_name(typeid(T)));
  }
  // The registered holder of type T, or null when none is registered.
  template <class T>
  T* try_state() {
    std::lock_guard lock(mutex_);
    auto it = holders_.find(std::type_index(typeid(T)));
    return it == holders_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  template <class T>
  T& state() {
    std::lock_guard lock(mutex_);
    auto it = holders_.find(std::type_index(typeid(T)));
    if (it == holders_.end()) {
      fatal("state not managed for type '" + demangled_type_name(typeid(T)) +
            "'; register it before the event loop starts");
    }
    return *static_cast<T*>(it->second.get());
  }
  // The names of the registered holder types, in the order of registration.
  std::vector<std::string> registered_types() {
    std::lock_guard lock(mutex_);
    return order_;
  }
  // The attached backend held for one call. A backend is never called after set_backend has
  // replaced or detached it: set_backend waits until every hold of another thread on it has
  // ended. Empty when no backend is attached.
  class BackendHold {
   public:
    BackendHold(const BackendHold&) = delete;
    BackendHold& operator=(const BackendHold&) = delete;
    ~BackendHold();
    explicit operator bool() const { return backend_ != nullptr; }
    Backend* operator->() const { return backend_; }

   private:
    friend class AppCore;
    BackendHold(AppCore* core, Backend* backend) : core_(core), backend_(backend) {}
    AppCore* core_;
    Backend* backend_;
  };

  // The shell attaches its backend once its windows exist, and detaches it (null) when it ends.
  // The host's start-up runs while the shell is still being built: events emitted before the
  // backend is attached are kept and handed to it, in order, when it attaches. Returns once no
  // other thread calls the backend it replaced, so that backend may be freed at once. A call
  // that the calling thread itself is making is not waited for (a backend call that detaches).
  void set_backend(Backend* backend);
  // Detaches `backend` when it is the one attached, or when none was ever attached; a backend
  // attached in its place stays.
  void detach_backend(const Backend* backend);
  // The attached backend, held; empty when none is attached.
  BackendHold hold_backend();
  // Waits until a backend is attached and holds it; empty when the shell has ended instead.
  // Never called on the main thread before its event loop runs: that thread is the one that
  // attaches.
  BackendHold wait_for_backend();
  bool emit(std::string_view event, std::string payload_json);

 private:
  enum class Stage { Building, Attached, Ended };

  BackendHold hold_locked(Backend* backend);
  void release(Backend* backend);
  // Waits until no thread but the caller holds `backend`.
  void wait_for_holds(std::unique_lock<std::mutex>& lock, const Backend* backend);

  std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> holders_;
  std::vector<std::string> order_;

  std::mutex backend_mutex_;
  std::condition_variable backend_changed_;
  Stage stage_ = Stage::Building;
  Backend* backend_ = nullptr;
  std::vector<std::pair<std::string, std::string>> early_events_;
  // The holds under way, by backend.
  std::map<const Backend*, std::size_t> holds_;
  std::condition_variable hold_released_;
};

class AppHandle {
 public:
  AppHandle() : core_(std::make_shared<AppCore>()) {}
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  template <class T>
  void manage(std::shared_ptr<T> holder) const { core_->manage<T>(std::move(holder)); }
  // The registered holder of type T; a type never registered is fatal.
  template <class T>
  T& state() const { return core_->state<T>(); }
  template <class T>
  T* try_state() const { return core_->try_state<T>(); }

  bool emit(std::string_view event, std::string payload_json) const;
  // Both wait until the shell's windows exist (see AppCore::wait_for_backend).
  std::expected<void, std::string> navigate(std::string_view window, std::string_view url) const;
  // Done at once when the shell is not running: then no window shows anything.
  std::expected<void, std::string> revoke_origin(std::string_view url) const;
  bool has_window(std::string_view label) const;
  void request_exit(int code) const;
  // The per-user local application-data directory of the application's identifier.
  std::expected<std::filesystem::path, std::string> app_local_data_dir() const;

  AppCore& core() const { return *core_; }
  // For a thread that must not keep the application alive: AppHandle(weak.lock()) while it is.
  std::weak_ptr<AppCore> weak_core() const { return core_; }

 private:
  std::shared_ptr<AppCore> core_;
};

}  // namespace brenvo::shell
