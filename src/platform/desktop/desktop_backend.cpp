/*
 * Maps a display server onto concrete keyboard, paste and overlay back ends. A caller settles on a
 * DisplayServer with chooseDisplayServer and passes it to the open functions, which return objects
 * behind common interfaces. X11 serves everything over an X connection, while Wayland tries
 * alternatives in turn: evdev devices, the desktop portals and the compositor's own protocols. A
 * failed opening gives an empty result, with `error` handed down to the back end or filled here.
 */
#include "platform/desktop/desktop_backend.h"

#include "platform/evdev/evdev_keyboard.h"
#include "platform/portal/portal_bus.h"
#include "platform/portal/portal_keyboard.h"
#include "platform/portal/portal_shortcuts.h"
#include "platform/wayland/wayland_connection.h"
#include "platform/wayland/wayland_keyboard.h"
#include "platform/wayland/wayland_overlay.h"
#include "platform/x11/x11_keyboard.h"
#include "platform/x11/x11_overlay.h"

namespace brintle::platform::desktop {

std::optional<DisplayServer> chooseDisplayServer(const std::vector<std::string>& args, std::string& error) {
  std::optional<std::string> requested;
  // The bound i + 1 keeps args[i + 1] in range, so a trailing "--backend" without a value is
  // ignored and the session decides. Later options overwrite earlier ones: "--backend x11
  // --backend wayland" gives Wayland.
  for (size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == "--backend") requested = args[i + 1];
  if (requested) {
    if (*requested == "x11") return DisplayServer::X11;
    if (*requested == "wayland") return DisplayServer::Wayland;
    error = "unknown --backend \"" + *requested + "\" (x11 or wayland)";
    return std::nullopt;
  }
  return sessionDisplayServer();
}

std::unique_ptr<KeyboardMonitor> openKeyboardMonitor(DisplayServer server, std::string& error) {
  if (server == DisplayServer::Wayland) {
    // Wayland gives programs no global key events: the keyboards themselves
    // where the user may read them, else the shortcut GNOME and KDE bind for
    // the program through their portal.
    std::string keyboardsError;
    // The evdev reason goes into its own string because the portal attempt writes to `error`; when
    // both fail, the two texts are joined so the user sees each obstacle.
    if (auto monitor = evdev::EvdevKeyboardMonitor::open(keyboardsError)) return monitor;
    if (portal::globalShortcutsAvailable()) {
      if (auto monitor = portal::PortalShortcutMonitor::create(error)) return monitor;
      error = keyboardsError + "; " + error;
      return nullptr;
    }
    // Without a portal, the evdev reason is the only one there is to report.
    error = keyboardsError;
    return nullptr;
  }
  auto connection = x11::X11Connection::open(error);
  if (!connection) return nullptr;
  return x11::X11KeyboardMonitor::create(connection, error);
}

std::optional<PasteServices> openPasteServices(DisplayServer server, std::string& error) {
  PasteServices s;
  if (server == DisplayServer::Wayland) {
    auto connection = wayland::WaylandConnection::open(error);
    if (!connection) return std::nullopt;
    // Without a virtual keyboard (GNOME, KDE) the RemoteDesktop portal types.
    if (!connection->virtualKeyboardManager() && portal::remoteDesktopKeyboardAvailable())
      s.synthesizer = portal::PortalKeySynthesizer::create(error);
    else
      s.synthesizer = wayland::WaylandKeySynthesizer::create(connection, error);
    // Covers both branches above. With neither a virtual keyboard manager nor a portal, the
    // Wayland synthesizer is still the one tried, and it receives `error`.
    if (!s.synthesizer) return std::nullopt;
    // Wayland tells programs nothing of held keys; the keyboards themselves
    // do, for users who may read them (the `input` group).
    if (auto keyboards = evdev::EvdevKeyboardState::open())
      s.keyboard = std::move(keyboards);
    else
      s.keyboard = std::make_unique<wayland::WaylandKeyboardState>();
    return s;
  }
  auto connection = x11::X11Connection::open(error);
  if (!connection) return std::nullopt;
  s.synthesizer = x11::X11KeySynthesizer::create(connection);
  if (!s.synthesizer) {
    // This create takes no `error` argument, so the message for a null result is supplied here.
    error = "the X server has no XTEST extension";
    return std::nullopt;
  }
  // Shares the synthesizer's connection, so paste on X11 uses a single one for typing and for
  // asking about held keys.
  s.keyboard = std::make_unique<x11::X11KeyboardState>(connection);
  return s;
}

void interruptOpening() { portal::interruptPortalWaits(); }

namespace {

// Puts the X11 window and screen query behind OverlayBackend. Both share one connection, and the
// events to poll for are the window's.
class X11Overlay : public OverlayBackend {
 public:
  explicit X11Overlay(std::shared_ptr<x11::X11Connection> c)
      : window_(std::make_shared<x11::X11OverlayWindow>(c)), screens_(std::make_shared<x11::X11ScreenQuery>(c)) {}
  std::shared_ptr<OverlayView> view() override { return window_; }
  std::shared_ptr<ScreenQuery> screens() override { return screens_; }
  int eventFd() const override { return window_->eventFd(); }
  bool dispatchEvents() override {
    window_->dispatchEvents();
    return true;
  }

 private:
  std::shared_ptr<x11::X11OverlayWindow> window_;
  std::shared_ptr<x11::X11ScreenQuery> screens_;
};

// The Wayland counterpart, which polls the connection's descriptor instead of one from the window.
// Dispatching goes through the window, whose result is passed on so the caller learns when the
// display is gone.
class WaylandOverlay : public OverlayBackend {
 public:
  explicit WaylandOverlay(std::shared_ptr<wayland::WaylandConnection> c)
      : connection_(c),
        window_(std::make_shared<wayland::WaylandOverlayWindow>(c)),
        screens_(std::make_shared<wayland::WaylandScreenQuery>(c)) {}
  std::shared_ptr<OverlayView> view() override { return window_; }
  std::shared_ptr<ScreenQuery> screens() override { return screens_; }
  int eventFd() const override { return connection_->fd(); }
  bool dispatchEvents() override { return window_->dispatchEvents(); }
  // Overrides the default of false: when the window reports pending output, the main loop must
  // also wait for eventFd() to become writable.
  bool wantsWritable() const override { return window_->wantsWritable(); }

 private:
  std::shared_ptr<wayland::WaylandConnection> connection_;
  std::shared_ptr<wayland::WaylandOverlayWindow> window_;
  std::shared_ptr<wayland::WaylandScreenQuery> screens_;
};

}  // namespace

std::unique_ptr<OverlayBackend> openOverlay(DisplayServer server, std::string& error, std::string& warning) {
  if (server == DisplayServer::Wayland) {
    auto connection = wayland::WaylandConnection::open(error);
    if (!connection) return nullptr;
    // A missing layer shell is no failure: `warning` is set, `error` is left alone and the back
    // end is still returned, so callers have to look at both strings.
    if (!connection->layerShell())
      warning = "the compositor offers no layer shell (zwlr_layer_shell_v1): dictation runs without the panel";
    return std::make_unique<WaylandOverlay>(connection);
  }
  auto connection = x11::X11Connection::open(error);
  if (!connection) return nullptr;
  return std::make_unique<X11Overlay>(connection);
}

}  // namespace brintle::platform::desktop
