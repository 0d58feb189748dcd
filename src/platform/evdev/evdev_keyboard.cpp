/*
 * Reads key events straight from the kernel's event nodes and reduces them to modifier flag
 * changes and anonymous key-down notices. EvdevKeyboardMonitor scans a folder, opens the nodes
 * that look like keyboards and gives their descriptors to EvdevKeyReader, which owns them and
 * tracks held modifiers per device. Each dispatch drains the keys first and then the folder's
 * inotify changes, adding or removing keyboards. A gate backed by logind cancels gestures while
 * the session is inactive or locked. EvdevKeyboardState stands apart: it follows no events and
 * asks the kernel for the held keys on demand.
 */
#include "platform/evdev/evdev_keyboard.h"

#include <dirent.h>
#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace brintle::platform::evdev {

namespace {

// The modifier keys and the flag each stands for. Right Alt is AltGr on most
// layouts. The lock keys are modifiers without a flag.
struct ModifierEntry {
  unsigned code;
  uint64_t flag;
};
// A flag of 0 marks a key that is a modifier but must count neither as typing nor as held. Right
// Alt maps to Function, so AltGr is not mistaken for Option.
constexpr ModifierEntry kModifierTable[] = {
    {KEY_LEFTSHIFT, ModifierFlag::Shift},  {KEY_RIGHTSHIFT, ModifierFlag::Shift},
    {KEY_LEFTCTRL, ModifierFlag::Control}, {KEY_RIGHTCTRL, ModifierFlag::Control},
    {KEY_LEFTALT, ModifierFlag::Option},   {KEY_RIGHTALT, ModifierFlag::Function},
    {KEY_LEFTMETA, ModifierFlag::Command}, {KEY_RIGHTMETA, ModifierFlag::Command},
    {KEY_FN, ModifierFlag::Function},      {KEY_CAPSLOCK, 0},
    {KEY_NUMLOCK, 0},                      {KEY_SCROLLLOCK, 0},
};

constexpr unsigned kLetterKeys[] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                    KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                                    KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};

// Keys, as opposed to the mouse, joystick and other buttons that share the
// EV_KEY code space.
bool isKeyboardKey(unsigned code) {
  // The gaps between the three ranges are the button blocks. BTN_LEFT, for example, lies between
  // BTN_MISC and KEY_OK, so a mouse click does not count as typing.
  return (code > KEY_RESERVED && code < BTN_MISC) || (code >= KEY_OK && code < BTN_DPAD_UP) ||
         (code >= KEY_ALS_TOGGLE && code < BTN_TRIGGER_HAPPY);
}

// The modifier keys with a flag that the kernel says are down on `fd`.
std::optional<std::set<unsigned>> heldModifiersOf(int fd) {
  // One bit per key code, packed into words, with one spare word for rounding. With 64-bit words,
  // KEY_RIGHTALT (100) is bit 36 of word 1.
  unsigned long bits[KEY_CNT / (CHAR_BIT * sizeof(unsigned long)) + 1] = {};
  // A failed query gives nothing rather than an empty set, so callers can tell "unknown" from "no
  // modifier held".
  if (ioctl(fd, EVIOCGKEY(sizeof bits), bits) < 0) return std::nullopt;
  std::set<unsigned> held;
  constexpr unsigned kBitsPerWord = CHAR_BIT * sizeof(unsigned long);
  for (const auto& e : kModifierTable)
    if (e.flag && (bits[e.code / kBitsPerWord] >> (e.code % kBitsPerWord) & 1)) held.insert(e.code);
  return held;
}

enum class DeviceOpen { Keyboard, NotKeyboard, Denied, Failed };

