/*
 * A test backend. `build_application` enters the app in a process-wide registry and runs its
 * setup. When `Runner::run` starts the loop, `run_loop` moves it to the running queue that
 * `wait_for_app` takes from. Test threads post work and block on promises until the loop thread,
 * woken through `wake_cv_`, has drained it. Events, deliveries, navigations and pages are recorded
 * under `mutex_` for the test to read. Window configurations and maximized state are touched only
 * on the loop thread.
 */
#include "shell/headless/headless_shell.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <utility>
#include <fmt/format.h>
#include <future>

namespace brenvo::shell::headless {
namespace {

// Applications that have started their loop and wait for a test to take them.
struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  // Handed to tests first in, first out.
  std::deque<std::shared_ptr<HeadlessApp>> running;
  // Built but not yet running; moved to `running` when the loop starts.
  std::vector<std::weak_ptr<HeadlessApp>> built;
  // Runs before the next application builds its windows.
  std::function<void(const AppHandle&)> before_windows;
};

Registry& registry() {
  static Registry* instance = new Registry();  // lives as long as detached threads may use it
  return *instance;
}

// Matches by pointer among the still-live weak entries. An app not found there is not added, but
// waiters are still notified.
void publish(HeadlessApp* app) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto it = r.built.begin(); it != r.built.end(); ++it) {
    if (auto shared = it->lock(); shared && shared.get() == app) {
      r.running.push_back(shared);
      r.built.erase(it);
      break;
    }
  }
  r.changed.notify_all();
}

class Runner final : public Application {
 public:
  explicit Runner(std::shared_ptr<HeadlessApp> app) : app_(std::move(app)) {}
  int run(RunEventHandler handler) override {
    // The exit code is recorded only after the loop returns, so `exit_code` stays empty while it
    // runs.
    int code = app_->run(std::move(handler));
    app_->finished(code);
    return code;
  }

 private:
  std::shared_ptr<HeadlessApp> app_;
};

}  // namespace

HeadlessApp::HeadlessApp(AppHandle app, Hooks hooks, ShellContext context)
    : ShellCore(std::move(app), std::move(hooks), std::move(context)) {}

InvokeResult HeadlessApp::invoke_with(Invocation invocation) {
  auto promise = std::make_shared<std::promise<InvokeResult>>();
  auto answer = promise->get_future();
  // Only the answer's way holds the promise: an answer dropped with its shell breaks it.
  bool posted = post([this, promise = std::move(promise), invocation = std::move(invocation)] {
    handle_invocation(invocation, [promise](InvokeResult result) { promise->set_value(std::move(result)); });
  });
  if (!posted) return std::unexpected(std::string("the application has exited"));
  InvokeResult result;
  try {
    result = answer.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string("the application has exited"));
  }
  // After the answer, this waits for whatever the command queued, such as its events, so the test
  // sees them recorded.
  flush();
  return result;
}

InvokeResult HeadlessApp::invoke(std::string_view window, std::string_view page_url, std::string_view command,
                                 json::Json args) {
  return invoke_with(Invocation{std::string(command), std::string(window), std::string(page_url), std::move(args)});
}

InvokeResult HeadlessApp::invoke_bytes(std::string_view window, std::string_view page_url, std::string_view command,
                                       BytesPayload bytes) {
  return invoke_with(Invocation{std::string(command), std::string(window), std::string(page_url), std::move(bytes)});
}

void HeadlessApp::close_window(std::string_view label) {
  // A label with no open window is ignored; otherwise it raises CloseRequested, closes the window,
  // then raises Destroyed.
  post([this, label = std::string(label)] {
    if (!has_window(label)) return;
    raise_window_event(label, WindowEventKind::CloseRequested);
    set_window_open(label, false);
    raise_window_event(label, WindowEventKind::Destroyed);
  });
}

bool HeadlessApp::flush() {
  auto promise = std::make_shared<std::promise<void>>();
  auto done = promise->get_future();
  // The posted task only fulfils the promise; false when posting is refused or the task is dropped
  // unrun.
  if (!post([promise] { promise->set_value(); })) return false;
  try {
    done.get();
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

std::vector<HeadlessApp::Event> HeadlessApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> HeadlessApp::payloads(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : events_) {
    // In the order they were sent.
    if (e.name == event) out.push_back(e.payload);
  }
  return out;
}

std::vector<HeadlessApp::Delivery> HeadlessApp::deliveries() const {
  std::lock_guard lock(mutex_);
  return deliveries_;
}

std::vector<HeadlessApp::Navigation> HeadlessApp::navigations() const {
  std::lock_guard lock(mutex_);
  return navigations_;
}

// Linear search returning the first entry with that label.
std::optional<std::string> HeadlessApp::page(std::string_view window) const {
  std::lock_guard lock(mutex_);
  for (const auto& [label, url] : pages_) {
    if (label == window) return url;
  }
  return std::nullopt;
}

std::optional<int> HeadlessApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

void HeadlessApp::finished(int code) {
  std::lock_guard lock(mutex_);
  exit_code_ = code;
}

// Replaces any hook not yet claimed; the next app's first `create_window` takes it, once.
void before_windows(std::function<void(const AppHandle&)> hold) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.before_windows = std::move(hold);
}

