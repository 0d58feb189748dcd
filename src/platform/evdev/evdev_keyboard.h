// The Shift double-tap source where the display server gives no global key
// events (Wayland): the kernel's keyboard devices under /dev/input, read
// directly (the user must be allowed to read them, normally by being in the
// `input` group).
//
// EvdevKeyReader turns the `struct input_event` streams of open devices into
// the KeyboardMonitor events, and keeps nothing else: per device, the set of
// modifier keys held (Shift, Control, Alt, Super, AltGr); any other key's
// press (or autorepeat) is passed on as a bare "a key went down", without its
// code, and is not stored. The modifiers of all keyboards are combined, as a
// desktop combines them. A device's stream may end (EOF, or ENODEV when the
// keyboard is unplugged); its held modifiers then count as released. When the
// kernel reports lost events (SYN_DROPPED) everything up to the next
// SYN_REPORT is skipped, the device's held keys are read again, and the
// gesture in progress is abandoned (reported as a key press), since a Shift
// press or another key may have been lost. The devices deliver keys also
// while the session is locked or another one is in the foreground; a
// gesture begun then is spoiled the same way (logind is asked at each
// modifier press).
//
// EvdevKeyboardMonitor opens every keyboard of a device folder (event* nodes
// whose EV_KEY capabilities include a Shift key and the letter keys, probed
// with libevdev) and follows keyboards appearing and vanishing there
// (inotify).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/keyboard_services.h"

namespace brintle::platform::evdev {

// The modifier flag of an evdev key code (KEY_LEFTSHIFT ...): isModifier for
// every modifier key, flag 0 for the lock keys (Caps Lock, Num Lock), which
// play no part.
struct ModifierKey {
  bool isModifier = false;
  uint64_t flag = 0;
};
ModifierKey modifierForKeyCode(unsigned code);

// The modifier keys (with a flag) held on a device now, or nothing when they
// cannot be read.
using HeldModifierQuery = std::function<std::optional<std::set<unsigned>>()>;

// Whether the user's session takes keys now: false while it is locked or
// another session (a virtual terminal) is in the foreground, where the
// devices still deliver every key.
using SessionGate = std::function<bool()>;

// The gate of the login session this program runs in (or the user's
// display session), asked of logind on the system bus; true when logind
// cannot tell.
SessionGate loginSessionGate();

class EvdevKeyReader {
 public:
  EvdevKeyReader();
  ~EvdevKeyReader();
  EvdevKeyReader(const EvdevKeyReader&) = delete;
  EvdevKeyReader& operator=(const EvdevKeyReader&) = delete;

  // Reads `fd` from now on (it is made non-blocking; the reader closes it).
  // `heldAtStart`: modifier keys already down. `query` reads the held keys
  // again after lost events; without one they count as all released.
  void addDevice(int fd, const std::string& name, std::set<unsigned> heldAtStart = {},
                 HeldModifierQuery query = nullptr);
  // Closes a device; its held modifiers count as released.
  void removeDevice(const std::string& name, const KeyboardMonitor::Handlers& handlers);
  bool hasDevice(const std::string& name) const;
  // Asked at each modifier press: a gesture begun while the session takes
  // no keys is spoiled (reported as another key), so no tap comes of it.
  void setSessionGate(SessionGate gate) { gate_ = std::move(gate); }
  size_t deviceCount() const { return devices_.size(); }

  // Readable when a device has events waiting or has ended.
  int eventFd() const { return epoll_; }
  // Reads what every device has waiting and delivers it. Devices whose
  // stream ended are closed.
  void dispatch(const KeyboardMonitor::Handlers& handlers);

 private:
  struct Device {
    int fd = -1;
    std::set<unsigned> held;
    HeldModifierQuery query;
    bool dropping = false;
    std::string partial;  // bytes of an event not read whole yet
  };
  uint64_t flags() const;
  // False once the stream ended.
  bool readDevice(Device& d, const KeyboardMonitor::Handlers& handlers);
  void handleEvent(Device& d, uint16_t type, uint16_t code, int32_t value, const KeyboardMonitor::Handlers& handlers);
  void setHeld(Device& d, std::set<unsigned> held, uint16_t code, const KeyboardMonitor::Handlers& handlers);
  void close(std::map<std::string, Device>::iterator it, const KeyboardMonitor::Handlers& handlers);

  int epoll_ = -1;
  std::map<std::string, Device> devices_;
  SessionGate gate_;
};

// Whether a device's key capabilities make it a keyboard: a Shift key and
// every letter key.
bool looksLikeKeyboard(const std::function<bool(unsigned code)>& hasKey);

// The keyboard state where the display server has none to give (Wayland):
// whether a Shift or Control key is down on any keyboard of the device
// folder, asked of the kernel (EVIOCGKEY) at each call. Keyboards that go
// away count as released.
class EvdevKeyboardState : public KeyboardState {
 public:
  // Every keyboard of `folder` this user may read (kept open); nothing when
  // there is none.
  static std::unique_ptr<EvdevKeyboardState> open(const std::string& folder = "/dev/input");
  // One query per keyboard (tests); `fds` are closed with the state.
  explicit EvdevKeyboardState(std::vector<HeldModifierQuery> queries, std::vector<int> fds = {});
  ~EvdevKeyboardState() override;
  EvdevKeyboardState(const EvdevKeyboardState&) = delete;
  EvdevKeyboardState& operator=(const EvdevKeyboardState&) = delete;
  bool shiftOrControlHeld() override;

 private:
  std::vector<HeldModifierQuery> queries_;
  std::vector<int> fds_;
};

class EvdevKeyboardMonitor : public KeyboardMonitor {
 public:
  // Every keyboard of `folder`. Nothing (and `error` set, one line naming
  // the `input` group and the `brintle-dictate toggle` binding) when none
  // can be opened.
  static std::unique_ptr<EvdevKeyboardMonitor> open(std::string& error, const std::string& folder = "/dev/input");
  ~EvdevKeyboardMonitor() override;
  int eventFd() const override { return epoll_; }
  bool dispatchEvents(const Handlers& handlers) override;
  size_t keyboardCount() const { return reader_.deviceCount(); }

 private:
  enum class Opened { Keyboard, NotKeyboard, Denied, Failed };
  explicit EvdevKeyboardMonitor(std::string folder);
  Opened tryOpen(const std::string& name);
  void handleFolderChanges(const Handlers& handlers);

  std::string folder_;
  EvdevKeyReader reader_;
  int inotify_ = -1;
  int epoll_ = -1;
};

}  // namespace brintle::platform::evdev
