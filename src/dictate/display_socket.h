// The display server's socket, whose end means the end of the desktop
// session: where a local X display listens, and whether anything still
// accepts connections there.
#pragma once

#include <optional>
#include <string>

namespace brintle::dictate {

// The X server socket of a local display; the desktop session counts as
// ended when a desktop child has ended and nothing accepts connections there (":0", ":1.0", "unix:2" →
// "/tmp/.X11-unix/X<n>"); nothing for a remote or unparsable display.
std::optional<std::string> localDisplaySocket(const std::string& display);

// Whether an X server listens on this socket (a crashed server leaves the
// file behind, so the file alone does not tell). The connection is closed at
// once, before any request.
bool acceptsConnections(const std::string& path);

}  // namespace brintle::dictate