std::expected<void, std::string> HeadlessApp::create_window(const WindowConfig& window) {
  // No configuration stored yet means this is the first window of this app.
  if (window_configs_.empty()) {
    std::function<void(const AppHandle&)> hold;
    {
      auto& r = registry();
      std::lock_guard lock(r.mutex);
      hold = std::exchange(r.before_windows, nullptr);
    }
    // Run after the registry lock is released, so the hook can use the registry itself.
    if (hold) hold(app());
  }
  window_configs_.insert_or_assign(window.label, window);
  std::lock_guard lock(mutex_);
  // The start page is the app origin followed by the window's start path.
  pages_.emplace_back(window.label, fmt::format("{}{}", config::kAppOrigin, window.start_path));
  return {};
}

void HeadlessApp::deliver_event(const std::string& window, const std::string& event, const std::string& payload_json,
                                const std::vector<std::uint64_t>& handlers) {
  std::lock_guard lock(mutex_);
  deliveries_.push_back({window, event, payload_json, handlers});
}

void HeadlessApp::event_sent(const std::string& event, const std::string& payload_json) {
  std::lock_guard lock(mutex_);
  events_.push_back({event, payload_json});
}

std::vector<MonitorInfo> HeadlessApp::monitors() {
  MonitorInfo monitor;
  monitor.name = "headless";
  monitor.size = PhysicalSize{1920, 1080};
  monitor.work_area_size = monitor.size;
  return {monitor};
}

// `monitors` always returns one entry, so `front` has an element.
std::optional<MonitorInfo> HeadlessApp::primary_monitor() { return monitors().front(); }

std::optional<WindowInfo> HeadlessApp::window_info(std::string_view label) {
  auto config = window_configs_.find(label);
  // Empty for a label never configured or a window already closed.
  if (config == window_configs_.end() || !has_window(label)) return std::nullopt;
  const WindowConfig& window = config->second;
  WindowInfo info;
  info.title = window.title;
  // Negative sizes clamp to zero: a width of -5 reports 0.
  PhysicalSize size{static_cast<std::uint32_t>(std::max(window.width, 0)), static_cast<std::uint32_t>(std::max(window.height, 0))};
  info.inner_size = size;
  info.outer_size = size;
  info.webview_size = size;
  info.maximized = maximized_.contains(label);
  info.focused = true;
  info.resizable = window.resizable;
  // Tied to `resizable`, as `toggle_maximize` ignores windows that are not resizable.
  info.maximizable = window.resizable;
  info.monitor = monitors().front();
  return info;
}

void HeadlessApp::toggle_maximize(std::string_view label) {
  auto config = window_configs_.find(label);
  if (config == window_configs_.end() || !config->second.resizable) return;
  if (auto it = maximized_.find(label); it != maximized_.end()) {
    maximized_.erase(it);
  } else {
    maximized_.insert(std::string(label));
  }
}

std::expected<void, std::string> HeadlessApp::load_url(const std::string& window, const std::string& url) {
  // Runs before recording, and outside `mutex_`.
  page_changed(window);
  std::lock_guard lock(mutex_);
  navigations_.push_back({window, url});
  for (auto& [label, page] : pages_) {
    // Every `pages_` entry with that label gets the new URL.
    if (label == window) page = url;
  }
  return {};
}

void HeadlessApp::wake() {
  std::lock_guard lock(mutex_);
  // The flag is set under the mutex, so a wake that comes before the loop waits is not lost.
  woken_ = true;
  wake_cv_.notify_all();
}

void HeadlessApp::run_loop() {
  // Published only as the loop starts, so `wait_for_app` never hands out an app whose loop is not
  // running.
  publish(this);
  // `quit_` is checked after each drain, so a quit requested by drained work ends the loop at the
  // next check.
  while (!quit_) {
    {
      std::unique_lock lock(mutex_);
      wake_cv_.wait(lock, [this] { return woken_; });
      woken_ = false;
    }
    drain();
  }
}

void HeadlessApp::quit_loop() { quit_ = true; }

void HeadlessApp::close_windows() {
  std::vector<std::string> labels;
  {
    std::lock_guard lock(mutex_);
    // Labels are copied first so that `set_window_open` runs without `mutex_` held.
    for (const auto& [label, page] : pages_) labels.push_back(label);
  }
  for (const auto& label : labels) set_window_open(label, false);
}

std::shared_ptr<HeadlessApp> wait_for_app(std::chrono::milliseconds timeout) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  // Null on timeout; each app is taken once, oldest first.
  if (!r.changed.wait_for(lock, timeout, [&] { return !r.running.empty(); })) return nullptr;
  auto app = r.running.front();
  r.running.pop_front();
  return app;
}

}  // namespace brenvo::shell::headless

namespace brenvo::shell {

// The backend chosen by linking this library.
std::expected<std::unique_ptr<Application>, std::string> build_application(const AppHandle& app, Hooks hooks,
                                                                           ShellContext context) {
  auto shell = std::make_shared<headless::HeadlessApp>(app, std::move(hooks), std::move(context));
  {
    auto& r = headless::registry();
    std::lock_guard lock(r.mutex);
    // Only a weak entry is kept; the Runner owns the app.
    r.built.push_back(shell);
  }
  // Connected at once: there is no display to open.
  shell->begin_setup();
  return std::make_unique<headless::Runner>(shell);
}

}  // namespace brenvo::shell
