// Typing through the RemoteDesktop portal (org.freedesktop.portal
// .RemoteDesktop), for Wayland desktops that give ordinary clients no
// virtual keyboard (GNOME's Mutter, KDE's KWin).
//
// A session is created, a keyboard is asked for (SelectDevices with types =
// KEYBOARD and persist_mode = 2, "until revoked"), and Start lets the desktop
// ask the user once. The grant's restore token is kept in a private file
// (restoreTokenPath(), mode 0600 in a 0700 folder) and sent with the next
// SelectDevices, so later sessions start without asking again; a token is
// good for one session, so each grant's new token replaces the file, and a
// refused or failed grant removes it.
//
// Each character goes out as a press and a release of its key symbol
// (NotifyKeyboardKeysym); the desktop turns the symbol into a key of its own
// keymap. Each event is a method call; the calls of one piece of text go out
// together (the portal handles them in order) and every answer is awaited
// before the next piece, so a portal that has gone is noticed within the
// piece: from the first event it did not take on, nothing more is typed and
// the characters left are counted as not typed.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/keyboard_services.h"

namespace brintle::platform::portal {

class PortalBus;

// $XDG_STATE_HOME/brintle/remote-desktop-restore-token, or under
// ~/.local/state when XDG_STATE_HOME is unset or not absolute. Nothing
// without either.
std::optional<std::filesystem::path> restoreTokenPath();
// The stored token: nothing when the file is missing, not a regular file,
// over 4 KiB or empty.
std::optional<std::string> readRestoreToken(const std::filesystem::path& path);
// Replaces the file atomically (created 0600, its folder 0700). False on failure.
bool writeRestoreToken(const std::filesystem::path& path, const std::string& token);

// Whether the session bus has the portal with a keyboard among its
// RemoteDesktop device types.
bool remoteDesktopKeyboardAvailable();

class PortalKeySynthesizer : public KeySynthesizer {
 public:
  // How long the desktop may take to answer: the requests that need no
  // user, and Start (which may show the permission dialog).
  struct Timeouts {
    std::chrono::milliseconds setup{30'000};
    std::chrono::milliseconds grant{180'000};
  };
  // A started session with a keyboard; nothing (and `error` set) when the
  // portal is unreachable or the user refused or cancelled the grant.
  static std::unique_ptr<PortalKeySynthesizer> create(std::string& error, const Timeouts& timeouts);
  static std::unique_ptr<PortalKeySynthesizer> create(std::string& error) { return create(error, Timeouts{}); }
  ~PortalKeySynthesizer() override;
  PortalKeySynthesizer(const PortalKeySynthesizer&) = delete;
  PortalKeySynthesizer& operator=(const PortalKeySynthesizer&) = delete;

  bool typeCharacters(const std::u32string& characters) override;
  bool pressReturn() override;
  size_t charactersNotTyped() const override { return notTyped_; }
  std::string notTypedReason() const override;

 private:
  PortalKeySynthesizer(std::unique_ptr<PortalBus> bus, std::string session);
  // A press and a release of each key symbol, all sent at once; how many
  // keys the portal took in full (fewer marks the session lost).
  size_t tap(const std::vector<uint32_t>& keysyms);

  std::unique_ptr<PortalBus> bus_;
  std::string session_;
  bool lost_ = false;
  std::string lostReason_;
  size_t notTyped_ = 0;
};

}  // namespace brintle::platform::portal
