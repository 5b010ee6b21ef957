// brenvo_x11_input TITLE key KEYSYM | TITLE click X Y [BUTTON]: gives the viewable top-level window
// named TITLE the keyboard focus and presses one key (a keysym name such as "Escape", or keys held
// together joined with "+": "Control_L+a"), or clicks a
// mouse button (the first unless given: 3 opens a context menu) at X Y (screen coordinates, as a
// screenshot of the root window shows them), through the XTest extension, as a user would. With
// the TITLE "-" no window is raised or given the focus: a key then goes where the open menu that
// holds the keyboard takes it. "- popups" only prints how many pop-up windows (a menu, as X
// knows them: viewable top-level windows that no window manager handles) are shown.
// Exit code 0 when done, 1 when no such window was found, 2 on a usage or display error.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/x11_windows.hpp"

namespace {

Window find_window(Display* display, const char* title) {
  auto windows = brenvo::testing::viewable_windows_named(display, title);
  return windows.empty() ? 0 : windows.front();
}

bool parse_int(const char* text, int& out) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 100000) return false;
  out = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "-") == 0 && std::strcmp(argv[2], "popups") == 0) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
      std::fprintf(stderr, "cannot open the display\n");
      return 2;
    }
    std::printf("%zu\n", brenvo::testing::viewable_popups(display).size());
    XCloseDisplay(display);
    return 0;
  }
  bool key = argc == 4 && std::strcmp(argv[2], "key") == 0;
  bool click = (argc == 5 || argc == 6) && std::strcmp(argv[2], "click") == 0;
  int x = 0;
  int y = 0;
  int button = 1;
  if (!(key || click) || (click && (!parse_int(argv[3], x) || !parse_int(argv[4], y))) ||
      (click && argc == 6 && (!parse_int(argv[5], button) || button < 1 || button > 5))) {
    std::fprintf(stderr, "usage: brenvo_x11_input TITLE key KEYSYM | TITLE click X Y [BUTTON]\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    std::fprintf(stderr, "the display has no XTest extension\n");
    XCloseDisplay(display);
    return 2;
  }
  if (std::strcmp(argv[1], "-") != 0) {
    Window window = find_window(display, argv[1]);
    if (window == 0) {
      XCloseDisplay(display);
      return 1;
    }
    // Without a window manager nobody else hands out the focus. Raised, it would cover an open menu.
    XRaiseWindow(display, window);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
  }
  int status = 0;
  if (key) {
    // Each key pressed in turn and held, then all released the other way round.
    std::vector<KeyCode> codes;
    std::string keys = argv[3];
    for (std::size_t start = 0; status == 0 && start <= keys.size();) {
      std::size_t plus = keys.find('+', start + 1);
      if (plus == std::string::npos) plus = keys.size();
      const std::string name = keys.substr(start, plus - start);
      KeySym symbol = XStringToKeysym(name.c_str());
      KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display, symbol);
      if (code == 0) {
        std::fprintf(stderr, "no key for %s\n", name.c_str());
        status = 2;
      }
      codes.push_back(code);
      start = plus + 1;
    }
    if (status == 0) {
      for (KeyCode code : codes) XTestFakeKeyEvent(display, code, True, CurrentTime);
      for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(display, *it, False, CurrentTime);
    }
  } else {
    XTestFakeMotionEvent(display, DefaultScreen(display), x, y, CurrentTime);
    XTestFakeButtonEvent(display, static_cast<unsigned>(button), True, CurrentTime);
    XTestFakeButtonEvent(display, static_cast<unsigned>(button), False, CurrentTime);
  }
  XSync(display, False);
  XCloseDisplay(display);
  return status;
}
