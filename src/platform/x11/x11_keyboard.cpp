/*
 * Watches raw key events for modifier changes and other key presses, tells whether Shift or
 * Control is held, and types text through XTest. The synthesiser taps keys of the current layout
 * where they exist and binds other symbols to spare keycodes, ones without symbols, in several
 * generations if the text needs more than there are. An application looks a keycode up when it
 * reads the event, so a spare is rebound only after its last press is estimated, or proved by a
 * window ping, to have been read. prepare() binds the first generation, typeCharacters() binds
 * later ones, and finish(), run by the destructor, restores mapping and modifiers.
 */
#include "platform/x11/x11_keyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <thread>

namespace brintle::platform::x11 {

namespace {

// X modifier keys and the flag each one stands for (one table for the whole
// program). Lock keys are modifiers without a flag.
struct ModifierEntry {
  KeySym keysym;
  uint64_t flag;
};
constexpr ModifierEntry kModifierTable[] = {
    {XK_Shift_L, ModifierFlag::Shift},        {XK_Shift_R, ModifierFlag::Shift},
    {XK_Control_L, ModifierFlag::Control},    {XK_Control_R, ModifierFlag::Control},
    {XK_Alt_L, ModifierFlag::Option},         {XK_Alt_R, ModifierFlag::Option},
    {XK_Meta_L, ModifierFlag::Option},        {XK_Meta_R, ModifierFlag::Option},
    {XK_Super_L, ModifierFlag::Command},      {XK_Super_R, ModifierFlag::Command},
    {XK_Hyper_L, ModifierFlag::Command},      {XK_Hyper_R, ModifierFlag::Command},
    {XK_Mode_switch, ModifierFlag::Function}, {XK_ISO_Level3_Shift, ModifierFlag::Function},
    {XK_ISO_Level5_Shift, ModifierFlag::Function},
    {XK_Caps_Lock, 0},                        {XK_Shift_Lock, 0},
    {XK_Num_Lock, 0},                         {XK_ISO_Lock, 0},
};

}  // namespace

// A lock key gives isModifier with a flag of 0, so callers have to look at both fields. A symbol
// outside the table gives a default ModifierKey.
ModifierKey modifierForKeysym(unsigned long keysym) {
  for (const auto& e : kModifierTable)
    if (e.keysym == keysym) return {true, e.flag};
  return {};
}

// ---------------------------------------------------------------------------
// Monitor

std::unique_ptr<X11KeyboardMonitor> X11KeyboardMonitor::create(std::shared_ptr<X11Connection> connection,
                                                                std::string& error) {
  Display* d = connection->display();
  int opcode, event, err;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &err)) {
    error = "the X server has no XInput extension";
    return nullptr;
  }
  int major = 2, minor = 2;
  // The call takes the wanted version and hands back the one the server supports: 2.1 is accepted,
  // 2.0 is refused.
  if (XIQueryVersion(d, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) {
    error = "the X server has no XInput 2.1 (raw key events)";
    return nullptr;
  }
  std::unique_ptr<X11KeyboardMonitor> m(new X11KeyboardMonitor(std::move(connection), opcode));

  // Raw events are selected on the root window for the master devices, so they arrive whichever
  // window has the focus.
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
  XISelectEvents(d, DefaultRootWindow(d), &mask, 1);

  // Modifiers already held when the command starts.
  char keys[32];
  // Asked after the events are selected, so a key that changes in between is not missed. A press
  // seen both ways lands on the same map entry.
  XQueryKeymap(d, keys);
  for (int kc = 8; kc < 256; ++kc) {
    // The key map has one bit per keycode: keycode 50 is bit 2 of byte 6.
    if (!(keys[kc / 8] & (1 << (kc % 8)))) continue;
    const ModifierKey k = m->classify(kc);
    if (k.isModifier && k.flag) m->modifiersDown_[kc] = k.flag;
  }
  XSync(d, False);
  return m;
}

// Looks at the key's first group and level, so the answer does not depend on the modifiers held at
// the moment, and a key's release is classified like its press.
ModifierKey X11KeyboardMonitor::classify(int keycode) const {
  return modifierForKeysym(XkbKeycodeToKeysym(connection_->display(), KeyCode(keycode), 0, 0));
}

