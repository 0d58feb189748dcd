// Which window has the keyboard focus on a Wayland session, as a token for
// the focus check of the dictation host (desktop_services.h): on the
// wlroots compositors (sway, Hyprland, river, labwc, Wayfire...) the active
// toplevel, read through their foreign-toplevel management protocol
// (platform/wayland/toplevel_focus.h). GNOME (Mutter) and KDE Plasma (KWin)
// do not offer that protocol to ordinary clients: there the focus cannot be
// told, and the token is nothing (the host then types without the check).
//
// The source keeps its connection for its whole life, so a window's token
// stays the same from one question to the next; when the connection breaks
// (the compositor restarted), the next question connects anew and every
// window gets a new token (a focus seen before and after cannot be
// compared, so it counts as changed). Used on one thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace brintle::platform {

namespace wayland {
class ToplevelFocusWatch;
}

class WaylandFocus {
 public:
  // Starts watching the compositor WAYLAND_DISPLAY names (the connection is
  // made on the watch's own thread).
  WaylandFocus();
  ~WaylandFocus();
  WaylandFocus(const WaylandFocus&) = delete;
  WaylandFocus& operator=(const WaylandFocus&) = delete;

  // "wayland:window=<n>" for the active toplevel (its number for as long as
  // the watch runs; several numbers when several seats have one),
  // "wayland:window=none" when no toplevel is active (a panel or launcher
  // has the focus); nothing when the compositor does not tell or does not
  // answer within `limit`.
  std::optional<std::string> token(std::chrono::milliseconds limit = std::chrono::milliseconds(1500));
  // The active window's application id and title at the last token, for
  // messages (empty when there was none).
  const std::string& appId() const { return appId_; }
  const std::string& title() const { return title_; }

 private:
  std::unique_ptr<wayland::ToplevelFocusWatch> watch_;
  std::string appId_, title_;
};

}  // namespace brintle::platform
