/*
 * Stands in for the shell backend in tests. Each call the host makes is appended, under one mutex,
 * to a list of its kind, and the test reads copies of those lists afterwards. Only the window
 * labelled "main" exists. RecordingApp attaches the backend to an application handle for its
 * lifetime.
 */
#pragma once
// A shell backend for tests that records what the host sends to the pages and the window.

#include <expected>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/app.hpp"

namespace brenvo::testing {

class RecordingBackend : public shell::Backend {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  bool emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload_json)});
    return emit_succeeds;
  }
  std::expected<void, std::string> navigate(std::string_view window, std::string_view url) override {
    std::lock_guard lock(mutex_);
    // A navigation to any other window is refused and not recorded.
    if (window != "main") return std::unexpected(std::string("main window does not exist"));
    navigations_.emplace_back(url);
    return {};
  }
  std::expected<void, std::string> revoke_origin(std::string_view url) override {
    std::lock_guard lock(mutex_);
    revocations_.emplace_back(url);
    return {};
  }
  bool has_window(std::string_view label) override { return label == "main"; }
  void request_exit(int code) override {
    std::lock_guard lock(mutex_);
    // The exit code is only recorded: nothing ends.
    exit_codes_.push_back(code);
  }

  // Accessors return copies taken under the lock, so a test may read them while host threads keep
  // calling in.
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> payloads(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  std::vector<std::string> navigations() const {
    std::lock_guard lock(mutex_);
    return navigations_;
  }
  // The addresses whose origins the host revoked, in order.
  std::vector<std::string> revocations() const {
    std::lock_guard lock(mutex_);
    return revocations_;
  }
  std::vector<int> exit_codes() const {
    std::lock_guard lock(mutex_);
    return exit_codes_;
  }

  // What every later emit returns; the event is recorded either way, so a failed delivery can
  // still be inspected.
  bool emit_succeeds = true;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<std::string> navigations_;
  std::vector<std::string> revocations_;
  std::vector<int> exit_codes_;
};

// An application handle wired to a recording backend (kept alive by the test).
struct RecordingApp {
  RecordingApp() { app.core().set_backend(&backend); }
  // Runs before either member is destroyed, so the core never points at a backend that is gone.
  ~RecordingApp() { app.core().set_backend(nullptr); }
  RecordingBackend backend;
  shell::AppHandle app;
};

}  // namespace brenvo::testing