// The map is by keycode, so with both Shift keys down, letting go of one leaves the Shift flag
// set.
uint64_t X11KeyboardMonitor::flags() const {
  uint64_t f = 0;
  for (const auto& [kc, flag] : modifiersDown_) f |= flag;
  return f;
}

bool X11KeyboardMonitor::dispatchEvents(const Handlers& handlers) {
  Display* d = connection_->display();
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    XGenericEventCookie* cookie = &ev.xcookie;
    // XGetEventData() comes last in the condition: an event skipped by the earlier tests has no
    // data to free, and one that passes is freed below, after its fields are copied.
    if (cookie->type != GenericEvent || cookie->extension != xiOpcode_ || !XGetEventData(d, cookie)) continue;
    const int evtype = cookie->evtype;
    const int keycode = static_cast<const XIRawEvent*>(cookie->data)->detail;
    XFreeEventData(d, cookie);
    if (evtype != XI_RawKeyPress && evtype != XI_RawKeyRelease) continue;
    const bool press = evtype == XI_RawKeyPress;
    const ModifierKey k = classify(keycode);
    if (!k.isModifier) {
      if (press && handlers.keyDown) handlers.keyDown();
      continue;
    }
    // The handler hears of changes in the combined flags, not of keys. A second Shift pressed
    // while the first is down, a repeated press or a lock key leaves them equal and reports
    // nothing.
    const uint64_t before = flags();
    if (press && k.flag) modifiersDown_[keycode] = k.flag;
    if (!press) modifiersDown_.erase(keycode);
    const uint64_t after = flags();
    if (after != before && handlers.flagsChanged) handlers.flagsChanged(after, uint16_t(keycode));
  }
  // A broken connection does not come back here as a result: the I/O error handler ends the
  // process.
  return true;
}

// ---------------------------------------------------------------------------
// Keyboard state

X11KeyboardState::X11KeyboardState(std::shared_ptr<X11Connection> connection) : connection_(std::move(connection)) {
  Display* d = connection_->display();
  for (KeySym ks : {XK_Shift_L, XK_Shift_R, XK_Control_L, XK_Control_R}) {
    // A symbol that no key carries gives keycode 0 and is left out.
    const KeyCode kc = XKeysymToKeycode(d, ks);
    if (kc) keycodes_.push_back(kc);
  }
}

bool X11KeyboardState::shiftOrControlHeld() {
  Display* d = connection_->display();
  char keys[32];
  XQueryKeymap(d, keys);
  for (int kc : keycodes_)
    if (keys[kc / 8] & (1 << (kc % 8))) return true;
  // No listed key is down, but Shift or Control may still be in force, for example latched or
  // locked, and the modifier mask shows that.
  Window root, child;
  int rx, ry, wx, wy;
  unsigned int mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return (mask & (ShiftMask | ControlMask)) != 0;
}

// ---------------------------------------------------------------------------
// Synthesizer

std::unique_ptr<X11KeySynthesizer> X11KeySynthesizer::create(std::shared_ptr<X11Connection> connection) {
  int ev, err, major, minor;
  if (!XTestQueryExtension(connection->display(), &ev, &err, &major, &minor)) return nullptr;
  return std::unique_ptr<X11KeySynthesizer>(new X11KeySynthesizer(std::move(connection)));
}

