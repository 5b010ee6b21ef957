#pragma once
// What both shell backends share: the main-loop work queue, the order of start and exit, the
// routing of invocations and the bookkeeping of windows. A backend adds the windows, the pages
// and the loop itself.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "shell/shell.hpp"

namespace brenvo::shell {

// Runs a callback of the main thread. A fatal condition (or any escaping exception) is written to
// standard error and ends the process with exit code 101: nothing may unwind into the loop.
void run_guarded(const std::function<void()>& body) noexcept;

class ShellCore : public Backend, public Application {
 public:
  ShellCore(AppHandle app, Hooks hooks, ShellContext context);
  ~ShellCore() override;

  // Backend: callable from any thread.
  bool emit(std::string_view event, std::string payload_json) override;
  std::expected<void, std::string> navigate(std::string_view window, std::string_view url) override;
  bool has_window(std::string_view label) override;
  void request_exit(int code) override;

  // Application: creates the windows, runs the setup hook, raises Ready, then runs the loop.
  int run(RunEventHandler handler) final;

  // How long a navigation asked for from another thread waits for the main loop.
  static constexpr std::chrono::seconds kNavigationTimeout{10};

 protected:
  // Backend specifics. All but `wake` run on the main thread.
  virtual std::expected<void, std::string> create_window(const WindowConfig& window) = 0;
  virtual void deliver_event(const std::string& event, const std::string& payload_json) = 0;
  virtual std::expected<void, std::string> load_url(const std::string& window, const std::string& url) = 0;
  // Makes the loop call `drain` soon; any thread.
  virtual void wake() = 0;
  virtual void run_loop() = 0;
  virtual void quit_loop() = 0;
  // The shell's own clean-up after the exit event: the windows go.
  virtual void close_windows() = 0;

  // Queues work for the main loop, in order; false once the loop has ended.
  bool post(std::function<void()> task);
  // Runs the queued work; the backend calls it from its loop.
  void drain();
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  InvokeResult handle_invocation(const Invocation& invocation);
  void raise_window_event(const std::string& label, WindowEventKind kind);
  void set_window_open(const std::string& label, bool open);

  // A page hears an event only through a subscription that passed the access check like any
  // command ("plugin:event|listen"); a backend delivers an event to a window's page only while
  // `page_listens` says so. A new document in a window starts without subscriptions.
  bool page_listens(const std::string& label, std::string_view event);
  void page_changed(const std::string& label);

  const AppHandle& app() const { return app_; }
  const ShellContext& context() const { return context_; }

 private:
  void exit_now(int code);
  // The shell's own commands, after the access check: the event group's listen and unlisten.
  std::optional<InvokeResult> shell_command(const Invocation& invocation);

  AppHandle app_;
  Hooks hooks_;
  ShellContext context_;
  RunEventHandler run_handler_;
  std::thread::id main_thread_;

  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool wake_pending_ = false;
  bool loop_ended_ = false;
  std::set<std::string, std::less<>> open_windows_;
  std::map<std::string, std::string, std::less<>> runtime_urls_;
  // Per window: event name -> the subscription ids its current page was admitted for.
  std::map<std::string, std::map<std::string, std::set<std::uint64_t>, std::less<>>, std::less<>> listeners_;

  // Main thread only.
  bool exiting_ = false;
  int exit_code_ = 0;
};

}  // namespace brenvo::shell