// Opens `path` and keeps it when it is a keyboard: `fd` (non-blocking) and
// the modifier keys with a flag held now.
DeviceOpen openKeyboardDevice(const std::string& path, int& fd, std::set<unsigned>& held) {
  // Every result except Keyboard leaves `fd` at -1 with nothing to close; with Keyboard the
  // descriptor passes to the caller. Non-blocking mode matters because the reader reads until
  // EAGAIN.
  fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == EACCES || errno == EPERM ? DeviceOpen::Denied : DeviceOpen::Failed;
  libevdev* dev = nullptr;
  if (libevdev_new_from_fd(fd, &dev) < 0) {
    ::close(fd);
    fd = -1;
    return DeviceOpen::Failed;
  }
  if (!looksLikeKeyboard([dev](unsigned code) { return libevdev_has_event_code(dev, EV_KEY, code) != 0; })) {
    libevdev_free(dev);
    ::close(fd);
    fd = -1;
    return DeviceOpen::NotKeyboard;
  }
  // libevdev fetched the current key state when it was attached to the descriptor, so a Shift
  // already down at opening is counted as held.
  held.clear();
  for (const auto& e : kModifierTable)
    if (e.flag && libevdev_get_event_value(dev, EV_KEY, e.code) > 0) held.insert(e.code);
  // Freeing the libevdev context does not close `fd`, which lives on for plain reads and state
  // queries.
  libevdev_free(dev);
  return DeviceOpen::Keyboard;
}

}  // namespace

ModifierKey modifierForKeyCode(unsigned code) {
  for (const auto& e : kModifierTable)
    if (e.code == code) return {true, e.flag};
  return {};
}

bool looksLikeKeyboard(const std::function<bool(unsigned)>& hasKey) {
  // Either Shift key will do, but all 26 letters are required. This turns away nodes that expose
  // only a few keys, such as power buttons or numeric keypads.
  if (!hasKey(KEY_LEFTSHIFT) && !hasKey(KEY_RIGHTSHIFT)) return false;
  for (unsigned code : kLetterKeys)
    if (!hasKey(code)) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Reader

EvdevKeyReader::EvdevKeyReader() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {}

// The reader owns the descriptors passed to addDevice and closes them here or when a device is
// removed.
EvdevKeyReader::~EvdevKeyReader() {
  for (auto& [name, d] : devices_) ::close(d.fd);
  if (epoll_ >= 0) ::close(epoll_);
}

void EvdevKeyReader::addDevice(int fd, const std::string& name, std::set<unsigned> heldAtStart,
                               HeldModifierQuery query) {
  // Forced here as well, whatever the caller set: readDevice loops until EAGAIN, so a blocking
  // descriptor would hang dispatch once its events ran out.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  Device d;
  d.fd = fd;
  // Keeps the rule that `held` contains only keys with a flag. close() relies on it when it takes
  // a non-empty set as a sign that a gesture may be under way.
  for (unsigned code : heldAtStart)
    if (modifierForKeyCode(code).flag) d.held.insert(code);
  d.query = std::move(query);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  devices_[name] = std::move(d);
}

bool EvdevKeyReader::hasDevice(const std::string& name) const { return devices_.count(name) != 0; }

void EvdevKeyReader::removeDevice(const std::string& name, const KeyboardMonitor::Handlers& handlers) {
  const auto it = devices_.find(name);
  if (it != devices_.end()) close(it, handlers);
}

// The union over all keyboards: Shift on one and Control on another give both flags, and releasing
// Shift on one changes nothing while another still holds it.
uint64_t EvdevKeyReader::flags() const {
  uint64_t f = 0;
  for (const auto& [name, d] : devices_)
    for (unsigned code : d.held) f |= modifierForKeyCode(code).flag;
  return f;
}

void EvdevKeyReader::close(std::map<std::string, Device>::iterator it, const KeyboardMonitor::Handlers& handlers) {
  epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  ::close(it->second.fd);
  const bool heldSomething = !it->second.held.empty();
  // flags() walks devices_, so it is taken on both sides of the erase. If another keyboard holds
  // the same modifier, the values match and only keyDown is sent. The code 0 passed with a change
  // stands for no particular key.
  const uint64_t before = flags();
  devices_.erase(it);
  const uint64_t after = flags();
  // Keys held on a keyboard that went away were not released by the user:
  // whatever gesture they were part of is abandoned.
  if (heldSomething && handlers.keyDown) handlers.keyDown();
  if (after != before && handlers.flagsChanged) handlers.flagsChanged(after, 0);
}

void EvdevKeyReader::dispatch(const KeyboardMonitor::Handlers& handlers) {
  // Removing a device erases it from the map, which would invalidate the loop's iterator, so the
  // names are collected first and removed afterwards.
  std::vector<std::string> ended;
  for (auto& [name, d] : devices_)
    if (!readDevice(d, handlers)) ended.push_back(name);
  for (const auto& name : ended) removeDevice(name, handlers);
}

bool EvdevKeyReader::readDevice(Device& d, const KeyboardMonitor::Handlers& handlers) {
  char buf[sizeof(input_event) * 64];
  for (;;) {
    const ssize_t n = read(d.fd, buf, sizeof buf);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;  // ENODEV: the keyboard was unplugged
    }
    // A read may stop in the middle of an event, so leftover bytes wait in `partial`. With 24-byte
    // events, 60 bytes yield two events and leave 12 for the next read to complete.
    d.partial.append(buf, size_t(n));
    size_t at = 0;
    for (; at + sizeof(input_event) <= d.partial.size(); at += sizeof(input_event)) {
      input_event ev;
      // Copied out because bytes in a string carry no alignment guarantee for input_event.
      std::memcpy(&ev, d.partial.data() + at, sizeof ev);
      handleEvent(d, ev.type, ev.code, ev.value, handlers);
    }
    d.partial.erase(0, at);
  }
}