namespace {

constexpr const char* kTurnSelection = "_BRINTLE_SPEECH_PASTE";

bool isLockKeysym(KeySym ks) {
  return ks == XK_Caps_Lock || ks == XK_Shift_Lock || ks == XK_Num_Lock || ks == XK_ISO_Lock ||
         ks == XK_ISO_Level3_Lock || ks == XK_ISO_Level5_Lock || ks == XK_ISO_Group_Lock || ks == XK_Scroll_Lock;
}

// The unit of the time stored on the root window, where a later run in another process reads it
// back.
int64_t monotonicMillis(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The order matters. The turn comes before the mapping is read, so bindings of a run still at work
// are not taken for the user's own. The recorded keycodes are adopted before readLayout(), which
// must leave the spares out of the layout.
X11KeySynthesizer::X11KeySynthesizer(std::shared_ptr<X11Connection> c) : connection_(std::move(c)) {
  Display* d = connection_->display();
  takeTurn();
  int minKc = 0, maxKc = 0;
  XDisplayKeycodes(d, &minKc, &maxKc);
  minKeycode_ = minKc;
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(d, KeyCode(minKc), maxKc - minKc + 1, &per);
  if (!syms) return;
  perKeycode_ = per;
  // One row of per symbols for each keycode, starting at the lowest. With a lowest keycode of 8
  // and 7 symbols per key, the row of keycode 38 starts at (38 - 8) * 7 = 210.
  original_.assign(syms, syms + size_t(maxKc - minKc + 1) * size_t(per));
  XFree(syms);
  for (int kc = minKc; kc <= maxKc; ++kc) {
    const auto* row = &original_[size_t(kc - minKc) * size_t(per)];
    if (std::all_of(row, row + per, [](unsigned long s) { return s == NoSymbol; })) spares_.push_back({kc, {}, {}});
  }
  adoptRecorded();
  if (XModifierKeymap* mm = XGetModifierMapping(d)) {
    for (int m = 0; m < 8; ++m)
      for (int i = 0; i < mm->max_keypermod; ++i) {
        // The modifier map has eight rows of max_keypermod keycodes, one row per modifier; a 0 is
        // an unused slot.
        const int kc = mm->modifiermap[m * mm->max_keypermod + i];
        if (!kc) continue;
        modifierKeycodes_.insert(kc);
        const KeySym ks = XkbKeycodeToKeysym(d, KeyCode(kc), 0, 0);
        if (m == LockMapIndex || isLockKeysym(ks)) lockKeycodes_.insert(kc);
        // Num Lock has no fixed modifier bit, so its mask is gathered from the rows where it is
        // found: row 4 (Mod2) gives 1 << 4 = 16.
        if (ks == XK_Num_Lock) numLockMask_ |= 1u << m;
      }
    XFreeModifiermap(mm);
  }
  readLayout();
}

// One run at a time per display: the run owns a selection while it may
// change the keyboard mapping (the server ends the ownership when the
// connection closes, also after a crash). A run that cannot get its turn in
// time goes ahead anyway.
void X11KeySynthesizer::takeTurn() {
  Display* d = connection_->display();
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  // The window is not mapped; it serves as the owner of the selection.
  turnWindow_ = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent,
                              CWOverrideRedirect, &attrs);
  const Atom selection = XInternAtom(d, kTurnSelection, False);
  const auto deadline = std::chrono::steady_clock::now() + kTurnWait;
  for (;;) {
    // The grab makes the test and the claim one step, so two runs cannot both find the selection
    // free.
    XGrabServer(d);
    const bool free = XGetSelectionOwner(d, selection) == 0;
    if (free) XSetSelectionOwner(d, selection, turnWindow_, CurrentTime);
    XUngrabServer(d);
    XSync(d, False);
    if (free) {
      ownTurn_ = XGetSelectionOwner(d, selection) == turnWindow_;
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Keycodes an earlier run left bound (it recorded them with the time its
// application would have read them): each one that still carries exactly that
// run's binding is a spare again, bound, not to be changed before that time.
void X11KeySynthesizer::adoptRecorded() {
  Display* d = connection_->display();
  const Atom prop = XInternAtom(d, kRecordProperty, False);
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, DefaultRootWindow(d), prop, 0, 4096, False, XA_CARDINAL, &actual, &format, &count, &after,
                         &data) != Success)
    return;
  // The record is the time in two halves, high half first, then pairs of keycode and symbol. Xlib
  // hands out 32-bit items as longs, whatever the size of a long.
  std::vector<long> v;
  if (data && format == 32) v.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
  if (data) XFree(data);
  if (v.size() < 2) return;
  // Going through uint32_t drops any sign extension Xlib added. Halves of 1 and 5 give 4294967301.
  const int64_t deadlineMs = (int64_t(uint32_t(v[0])) << 32) | int64_t(uint32_t(v[1]));
  // A time far ahead (a clock from another machine) counts as a few seconds.
  const auto now = std::chrono::steady_clock::now();
  Time readBy{std::chrono::milliseconds(deadlineMs)};
  readBy = std::min(readBy, now + kLongestFinalWait);
  // The highest keycode, worked out from the table: 1736 symbols at 7 per key are 248 keys, so
  // with a lowest keycode of 8 it is 255.
  const int maxKc = minKeycode_ + int(original_.size()) / std::max(1, perKeycode_) - 1;
  for (size_t i = 2; i + 1 < v.size(); i += 2) {
    const int kc = int(v[i]);
    const unsigned long ks = (unsigned long)(uint32_t(v[i + 1]));
    if (kc < minKeycode_ || kc > maxKc || ks == NoSymbol) continue;
    auto* row = &original_[size_t(kc - minKeycode_) * size_t(perKeycode_)];
    // Empty columns beside the recorded symbol are accepted, but the symbol has to occur: a row
    // with none is already in the list of spares.
    const bool ours = std::all_of(row, row + perKeycode_, [&](unsigned long s) { return s == ks || s == NoSymbol; }) &&
                      std::find(row, row + perKeycode_, ks) != row + perKeycode_;
    if (!ours || std::any_of(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.keycode == kc; })) continue;
    std::fill(row, row + perKeycode_, NoSymbol);  // what it is restored to
    spares_.push_back({kc, ks, readBy});
    // Counted as changed although this run has not touched it, so finish() clears the earlier
    // run's binding too.
    changed_.insert(kc);
  }
  std::sort(spares_.begin(), spares_.end(), [](const Spare& a, const Spare& b) { return a.keycode < b.keycode; });
}

// The counterpart of adoptRecorded(). The spares passed must be bound, since their symbol is read
// without a check. An empty list removes the property.
void X11KeySynthesizer::writeRecord(const std::vector<const Spare*>& left, Time readBy) {
  Display* d = connection_->display();
  const Atom prop = XInternAtom(d, kRecordProperty, False);
  if (left.empty()) {
    XDeleteProperty(d, DefaultRootWindow(d), prop);
    return;
  }
  const int64_t ms = monotonicMillis(readBy + kSettleMargin);
  // Xlib expects 32-bit property data as an array of long, even where a long has 64 bits.
  std::vector<long> v{long(uint32_t(ms >> 32)), long(uint32_t(ms))};
  for (const Spare* s : left) {
    v.push_back(s->keycode);
    v.push_back(long(uint32_t(*s->bound)));
  }
  XChangeProperty(d, DefaultRootWindow(d), prop, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(v.data()), int(v.size()));
}

// Fills layout_ with the key, and whether it needs Shift, for each symbol the current group can
// type. XKB is asked what a key gives under the modifiers that will be in force while typing.
void X11KeySynthesizer::readLayout() {
  Display* d = connection_->display();
  shiftKeycode_ = XKeysymToKeycode(d, XK_Shift_L);
  XkbStateRec state{};
  if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) return;
  // Typing happens with every lock but Num Lock cleared (see neutraliseModifiers).
  const unsigned locked = state.locked_mods & numLockMask_;
  const int maxKc = minKeycode_ + int(original_.size()) / std::max(1, perKeycode_) - 1;
  for (const bool shift : {false, true}) {
    // The group is packed into the state next to the modifier bits, so the lookup follows the
    // layout the user has active.
    const unsigned mods = XkbBuildCoreState(locked | (shift ? ShiftMask : 0), state.group);
    for (int kc = minKeycode_; kc <= maxKc; ++kc) {
      // Tapping a modifier key would change the state instead of typing.
      if (modifierKeycodes_.count(kc)) continue;
      if (std::any_of(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.keycode == kc; })) continue;
      KeySym ks = NoSymbol;
      unsigned int consumed = 0;
      if (!XkbLookupKeySym(d, KeyCode(kc), mods, &consumed, &ks) || ks == NoSymbol) continue;
      if (shift && !shiftKeycode_) continue;
      layout_.emplace(ks, LayoutKey{kc, shift});  // the first (unshifted, lowest) key wins
    }
  }
}

