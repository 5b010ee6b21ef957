/*
 * Checks event names, turns a page's JSON target into an `EventTarget`, and keeps a map of window,
 * then event, then handler numbers. `add` and `remove` keep it free of empty entries, so
 * `deliveries` can walk the windows in label order and return only windows with handlers.
 * `forget_window` drops every subscription of one window.
 */
#include "shell/event_listeners.hpp"

#include <fmt/format.h>

namespace brenvo::shell {

// Byte by byte, so any non-ASCII byte or a space makes the name invalid; "app:ready/1" passes.
bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<EventTarget, std::string> parse_event_target(const json::Json& value) {
  // A bare string is taken as a window label.
  if (value.is_string()) return EventTarget::window(value.get<std::string>());
  if (!value.is_object()) return std::unexpected(std::string("a target is a window label or an object with a kind"));
  auto kind = value.find("kind");
  if (kind == value.end() || !kind->is_string()) return std::unexpected(std::string("the target has no kind"));
  const auto& name = kind->get_ref<const std::string&>();
  if (name == "Any") return EventTarget::any();
  if (name == "App") return EventTarget{EventTarget::Kind::App, {}};
  // These four kinds all map to the one webview per window, so each becomes a Window target.
  if (name == "Window" || name == "Webview" || name == "WebviewWindow" || name == "AnyLabel") {
    auto label = value.find("label");
    if (label == value.end() || !label->is_string()) {
      return std::unexpected(fmt::format("a target of kind {} needs a label", name));
    }
    return EventTarget::window(label->get<std::string>());
  }
  return std::unexpected(fmt::format("unknown target kind {}", name));
}

// Adding the same handler twice leaves one entry, because the set ignores the duplicate.
void EventListeners::add(std::string_view window, std::string_view event, std::uint64_t handler) {
  auto it = windows_.find(window);
  if (it == windows_.end()) it = windows_.emplace(std::string(window), ByEvent{}).first;
  auto entry = it->second.find(event);
  if (entry == it->second.end()) entry = it->second.emplace(std::string(event), std::set<std::uint64_t>{}).first;
  entry->second.insert(handler);
}

void EventListeners::remove(std::string_view window, std::string_view event, std::uint64_t handler) {
  auto it = windows_.find(window);
  if (it == windows_.end()) return;
  auto entry = it->second.find(event);
  if (entry == it->second.end()) return;
  entry->second.erase(handler);
  // Empty levels are pruned so that no window or event stays with no handlers.
  if (entry->second.empty()) it->second.erase(entry);
  if (it->second.empty()) windows_.erase(it);
}

void EventListeners::forget_window(std::string_view window) {
  if (auto it = windows_.find(window); it != windows_.end()) windows_.erase(it);
}

// App gets nothing, Any gets every window, and Window gets only the window whose label matches.
std::vector<EventListeners::Delivery> EventListeners::deliveries(const EventTarget& target, std::string_view event) const {
  std::vector<Delivery> out;
  if (target.kind == EventTarget::Kind::App) return out;
  for (const auto& [window, events] : windows_) {
    if (target.kind == EventTarget::Kind::Window && window != target.label) continue;
    auto entry = events.find(event);
    if (entry == events.end() || entry->second.empty()) continue;
    // The set's order gives ascending handler numbers.
    out.push_back(Delivery{window, std::vector<std::uint64_t>(entry->second.begin(), entry->second.end())});
  }
  return out;
}

}  // namespace brenvo::shell
