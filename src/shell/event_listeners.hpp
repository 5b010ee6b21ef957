#pragma once
// The pages' event subscriptions as the shell keeps them. A page's API object numbers its own
// handlers; a handler is entered here only when the page's "plugin:event|listen" passed the
// allow-list, and an event reaches a page only with the numbers of its admitted handlers, so a
// page the allow-list refuses is sent no event at all. A window's entries go when it shows a new
// document or closes: the numbers belong to the document that made them.
//
// Main thread only.

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace brenvo::shell {

// Event names: ASCII letters and digits, "-", "/", ":" and "_"; not empty.
bool is_valid_event_name(std::string_view name);

// Whom an event is for. In this shell a window has one webview, labelled as the window.
struct EventTarget {
  enum class Kind { Any, Window, App };
  Kind kind = Kind::Any;
  std::string label;  // for Window

  static EventTarget any() { return {}; }
  static EventTarget window(std::string label) { return {Kind::Window, std::move(label)}; }
};

// A target as a page writes it: a window label, or {"kind": "Any"}, {"kind": "App"} (the host
// itself, which listens to no page event), or {"kind": K, "label": L} with K one of "Window",
// "Webview", "WebviewWindow", "AnyLabel". Fails with the reason.
std::expected<EventTarget, std::string> parse_event_target(const json::Json& value);

class EventListeners {
 public:
  struct Delivery {
    std::string window;
    std::vector<std::uint64_t> handlers;  // ascending: the order the page made them
  };

  void add(std::string_view window, std::string_view event, std::uint64_t handler);
  void remove(std::string_view window, std::string_view event, std::uint64_t handler);
  void forget_window(std::string_view window);

  // The windows with admitted handlers for `event` among `target`, in label order.
  std::vector<Delivery> deliveries(const EventTarget& target, std::string_view event) const;

 private:
  using ByEvent = std::map<std::string, std::set<std::uint64_t>, std::less<>>;
  std::map<std::string, ByEvent, std::less<>> windows_;
};

}  // namespace brenvo::shell