X11KeySynthesizer::~X11KeySynthesizer() { finish(); }

// 'A' gives 0x41, é (U+00E9) gives 0xe9 and € (U+20AC) gives 0x010020ac.
unsigned long X11KeySynthesizer::keysymFor(char32_t c) {
  if (c == U'\n' || c == U'\r') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;  // Latin-1 keysyms are the code points
  return 0x01000000UL | c;                                              // Unicode keysym
}

// The flag is set under the mutex, so a waiter between its test and its sleep cannot miss it.
// Nothing in this file clears it, so later calls of waitUntil() return false at once.
void X11KeySynthesizer::interruptWaits() {
  {
    std::lock_guard g(waitMutex_);
    interrupted_ = true;
  }
  waitCv_.notify_all();
}

bool X11KeySynthesizer::waitUntil(Time t) {
  std::unique_lock g(waitMutex_);
  waitCv_.wait_until(g, t, [&] { return interrupted_; });
  return !interrupted_;
}

// Called before each batch of presses to remember which window receives them. A ping proves
// reading for one window only, so if the focus differs between batches since the last proof,
// focusMoved_ rules the ping out and the time estimate decides.
void X11KeySynthesizer::noteFocus() {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(connection_->display(), &focus, &revert);
  if (!pressedSinceProof_) {
    focusSince_ = focus;
    focusMoved_ = false;
  } else if (focus != focusSince_) {
    focusMoved_ = true;
  }
  pressedSinceProof_ = true;
}

