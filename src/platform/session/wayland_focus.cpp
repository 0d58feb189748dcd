/*
 * Turns the toplevel watch's answer into a focus token and keeps the application id and title that
 * belong to it.
 */
#include "platform/session/wayland_focus.h"

#include "platform/wayland/toplevel_focus.h"

namespace brintle::platform {

using wayland::ToplevelFocusWatch;

WaylandFocus::WaylandFocus() : watch_(std::make_unique<ToplevelFocusWatch>()) {}

// Defined here because unique_ptr needs the complete ToplevelFocusWatch type to delete it.
WaylandFocus::~WaylandFocus() = default;

std::optional<std::string> WaylandFocus::token(std::chrono::milliseconds limit) {
  // Cleared first, so a return without a focus leaves no details from an earlier token.
  appId_.clear();
  title_.clear();
  // A compositor without the protocol never gets it; a lost connection is
  // made anew (a compositor that restarted).
  const ToplevelFocusWatch::Status status = watch_->status();
  if (status == ToplevelFocusWatch::Status::Unsupported) return std::nullopt;
  if (status == ToplevelFocusWatch::Status::Lost) watch_ = std::make_unique<ToplevelFocusWatch>();
  const std::optional<wayland::ToplevelFocus> focus = watch_->focus(limit);
  if (!focus) return std::nullopt;
  appId_ = focus->appId;
  title_ = focus->title;
  if (focus->windows.empty()) return std::string("wayland:window=none");
  std::string token = "wayland:window=";
  // Windows 3 and 7 give "wayland:window=3,7"; the order is the watch's own.
  for (size_t i = 0; i < focus->windows.size(); ++i) {
    if (i) token += ',';
    token += std::to_string(focus->windows[i]);
  }
  return token;
}

}  // namespace brintle::platform
