#pragma once
// The X display: whether GTK will reach it, known before GTK starts, and the loss of the
// connection. Xlib reports a lost connection to one process-wide handler, which must not return;
// GDK installs one that ends the process at once, so nothing of the host's own clean-up would run.

#include <functional>
#include <string>

struct _XDisplay;  // Xlib's Display; its header's macros stay out of the host's code

namespace brenvo::shell {

// A connection to the X display that GTK will use (no Wayland display, GDK_BACKEND unset or
// "x11"), opened before GTK starts: GTK's own start takes much longer (it loads the GL stack), so
// work that needs a display can begin before it. Held until GTK has opened its own connection:
// a bare X server (Xvfb) resets when its last client leaves, and GTK connecting during the reset
// would fail.
class X11DisplayProbe {
 public:
  // Empty when GTK will not use X or the display does not answer.
  static X11DisplayProbe connect();
  X11DisplayProbe() = default;
  X11DisplayProbe(X11DisplayProbe&& other) noexcept;
  X11DisplayProbe& operator=(X11DisplayProbe&& other) noexcept;
  X11DisplayProbe(const X11DisplayProbe&) = delete;
  X11DisplayProbe& operator=(const X11DisplayProbe&) = delete;
  ~X11DisplayProbe() { close(); }

  bool connected() const { return display_ != nullptr; }
  void close();

 private:
  ::_XDisplay* display_ = nullptr;
};

// GDK takes the startup-notification id out of the environment (DESKTOP_STARTUP_ID) while it
// opens the display; a thread reading the environment at that moment could see it half changed.
// When work begins before GTK's start, the main thread takes the id out first and hands it to GDK
// once the display is open.
class StartupNotificationId {
 public:
  // Takes the id out of the environment, if any. Before any other thread runs.
  static StartupNotificationId take();
  // Hands it to GTK's display, after gtk_init.
  void give_to_display() const;

 private:
  std::string id_;
};

// When GTK's display is an X display, replaces GDK's handler: when any connection of this
// process to the X server breaks, `end` runs on the thread that found out. `end` must not
// return. Called after GTK has opened its display (GDK installs its handler then).
void on_x11_display_loss(std::function<void()> end);

}  // namespace brenvo::shell
