#pragma once
// The shell's own page operations: the commands "plugin:{group}|{operation}" that pages invoke
// and the shell answers itself once the allow-list has admitted them (the host's dispatcher never
// sees them). Which of them this shell implements is in config::shell_operations(); an admitted
// one it does not implement (images, menus, tray icons, resources, and a few of the window,
// webview and app groups) answers "{command} is not supported by this shell"; a command that is
// no shell operation at all answers "Command {command} not found".
//
// Arguments are one JSON object. Sizes and positions are physical pixels (logical times the
// scale factor). The answers:
//
//   path     see path_operations.hpp: resolve_directory {directory, path?} -> text;
//            resolve {paths} and join {paths} -> text; normalize, dirname, is_absolute {path};
//            basename {path, ext?}; extname {path}
//   event    listen {event, handler} -> the handler's number: admits the calling page's handler
//            (a positive whole number of the page's own) for the event;
//            unlisten {event, handler} -> null;
//            emit {event, payload?} -> null: to every admitted handler of every window;
//            emit_to {target, event, payload?} -> null (targets: event_listeners.hpp)
//   window   each takes an optional {label} (default: the calling window):
//            get_all_windows -> [label]; scale_factor -> number; inner_position and
//            outer_position -> {x, y}; inner_size and outer_size -> {width, height};
//            is_fullscreen, is_minimized, is_maximized, is_focused, is_decorated, is_resizable,
//            is_maximizable, is_minimizable, is_closable, is_visible, is_enabled,
//            is_always_on_top -> true or false; title -> text; theme -> "light" or "dark";
//            current_monitor and primary_monitor -> a monitor or null;
//            monitor_from_point {x, y} -> the monitor holding that point, or null;
//            available_monitors -> [monitor]; cursor_position -> {x, y};
//            internal_toggle_maximize -> null: maximizes the window, or restores a maximized
//            one; a window that cannot be resized stays as it is.
//            A monitor: {name (text or null), position {x, y}, size {width, height},
//            workArea {position, size}, scaleFactor}.
//   webview  get_all_webviews -> [{label, windowLabel}]; webview_position {label?} -> {x, y}
//            (within its window); webview_size {label?} -> {width, height}
//   app      name -> "Brenvo"; version -> the package version; identifier -> "com.brenvo.app";
//            shell_version -> the version of the web engine the shell runs on ("headless" for
//            the test shell); bundle_type -> null (the host is not installed from a bundle
//            format it knows); supports_multiple_windows -> false (pages open no windows here)

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/event_listeners.hpp"
#include "shell/invoke.hpp"

namespace brenvo::shell {

// What the app operations tell about the host.
struct AppInfo {
  std::string name = "Brenvo";
  std::string version;
  std::string identifier = "com.brenvo.app";
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct MonitorInfo {
  std::optional<std::string> name;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_area_position;
  PhysicalSize work_area_size;
  double scale_factor = 1;
};

// One window as its backend sees it now.
struct WindowInfo {
  std::string title;
  double scale_factor = 1;
  PhysicalPosition inner_position;
  PhysicalPosition outer_position;
  PhysicalSize inner_size;
  PhysicalSize outer_size;
  bool fullscreen = false;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  bool decorated = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool enabled = true;
  bool always_on_top = false;
  std::string theme = "light";
  std::optional<MonitorInfo> monitor;  // the one that holds most of the window
  PhysicalPosition webview_position;
  PhysicalSize webview_size;
};

// What the operations need from the running shell. Main thread only.
class ShellOperationHost {
 public:
  virtual ~ShellOperationHost() = default;
  virtual const AppInfo& app_info() const = 0;
  virtual std::string engine_version() = 0;
  virtual std::vector<std::string> window_labels() = 0;
  virtual std::optional<WindowInfo> window_info(std::string_view label) = 0;
  virtual std::vector<MonitorInfo> monitors() = 0;
  virtual std::optional<MonitorInfo> primary_monitor() = 0;
  virtual std::optional<PhysicalPosition> cursor_position() = 0;
  virtual void toggle_maximize(std::string_view label) = 0;
  virtual EventListeners& event_listeners() = 0;
  // Hands an event to the admitted handlers among `target`.
  virtual void send_event(const EventTarget& target, std::string_view event, std::string payload_json) = 0;
};

// "{command} is not supported by this shell".
std::string unsupported_operation_text(std::string_view command);

// Answers an admitted invocation whose command starts with "plugin:".
InvokeResult answer_shell_operation(ShellOperationHost& host, const Invocation& invocation);

// The answer where no shell answers operations: "not supported" for a known operation,
// "Command {} not found" for any other.
InvokeResult answer_without_shell(const Invocation& invocation);

}  // namespace brenvo::shell
