#include "platform/x11/x11_keyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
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
  if (XIQueryVersion(d, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) {
    error = "the X server has no XInput 2.1 (raw key events)";
    return nullptr;
  }
  std::unique_ptr<X11KeyboardMonitor> m(new X11KeyboardMonitor(std::move(connection), opcode));

  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
  XISelectEvents(d, DefaultRootWindow(d), &mask, 1);

  // Modifiers already held when the command starts.
  char keys[32];
  XQueryKeymap(d, keys);
  for (int kc = 8; kc < 256; ++kc) {
    if (!(keys[kc / 8] & (1 << (kc % 8)))) continue;
    const ModifierKey k = m->classify(kc);
    if (k.isModifier && k.flag) m->modifiersDown_[kc] = k.flag;
  }
  XSync(d, False);
  return m;
}

ModifierKey X11KeyboardMonitor::classify(int keycode) const {
  return modifierForKeysym(XkbKeycodeToKeysym(connection_->display(), KeyCode(keycode), 0, 0));
}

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
    const uint64_t before = flags();
    if (press && k.flag) modifiersDown_[keycode] = k.flag;
    if (!press) modifiersDown_.erase(keycode);
    const uint64_t after = flags();
    if (after != before && handlers.flagsChanged) handlers.flagsChanged(after, uint16_t(keycode));
  }
  return true;
}

// ---------------------------------------------------------------------------
// Keyboard state

X11KeyboardState::X11KeyboardState(std::shared_ptr<X11Connection> connection) : connection_(std::move(connection)) {
  Display* d = connection_->display();
  for (KeySym ks : {XK_Shift_L, XK_Shift_R, XK_Control_L, XK_Control_R}) {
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

X11KeySynthesizer::X11KeySynthesizer(std::shared_ptr<X11Connection> c) : connection_(std::move(c)) {
  Display* d = connection_->display();
  int minKc = 0, maxKc = 0;
  XDisplayKeycodes(d, &minKc, &maxKc);
  minKeycode_ = minKc;
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(d, KeyCode(minKc), maxKc - minKc + 1, &per);
  if (!syms) return;
  perKeycode_ = per;
  original_.assign(syms, syms + size_t(maxKc - minKc + 1) * size_t(per));
  XFree(syms);
  for (int kc = minKc; kc <= maxKc; ++kc) {
    const auto* row = &original_[size_t(kc - minKc) * size_t(per)];
    if (std::all_of(row, row + per, [](unsigned long s) { return s == NoSymbol; })) spares_.push_back({kc, {}, {}});
  }
  readLayout();
}

void X11KeySynthesizer::readLayout() {
  Display* d = connection_->display();
  shiftKeycode_ = XKeysymToKeycode(d, XK_Shift_L);
  XkbStateRec state{};
  if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) return;
  // Keys that act as modifiers are never used to type.
  std::set<int> modifierKeys;
  if (XModifierKeymap* mm = XGetModifierMapping(d)) {
    for (int i = 0; i < 8 * mm->max_keypermod; ++i)
      if (mm->modifiermap[i]) modifierKeys.insert(mm->modifiermap[i]);
    XFreeModifiermap(mm);
  }
  const unsigned locked = (state.locked_mods | state.latched_mods) & ~unsigned(ShiftMask);
  for (const bool shift : {false, true}) {
    const unsigned mods = XkbBuildCoreState(locked | (shift ? ShiftMask : 0), state.group);
    for (int kc = minKeycode_; kc < minKeycode_ + int(original_.size()) / std::max(1, perKeycode_); ++kc) {
      if (modifierKeys.count(kc)) continue;
      KeySym ks = NoSymbol;
      unsigned int consumed = 0;
      if (!XkbLookupKeySym(d, KeyCode(kc), mods, &consumed, &ks) || ks == NoSymbol) continue;
      if (shift && !shiftKeycode_) continue;
      layout_.emplace(ks, LayoutKey{kc, shift});  // the first (unshifted, lowest) key wins
    }
  }
}

X11KeySynthesizer::~X11KeySynthesizer() { restore(); }

unsigned long X11KeySynthesizer::keysymFor(char32_t c) {
  if (c == U'\n' || c == U'\r') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;  // Latin-1 keysyms are the code points
  return 0x01000000UL | c;                                              // Unicode keysym
}

void X11KeySynthesizer::setKeysyms(int keycode, const std::vector<unsigned long>& syms) {
  std::vector<KeySym> row(syms.begin(), syms.end());
  XChangeKeyboardMapping(connection_->display(), keycode, perKeycode_, row.data(), 1);
  changed_.insert(keycode);
}

void X11KeySynthesizer::bind(int keycode, unsigned long keysym) {
  setKeysyms(keycode, std::vector<unsigned long>(size_t(perKeycode_), keysym));
}

void X11KeySynthesizer::tap(int keycode, bool shift) {
  Display* d = connection_->display();
  if (shift) XTestFakeKeyEvent(d, unsigned(shiftKeycode_), True, CurrentTime);
  XTestFakeKeyEvent(d, unsigned(keycode), True, CurrentTime);
  XTestFakeKeyEvent(d, unsigned(keycode), False, CurrentTime);
  if (shift) XTestFakeKeyEvent(d, unsigned(shiftKeycode_), False, CurrentTime);
}

void X11KeySynthesizer::prepare(const std::u32string& allCharacters) {
  if (perKeycode_ <= 0) return;
  size_t next = 0;  // spares_ that are still unbound, in order
  bool bound = false;
  for (char32_t c : allCharacters) {
    const unsigned long ks = keysymFor(c);
    if (layout_.count(ks) ||
        std::any_of(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.bound == ks; }))
      continue;
    while (next < spares_.size() && spares_[next].bound) ++next;
    if (next >= spares_.size()) break;
    spares_[next].bound = ks;
    bind(spares_[next].keycode, ks);
    bound = true;
  }
  if (bound) XSync(connection_->display(), False);
}