// Finds the window to ping by walking from the focus up to the root until one lists _NET_WM_PING
// among its protocols. Gives 0 if there is none. Either result is remembered, so the round trips
// are made once per focus window.
unsigned long X11KeySynthesizer::pingWindowFor(unsigned long focus) {
  // 0 and PointerRoot are focus modes, not windows that could be asked.
  if (focus == 0 || focus == PointerRoot) return 0;
  if (const auto it = pingWindows_.find(focus); it != pingWindows_.end()) return it->second;
  Display* d = connection_->display();
  const Atom ping = XInternAtom(d, "_NET_WM_PING", False);
  const Window root = DefaultRootWindow(d);
  unsigned long found = 0;
  // The focus may be a child of the application's top-level window.
  for (Window w = focus; w && w != root && !found;) {
    Atom* protocols = nullptr;
    int count = 0;
    if (XGetWMProtocols(d, w, &protocols, &count)) {
      if (std::find(protocols, protocols + count, ping) != protocols + count) found = w;
      XFree(protocols);
    }
    Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &rootReturn, &parent, &children, &n)) break;
    if (children) XFree(children);
    w = parent;
  }
  pingWindows_[focus] = found;
  return found;
}

// Returns when the presses so far count as read: the time `ready` has come or the application has
// answered a ping. The ping joins the application's event queue behind the key events, so an
// answer means those were taken first. False means interrupted, which can happen only if
// `interruptible` is set.
bool X11KeySynthesizer::waitForReading(Time ready, bool interruptible) {
  Display* d = connection_->display();
  auto now = std::chrono::steady_clock::now();
  if (ready <= now) return true;
  const unsigned long target = pressedSinceProof_ && !focusMoved_ ? pingWindowFor(focusSince_) : 0;
  if (!target) {
    XFlush(d);
    if (interruptible) return waitUntil(ready);
    std::this_thread::sleep_until(ready);
    return true;
  }
  const Window root = DefaultRootWindow(d);
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom ping = XInternAtom(d, "_NET_WM_PING", False);
  if (!rootSelected_) {
    // Answers go to the root window, to clients that select substructure events there.
    XSelectInput(d, root, SubstructureNotifyMask);
    rootSelected_ = true;
  }
  // The counter gives each ping its own token, so a late answer to an earlier ping does not pass
  // for this one.
  const long token = 0x42720000L + ++pingToken_;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = target;
  ev.xclient.message_type = protocols;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(ping);
  ev.xclient.data.l[1] = token;  // in the place of a timestamp: identifies the answer
  ev.xclient.data.l[2] = long(target);
  // With an empty event mask the server delivers the message to the client that created the
  // window.
  XSendEvent(d, target, False, NoEventMask, &ev);
  XFlush(d);
  const Time until = std::min(ready, now + kPingWait);
  for (;;) {
    while (XPending(d) > 0) {
      XEvent in;
      XNextEvent(d, &in);  // nothing else on this connection reads events
      if (in.type == ClientMessage && in.xclient.message_type == protocols && in.xclient.format == 32 &&
          Atom(in.xclient.data.l[0]) == ping && in.xclient.data.l[1] == token) {
        // Every press so far has been read.
        for (auto& sp : spares_) sp.readBy = Time{};
        clientDone_ = Time{};
        pressedSinceProof_ = false;
        return true;
      }
    }
    now = std::chrono::steady_clock::now();
    if (interruptible) {
      std::lock_guard g(waitMutex_);
      if (interrupted_) return false;
    }
    if (now >= until) break;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    // The cast rounds down, so 0.4 ms left becomes 0; the added 1 keeps the loop from spinning.
    // The cap of 20 ms lets an interruption be noticed soon.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    poll(&p, 1, int(std::min<int64_t>(left, 20)));
  }
  if (now >= ready) return true;
  // No answer in time: the model decides.
  if (interruptible) return waitUntil(ready);
  std::this_thread::sleep_until(ready);
  return true;
}

