// Which display server the desktop session runs, decided by one rule for
// every program: Wayland when WAYLAND_DISPLAY names a compositor that accepts
// a connection, X11 otherwise. A WAYLAND_DISPLAY left over from an ended
// session (or exported into an X11 one) thus counts for nothing, and an X11
// application on a Wayland desktop (XWayland, DISPLAY set too) still gets
// Wayland. Thread-safe; each call asks the compositor again.
#pragma once

namespace brintle::platform::desktop {

enum class DisplayServer { X11, Wayland };

DisplayServer sessionDisplayServer();
const char* displayServerName(DisplayServer server);  // "x11", "wayland"

}  // namespace brintle::platform::desktop
