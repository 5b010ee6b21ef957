// brenvo_x11_clipboard: prints what the X clipboard (the CLIPBOARD selection) holds as UTF-8 text,
// as a program the user pastes into would get it. Exit code 0 when printed, 1 when nobody owns
// the clipboard or its owner does not answer within 10 seconds, 2 on a display error.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <cstdio>
#include <cstring>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom property = XInternAtom(display, "BRENVO_CLIPBOARD", False);
  const Atom incr = XInternAtom(display, "INCR", False);
  if (XGetSelectionOwner(display, clipboard) == None) {
    XCloseDisplay(display);
    return 1;
  }
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XConvertSelection(display, clipboard, utf8, property, window, CurrentTime);
  XFlush(display);
  int status = 1;
  pollfd watched{ConnectionNumber(display), POLLIN, 0};
  for (int waited = 0; waited < 100;) {
    if (XPending(display) == 0) {
      if (::poll(&watched, 1, 100) == 0) ++waited;
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != SelectionNotify) continue;
    if (event.xselection.property == None) break;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1 << 24, True, AnyPropertyType, &type, &format, &items,
                           &after, &data) == Success &&
        type != incr && data != nullptr) {
      std::fwrite(data, 1, items, stdout);
      status = 0;
    } else if (type == incr) {
      std::fprintf(stderr, "the clipboard's owner sends it in pieces, which this reader does not take\n");
    }
    if (data != nullptr) XFree(data);
    break;
  }
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  return status;
}
