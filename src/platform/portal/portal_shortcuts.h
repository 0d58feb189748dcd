// The dictation shortcut through the GlobalShortcuts portal
// (org.freedesktop.portal.GlobalShortcuts), for Wayland desktops that give
// programs no global key events.
//
// One session with one shortcut, id "dictate" (preferred trigger
// Shift+Control+Space; the desktop may let the user choose another). The
// desktop tells its activations with the Activated signal; each one is
// delivered as shortcutActivated (a whole gesture, like a Shift double tap).
// Deactivated (the keys released) carries nothing more and is not passed on.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/keyboard_services.h"

struct sd_bus_slot;

namespace brintle::platform::portal {

class PortalBus;

constexpr const char* kDictateShortcutId = "dictate";
constexpr const char* kDictateShortcutTrigger = "<Shift><Control>space";

// Whether the session bus has the portal with the GlobalShortcuts interface.
bool globalShortcutsAvailable();

class PortalShortcutMonitor : public KeyboardMonitor {
 public:
  // A session with the shortcut bound; nothing (and `error` set) when the
  // portal is unreachable or bound nothing. `timeout` bounds each answer
  // (binding may show the desktop's dialog).
  static std::unique_ptr<PortalShortcutMonitor> create(std::string& error,
                                                       std::chrono::milliseconds timeout = std::chrono::minutes(3));
  ~PortalShortcutMonitor() override;
  PortalShortcutMonitor(const PortalShortcutMonitor&) = delete;
  PortalShortcutMonitor& operator=(const PortalShortcutMonitor&) = delete;

  // How the desktop says the shortcut is triggered (empty when it did not say).
  const std::string& triggerDescription() const { return trigger_; }

  int eventFd() const override;
  // False once the portal, the bus or the session is gone.
  bool dispatchEvents(const Handlers& handlers) override;

 private:
  PortalShortcutMonitor(std::unique_ptr<PortalBus> bus, std::string session, std::string trigger);

  std::unique_ptr<PortalBus> bus_;
  std::string session_;
  std::string trigger_;
  sd_bus_slot* activated_ = nullptr;
  sd_bus_slot* closed_ = nullptr;
  int activations_ = 0;  // counted by the signal handler, delivered by dispatchEvents
  bool sessionClosed_ = false;
};

}  // namespace brintle::platform::portal
