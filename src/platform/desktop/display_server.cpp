/*
 * Picks Wayland when a compositor can be reached and X11 otherwise, without testing whether an X
 * server is there.
 */
#include "platform/desktop/display_server.h"

#include "platform/wayland/wayland_connection.h"

namespace brintle::platform::desktop {

DisplayServer sessionDisplayServer() {
  return wayland::waylandCompositorReachable() ? DisplayServer::Wayland : DisplayServer::X11;
}

const char* displayServerName(DisplayServer server) { return server == DisplayServer::Wayland ? "wayland" : "x11"; }

}  // namespace brintle::platform::desktop