void EvdevKeyReader::handleEvent(Device& d, uint16_t type, uint16_t code, int32_t value,
                                 const KeyboardMonitor::Handlers& handlers) {
  if (type == EV_SYN) {
    if (code == SYN_DROPPED) {
      // From here until the next SYN_REPORT the events belong to an incomplete packet and are
      // ignored; the held keys are then fetched afresh.
      d.dropping = true;
    } else if (code == SYN_REPORT && d.dropping) {
      // Events were lost: take the keys held now from the device and give up
      // the gesture in progress.
      d.dropping = false;
      // Stays empty when there is no query or it fails, which releases every modifier of this
      // device instead of keeping one that may be stale.
      std::set<unsigned> held;
      if (d.query)
        if (auto q = d.query()) held = std::move(*q);
      if (handlers.keyDown) handlers.keyDown();
      setHeld(d, std::move(held), 0, handlers);
    }
    return;
  }
  if (d.dropping || type != EV_KEY) return;
  const ModifierKey m = modifierForKeyCode(code);
  if (m.isModifier) {
    if (!m.flag || value == 2) return;  // lock keys; autorepeat of a held modifier
    // The change is made on a copy because setHeld compares the flags before and after it replaces
    // d.held. Editing d.held in place would make both equal and lose the notification.
    std::set<unsigned> held = d.held;
    if (value) held.insert(code);
    else held.erase(code);
    setHeld(d, std::move(held), code, handlers);
    return;
  }
  // A press or an autorepeat (value 2) of any other key: something is being
  // typed. Which key it was is not kept.
  if (isKeyboardKey(code) && (value == 1 || value == 2) && handlers.keyDown) handlers.keyDown();
}

void EvdevKeyReader::setHeld(Device& d, std::set<unsigned> held, uint16_t code,
                             const KeyboardMonitor::Handlers& handlers) {
  // Compared across all devices, not for this one alone: pressing right Shift while left Shift is
  // down leaves the flags equal, so flagsChanged is not called.
  const uint64_t before = flags();
  d.held.clear();
  for (unsigned c : held)
    if (modifierForKeyCode(c).flag) d.held.insert(c);
  const uint64_t after = flags();
  if (after != before && handlers.flagsChanged) handlers.flagsChanged(after, code);
  // The mask keeps only newly set flags: going from Shift to Shift and Control leaves Control,
  // while a release leaves 0. The gate, which may wait on the system bus, is therefore not asked
  // on releases. When it refuses, the keyDown right after flagsChanged abandons the gesture just
  // begun.
  if ((after & ~before) && gate_ && !gate_() && handlers.keyDown) handlers.keyDown();
}

// ---------------------------------------------------------------------------
// Login session

