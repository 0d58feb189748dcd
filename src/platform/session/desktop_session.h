// The desktop session's services for the dictation host, as real I/O: the
// keyboard focus read from X11 (x11_focus.h) or, on a Wayland session, from
// the compositor where it tells (wayland_focus.h: the wlroots compositors;
// nothing on GNOME and KDE, where typing goes to whichever window has the
// focus), the clipboard
// through xclip on X11 and wl-copy (wl-clipboard) on Wayland (both keep
// serving the text after the host exits),
// notifications (notifications.h), whether the audio server's socket accepts
// connections, and the first-start mark in a state file. One thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/session/desktop_services.h"
#include "platform/session/notifications.h"

namespace brintle::platform {

class DesktopSessionServices : public DesktopServices {
 public:
  // Notifications go to `n` (none when null); not owned.
  virtual void setNotifier(DesktopNotifier* n) = 0;
};

// The session's services. `x11Display` names the X display whose focus is
// read (empty: the focus is not told by X11); `stateFile` is where the first
// start is remembered (none: every start counts as the first); `wayland`: the
// session's display server is Wayland (platform/desktop/display_server.h
// decides), so the clipboard and the focus are the compositor's (WAYLAND_DISPLAY),
// not the X display's.
std::unique_ptr<DesktopSessionServices> openDesktopSession(std::string x11Display, std::optional<std::string> stateFile,
                                                           bool wayland);

// Whether a session bus is there to carry notifications
// (DBUS_SESSION_BUS_ADDRESS, or a bus socket in XDG_RUNTIME_DIR).
bool sessionBusAvailable();

}  // namespace brintle::platform