// Takes exactly perKeycode_ symbols, as many as the request reads from the row. The keycode joins
// changed_, which is what makes finish() restore it.
void X11KeySynthesizer::setKeysyms(int keycode, const std::vector<unsigned long>& syms) {
  std::vector<KeySym> row(syms.begin(), syms.end());
  XChangeKeyboardMapping(connection_->display(), keycode, perKeycode_, row.data(), 1);
  changed_.insert(keycode);
}

// Only queues the events; the callers sync afterwards. Shift is pressed before the key and
// released after it. readLayout() lists no shifted key when there is no Shift keycode.
void X11KeySynthesizer::tap(int keycode, bool shift) {
  Display* d = connection_->display();
  if (shift) XTestFakeKeyEvent(d, unsigned(shiftKeycode_), True, CurrentTime);
  XTestFakeKeyEvent(d, unsigned(keycode), True, CurrentTime);
  XTestFakeKeyEvent(d, unsigned(keycode), False, CurrentTime);
  if (shift) XTestFakeKeyEvent(d, unsigned(shiftKeycode_), False, CurrentTime);
}

// A held Control would turn a typed letter into a shortcut, and Caps Lock would change its case.
// This runs again before each batch, because the user may press a modifier in between; released_
// and unlocked_ gather what restoreModifiers() puts back. Num Lock stays as it is, since
// readLayout() took it into account.
void X11KeySynthesizer::neutraliseModifiers() {
  Display* d = connection_->display();
  char keys[32];
  XQueryKeymap(d, keys);
  for (int kc : modifierKeycodes_) {
    // Releasing a lock key does not undo its lock; the XKB request below does that.
    if (lockKeycodes_.count(kc) || !(keys[kc / 8] & (1 << (kc % 8)))) continue;
    XTestFakeKeyEvent(d, unsigned(kc), False, CurrentTime);
    if (std::find(released_.begin(), released_.end(), kc) == released_.end()) released_.push_back(kc);
  }
  XkbStateRec state{};
  if (XkbGetState(d, XkbUseCoreKbd, &state) == Success) {
    const unsigned locked = state.locked_mods & ~numLockMask_;
    if (locked) {
      XkbLockModifiers(d, XkbUseCoreKbd, locked, 0);
      unlocked_ |= locked;
    }
    // A latch is cleared for good: it is not noted for restoreModifiers().
    if (state.latched_mods) XkbLatchModifiers(d, XkbUseCoreKbd, state.latched_mods, 0);
  }
}

// Both notes are emptied, so a second call changes nothing.
void X11KeySynthesizer::restoreModifiers() {
  Display* d = connection_->display();
  if (unlocked_) XkbLockModifiers(d, XkbUseCoreKbd, unlocked_, unlocked_);
  for (int kc : released_) XTestFakeKeyEvent(d, unsigned(kc), True, CurrentTime);
  unlocked_ = 0;
  released_.clear();
  XSync(d, False);
}

