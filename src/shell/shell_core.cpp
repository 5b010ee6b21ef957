#include "shell/shell_core.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>

#include <fmt/format.h>

#include "config/allow_list_origin.hpp"
#include "support/ascii.hpp"
#include "support/url.hpp"
#include "support/fatal.hpp"

namespace brenvo::shell {

void run_guarded(const std::function<void()>& body) noexcept {
  std::string text;
  try {
    body();
    return;
  } catch (const FatalError& error) {
    text = error.what();
  } catch (const std::exception& error) {
    text = error.what();
  } catch (...) {
    text = "unknown failure on the main thread";
  }
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(101);
}

ShellCore::ShellCore(AppHandle app, Hooks hooks, ShellContext context)
    : app_(std::move(app)), hooks_(std::move(hooks)), context_(std::move(context)), main_thread_(std::this_thread::get_id()) {}

ShellCore::~ShellCore() {
  // Also when the loop never ran: whoever waits for the windows learns that none will come. The
  // shell is attached only while `run` runs, which detaches it before it returns, so no call of
  // another thread can be inside this object from here on.
  app_.core().detach_backend(this);
}

void ShellCore::begin() {
  run_guarded([this] {
    if (!hooks_.setup) return;
    auto done = hooks_.setup(app_);
    if (!done) fatal(fmt::format("Failed to setup app: {}", done.error()));
  });
}

bool ShellCore::post(std::function<void()> task) {
  bool must_wake = false;
  {
    std::lock_guard lock(mutex_);
    if (loop_ended_) return false;
    queue_.push_back(std::move(task));
    if (!wake_pending_) {
      wake_pending_ = true;
      must_wake = true;
    }
  }
  if (must_wake) wake();
  return true;
}

void ShellCore::drain() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(mutex_);
    wake_pending_ = false;
    tasks.swap(queue_);
  }
  for (auto& task : tasks) run_guarded(task);
}

bool ShellCore::emit(std::string_view event, std::string payload_json) {
  // Pages get the payload re-serialised from parsed JSON, never the text as it was handed in; the
  // members keep their order.
  json::OrderedJson payload = json::OrderedJson::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) return false;
  return post([this, name = std::string(event), text = json::dump_compact(payload)] {
    send_event(EventTarget::any(), name, text);
  });
}

void ShellCore::send_event(const EventTarget& target, std::string_view event, std::string payload_json) {
  std::string name(event);
  event_sent(name, payload_json);
  for (const auto& delivery : listeners_.deliveries(target, event)) {
    deliver_event(delivery.window, name, payload_json, delivery.handlers);
  }
}

std::vector<std::string> ShellCore::window_labels() {
  std::lock_guard lock(mutex_);
  return std::vector<std::string>(open_windows_.begin(), open_windows_.end());
}

void ShellCore::page_changed(const std::string& label) { listeners_.forget_window(label); }

namespace {

std::optional<std::string> origin_of(std::string_view url) {
  auto origin = config::parse_page_origin(url);
  if (!origin) return std::nullopt;
  return origin->serialize();
}

bool on_app_origin(std::string_view url) {
  auto origin = config::parse_page_origin(url);
  auto app = config::parse_page_origin(config::kAppOrigin);
  return origin && app && *origin == *app;
}

// The scheme of an address as a URL parser reads it: after leading blanks and control
// characters, without tabs and line breaks, lower case; empty when it names none.
std::string scheme_of(std::string_view url) {
  std::size_t at = 0;
  while (at < url.size() && static_cast<unsigned char>(url[at]) <= 0x20) ++at;
  std::string scheme;
  for (; at < url.size(); ++at) {
    char c = url[at];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (c == ':') return scheme;
    if (!letter && !(other && !scheme.empty())) return std::string();
    scheme += ascii_lower(c);
  }
  return std::string();
}

// What a load of an address connects to, as far as a revocation goes: a web address (http,
// https, ws, wss) and its port, or an address that no listener of another user can answer.
struct LoadTarget {
  bool web = false;
  // A web address whose host and port could not be read.
  bool unreadable = false;
  std::uint16_t port = 0;
};

LoadTarget load_target(std::string_view url) {
  const std::string scheme = scheme_of(url);
  std::uint16_t default_port = 0;
  if (scheme == "http" || scheme == "ws") {
    default_port = 80;
  } else if (scheme == "https" || scheme == "wss") {
    default_port = 443;
  } else {
    return {};
  }
  // Read as the web engine reads it: user information dropped, the host normalised, the
  // scheme's default port filled in.
  auto parsed = url::parse(url);
  if (!parsed || !parsed->host || parsed->host->empty()) return {true, true, 0};
  return {true, false, parsed->port.value_or(default_port)};
}

}  // namespace

