// The keyboard services on an X display.
//
// X11KeyboardMonitor: XInput2 raw key events of the master keyboards, selected
// on the root window, so presses reach it whichever window has the focus (and
// also while another client grabs the keyboard). Raw events carry no modifier
// state, so the monitor keeps the set of modifier keys that are down (taken
// from the keymap at start, then from the events) and maps their keysyms onto
// ModifierFlag bits with one table.
//
// X11KeyboardState: the Shift and Control keys from XQueryKeymap, and the core
// modifier state of the pointer query.
//
// X11KeySynthesizer: types characters with the XTEST extension. X key events
// carry key codes, not text. A character that the current layout has on a key
// (in the active group, plain or with Shift) is typed with that key, Shift
// pressed around it when needed. Any other character's keysym is bound to a
// spare keycode (one without symbols) for all groups and levels (so no
// modifier changes it), then pressed and released.
//
// Held modifiers: modifier keys that are down when a piece is typed (Alt,
// Control, Super, AltGr, Shift) are released with XTEST for the typing and
// pressed again afterwards, and locked or latched modifiers other than
// Num Lock (Caps Lock) are unlocked for the typing and locked again, so no
// typed character turns into a shortcut or changes its case.
//
// Bindings and slow applications: an application looks a key's symbols up
// when it reads the key's event, which may be long after the press when it is
// slow or the machine is busy. Nothing tells another client how far an
// application has read, so the synthesiser keeps a conservative model of it:
// every key press takes the application up to kAssumedKeyTime after the
// previous one, and a keycode's binding is changed only kSettleMargin after
// the model says its last press has been read. Within one text a keycode is
// never rebound while the model says it may still be read: the bindings go in
// generations (as many distinct characters as there are spare keycodes, bound
// in one step ahead of their presses); the next generation is bound only after
// the wait. At the end the synthesiser waits the same way (at most
// kLongestFinalWait) and then gives every changed keycode its empty symbols
// back; keycodes still in use by then are left bound and recorded on the root
// window, and the next run adopts them (restores or reuses them once their
// time has passed). Runs on one display take turns (a selection owned for
// the run), so two never share a spare keycode.
//
// Proof of reading: an application whose window takes part in the
// _NET_WM_PING protocol (GTK, Qt, the browsers and most toolkits) answers a
// ping from its event loop, after every event queued before the ping; the
// toolkits look key symbols up as they take events off the connection. So
// where a wait is due (before a generation of bindings, and at the end) the
// synthesiser pings the window that had the focus for every press since the
// last proof and waits for the answer or for the model's time, whichever
// comes first: for such an application one round trip per generation
// instead of kAssumedKeyTime per press. Without the protocol (or when the
// focus moved between windows meanwhile) the model alone decides.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/keyboard_services.h"
#include "platform/x11/x11_connection.h"

namespace brintle::platform::x11 {

// The modifier flag of a keysym (0 for keys that are not modifiers, and for
// modifiers without a flag, such as Caps Lock); whether it is a modifier key.
struct ModifierKey {
  bool isModifier = false;
  uint64_t flag = 0;
};
ModifierKey modifierForKeysym(unsigned long keysym);

class X11KeyboardMonitor : public KeyboardMonitor {
 public:
  // Nothing (and `error` set) without XInput 2.1 or later.
  static std::unique_ptr<X11KeyboardMonitor> create(std::shared_ptr<X11Connection> connection, std::string& error);
  int eventFd() const override { return connection_->fd(); }
  bool dispatchEvents(const Handlers& handlers) override;

 private:
  X11KeyboardMonitor(std::shared_ptr<X11Connection> c, int opcode) : connection_(std::move(c)), xiOpcode_(opcode) {}
  uint64_t flags() const;
  ModifierKey classify(int keycode) const;

  std::shared_ptr<X11Connection> connection_;
  int xiOpcode_;
  std::map<int, uint64_t> modifiersDown_;  // keycode -> flag
};

class X11KeyboardState : public KeyboardState {
 public:
  explicit X11KeyboardState(std::shared_ptr<X11Connection> connection);
  bool shiftOrControlHeld() override;

 private:
  std::shared_ptr<X11Connection> connection_;
  std::vector<int> keycodes_;
};

class X11KeySynthesizer : public KeySynthesizer {
 public:
  static constexpr std::chrono::milliseconds kAssumedKeyTime{75};
  static constexpr std::chrono::milliseconds kSettleMargin{750};
  static constexpr std::chrono::milliseconds kLongestFinalWait{8000};
  // How long a run waits for the run before it to finish.
  static constexpr std::chrono::milliseconds kTurnWait{15000};

