/*
 * Answers the shell's own page operations. answer_shell_operation looks the command up in the
 * configuration table and hands it by group to the path, event, window, webview or app function.
 * Each of these reads its arguments through Arguments and asks ShellOperationHost for the live
 * state. Every answer is JSON text, or an error text in the wording the host's own commands use
 * for bad arguments. A group function returns an empty error text for an operation name it does
 * not handle, and answer_shell_operation turns that into the not-supported text.
 */
#include "shell/operations.hpp"

#include <fmt/format.h>

#include <variant>

#include "config/permissions.hpp"
#include "shell/path_operations.hpp"

namespace brenvo::shell {
namespace {

using json::Json;

// The largest whole number a page's script holds exactly.
constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

// Names a value's JSON type for argument errors; booleans and numbers show the value itself, so
// 3.5 gives floating point `3.5` and true gives boolean `true`.
std::string kind_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.dump());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// The argument object of one invocation, read the way the host's own commands read theirs.
class Arguments {
 public:
  // Keeps a reference to the invocation, so an Arguments must not outlive it;
  // answer_shell_operation builds one for each call.
  explicit Arguments(const Invocation& invocation) : invocation_(invocation) {}

  std::string invalid(std::string_view key, std::string_view detail) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, invocation_.command, detail);
  }

  // The member under `key`, or null when it is absent; fails only on a bytes payload.
  std::expected<const Json*, std::string> find(std::string_view key) const {
    // A bytes payload has no keys, so every lookup fails with an error rather than reporting the
    // key as absent.
    if (std::holds_alternative<BytesPayload>(invocation_.args)) {
      return std::unexpected(invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used a "
                                                      "bytes payload",
                                                      invocation_.command, key)));
    }
    const auto& args = std::get<Json>(invocation_.args);
    // Arguments that are JSON but not an object (an array, a number, null) make every key absent,
    // so optional keys take their defaults and required keys report missing.
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
  }

  std::expected<const Json*, std::string> require(std::string_view key) const {
    auto value = find(key);
    if (!value) return value;
    // Only an absent key fails here; a key present with JSON null passes and is judged by the
    // caller's type test, which reports it as null.
    if (*value == nullptr) {
      return std::unexpected(invalid(key, fmt::format("command {} missing required key {}", invocation_.command, key)));
    }
    return value;
  }

  std::expected<std::string, std::string> text(std::string_view key) const {
    auto value = require(key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) return std::unexpected(wrong_type(key, **value, "a string"));
    return (*value)->get<std::string>();
  }

  // Absent and null both mean none.
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const {
    auto value = find(key);
    if (!value) return std::unexpected(value.error());
    if (*value == nullptr || (*value)->is_null()) return std::optional<std::string>();
    if (!(*value)->is_string()) return std::unexpected(wrong_type(key, **value, "a string"));
    return std::optional<std::string>((*value)->get<std::string>());
  }

  std::expected<std::vector<std::string>, std::string> texts(std::string_view key) const {
    auto value = require(key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_array()) return std::unexpected(wrong_type(key, **value, "a sequence of strings"));
    std::vector<std::string> out;
    // One non-string element refuses the whole sequence, and the error names that element's type
    // rather than the array's.
    for (const auto& item : **value) {
      if (!item.is_string()) return std::unexpected(wrong_type(key, item, "a string"));
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  std::expected<double, std::string> number(std::string_view key) const {
    auto value = require(key);
    if (!value) return std::unexpected(value.error());
    // Integers and floats both pass, so coordinates may be fractional.
    if (!(*value)->is_number()) return std::unexpected(wrong_type(key, **value, "a number"));
    return (*value)->get<double>();
  }

  std::expected<std::uint64_t, std::string> handler(std::string_view key) const {
    auto value = require(key);
    if (!value) return std::unexpected(value.error());
    const Json& number = **value;
    // A signed integer counts only when positive; floats are refused even when whole, so 2.0 fails
    // where 2 passes.
    bool whole = number.is_number_unsigned() || (number.is_number_integer() && number.get<std::int64_t>() > 0);
    // The bound keeps the number exact in the page's script: 9007199254740991 passes,
    // 9007199254740992 is refused, and so is 0.
    if (!whole || number.get<std::uint64_t>() == 0 || number.get<std::uint64_t>() > kMaxSafeInteger) {
      return std::unexpected(wrong_type(key, number, "a positive whole number"));
    }
    return number.get<std::uint64_t>();
  }

  std::expected<std::string, std::string> event_name(std::string_view key) const {
    auto name = text(key);
    if (!name) return name;
    if (!is_valid_event_name(*name)) {
      return std::unexpected(invalid(
          key, "event names must be made of alphanumeric characters, `-`, `/`, `:` and `_`, and not be empty"));
    }
    return name;
  }

  // The window an operation is about: the `label` argument, else the calling window.
  std::expected<std::string, std::string> window_label() const {
    auto label = optional_text("label");
    if (!label) return std::unexpected(label.error());
    // A label given as JSON null also selects the calling window.
    return label->value_or(invocation_.window);
  }

 private:
  std::string wrong_type(std::string_view key, const Json& value, std::string_view expected) const {
    return invalid(key, fmt::format("invalid type: {}, expected {}", kind_of(value), expected));
  }

  const Invocation& invocation_;
};

std::string dump(const Json& value) { return json::dump_compact(value); }

Json to_json(PhysicalSize size) { return Json{{"width", size.width}, {"height", size.height}}; }
Json to_json(PhysicalPosition position) { return Json{{"x", position.x}, {"y", position.y}}; }
Json to_json(const MonitorInfo& monitor) {
  // A monitor without a name gives name null rather than leaving the key out.
  return Json{{"name", monitor.name ? Json(*monitor.name) : Json(nullptr)},
              {"position", to_json(monitor.position)},
              {"size", to_json(monitor.size)},
              {"workArea", Json{{"position", to_json(monitor.work_area_position)}, {"size", to_json(monitor.work_area_size)}}},
              {"scaleFactor", monitor.scale_factor}};
}
Json to_json(const std::optional<MonitorInfo>& monitor) { return monitor ? to_json(*monitor) : Json(nullptr); }

bool holds_point(const MonitorInfo& monitor, double x, double y) {
  double left = monitor.position.x;
  double top = monitor.position.y;
  // Left and top edges are inside, right and bottom outside: for a monitor at (0,0) sized
  // 1920x1080, (1919,0) is on it and (1920,0) is not. Adding in double keeps int32 plus uint32
  // from wrapping.
  return x >= left && y >= top && x < left + monitor.size.width && y < top + monitor.size.height;
}

InvokeResult path_operation(std::string_view name, const Arguments& args) {
  if (name == "resolve_directory") {
    auto directory = args.text("directory");
    if (!directory) return std::unexpected(directory.error());
    auto sub_path = args.optional_text("path");
    if (!sub_path) return std::unexpected(sub_path.error());
    // sub_path stays none when path is absent or null.
    auto resolved = paths::resolve_directory(*directory, *sub_path);
    if (!resolved) return std::unexpected(resolved.error());
    return dump(Json(*resolved));
  }
  if (name == "resolve" || name == "join") {
    auto parts = args.texts("paths");
    if (!parts) return std::unexpected(parts.error());
    // join only combines the texts and cannot fail, while resolve may return an error text.
    if (name == "join") return dump(Json(paths::join(*parts)));
    auto resolved = paths::resolve(*parts);
    if (!resolved) return std::unexpected(resolved.error());
    return dump(Json(*resolved));
  }
  // Every remaining operation takes a path, so it is read once here, before the name is matched.
  auto path = args.text("path");
  if (!path) return std::unexpected(path.error());
  if (name == "normalize") return dump(Json(paths::normalize(*path)));
  if (name == "dirname") return dump(Json(paths::dirname(*path)));
  if (name == "is_absolute") return dump(Json(paths::is_absolute(*path)));
  if (name == "basename") {
    auto ext = args.optional_text("ext");
    if (!ext) return std::unexpected(ext.error());
    // An ext given as JSON null counts as none and selects the single-argument form.
    return dump(Json(*ext ? paths::basename(*path, **ext) : paths::basename(*path)));
  }
  if (name == "extname") {
    auto ext = paths::extname(*path);
    if (!ext) return std::unexpected(ext.error());
    return dump(Json(*ext));
  }
  // The empty error text marks a name this group does not handle; answer_shell_operation replaces
  // it.
  return std::unexpected(std::string());
}

InvokeResult event_operation(ShellOperationHost& host, std::string_view name, const Arguments& args,
                             const Invocation& invocation) {
  // Both operations validate the event and the handler, so an unlisten with a bad handler fails
  // just as a listen would.
  if (name == "listen" || name == "unlisten") {
    auto event = args.event_name("event");
    if (!event) return std::unexpected(event.error());
    auto handler = args.handler("handler");
    if (!handler) return std::unexpected(handler.error());
    if (name == "listen") {
      // The handler is registered under the calling window taken from the invocation, never from
      // an argument, and the page gets its number back.
      host.event_listeners().add(invocation.window, *event, *handler);
      return dump(Json(*handler));
    }
    host.event_listeners().remove(invocation.window, *event, *handler);
    return std::string("null");
  }
  // emit, emit_to
  EventTarget target = EventTarget::any();
  if (name == "emit_to") {
    auto value = args.require("target");
    if (!value) return std::unexpected(value.error());
    auto parsed = parse_event_target(**value);
    if (!parsed) return std::unexpected(args.invalid("target", parsed.error()));
    target = std::move(*parsed);
  }
  auto event = args.event_name("event");
  if (!event) return std::unexpected(event.error());
  auto payload = args.find("payload");
  if (!payload) return std::unexpected(payload.error());
  // A missing payload is sent as null; a given payload is dumped again in compact form rather than
  // passed on as the page's own text.
  host.send_event(target, *event, dump(*payload != nullptr ? **payload : Json(nullptr)));
  return std::string("null");
}

InvokeResult window_operation(ShellOperationHost& host, std::string_view name, const Arguments& args) {
  // These operations read no label and no window, so they answer even when the calling window has
  // no state.
  if (name == "get_all_windows") return dump(Json(host.window_labels()));
  if (name == "available_monitors") {
    Json list = Json::array();
    for (const auto& monitor : host.monitors()) list.push_back(to_json(monitor));
    return dump(list);
  }
  if (name == "primary_monitor") return dump(to_json(host.primary_monitor()));
  if (name == "monitor_from_point") {
    auto x = args.number("x");
    if (!x) return std::unexpected(x.error());
    auto y = args.number("y");
    if (!y) return std::unexpected(y.error());
    // Monitors are tried in the host's order, and the first that holds the point wins; when none
    // holds it, the answer is null.
    for (const auto& monitor : host.monitors()) {
      if (holds_point(monitor, *x, *y)) return dump(to_json(monitor));
    }
    return std::string("null");
  }
  if (name == "cursor_position") {
    auto position = host.cursor_position();
    // An unknown cursor position is an error, not null.
    if (!position) return std::unexpected(std::string("the cursor position is not known"));
    return dump(to_json(*position));
  }

  auto label = args.window_label();
  if (!label) return std::unexpected(label.error());
  // The window's state is read once, and every query below answers from this snapshot; an unknown
  // label fails before any operation, internal_toggle_maximize included.
  auto info = host.window_info(*label);
  if (!info) return std::unexpected(fmt::format("{} window does not exist", *label));
  if (name == "internal_toggle_maximize") {
    host.toggle_maximize(*label);
    return std::string("null");
  }
  if (name == "scale_factor") return dump(Json(info->scale_factor));
  if (name == "inner_position") return dump(to_json(info->inner_position));
  if (name == "outer_position") return dump(to_json(info->outer_position));
  if (name == "inner_size") return dump(to_json(info->inner_size));
  if (name == "outer_size") return dump(to_json(info->outer_size));
  if (name == "title") return dump(Json(info->title));
  if (name == "theme") return dump(Json(info->theme));
  if (name == "current_monitor") return dump(to_json(info->monitor));
  // Each flag name maps to a snapshot field; a name matched neither here nor above falls to the
  // empty error.
  const std::pair<std::string_view, bool> flags[] = {
      {"is_fullscreen", info->fullscreen}, {"is_minimized", info->minimized},
      {"is_maximized", info->maximized},   {"is_focused", info->focused},
      {"is_decorated", info->decorated},   {"is_resizable", info->resizable},
      {"is_maximizable", info->maximizable}, {"is_minimizable", info->minimizable},
      {"is_closable", info->closable},     {"is_visible", info->visible},
      {"is_enabled", info->enabled},       {"is_always_on_top", info->always_on_top},
  };
  for (const auto& [flag, value] : flags) {
    if (name == flag) return dump(Json(value));
  }
  return std::unexpected(std::string());
}

InvokeResult webview_operation(ShellOperationHost& host, std::string_view name, const Arguments& args) {
  if (name == "get_all_webviews") {
    Json list = Json::array();
    // Each window stands for one webview here, so both labels are the window's label.
    for (const auto& label : host.window_labels()) list.push_back(Json{{"label", label}, {"windowLabel", label}});
    return dump(list);
  }
  auto label = args.window_label();
  if (!label) return std::unexpected(label.error());
  auto info = host.window_info(*label);
  if (!info) return std::unexpected(fmt::format("{} webview does not exist", *label));
  if (name == "webview_position") return dump(to_json(info->webview_position));
  if (name == "webview_size") return dump(to_json(info->webview_size));
  return std::unexpected(std::string());
}

InvokeResult app_operation(ShellOperationHost& host, std::string_view name) {
  const AppInfo& app = host.app_info();
  if (name == "name") return dump(Json(app.name));
  if (name == "version") return dump(Json(app.version));
  if (name == "identifier") return dump(Json(app.identifier));
  if (name == "shell_version") return dump(Json(host.engine_version()));
  if (name == "bundle_type") return std::string("null");
  if (name == "supports_multiple_windows") return std::string("false");
  return std::unexpected(std::string());
}

}  // namespace

