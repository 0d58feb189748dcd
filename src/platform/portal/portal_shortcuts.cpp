/*
 * Binds one global shortcut through the portal and reports its activations to the program's event
 * loop. PortalShortcutMonitor::create makes a session, subscribes to its signals and then binds
 * the shortcut. The signal handlers only record what happened, in a counter and a flag;
 * dispatchEvents processes the bus messages that run them and then calls the program's handler
 * once per counted activation. The handlers hold a plain pointer to the monitor, so their slots
 * are released in its destructor.
 */
#include "platform/portal/portal_shortcuts.h"

#include <systemd/sd-bus.h>

#include <cstring>

#include "platform/portal/portal_bus.h"

namespace brintle::platform::portal {

namespace {
constexpr const char* kGlobalShortcuts = "org.freedesktop.portal.GlobalShortcuts";
}  // namespace

bool globalShortcutsAvailable() {
  std::string error;
  auto bus = PortalBus::open(error);
  // Only the presence of the version property matters, not its value: it shows that the interface
  // is offered.
  return bus && bus->property(kGlobalShortcuts, "version").has_value();
}

std::unique_ptr<PortalShortcutMonitor> PortalShortcutMonitor::create(std::string& error,
                                                                     std::chrono::milliseconds timeout) {
  auto bus = PortalBus::open(error);
  if (!bus) return nullptr;
  if (!bus->property(kGlobalShortcuts, "version")) {
    error = "the desktop portal offers no global shortcuts (org.freedesktop.portal.GlobalShortcuts)";
    return nullptr;
  }
  const PortalResponse created =
      bus->request(kGlobalShortcuts, "CreateSession", {}, {{"session_handle_token", bus->newToken()}}, timeout);
  const std::string session = created.strings.count("session_handle") ? created.strings.at("session_handle") : "";
  if (!created.granted() || session.empty()) {
    error = "the desktop portal made no shortcut session" + (created.error.empty() ? "" : ": " + created.error);
    return nullptr;
  }
  // The monitor owns the bus and the session from here on, so each failure return below closes the
  // session through its destructor. The trigger is filled in after the bind.
  std::unique_ptr<PortalShortcutMonitor> monitor(new PortalShortcutMonitor(std::move(bus), session, ""));
  PortalBus& b = *monitor->bus_;
  // Subscribed before binding, so no activation after the bind is missed.
  int r = sd_bus_match_signal(
      b.bus(), &monitor->activated_, nullptr, kPortalObject, kGlobalShortcuts, "Activated",
      [](sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<PortalShortcutMonitor*>(userdata);
        const char *sessionHandle = nullptr, *id = nullptr;
        // Only the first two arguments of the signal are read. Activations of another session or
        // another shortcut id are ignored.
        if (sd_bus_message_read(m, "os", &sessionHandle, &id) >= 0 && self->session_ == sessionHandle &&
            !std::strcmp(id, kDictateShortcutId))
          ++self->activations_;
        // Zero lets sd-bus go on to other handlers that match the message.
        return 0;
      },
      monitor.get());
  if (r >= 0)
    r = sd_bus_match_signal(
        b.bus(), &monitor->closed_, nullptr, session.c_str(), "org.freedesktop.portal.Session", "Closed",
        [](sd_bus_message*, void* userdata, sd_bus_error*) {
          static_cast<PortalShortcutMonitor*>(userdata)->sessionClosed_ = true;
          return 0;
        },
        monitor.get());
  if (r < 0) {
    // sd-bus returns failures as negative errno values, hence the sign change for strerror.
    error = std::string("cannot subscribe to the portal's shortcut signals (") + std::strerror(-r) + ")";
    return nullptr;
  }

  const PortalResponse bound = b.request(
      kGlobalShortcuts, "BindShortcuts",
      [&](sd_bus_message* m) {
        int e = sd_bus_message_append(m, "o", session.c_str());
        // An array holding a single struct of id and options. Each step runs only if the one
        // before succeeded, and the containers are closed innermost first.
        if (e >= 0) e = sd_bus_message_open_container(m, 'a', "(sa{sv})");
        if (e >= 0) e = sd_bus_message_open_container(m, 'r', "sa{sv}");
        if (e >= 0) e = sd_bus_message_append(m, "s", kDictateShortcutId);
        if (e >= 0)
          e = appendVarDict(m, {{"description", std::string("Start or stop dictation")},
                                {"preferred_trigger", std::string(kDictateShortcutTrigger)}});
        if (e >= 0) e = sd_bus_message_close_container(m);
        if (e >= 0) e = sd_bus_message_close_container(m);
        if (e >= 0) e = sd_bus_message_append(m, "s", "");  // parent_window: none
        return e;
      },
      {}, timeout);
  if (!bound.granted()) {
    error = bound.outcome == PortalResponse::Outcome::Answered
                ? "the desktop did not bind the dictation shortcut"
                : "the desktop portal did not bind the dictation shortcut: " + bound.error;
    return nullptr;
  }
  bool found = false;
  // A granted answer may still lack the shortcut, so its id has to appear in the returned list
  // before the monitor is handed out.
  for (const auto& [id, trigger] : bound.shortcuts) {
    if (id != kDictateShortcutId) continue;
    found = true;
    monitor->trigger_ = trigger;
  }
  if (!found) {
    error = "the desktop bound no dictation shortcut";
    return nullptr;
  }
  return monitor;
}

PortalShortcutMonitor::PortalShortcutMonitor(std::unique_ptr<PortalBus> bus, std::string session, std::string trigger)
    : bus_(std::move(bus)), session_(std::move(session)), trigger_(std::move(trigger)) {}

PortalShortcutMonitor::~PortalShortcutMonitor() {
  // The slots go before bus_, which is destroyed after this body. Either may still be null when
  // create() failed early, which sd_bus_slot_unref accepts.
  sd_bus_slot_unref(activated_);
  sd_bus_slot_unref(closed_);
  // A session that the portal has already closed is not closed again.
  if (!sessionClosed_) bus_->closeSession(session_);
}

int PortalShortcutMonitor::eventFd() const { return sd_bus_get_fd(bus_->bus()); }

bool PortalShortcutMonitor::dispatchEvents(const Handlers& handlers) {
  // The result is kept instead of returned at once, so activations that arrived before the
  // connection was lost are still delivered below.
  const bool connected = bus_->processPending();
  // The counter is drained even when no handler is set, so old activations do not pile up for a
  // later call.
  for (; activations_ > 0; --activations_)
    if (handlers.shortcutActivated) handlers.shortcutActivated();
  return connected && !bus_->portalGone() && !sessionClosed_;
}

}  // namespace brintle::platform::portal