bool X11KeySynthesizer::typeCharacters(const std::u32string& characters) {
  if (perKeycode_ <= 0) return false;
  for (char32_t c : characters)
    if (!layout_.count(keysymFor(c)) && spares_.empty()) return false;  // nothing to type it with
  Display* d = connection_->display();
  size_t at = 0;
  while (at < characters.size()) {
    // One batch: bind what is missing (each keycode at most once), then press.
    struct Press {
      Spare* spare;
      LayoutKey key;
    };
    std::vector<Press> presses;
    std::vector<Spare*> toBind;
    std::set<int> inBatch;
    std::optional<Time> waitUntil;
    for (; at < characters.size(); ++at) {
      const unsigned long ks = keysymFor(characters[at]);
      if (const auto direct = layout_.find(ks); direct != layout_.end()) {
        presses.push_back({nullptr, direct->second});
        continue;
      }
      auto found = std::find_if(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.bound == ks; });
      Spare* s = found != spares_.end() ? &*found : nullptr;
      if (!s) {
        Spare* lru = nullptr;
        for (auto& c : spares_)
          if (!inBatch.count(c.keycode) && (!lru || c.lastPressed < lru->lastPressed)) lru = &c;
        if (!lru) break;  // every spare keycode is taken by this batch
        if (lru->lastPressed != Time{}) {
          const Time quiet = lru->lastPressed + kRebindQuietPeriod;
          if (!waitUntil || quiet > *waitUntil) waitUntil = quiet;
        }
        lru->bound = ks;
        toBind.push_back(lru);
        s = lru;
      }
      inBatch.insert(s->keycode);
      presses.push_back({s, {s->keycode, false}});
    }
    // Rebind only once the keycodes have been idle long enough, then make sure
    // the new symbols are in place before the presses.
    if (waitUntil) std::this_thread::sleep_until(*waitUntil);
    for (Spare* s : toBind) bind(s->keycode, *s->bound);
    if (!toBind.empty()) XSync(d, False);
    for (const Press& p : presses) tap(p.key.keycode, p.key.shift);
    XSync(d, False);
    const Time now = std::chrono::steady_clock::now();
    for (const Press& p : presses)
      if (p.spare) p.spare->lastPressed = now;
    if (!presses.empty()) lastPress_ = now;
  }
  return true;
}

bool X11KeySynthesizer::pressReturn() {
  Display* d = connection_->display();
  const KeyCode kc = XKeysymToKeycode(d, XK_Return);
  if (!kc) return false;
  tap(kc);
  XSync(d, False);
  lastPress_ = std::chrono::steady_clock::now();
  return true;
}

void X11KeySynthesizer::restore() {
  if (changed_.empty()) return;
  if (lastPress_) std::this_thread::sleep_until(*lastPress_ + kRestoreGracePeriod);
  const std::set<int> changed = changed_;
  for (int kc : changed) {
    const auto* row = &original_[size_t(kc - minKeycode_) * size_t(perKeycode_)];
    setKeysyms(kc, std::vector<unsigned long>(row, row + perKeycode_));
  }
  changed_.clear();
  XSync(connection_->display(), False);
}

}  // namespace brintle::platform::x11
