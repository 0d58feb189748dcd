// Which window has the keyboard focus on an X display, asked over a
// connection of its own (XCB: a server that goes away gives an error here,
// never an exit of the process). Each call connects, asks and disconnects,
// so nothing stays open between dictations. A server that accepts the
// connection but does not answer cannot hold the caller up: the question is
// asked on a thread of its own and given up after `limit` (the thread ends
// when the server answers or the connection breaks). Thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/session/desktop_services.h"

namespace brintle::platform {

// The focus as a token that compares equal while the same window has the
// focus: the window manager's active window (_NET_ACTIVE_WINDOW, when it
// keeps one) and the server's input focus (which also names the root or
// "pointer root" when no window has it). Nothing when the display cannot be
// reached or does not answer within `limit`.
std::optional<std::string> x11FocusToken(const std::string& display,
                                         std::chrono::milliseconds limit = std::chrono::milliseconds(1500));

// The same token with the focused window's WM_CLASS: the active window's,
// else the one of the focus window or of its nearest ancestor that has one
// (empty when none has).
std::optional<FocusedWindow> x11FocusedWindow(const std::string& display,
                                              std::chrono::milliseconds limit = std::chrono::milliseconds(1500));

}  // namespace brintle::platform