namespace {

// logind's view of the session, over one system-bus connection kept open.
// "auto" names the caller's session, or the user's display session for a
// program started outside one (a systemd user service).
class LoginSession {
 public:
  LoginSession() {
    // Without a system bus, bus_ stays null and takesKeys() lets keys through.
    if (sd_bus_open_system(&bus_) < 0) {
      bus_ = nullptr;
      return;
    }
    // A logind that does not answer must not hold up the keyboard.
    sd_bus_set_method_call_timeout(bus_, 500 * 1000);
  }
  ~LoginSession() {
    if (bus_) sd_bus_flush_close_unref(bus_);
  }
  LoginSession(const LoginSession&) = delete;
  LoginSession& operator=(const LoginSession&) = delete;

  bool takesKeys() {
    if (!bus_) return true;
    // A property that cannot be read counts as active and as not locked, so a machine without
    // logind keeps its hotkey. Both are read afresh on each call, each with a timeout of half a
    // second.
    const std::optional<bool> active = property("Active");
    const std::optional<bool> locked = property("LockedHint");
    return active.value_or(true) && !locked.value_or(false);
  }

 private:
  std::optional<bool> property(const char* name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // sd-bus stores a 'b' value in an int, so a bool here would be overrun.
    int value = 0;
    const int r = sd_bus_get_property_trivial(bus_, "org.freedesktop.login1", "/org/freedesktop/login1/session/auto",
                                              "org.freedesktop.login1.Session", name, &error, 'b', &value);
    sd_bus_error_free(&error);
    if (r < 0) return std::nullopt;
    return value != 0;
  }

  sd_bus* bus_ = nullptr;
};

}  // namespace

SessionGate loginSessionGate() {
  // LoginSession cannot be copied, so it is held by shared_ptr: copies of the gate share one bus
  // connection, which closes with the last of them.
  auto session = std::make_shared<LoginSession>();
  return [session] { return session->takesKeys(); };
}

// ---------------------------------------------------------------------------
// Monitor

EvdevKeyboardMonitor::EvdevKeyboardMonitor(std::string folder) : folder_(std::move(folder)) {}

// Only the monitor's own two descriptors are closed here; the keyboards belong to reader_.
EvdevKeyboardMonitor::~EvdevKeyboardMonitor() {
  if (inotify_ >= 0) ::close(inotify_);
  if (epoll_ >= 0) ::close(epoll_);
}

std::unique_ptr<EvdevKeyboardMonitor> EvdevKeyboardMonitor::open(std::string& error, const std::string& folder) {
  std::unique_ptr<EvdevKeyboardMonitor> m(new EvdevKeyboardMonitor(folder));
  // Watched before the folder is read, so a keyboard that appears meanwhile
  // is not missed.
  m->inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // A failed watch is not fatal: the keyboards present now still work, but later arrivals go
  // unnoticed.
  if (m->inotify_ >= 0 &&
      inotify_add_watch(m->inotify_, folder.c_str(), IN_CREATE | IN_ATTRIB | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM) <
          0) {
    ::close(m->inotify_);
    m->inotify_ = -1;
  }
  bool denied = false;
  if (DIR* dir = opendir(folder.c_str())) {
    // The |= evaluates tryOpen for every node, whereas a short-circuiting || would stop opening
    // keyboards after the first denied one.
    while (const dirent* e = readdir(dir))
      if (std::strncmp(e->d_name, "event", 5) == 0) denied |= m->tryOpen(e->d_name) == Opened::Denied;
    closedir(dir);
  } else if (errno == EACCES) {
    denied = true;
  }
  // A denied node matters only when no keyboard was opened at all; it then selects the message
  // about permissions.
  if (m->reader_.deviceCount() == 0) {
    error = denied ? "cannot read the keyboards in " + folder +
                         " (permission denied): join the `input` group for the Shift double tap, or bind "
                         "`brintle-dictate toggle` to a key in the compositor"
                   : "no keyboard in " + folder +
                         " and Wayland gives programs no global key events: bind `brintle-dictate toggle` to a key in "
                         "the compositor (the Shift double tap reads keyboards there, for members of the `input` "
                         "group)";
    return nullptr;
  }
  m->reader_.setSessionGate(loginSessionGate());
  m->epoll_ = epoll_create1(EPOLL_CLOEXEC);
  // An epoll descriptor can itself be polled, so the reader's set and the folder watch are nested
  // behind a single descriptor that becomes readable for either.
  for (int fd : {m->reader_.eventFd(), m->inotify_}) {
    if (fd < 0) continue;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(m->epoll_, EPOLL_CTL_ADD, fd, &ev);
  }
  return m;
}