std::string unsupported_operation_text(std::string_view command) {
  return fmt::format("{} is not supported by this shell", command);
}

InvokeResult answer_without_shell(const Invocation& invocation) {
  if (config::find_shell_operation(invocation.command) != nullptr) {
    return std::unexpected(unsupported_operation_text(invocation.command));
  }
  return std::unexpected(command_not_found_text(invocation.command));
}

InvokeResult answer_shell_operation(ShellOperationHost& host, const Invocation& invocation) {
  // A command the table does not list is not found; one it lists but marks unsupported is not
  // supported, before any argument is read.
  const config::ShellOperation* op = config::find_shell_operation(invocation.command);
  if (op == nullptr) return std::unexpected(command_not_found_text(invocation.command));
  if (!op->supported_in_shell) return std::unexpected(unsupported_operation_text(invocation.command));
  Arguments args(invocation);
  InvokeResult answer;
  // The default case also yields an empty error, so a group without a branch ends as not supported
  // too.
  switch (op->group) {
    case config::ShellGroup::Path: answer = path_operation(op->operation, args); break;
    case config::ShellGroup::Event: answer = event_operation(host, op->operation, args, invocation); break;
    case config::ShellGroup::Window: answer = window_operation(host, op->operation, args); break;
    case config::ShellGroup::Webview: answer = webview_operation(host, op->operation, args); break;
    case config::ShellGroup::App: answer = app_operation(host, op->operation); break;
    default: answer = std::unexpected(std::string()); break;
  }
  // An empty error text is an operation that the table marks supported and no branch answers.
  if (!answer && answer.error().empty()) return std::unexpected(unsupported_operation_text(invocation.command));
  // A result, or an error with a non-empty text, passes through unchanged.
  return answer;
}

}  // namespace brenvo::shell
