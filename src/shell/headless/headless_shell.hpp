#pragma once
// The headless backend of the application shell, for tests: the same start, hooks, invocation
// path and exit as the window backend, driven by a test instead of a user. A test invokes
// commands as a given window and page, closes windows, and reads the events and navigations the
// host sent and what reached the pages' admitted handlers; the event loop returns the exit code
// instead of ending the process.
//
// The window queries answer recorded values: each window at (0, 0) with its configured size and
// title at scale 1, focused, visible and not maximized until internal_toggle_maximize; one
// monitor "headless" of 1920 x 1080 at (0, 0); the cursor at (0, 0).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell_core.hpp"

namespace brenvo::shell::headless {

class HeadlessApp final : public ShellCore {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };
  struct Navigation {
    std::string window;
    std::string url;
  };
  // An event handed to the admitted handlers of one window's page.
  struct Delivery {
    std::string window;
    std::string event;
    std::string payload;
    std::vector<std::uint64_t> handlers;
  };

  HeadlessApp(AppHandle app, Hooks hooks, ShellContext context);

  const AppHandle& handle() const { return app(); }

  // Invokes a command as a page of `window` showing `page_url` would, waits for the answer and
  // for the work the command queued (its events) to be done. Fails with "the application has
  // exited" once the loop has ended.
  InvokeResult invoke(std::string_view window, std::string_view page_url, std::string_view command,
                      json::Json args = json::Json::object());
  InvokeResult invoke_bytes(std::string_view window, std::string_view page_url, std::string_view command,
                            BytesPayload bytes);
  // Sends the close request of a window, as a user closing it would. The window then closes.
  void close_window(std::string_view label);
  // Waits until the work queued so far has run; false once the loop has ended.
  bool flush();

  // Every event sent, whether or not a page listens to it.
  std::vector<Event> events() const;
  std::vector<Delivery> deliveries() const;
  std::vector<std::string> payloads(std::string_view event) const;
  std::vector<Navigation> navigations() const;
  // The page each window shows (its start page, then what it was navigated to).
  std::optional<std::string> page(std::string_view window) const;
  // The exit code, once the loop has ended.
  std::optional<int> exit_code() const;

  void finished(int code);
  // The setup hook, run when the application is built (there is no display to wait for).
  void begin_setup() { begin(); }

  // ShellOperationHost: the recorded values. Main thread.
  std::string engine_version() override { return "headless"; }
  std::optional<WindowInfo> window_info(std::string_view label) override;
  std::vector<MonitorInfo> monitors() override;
  std::optional<MonitorInfo> primary_monitor() override;
  std::optional<PhysicalPosition> cursor_position() override { return PhysicalPosition{0, 0}; }
  void toggle_maximize(std::string_view label) override;

 protected:
  std::expected<void, std::string> create_window(const WindowConfig& window) override;
  void deliver_event(const std::string& window, const std::string& event, const std::string& payload_json,
                     const std::vector<std::uint64_t>& handlers) override;
  void event_sent(const std::string& event, const std::string& payload_json) override;
  std::expected<void, std::string> load_url(const std::string& window, const std::string& url) override;
  void wake() override;
  void run_loop() override;
  void quit_loop() override;
  void close_windows() override;

 private:
  InvokeResult invoke_with(Invocation invocation);

  mutable std::mutex mutex_;
  std::condition_variable wake_cv_;
  bool woken_ = false;
  bool quit_ = false;  // main thread only
  std::vector<Event> events_;
  std::vector<Delivery> deliveries_;
  // Main thread only: the windows as configured, and which of them are maximized.
  std::map<std::string, WindowConfig, std::less<>> window_configs_;
  std::set<std::string, std::less<>> maximized_;
  std::vector<Navigation> navigations_;
  std::vector<std::pair<std::string, std::string>> pages_;
  std::optional<int> exit_code_;
};

// Waits for the next application built by this backend to be running (its setup done and its
// loop started) and hands it to the test; nothing after `timeout`.
std::shared_ptr<HeadlessApp> wait_for_app(std::chrono::milliseconds timeout);

// Runs `hold` on the main thread of the next application built, after its setup hook and before
// it builds its windows, so that a test can let the host's start-up run ahead of the window.
void before_windows(std::function<void(const AppHandle&)> hold);

}  // namespace brenvo::shell::headless
