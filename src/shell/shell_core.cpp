#include "shell/shell_core.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>

#include <fmt/format.h>

#include "support/fatal.hpp"
#include "support/json.hpp"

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
  if (app_.core().backend() == this) app_.core().set_backend(nullptr);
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
  return post([this, name = std::string(event), text = json::dump_compact(payload)] { deliver_event(name, text); });
}

std::expected<void, std::string> ShellCore::navigate(std::string_view window, std::string_view url) {
  auto work = [this, label = std::string(window), target = std::string(url)]() -> std::expected<void, std::string> {
    if (!has_window(label)) return std::unexpected(fmt::format("{} window does not exist", label));
    auto loaded = load_url(label, target);
    if (loaded) {
      std::lock_guard lock(mutex_);
      runtime_urls_[label] = target;
    }
    return loaded;
  };
  if (on_main_thread()) return work();
  auto promise = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto result = promise->get_future();
  if (!post([promise, work] { promise->set_value(work()); })) {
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
    listeners_.erase(label);
  }
}

bool ShellCore::page_listens(const std::string& label, std::string_view event) {
  std::lock_guard lock(mutex_);
  auto window = listeners_.find(label);
  if (window == listeners_.end()) return false;
  auto ids = window->second.find(event);
  return ids != window->second.end() && !ids->second.empty();
}

void ShellCore::page_changed(const std::string& label) {
  std::lock_guard lock(mutex_);
  listeners_.erase(label);
}

namespace {

constexpr std::string_view kListen = "plugin:event|listen";
constexpr std::string_view kUnlisten = "plugin:event|unlisten";

std::string invalid_event_args(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

// One member of an event command's argument object, of the kind `valid` accepts.
template <class Valid>
std::expected<const json::Json*, std::string> event_arg(const Invocation& invocation, std::string_view key,
                                                         std::string_view expected, Valid valid) {
  const auto* args = std::get_if<json::Json>(&invocation.args);
  if (args == nullptr || !args->is_object() || !args->contains(key)) {
    return std::unexpected(invalid_event_args(
        key, invocation.command, fmt::format("command {} missing required key {}", invocation.command, key)));
  }
  const json::Json& value = args->at(std::string(key));
  if (!valid(value)) return std::unexpected(invalid_event_args(key, invocation.command, fmt::format("expected {}", expected)));
  return &value;
}

}  // namespace

std::optional<InvokeResult> ShellCore::shell_command(const Invocation& invocation) {
  bool listen = invocation.command == kListen;
  if (!listen && invocation.command != kUnlisten) return std::nullopt;
  auto event = event_arg(invocation, "event", "a string", [](const json::Json& v) { return v.is_string(); });
  if (!event) return InvokeResult(std::unexpected(event.error()));
  auto id = event_arg(invocation, listen ? "handler" : "eventId", "an unsigned integer",
                      [](const json::Json& v) {
                        return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
                      });
  if (!id) return InvokeResult(std::unexpected(id.error()));
  std::string name = (*event)->get<std::string>();
  std::uint64_t number = (*id)->get<std::uint64_t>();
  std::lock_guard lock(mutex_);
  if (listen) {
    listeners_[invocation.window][name].insert(number);
    return InvokeResult(json::dump_compact(json::Json(number)));
  }
  if (auto window = listeners_.find(invocation.window); window != listeners_.end()) {
    if (auto ids = window->second.find(name); ids != window->second.end()) {
      ids->second.erase(number);
      if (ids->second.empty()) window->second.erase(ids);
    }
  }
  return InvokeResult(std::string("null"));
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

InvokeResult ShellCore::handle_invocation(const Invocation& invocation) {
  std::optional<std::string> runtime_url;
  {
    std::lock_guard lock(mutex_);
    if (auto it = runtime_urls_.find(invocation.window); it != runtime_urls_.end()) runtime_url = it->second;
  }
  CommandDispatcher dispatcher = [this](const AppHandle& app, const Invocation& call) -> std::optional<InvokeResult> {
    if (auto answer = shell_command(call)) return answer;
    if (!hooks_.dispatcher) return std::nullopt;
    return hooks_.dispatcher(app, call);
  };
  return route_invocation(app_, context_.check_access, dispatcher, invocation, runtime_url);
}

void ShellCore::raise_window_event(const std::string& label, WindowEventKind kind) {
  if (hooks_.window_event) hooks_.window_event(Window{label, app_}, WindowEvent{kind});
}

int ShellCore::run(RunEventHandler handler) {
  main_thread_ = std::this_thread::get_id();
  run_handler_ = std::move(handler);
  app_.core().set_backend(this);
  run_guarded([this] {
    for (const auto& window : context_.windows) {
      auto created = create_window(window);
      if (!created) fatal(fmt::format("Failed to setup app: {}", created.error()));
      set_window_open(window.label, true);
    }
    if (hooks_.setup) {
      auto done = hooks_.setup(app_);
      if (!done) fatal(fmt::format("Failed to setup app: {}", done.error()));
    }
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
  run_guarded([this] { close_windows(); });
  return exit_code_;
}

}  // namespace brenvo::shell