std::expected<void, std::string> ShellCore::run_and_wait(std::string_view window, std::function<void(Completion)> work) {
  auto promise = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto result = promise->get_future();
  // Completed at most once, on the main thread, now or once the backend is done.
  auto complete = [promise](std::expected<void, std::string> outcome) {
    try {
      promise->set_value(std::move(outcome));
    } catch (const std::future_error&) {
      // Completed already.
    }
  };
  if (on_main_thread()) {
    work(complete);
    // Nothing on the main thread may wait for the loop: work still under way completes later.
    if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return {};
    return result.get();
  }
  if (!post([work = std::move(work), complete] { work(complete); })) {
    return std::unexpected(std::string("the application is exiting"));
  }
  if (result.wait_for(kNavigationTimeout) != std::future_status::ready) {
    return std::unexpected(fmt::format("navigating the {} window did not finish within {} seconds", window,
                                       kNavigationTimeout.count()));
  }
  try {
    return result.get();
  } catch (const std::future_error&) {
    // The loop ended with the work still queued.
    return std::unexpected(std::string("the application is exiting"));
  }
}

std::expected<void, std::string> ShellCore::navigate(std::string_view window, std::string_view url) {
  std::uint64_t revocations_before = 0;
  {
    std::lock_guard lock(mutex_);
    revocations_before = revocations_;
  }
  auto work = [this, label = std::string(window), target = std::string(url), revocations_before](Completion complete) {
    if (!has_window(label)) return complete(std::unexpected(fmt::format("{} window does not exist", label)));
    const bool app_page = on_app_origin(target);
    const LoadTarget load = load_target(target);
    if (load.unreadable) return complete(std::unexpected(fmt::format("cannot navigate to {}: no origin", target)));
    bool unrevoked = false;
    {
      std::lock_guard lock(mutex_);
      if (auto revoked = load.web ? revoked_ports_.find(load.port) : revoked_ports_.end(); revoked != revoked_ports_.end()) {
        // Revoked after this navigation was asked for (it waited too long for the loop): the
        // revocation stands.
        if (revoked->second > revocations_before) {
          return complete(std::unexpected(
              fmt::format("port {} was revoked while the {} window waited to show {}", load.port, label, target)));
        }
        revoked_ports_.erase(revoked);
        unrevoked = true;
      }
      // Before the load: the document it brings gets the page API when it is the runtime's.
      if (app_page) {
        runtime_urls_.erase(label);
      } else {
        runtime_urls_[label] = target;
      }
    }
    page_api_origins_changed(label);
    auto load_now = [this, label, target, complete] {
      if (!has_window(label)) return complete(std::unexpected(fmt::format("{} window does not exist", label)));
      complete(load_url(label, target));
    };
    // A port the host goes to again is let through before the load is asked for.
    if (unrevoked) return revoked_ports_changed(load_now);
    load_now();
  };
  return run_and_wait(window, std::move(work));
}

std::expected<void, std::string> ShellCore::revoke_origin(std::string_view url) {
  const LoadTarget load = load_target(url);
  if (!load.web || load.unreadable) return std::unexpected(fmt::format("cannot revoke {}: no origin", url));
  std::vector<std::string> windows;
  {
    // At once, before the windows are moved: from here on no page at that port is admitted.
    std::lock_guard lock(mutex_);
    revoked_ports_[load.port] = ++revocations_;
    for (auto it = runtime_urls_.begin(); it != runtime_urls_.end();) {
      const LoadTarget shown = load_target(it->second);
      if (shown.web && shown.port == load.port) {
        windows.push_back(it->first);
        it = runtime_urls_.erase(it);
      } else {
        ++it;
      }
    }
  }
  return run_and_wait(windows.empty() ? std::string_view("main") : std::string_view(windows.front()),
                      [this, windows](Completion complete) {
    std::expected<void, std::string> left;
    for (const auto& label : windows) {
      // Its handlers hear nothing more, whatever the old document still does before it ends.
      listeners_.forget_window(label);
      page_api_origins_changed(label);
      if (!has_window(label)) continue;
      if (auto gone = leave_page(label, start_page(label)); !gone && left) left = gone;
    }
    // Done once every load at the port is blocked, subresources included.
    revoked_ports_changed([complete, left] { complete(left); });
  });
}

bool ShellCore::may_load(std::string_view url) {
  const LoadTarget load = load_target(url);
  if (!load.web) return true;
  if (load.unreadable) return false;
  std::lock_guard lock(mutex_);
  return !revoked_ports_.contains(load.port);
}

std::vector<std::string> ShellCore::page_api_origins(std::string_view window) {
  std::vector<std::string> origins;
  if (auto app = origin_of(config::kAppOrigin)) origins.push_back(*app);
  std::lock_guard lock(mutex_);
  if (auto it = runtime_urls_.find(window); it != runtime_urls_.end()) {
    if (auto runtime = origin_of(it->second)) origins.push_back(*runtime);
  }
  return origins;
}

std::vector<std::uint16_t> ShellCore::revoked_ports() {
  std::lock_guard lock(mutex_);
  std::vector<std::uint16_t> ports;
  for (const auto& [port, number] : revoked_ports_) ports.push_back(port);
  return ports;
}

std::string ShellCore::start_page(const std::string& label) const {
  for (const auto& window : context_.windows) {
    if (window.label == label) return fmt::format("{}{}", config::kAppOrigin, window.start_path);
  }
  return fmt::format("{}/", config::kAppOrigin);
}

bool ShellCore::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  return open_windows_.contains(label);
}