// Binds spares to the next symbols the layout lacks, as many as there are spares. With three
// spares and the symbols α β α γ δ still to come, it wants α, β and γ; δ waits for the next
// generation. A spare already bound to a wanted symbol keeps it. Returns false if interrupted
// while waiting, before any keycode is changed.
bool X11KeySynthesizer::bindGeneration(const std::u32string& text, size_t from) {
  if (spares_.empty()) return true;
  // The next distinct out-of-layout keysyms, in order of first use.
  std::vector<unsigned long> wanted;
  for (size_t i = from; i < text.size() && wanted.size() < spares_.size(); ++i) {
    const unsigned long ks = keysymFor(text[i]);
    if (!layout_.count(ks) && std::find(wanted.begin(), wanted.end(), ks) == wanted.end()) wanted.push_back(ks);
  }
  std::vector<unsigned long> missing;
  std::vector<Spare*> free;
  for (unsigned long ks : wanted)
    if (std::none_of(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.bound == ks; }))
      missing.push_back(ks);
  for (auto& s : spares_)
    if (!s.bound || std::find(wanted.begin(), wanted.end(), *s.bound) == wanted.end()) free.push_back(&s);
  if (missing.empty()) return true;
  // Unbound keycodes first, then those read longest ago.
  std::stable_sort(free.begin(), free.end(), [](const Spare* a, const Spare* b) {
    return std::make_pair(a->bound.has_value(), a->readBy) < std::make_pair(b->bound.has_value(), b->readBy);
  });
  const size_t n = std::min(missing.size(), free.size());
  Time ready{};
  for (size_t i = 0; i < n; ++i)
    if (free[i]->readBy != Time{}) ready = std::max(ready, free[i]->readBy + kSettleMargin);
  // The wait has to come before the first change: a press still unread would otherwise turn into
  // the new symbol.
  if (!waitForReading(ready, true)) return false;
  for (size_t i = 0; i < n; ++i) {
    free[i]->bound = missing[i];
    // The symbol fills every column of the row, so neither group nor level changes what the key
    // types.
    setKeysyms(free[i]->keycode, std::vector<unsigned long>(size_t(perKeycode_), missing[i]));
  }
  // Recorded at once, so also a run that is killed leaves them to the next
  // one, with the time the rest of the text would take the application.
  std::vector<const Spare*> all;
  Time readBy = std::max(clientDone_, std::chrono::steady_clock::now()) + kAssumedKeyTime * (text.size() - from);
  for (const auto& s : spares_)
    if (s.bound) {
      all.push_back(&s);
      readBy = std::max(readBy, s.readBy);
    }
  writeRecord(all, readBy);
  XSync(connection_->display(), False);
  return true;
}

void X11KeySynthesizer::prepare(const std::u32string& allCharacters) {
  text_ = allCharacters;
  typedUpTo_ = 0;
  if (perKeycode_ <= 0) return;
  // The result can be ignored: typeCharacters() asks again for a symbol that is not bound.
  bindGeneration(text_, 0);
}

