// A client of the desktop portals (xdg-desktop-portal) on the D-Bus session
// bus: the service org.freedesktop.portal.Desktop, object
// /org/freedesktop/portal/desktop.
//
// Portal methods that need the user or the desktop answer later: the call
// returns the object path of a Request, and the answer comes as that
// Request's Response signal (a code and a vardict of results). The path is
// known in advance (.../request/SENDER/TOKEN, the caller choosing TOKEN with
// the "handle_token" option), so the signal is subscribed to before the call
// and no answer can be missed. Waits end at a timeout (the Request is then
// closed) or when the portal leaves the bus.
//
// Used on one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;

namespace brintle::platform::portal {

constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalObject = "/org/freedesktop/portal/desktop";
// The application id the portals know this program by (a program that is
// not sandboxed registers it; it names the installed desktop entry).
constexpr const char* kPortalAppId = "brintle-dictate";

// An "a{sv}" vardict entry of the kinds the portals take.
using VarValue = std::variant<std::string, uint32_t, bool>;
using VarDict = std::vector<std::pair<std::string, VarValue>>;

// Thread-safe: every wait for a portal answer in this process, now and
// later, ends at once unanswered (the process is asked to end while the
// desktop's dialog is open).
void interruptPortalWaits();

// Appends `dict` as an "a{sv}" argument. A negative errno on failure.
int appendVarDict(sd_bus_message* m, const VarDict& dict);

struct PortalResponse {
  enum class Outcome {
    Answered,   // a Response signal arrived; `code` says how
    TimedOut,   // no answer in time, or the wait was interrupted (the Request was closed)
    Gone,       // the portal or the bus went away, or the call failed
  };
  Outcome outcome = Outcome::Gone;
  // 0 success, 1 cancelled by the user, 2 ended another way.
  uint32_t code = 2;
  // Results of the kinds these clients read: strings and object paths,
  // 32-bit unsigned numbers, and the ids and trigger descriptions of a
  // "shortcuts" list (a(sa{sv})).
  std::map<std::string, std::string> strings;
  std::map<std::string, uint32_t> numbers;
  std::vector<std::pair<std::string, std::string>> shortcuts;
  std::string error;  // what went wrong, for a diagnostic, when not answered
  bool granted() const { return outcome == Outcome::Answered && code == 0; }
};

class PortalBus {
 public:
  // Nothing (and `error` set) when no session bus can be reached. The
  // connection is first registered with the portal under kPortalAppId
  // (org.freedesktop.host.portal.Registry, which newer portals need before
  // they bind shortcuts for a program that is not sandboxed; an older portal
  // without it is used as it is).
  static std::unique_ptr<PortalBus> open(std::string& error);
  ~PortalBus();
  PortalBus(const PortalBus&) = delete;
  PortalBus& operator=(const PortalBus&) = delete;

  sd_bus* bus() const { return bus_; }

  // A readable 32-bit unsigned property of one portal interface ("version",
  // "AvailableDeviceTypes"); nothing when the portal is not on the bus or
  // does not offer the interface.
  std::optional<uint32_t> property(const char* interface, const char* name);

  // Calls `method` of `interface` on the portal object with the arguments
  // `appendLeading` appends, then `options` plus a fresh "handle_token", and
  // waits at most `timeout` for the Response.
  PortalResponse request(const char* interface, const char* method,
                         const std::function<int(sd_bus_message*)>& appendLeading, VarDict options,
                         std::chrono::milliseconds timeout);

  // A method call on the portal that answers at once. False (and `error`
  // set) when it failed or the portal is gone.
  bool call(const char* path, const char* interface, const char* method,
            const std::function<int(sd_bus_message*)>& append, std::string& error);

  // Calls `method` once per entry of `appends` (each appends that call's
  // arguments), all sent at once and handled by the portal in order, then
  // waits for every answer. The index of the first call that failed (and
  // `error` set), or appends.size() when all succeeded.
  size_t callInOrder(const char* path, const char* interface, const char* method,
                     const std::vector<std::function<int(sd_bus_message*)>>& appends, std::string& error);

  // Ends a portal session (org.freedesktop.portal.Session.Close); nothing
  // happens when the portal is gone.
  void closeSession(const std::string& sessionHandle);

  // A token for handle_token and session_handle_token, unique in this process.
  std::string newToken();

  // Whether the portal service has left the bus since open().
  bool portalGone() const { return portalGone_; }

  // Handles every message that has arrived. False once the bus connection
  // is gone.
  bool processPending();

 private:
  PortalBus() = default;
  // Processes messages until `done` or the deadline; false at the deadline
  // or when the bus or the portal is gone.
  bool waitFor(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);

  sd_bus* bus_ = nullptr;
  sd_bus_slot* ownerWatch_ = nullptr;
  std::string sender_;  // our unique name as it appears in request paths
  bool portalGone_ = false;
  unsigned tokens_ = 0;
};

}  // namespace brintle::platform::portal