void ShellCore::set_window_open(const std::string& label, bool open) {
  std::lock_guard lock(mutex_);
  if (open) {
    open_windows_.insert(label);
  } else {
    open_windows_.erase(label);
    runtime_urls_.erase(label);
  }
  if (!open) listeners_.forget_window(label);
}

void ShellCore::request_exit(int code) {
  post([this, code] { exit_now(code); });
}

void ShellCore::exit_now(int code) {
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  // The host never vetoes an exit, so the exit follows its request at once.
  if (run_handler_) run_handler_(app_, RunEvent{RunEventKind::ExitRequested, code});
  if (run_handler_) run_handler_(app_, RunEvent{RunEventKind::Exit, code});
  quit_loop();
}

void ShellCore::handle_invocation(const Invocation& invocation, Responder respond) {
  std::optional<std::string> runtime_url;
  {
    std::lock_guard lock(mutex_);
    if (auto it = runtime_urls_.find(invocation.window); it != runtime_urls_.end()) runtime_url = it->second;
  }
  Answer answer = route_invocation(app_, context_.check_access, hooks_.dispatcher, invocation, runtime_url,
                                   [this](const Invocation& admitted) { return answer_shell_operation(*this, admitted); });
  if (auto* now = std::get_if<InvokeResult>(&answer)) {
    respond(std::move(*now));
    return;
  }
  if (waiting_answers_.size() >= kWaitingAnswersLimit) {
    respond(std::unexpected(std::string("too many invocations are waiting for their answers")));
    return;
  }
  // Unique in the process: an answer that comes after its shell has ended must not reach a later one.
  static std::atomic<std::uint64_t> last_id{0};
  const std::uint64_t id = ++last_id;
  waiting_answers_.emplace(id, std::move(respond));
  // The answer comes back through the application's backend, which is this shell while it runs
  // and nobody once it has ended: the thread never reaches a shell that is gone.
  spawn_detached([app = app_, id, body = std::move(std::get<AnswerLater>(answer).body)] {
    InvokeResult result = body();
    if (auto backend = app.core().hold_backend()) backend->deliver_answer(id, std::move(result));
  });
}

void ShellCore::deliver_answer(std::uint64_t id, std::expected<std::string, std::string> answer) {
  post([this, id, answer = std::move(answer)]() mutable {
    auto waiting = waiting_answers_.find(id);
    if (waiting == waiting_answers_.end()) return;
    Responder respond = std::move(waiting->second);
    waiting_answers_.erase(waiting);
    respond(std::move(answer));
  });
}

void ShellCore::raise_window_event(const std::string& label, WindowEventKind kind) {
  if (hooks_.window_event) hooks_.window_event(Window{label, app_}, WindowEvent{kind});
}

void ShellCore::end_without_loop(int code) noexcept {
  static std::atomic_flag ending = ATOMIC_FLAG_INIT;
  if (ending.test_and_set()) {
    for (;;) ::pause();
  }
  try {
    std::thread([code] {
      std::this_thread::sleep_for(kEndWithoutLoopBound);
      std::fprintf(stderr, "the clean-up did not end within %lld seconds\n",
                   static_cast<long long>(kEndWithoutLoopBound.count()));
      std::fflush(stderr);
      std::_Exit(code);
    }).detach();
  } catch (...) {
    // Without the bound the clean-up still runs.
  }
  if (on_main_thread() && exiting_) {
    // The display went while an exit already under way was closing the windows: its run events
    // have run, and its code stands.
    code = exit_code_;
  } else if (run_handler_set_.load()) {
    run_guarded([this, code] {
      run_handler_(app_, RunEvent{RunEventKind::ExitRequested, code});
      run_handler_(app_, RunEvent{RunEventKind::Exit, code});
    });
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

int ShellCore::run(RunEventHandler handler) {
  main_thread_ = std::this_thread::get_id();
  run_handler_ = std::move(handler);
  run_handler_set_.store(true);
  run_guarded([this] {
    for (const auto& window : context_.windows) {
      auto created = create_window(window);
      if (!created) fatal(fmt::format("Failed to setup app: {}", created.error()));
      set_window_open(window.label, true);
    }
    // From here on the host's threads reach the windows; the events they emitted while the
    // windows were being built go to the loop first.
    app_.core().set_backend(this);
    if (run_handler_) run_handler_(app_, RunEvent{RunEventKind::Ready, 0});
  });
  run_loop();
  // The work queued before the loop ended still runs, in order (the events of shutdown among it);
  // nothing is accepted after this.
  std::deque<std::function<void()>> rest;
  {
    std::lock_guard lock(mutex_);
    loop_ended_ = true;
    rest.swap(queue_);
  }
  for (auto& task : rest) run_guarded(task);
  // The pages go with their windows: answers still being worked out have nobody to reach.
  run_guarded([this] {
    waiting_answers_.clear();
    close_windows();
  });
  // Nobody reaches this shell after its loop: the calls of other threads still inside it are
  // waited out (none of them waits for the loop: work can no longer be queued), and the shell
  // may then be freed.
  app_.core().detach_backend(this);
  return exit_code_;
}

}  // namespace brenvo::shell
