// Desktop notifications through the freedesktop notification service on the
// session bus (libnotify). A notification service that is slow or missing
// never holds up the caller: notifications are sent from a thread of their
// own, in order; `notifyAndWait` waits for its own one at most `limit`.
// Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace brintle::platform {

class DesktopNotifier {
 public:
  enum class Urgency { Normal, Critical };

  // `appName` is the sender the service shows; `iconName` an icon name or
  // path (may be empty).
  DesktopNotifier(std::string appName, std::string iconName);
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  void notify(const std::string& summary, const std::string& body, Urgency urgency = Urgency::Normal);
  // True when the service took the notification within `limit`.
  bool notifyAndWait(const std::string& summary, const std::string& body, Urgency urgency,
                     std::chrono::milliseconds limit);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace brintle::platform