EvdevKeyboardMonitor::Opened EvdevKeyboardMonitor::tryOpen(const std::string& name) {
  int fd = -1;
  std::set<unsigned> held;
  switch (openKeyboardDevice(folder_ + "/" + name, fd, held)) {
    case DeviceOpen::Denied: return Opened::Denied;
    case DeviceOpen::Failed: return Opened::Failed;
    case DeviceOpen::NotKeyboard: return Opened::NotKeyboard;
    case DeviceOpen::Keyboard: break;
  }
  // The query captures the bare descriptor. That holds because it is stored in the same Device
  // entry and goes away when the reader closes the descriptor and erases the entry.
  reader_.addDevice(fd, name, std::move(held), [fd] { return heldModifiersOf(fd); });
  return Opened::Keyboard;
}

// ---------------------------------------------------------------------------
// State

EvdevKeyboardState::EvdevKeyboardState(std::vector<HeldModifierQuery> queries, std::vector<int> fds)
    : queries_(std::move(queries)), fds_(std::move(fds)) {}

EvdevKeyboardState::~EvdevKeyboardState() {
  for (int fd : fds_) ::close(fd);
}

std::unique_ptr<EvdevKeyboardState> EvdevKeyboardState::open(const std::string& folder) {
  std::vector<HeldModifierQuery> queries;
  std::vector<int> fds;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* e = readdir(dir)) {
      if (std::strncmp(e->d_name, "event", 5) != 0) continue;
      int fd = -1;
      std::set<unsigned> held;
      // The `held` snapshot is discarded, since shiftOrControlHeld() has to reflect the moment it
      // is called. Nodes that are denied or fail are skipped without a report.
      if (openKeyboardDevice(folder + "/" + e->d_name, fd, held) != DeviceOpen::Keyboard) continue;
      fds.push_back(fd);
      queries.push_back([fd] { return heldModifiersOf(fd); });
    }
    closedir(dir);
  }
  // Null tells the caller to fall back, as openPasteServices does with the Wayland keyboard state.
  if (queries.empty()) return nullptr;
  return std::make_unique<EvdevKeyboardState>(std::move(queries), std::move(fds));
}

bool EvdevKeyboardState::shiftOrControlHeld() {
  for (const auto& query : queries_) {
    const auto held = query();
    if (!held) continue;  // unplugged, or unreadable now: nothing held there
    for (unsigned code : *held)
      if (modifierForKeyCode(code).flag & (ModifierFlag::Shift | ModifierFlag::Control)) return true;
  }
  return false;
}

void EvdevKeyboardMonitor::handleFolderChanges(const Handlers& handlers) {
  if (inotify_ < 0) return;
  // Aligned because the records are used in place through a cast. Unlike key reads, an inotify
  // read returns whole records, so nothing is carried over between reads.
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = read(inotify_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      // Advanced before the checks below, so a skipped record cannot stall the loop. The size is
      // the header plus `len` bytes of padded name.
      at += ssize_t(sizeof(inotify_event) + e->len);
      if (!e->len || std::strncmp(e->name, "event", 5) != 0) continue;
      const std::string name = e->name;
      // The hasDevice test below matters because IN_ATTRIB also arrives for keyboards already
      // open, which must not be added twice. A node denied at creation is tried again on its next
      // attribute change.
      if (e->mask & (IN_DELETE | IN_MOVED_FROM)) reader_.removeDevice(name, handlers);
      // A new node may be readable only once its group is set (IN_ATTRIB).
      if ((e->mask & (IN_CREATE | IN_ATTRIB | IN_MOVED_TO)) && !reader_.hasDevice(name)) tryOpen(name);
    }
  }
}

bool EvdevKeyboardMonitor::dispatchEvents(const Handlers& handlers) {
  // Keys come first, so events still queued on a keyboard are handled before a folder change
  // removes it.
  reader_.dispatch(handlers);
  handleFolderChanges(handlers);
  return true;
}

}  // namespace brintle::platform::evdev
