#pragma once
// The loss of the X display connection. Xlib reports it to one process-wide handler, which must
// not return; GDK installs one that ends the process at once, so nothing of the host's own
// clean-up would run.

#include <functional>

namespace brenvo::shell {

// When GTK's display is an X display, replaces GDK's handler: when any connection of this
// process to the X server breaks, `end` runs on the thread that found out. `end` must not
// return. Called after GTK has opened its display (GDK installs its handler then).
void on_x11_display_loss(std::function<void()> end);

}  // namespace brenvo::shell
