// Which window has the keyboard focus on an X display, asked over a
// connection of its own (XCB: a server that goes away gives an error here,
// never an exit of the process). Each call connects, asks and disconnects,
// so nothing stays open between dictations. Thread-safe.
#pragma once

#include <optional>
#include <string>

namespace brintle::platform {

// Whether the X server of `display` accepts a connection; `error` says why
// not.
bool x11DisplayReachable(const std::string& display, std::string& error);

// The focus as a token that compares equal while the same window has the
// focus: the window manager's active window (_NET_ACTIVE_WINDOW, when it
// keeps one) and the server's input focus (which also names the root or
// "pointer root" when no window has it). Nothing when the display cannot be
// reached.
std::optional<std::string> x11FocusToken(const std::string& display);

}  // namespace brintle::platform
