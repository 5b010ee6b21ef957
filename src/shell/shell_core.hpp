#pragma once
// What both shell backends share: the main-loop work queue, the order of start and exit, the
// routing of invocations and the bookkeeping of windows. A backend adds the windows, the pages
// and the loop itself.

#include <atomic>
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
#include <vector>

#include "shell/shell.hpp"

namespace brenvo::shell {

// Runs a callback of the main thread. A fatal condition (or any escaping exception) is written to
// standard error and ends the process with exit code 101: nothing may unwind into the loop.
void run_guarded(const std::function<void()>& body) noexcept;

class ShellCore : public Backend, public Application, public ShellOperationHost {
 public:
  ShellCore(AppHandle app, Hooks hooks, ShellContext context);
  ~ShellCore() override;

  // Backend: callable from any thread.
  bool emit(std::string_view event, std::string payload_json) override;
  std::expected<void, std::string> navigate(std::string_view window, std::string_view url) override;
  std::expected<void, std::string> revoke_origin(std::string_view url) override;
  bool has_window(std::string_view label) override;

  // Whether a window may load `url`, in its top frame, a frame, a redirect or a subresource: no
  // http(s) or ws(s) address whose origin cannot be read, and none at a port the host has revoked,
  // whatever name it gives the host. Any thread.
  bool may_load(std::string_view url);
  // The origins whose top-level pages get the page API in `window` ("scheme://host[:port]"): the
  // app's own and the runtime's current one, if any. Any thread.
  std::vector<std::string> page_api_origins(std::string_view window);
  // The ports the host has revoked, in ascending order. Any thread.
  std::vector<std::uint16_t> revoked_ports();
  void request_exit(int code) override;
  void deliver_answer(std::uint64_t id, std::expected<std::string, std::string> answer) override;

  // Application: creates the windows, attaches itself as the backend, raises Ready, then runs
  // the loop.
  int run(RunEventHandler handler) final;

  // ShellOperationHost, the part that does not depend on the backend. Main thread.
  const AppInfo& app_info() const override { return context_.app_info; }
  std::vector<std::string> window_labels() override;
  EventListeners& event_listeners() override { return listeners_; }
  void send_event(const EventTarget& target, std::string_view event, std::string payload_json) override;

  // How long a navigation asked for from another thread waits for the main loop.
  static constexpr std::chrono::seconds kNavigationTimeout{10};
  // How long the exit's clean-up may take when the loop can no longer run it.
  static constexpr std::chrono::seconds kEndWithoutLoopBound{10};
  // How many invocations may wait at once for an answer worked out off the main thread; one more
  // is refused at once.
  static constexpr std::size_t kWaitingAnswersLimit = 16;

  // Ends the process when the loop can no longer run (its display is gone), from whichever
  // thread found out: the exit's run events run here, as closing the window would run them,
  // then the process ends with `code`. Past kEndWithoutLoopBound it ends without waiting more.
  // A second caller waits for the first to end the process.
  [[noreturn]] void end_without_loop(int code) noexcept;

 protected:
  // Backend specifics. All but `wake` run on the main thread.
  virtual std::expected<void, std::string> create_window(const WindowConfig& window) = 0;
  // Hands an event to the admitted handlers of one window's page (their numbers, ascending).
  virtual void deliver_event(const std::string& window, const std::string& event, const std::string& payload_json,
                             const std::vector<std::uint64_t>& handlers) = 0;
  // Sees every event sent, whether or not a page listens to it.
  virtual void event_sent(const std::string& /*event*/, const std::string& /*payload_json*/) {}
  virtual std::expected<void, std::string> load_url(const std::string& window, const std::string& url) = 0;
  // Leaves a page of a revoked origin for `url` without asking the page (no unload handler may
  // keep it): the old document ends at once.
  virtual std::expected<void, std::string> leave_page(const std::string& window, const std::string& url) {
    return load_url(window, url);
  }
  // The origins that get the page API in `window` changed (page_api_origins); they apply to the
  // documents it loads from now on.
  virtual void page_api_origins_changed(const std::string& /*window*/) {}
  // The revoked ports changed (revoked_ports): the backend blocks every load at them, and calls
  // `done` once that is in force.
  virtual void revoked_ports_changed(std::function<void()> done) { done(); }
  // Makes the loop call `drain` soon; any thread.
  virtual void wake() = 0;
  virtual void run_loop() = 0;
  virtual void quit_loop() = 0;
  // The shell's own clean-up after the exit event: the windows go.
  virtual void close_windows() = 0;

  // Runs the setup hook. A backend calls it as soon as its toolkit is connected (the display is
  // open), before it builds its windows, so that the host's start-up runs while they are built.
  void begin();

  // Queues work for the main loop, in order; false once the loop has ended.
  bool post(std::function<void()> task);
  // Runs the queued work; the backend calls it from its loop.
  void drain();
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // How the answer to one invocation reaches its page: called at most once, on the main thread;
  // dropped unanswered when the shell ends first.
  using Responder = std::function<void(InvokeResult)>;
  // Answers an invocation: at once, or, for a command that answers later, once its body has run
  // on a thread of its own.
  void handle_invocation(const Invocation& invocation, Responder respond);
  void raise_window_event(const std::string& label, WindowEventKind kind);
  void set_window_open(const std::string& label, bool open);
  // A window shows a new document: the handlers of the one before are gone.
  void page_changed(const std::string& label);

  const AppHandle& app() const { return app_; }
  const ShellContext& context() const { return context_; }

 private:
  void exit_now(int code);
  // How work on the main thread gives its outcome: at most once, then or later.
  using Completion = std::function<void(std::expected<void, std::string>)>;
  // Runs `work` on the main thread and waits for its outcome, as a navigation of `window` does.
  // On the main thread it cannot wait: work that completes later counts as done.
  std::expected<void, std::string> run_and_wait(std::string_view window, std::function<void(Completion)> work);
  // The address of a window's start page.
  std::string start_page(const std::string& label) const;

  AppHandle app_;
  Hooks hooks_;
  ShellContext context_;
  RunEventHandler run_handler_;
  // Set once run_handler_ is in place, for end_without_loop on another thread.
  std::atomic<bool> run_handler_set_{false};
  std::thread::id main_thread_;

  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool wake_pending_ = false;
  bool loop_ended_ = false;
  std::set<std::string, std::less<>> open_windows_;
  std::map<std::string, std::string, std::less<>> runtime_urls_;
  // The ports the host has revoked, each with the number of its latest revocation, and how many
  // there have been: a navigation asked for before its port was revoked never undoes that. A port,
  // not an origin: every name of this machine reaches the same listener (localhost,
  // 127.0.0.0/8, ::1, 0.0.0.0, a name that resolves to one of them, the machine's own addresses).
  std::map<std::uint16_t, std::uint64_t> revoked_ports_;
  std::uint64_t revocations_ = 0;

  // Main thread only.
  EventListeners listeners_;
  // The invocations whose answers other threads are working out, by the id they deliver them with.
  std::map<std::uint64_t, Responder> waiting_answers_;
  bool exiting_ = false;
  int exit_code_ = 0;
};

}  // namespace brenvo::shell
