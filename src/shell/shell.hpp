#pragma once
// The application shell as the host sees it: a builder that takes the state holders and the
// four hooks, the context the window and the app's own pages are built from, and the running
// application. The backend (WebKitGTK for the program, headless for tests) is chosen by linking:
// each defines `build_application`.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/app_origin.hpp"
#include "shell/app.hpp"
#include "shell/invoke.hpp"
#include "shell/operations.hpp"

namespace brenvo::shell {

enum class WindowEventKind { CloseRequested, Destroyed };
struct WindowEvent {
  WindowEventKind kind;
};
struct Window {
  std::string label;
  AppHandle app;
};
using WindowEventHandler = std::function<void(const Window&, const WindowEvent&)>;

enum class RunEventKind { Ready, ExitRequested, Exit };
struct RunEvent {
  RunEventKind kind;
  int exit_code = 0;  // for ExitRequested and Exit
};
using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;

// Runs once on the main thread as soon as the shell is connected to its display, while its
// windows are still to be built: the host's start-up then runs beside the toolkit's. Events
// emitted meanwhile reach the pages once the windows exist; navigation waits for them. An
// error is fatal ("Failed to setup app: {}").
using SetupHook = std::function<std::expected<void, std::string>(const AppHandle&)>;

// One answer of the app's own origin.
struct AppResponse {
  int status = 200;
  std::string body;
  std::string content_type;
  std::optional<std::string> content_security_policy;
  std::vector<std::pair<std::string, std::string>> headers;  // any further headers
};
// Answers a request of the app's own origin; `path` is the URL's path with its query, if any.
using AppRequestHandler = std::function<AppResponse(std::string_view path)>;

struct WindowConfig {
  std::string label = "main";
  std::string title = "Brenvo";
  int width = 1200;  // logical pixels
  int height = 800;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool center = true;
  bool resizable = true;
  // The start page: a path on the app's own origin (config::kAppOrigin).
  std::string start_path = "/index.html";
};

// RGBA, 8 bits each, rows from the top.
struct WindowIcon {
  std::span<const std::uint8_t> rgba;
  int width = 0;
  int height = 0;
};

// What the shell is built from.
struct ShellContext {
  std::vector<WindowConfig> windows;
  // The name of the page-side API object on each page's window.
  std::string page_api_global = "__BRENVO__";
  AppRequestHandler serve_app_request;
  CommandAccessCheck check_access;
  std::optional<WindowIcon> icon;
  // What the shell's app operations answer.
  AppInfo app_info;
};

struct Hooks {
  WindowEventHandler window_event;
  CommandDispatcher dispatcher;
  SetupHook setup;
};

class Application {
 public:
  virtual ~Application() = default;
  // Runs the event loop on the calling thread (the main thread) until the exit has been handled,
  // and returns the exit code. The caller ends the process with it at once.
  virtual int run(RunEventHandler handler) = 0;
};

// Defined by the linked backend. Fails with the reason when the shell cannot be built (no
// display, for example).
std::expected<std::unique_ptr<Application>, std::string> build_application(const AppHandle& app, Hooks hooks,
                                                                           ShellContext context);

// Collects what `run` gives the shell before the event loop starts.
class Builder {
 public:
  Builder() = default;

  const AppHandle& handle() const { return app_; }

  template <class T>
  Builder& manage(std::shared_ptr<T> holder) {
    app_.manage<T>(std::move(holder));
    return *this;
  }
  // Each hook can be installed once.
  Builder& on_window_event(WindowEventHandler handler);
  Builder& invoke_handler(CommandDispatcher dispatcher);
  Builder& setup(SetupHook hook);

  std::expected<std::unique_ptr<Application>, std::string> build(ShellContext context);

 private:
  AppHandle app_;
  Hooks hooks_;
};

}  // namespace brenvo::shell
