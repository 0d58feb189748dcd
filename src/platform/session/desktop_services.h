// The desktop session's services the dictation host uses (the keyboard
// focus, the clipboard, notifications, the audio server, the first start),
// as an interface: the host's controller sees only this, so it stays free of
// I/O and is tested with fakes; desktop_session.h is the real one.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace brintle::platform {

// The window with the keyboard focus: its token (equal for the same window)
// and the application it belongs to, as the window system names it (on X11
// the WM_CLASS instance and class; empty when not told).
struct FocusedWindow {
  std::string token;
  std::string appClass;     // X11: the WM_CLASS class ("XTerm"); Wayland: the app id ("foot")
  std::string appInstance;  // X11: the WM_CLASS instance ("xterm"); Wayland: the app id
};

// The desktop around the dictation, as the controller needs it.
class DesktopServices {
 public:
  virtual ~DesktopServices() = default;
  // The window that has the keyboard focus, as a token that is equal for the
  // same window; nothing when it cannot be told.
  virtual std::optional<std::string> focusedWindow() = 0;
  // The same, with the window's application where the session tells it (by
  // default the token alone).
  virtual std::optional<FocusedWindow> focusedWindowWithClass() {
    std::optional<std::string> token = focusedWindow();
    if (!token) return std::nullopt;
    return FocusedWindow{std::move(*token), {}, {}};
  }
  // Puts the text on the clipboard (CLIPBOARD and PRIMARY); false with
  // `error` when it could not.
  virtual bool copyToClipboard(const std::string& text, std::string& error) = 0;
  // A desktop notification, for what the panel cannot show for long enough.
  virtual void notify(const std::string& title, const std::string& body) = 0;
  // Whether an audio server accepts connections: tells "no microphone" from
  // "no audio server".
  virtual bool audioServerRunning() = 0;
  // True when the host runs for the first time for this user (the hint on
  // how to dictate is shown then); the answer is remembered.
  virtual bool firstStart() = 0;
};

}  // namespace brintle::platform
