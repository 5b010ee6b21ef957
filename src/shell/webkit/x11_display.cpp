/*
 * Opens a trial X connection before GTK starts, moves the startup-notification id from the
 * environment to GDK, and sends a lost X connection to a host-supplied action. connect opens the
 * connection only when the environment points GTK at X, and the probe closes it when destroyed or
 * reassigned. on_x11_display_loss stores the action in a process-wide slot that on_io_error reads.
 */
#include "shell/webkit/x11_display.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace brenvo::shell {
namespace {

std::function<void()>& display_loss_action() {
  // Never deleted, so the slot still exists while static destructors run at exit.
  static auto* action = new std::function<void()>();  // lives as long as any thread may use it
  return *action;
}

int on_io_error(Display* display) {
  std::fprintf(stderr, "Brenvo lost its connection to the display %s\n",
               display != nullptr ? DisplayString(display) : "(unknown)");
  std::fflush(stderr);
  // An empty action is skipped, and the process exits with status 1.
  if (auto& action = display_loss_action()) action();
  // Not reached: the action ends the process. Xlib would end it without a word otherwise.
  std::_Exit(1);
}

bool set(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as unset, so DISPLAY="" skips the probe.
  return value != nullptr && *value != '\0';
}

}  // namespace

X11DisplayProbe X11DisplayProbe::connect() {
  X11DisplayProbe probe;
  if (set("WAYLAND_DISPLAY") || !set("DISPLAY")) return probe;
  // "wayland" or "x11,wayland" leaves the probe empty, and only exactly "x11" goes on.
  if (const char* backend = std::getenv("GDK_BACKEND"); backend != nullptr && std::string_view(backend) != "x11") {
    return probe;
  }
  probe.display_ = XOpenDisplay(nullptr);
  return probe;
}

X11DisplayProbe::X11DisplayProbe(X11DisplayProbe&& other) noexcept
    : display_(std::exchange(other.display_, nullptr)) {}

X11DisplayProbe& X11DisplayProbe::operator=(X11DisplayProbe&& other) noexcept {
  if (this != &other) {
    // Releases any connection already held before taking the other's.
    close();
    display_ = std::exchange(other.display_, nullptr);
  }
  return *this;
}

void X11DisplayProbe::close() {
  if (display_ != nullptr) XCloseDisplay(std::exchange(display_, nullptr));
}

StartupNotificationId StartupNotificationId::take() {
  StartupNotificationId taken;
  if (const char* id = std::getenv("DESKTOP_STARTUP_ID")) taken.id_ = id;
  ::unsetenv("DESKTOP_STARTUP_ID");
  return taken;
}

void StartupNotificationId::give_to_display() const {
  GdkDisplay* display = gdk_display_get_default();
  // An id that is not valid UTF-8 is dropped.
  if (id_.empty() || !GDK_IS_X11_DISPLAY(display) || !g_utf8_validate(id_.c_str(), -1, nullptr)) return;
  gdk_x11_display_set_startup_notification_id(display, id_.c_str());
}

void on_x11_display_loss(std::function<void()> end) {
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return;
  display_loss_action() = std::move(end);
  XSetIOErrorHandler(&on_io_error);
}

}  // namespace brenvo::shell
