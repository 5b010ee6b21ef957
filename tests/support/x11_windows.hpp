#pragma once
// For the X11 helpers of the window tests: finding the host's window by its title.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <vector>

namespace brenvo::testing {

// The viewable top-level windows that `keep(window, attributes)` accepts, in stacking order
// (bottom first).
template <typename Keep>
std::vector<Window> viewable_top_levels(Display* display, Keep keep) {
  Window root_return = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<Window> found;
  if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count) == 0) return found;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) != 0 && attributes.map_state == IsViewable &&
        keep(children[i], attributes)) {
      found.push_back(children[i]);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// The viewable top-level windows named `title`.
inline std::vector<Window> viewable_windows_named(Display* display, const char* title) {
  return viewable_top_levels(display, [&](Window window, const XWindowAttributes&) {
    char* name = nullptr;
    if (XFetchName(display, window, &name) == 0 || name == nullptr) return false;
    bool match = std::strcmp(name, title) == 0;
    XFree(name);
    return match;
  });
}

// The viewable top-level windows that no window manager handles (override-redirect): pop-up
// menus, as GTK shows them.
inline std::vector<Window> viewable_popups(Display* display) {
  return viewable_top_levels(display,
                             [](Window, const XWindowAttributes& attributes) { return attributes.override_redirect != 0; });
}

}  // namespace brenvo::testing
