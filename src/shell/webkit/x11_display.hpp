#pragma once
// The X display: whether GTK will reach it, known before GTK starts, and the loss of the
// connection. Xlib reports a lost connection to one process-wide handler, which must not return;
// GDK installs one that ends the process at once, so nothing of the host's own clean-up would run.

#include <functional>
#include <string>

namespace brenvo::shell {

// True when GTK will use X (no Wayland display and GDK_BACKEND unset or "x11") and the display in
// DISPLAY accepts a connection. Costs one connection, opened and closed; GTK's own start takes
// much longer (it loads the GL stack), so this lets work that needs a display begin before it.
bool x11_display_reachable();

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
