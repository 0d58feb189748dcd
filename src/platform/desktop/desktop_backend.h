// The display-server back ends of the desktop commands (hotkey, paste,
// overlay), chosen at run time: the session's display server
// (display_server.h), or the one named by a "--backend x11|wayland" option. This is the only place that names the back
// ends; the commands see the keyboard and overlay interfaces alone.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/display_server.h"
#include "platform/keyboard_services.h"
#include "platform/overlay_window.h"

namespace brintle::platform::desktop {

// The back end for a command's arguments: the value of the last "--backend"
// option ("x11" or "wayland"), else the session's. Nothing (and `error` set)
// for an unknown value.
std::optional<DisplayServer> chooseDisplayServer(const std::vector<std::string>& args, std::string& error);

// The hotkey's keyboard monitor. Nothing (and `error` set, one line) when the
// back end has no source of key events.
std::unique_ptr<KeyboardMonitor> openKeyboardMonitor(DisplayServer server, std::string& error);

// What paste needs; present only when key events can be synthesised.
struct PasteServices {
  std::unique_ptr<KeySynthesizer> synthesizer;
  std::unique_ptr<KeyboardState> keyboard;
};
std::optional<PasteServices> openPasteServices(DisplayServer server, std::string& error);
// Thread-safe: an openPasteServices that waits for the user (the desktop
// portal's permission dialog) gives up at once, now and later.
void interruptOpening();

// The overlay panel with its screens and the events its window needs handled
// on the main loop.
class OverlayBackend {
 public:
  virtual ~OverlayBackend() = default;
  virtual std::shared_ptr<OverlayView> view() = 0;
  virtual std::shared_ptr<ScreenQuery> screens() = 0;
  // Becomes readable when window events are waiting; -1 when there are none.
  virtual int eventFd() const = 0;
  // Handles the waiting window events. False once the display is gone.
  virtual bool dispatchEvents() = 0;
  // True while output waits for room on the display connection: then
  // dispatchEvents() is also due once eventFd() becomes writable.
  virtual bool wantsWritable() const { return false; }
};
// Nothing (and `error` set) when the display cannot be reached at all. A
// display that cannot show the panel still gives a back end whose panel
// draws nothing (`warning` says why, one line), so the rest works.
std::unique_ptr<OverlayBackend> openOverlay(DisplayServer server, std::string& error, std::string& warning);

}  // namespace brintle::platform::desktop