// True when at least one key was tapped or the piece was empty. A character with no key and no
// spare is skipped and counted in notTyped_, and the rest is still typed; an interruption stops
// the piece and leaves its index in cutAt_.
bool X11KeySynthesizer::typeCharacters(const std::u32string& characters) {
  if (perKeycode_ <= 0) return false;
  Display* d = connection_->display();
  // The piece's place in the whole text, when it is the next piece of it.
  const bool inText = typedUpTo_ + characters.size() <= text_.size() &&
                      text_.compare(typedUpTo_, characters.size(), characters) == 0;
  const std::u32string& plan = inText ? text_ : characters;
  // Planning over the whole text lets a generation include symbols of later pieces. If four
  // characters went before, character 2 of this piece is plan[6].
  const size_t base = inText ? typedUpTo_ : 0;
  if (inText) typedUpTo_ += characters.size();
  cutAt_.reset();
  noteFocus();
  neutraliseModifiers();
  size_t posted = 0;
  // The pointers stay valid because spares_ does not grow after construction.
  std::vector<Spare*> pressed;  // spare pressed by each press of this batch (or null)
  // Sends the batch and moves the estimate on. The application is taken to read one press per
  // kAssumedKeyTime, starting now or when it is done with earlier ones. Three presses to an idle
  // application count as read after one, two and three such times, and a spare keeps the time of
  // its last press.
  auto flush = [&] {
    XSync(d, False);
    const Time now = std::chrono::steady_clock::now();
    for (Spare* s : pressed) {
      clientDone_ = std::max(clientDone_, now) + kAssumedKeyTime;
      if (s) s->readBy = clientDone_;
    }
    pressed.clear();
  };
  for (size_t i = 0; i < characters.size(); ++i) {
    const unsigned long ks = keysymFor(characters[i]);
    if (const auto direct = layout_.find(ks); direct != layout_.end()) {
      tap(direct->second.keycode, direct->second.shift);
      pressed.push_back(nullptr);
      ++posted;
      continue;
    }
    auto bound = [&] {
      auto it = std::find_if(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.bound == ks; });
      return it == spares_.end() ? nullptr : &*it;
    };
    Spare* s = bound();
    if (!s && !spares_.empty()) {
      // The next generation: the presses so far go out and are counted first.
      flush();
      // Planned from the current character, so its symbol is the first one wanted and has a spare
      // afterwards.
      if (!bindGeneration(plan, base + i)) {
        cutAt_ = i;  // interrupted: the rest of the piece is not typed
        return posted > 0;
      }
      s = bound();
    }
    if (!s) {
      ++notTyped_;  // no spare keycode to type it with
      continue;
    }
    tap(s->keycode);
    pressed.push_back(s);
    ++posted;
  }
  flush();
  return posted > 0 || characters.empty();
}

// Looks Return up in the server's mapping, not in layout_, and fails only if no key carries it.
// The press moves the estimate on like a typed character.
bool X11KeySynthesizer::pressReturn() {
  Display* d = connection_->display();
  const KeyCode kc = XKeysymToKeycode(d, XK_Return);
  if (!kc) return false;
  noteFocus();
  neutraliseModifiers();
  tap(kc);
  XSync(d, False);
  clientDone_ = std::max(clientDone_, std::chrono::steady_clock::now()) + kAssumedKeyTime;
  return true;
}

// Puts back the modifiers, then the keycodes this run bound or adopted. A keycode whose presses
// may still be unread after the longest wait stays bound and is recorded, so that the next run's
// adoptRecorded() can take it over.
void X11KeySynthesizer::finish() {
  Display* d = connection_->display();
  restoreModifiers();
  if (!changed_.empty()) {
    // Wait until the application has read the presses of every bound keycode
    // (as far as the model says), at most kLongestFinalWait.
    Time ready{};
    for (const auto& s : spares_)
      if (s.bound && s.readBy != Time{}) ready = std::max(ready, s.readBy + kSettleMargin);
    const Time now = std::chrono::steady_clock::now();
    // Not cut short by an interruption: a keycode is never restored while
    // the application may still read its binding.
    waitForReading(std::min(ready, now + kLongestFinalWait), false);
    const Time then = std::chrono::steady_clock::now();
    std::vector<const Spare*> left;
    Time leftReadBy{};
    for (const auto& s : spares_) {
      if (!s.bound || !changed_.count(s.keycode)) continue;
      // If a ping was answered during the wait, the readBy times are zero and nothing is left over
      // here.
      if (s.readBy != Time{} && s.readBy + kSettleMargin > then) {
        left.push_back(&s);
        leftReadBy = std::max(leftReadBy, s.readBy);
        continue;
      }
      const auto* row = &original_[size_t(s.keycode - minKeycode_) * size_t(perKeycode_)];
      setKeysyms(s.keycode, std::vector<unsigned long>(row, row + perKeycode_));
    }
    writeRecord(left, leftReadBy);
    changed_.clear();
  }
  // Done last, so a run waiting for its turn finds the mapping and the record complete.
  if (turnWindow_) XDestroyWindow(d, turnWindow_);  // ends the turn
  XSync(d, False);
}

}  // namespace brintle::platform::x11