  // Nothing without the XTEST extension.
  static std::unique_ptr<X11KeySynthesizer> create(std::shared_ptr<X11Connection> connection);
  // Puts held modifiers back, waits for the application (see above) and
  // restores the keycodes it changed.
  ~X11KeySynthesizer() override;
  // Binds the first generation of the text's out-of-layout characters before
  // any key is pressed. (An Xlib client that receives keymap notifications
  // while it is fetching earlier changes drops the later ones, so bindings
  // that arrive between presses can be lost to it; bindings made in one step
  // ahead of the presses cannot.)
  void prepare(const std::u32string& allCharacters) override;
  bool typeCharacters(const std::u32string& characters) override;
  bool pressReturn() override;
  size_t charactersNotTyped() const override { return notTyped_; }
  std::optional<size_t> lastPieceCutAt() const override { return cutAt_; }
  void interruptWaits() override;
  // How long a wait for a ping's answer lasts at most (then the model decides).
  static constexpr std::chrono::milliseconds kPingWait{3000};

  // The keysym typed for a character.
  static unsigned long keysymFor(char32_t c);
  // The root-window property that lists keycodes left bound for the next run.
  static constexpr const char* kRecordProperty = "_BRINTLE_SPEECH_BOUND_KEYCODES";

 private:
  using Time = std::chrono::steady_clock::time_point;
  struct Spare {
    int keycode;
    std::optional<unsigned long> bound;  // keysym bound now
    Time readBy{};                       // the model's time its last press is read (epoch: never pressed)
  };
  struct LayoutKey {
    int keycode;
    bool shift;
  };
  explicit X11KeySynthesizer(std::shared_ptr<X11Connection> c);
  void takeTurn();
  void adoptRecorded();
  void writeRecord(const std::vector<const Spare*>& left, Time readBy);
  void setKeysyms(int keycode, const std::vector<unsigned long>& syms);
  void tap(int keycode, bool shift = false);
  void readLayout();
  void neutraliseModifiers();
  void restoreModifiers();
  // Binds the out-of-layout keysyms of text[from...] in order of first use,
  // as many as there are spare keycodes; keeps bindings it needs. False when
  // interrupted.
  bool bindGeneration(const std::u32string& text, size_t from);
  // Sleeps until `t`; false when interrupted.
  bool waitUntil(Time t);
  // Notes the window that has the focus now (the presses that follow go to it).
  void noteFocus();
  // The window of the focused application that answers pings (0: none).
  unsigned long pingWindowFor(unsigned long focus);
  // Waits until the application has read every press so far: until `ready`
  // (the model's time), or less when the application answers a ping first
  // (then every spare counts as read). False when interrupted (only when
  // `interruptible`).
  bool waitForReading(Time ready, bool interruptible);
  void finish();

  std::shared_ptr<X11Connection> connection_;
  int minKeycode_ = 0;
  int perKeycode_ = 0;
  std::vector<unsigned long> original_;  // the mapping before any change
  std::vector<Spare> spares_;
  std::map<unsigned long, LayoutKey> layout_;  // keysym -> key of the current layout
  int shiftKeycode_ = 0;
  std::set<int> modifierKeycodes_;  // keys that act as modifiers (never used to type)
  std::set<int> lockKeycodes_;      // Caps Lock, Num Lock and the like: never released
  unsigned numLockMask_ = 0;
  std::set<int> changed_;
  std::u32string text_;    // the whole text given to prepare()
  size_t typedUpTo_ = 0;   // position in text_ of the next piece
  Time clientDone_{};      // the model's time the application has read every press
  size_t notTyped_ = 0;
  std::vector<int> released_;  // modifier keys released for the typing, in order
  unsigned unlocked_ = 0;      // locked modifiers cleared for the typing
  unsigned long turnWindow_ = 0;
  bool ownTurn_ = false;
  std::mutex waitMutex_;
  std::condition_variable waitCv_;
  bool interrupted_ = false;
  std::optional<size_t> cutAt_;           // see lastPieceCutAt()
  unsigned long focusSince_ = 0;          // the window focused for the presses since the last proof
  bool focusMoved_ = false;               // ... or more than one was
  bool pressedSinceProof_ = false;
  std::map<unsigned long, unsigned long> pingWindows_;  // focus window -> window answering pings (0: none)
  long pingToken_ = 0;
  bool rootSelected_ = false;
};

}  // namespace brintle::platform::x11
