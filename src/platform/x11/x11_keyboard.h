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
// (in the active group, with the locked modifiers as they are, plain or with
// Shift) is typed with that key, Shift pressed around it when needed. Any
// other character's keysym is bound to a spare keycode (one without symbols)
// for all groups and levels (so no modifier changes it), then pressed and
// released. Clients look a key's symbols up when they read its event, so a
// binding must outlive the press by as long as a busy client may take: a
// keycode is rebound only after it has been idle for kRebindQuietPeriod, and
// destruction waits kRestoreGracePeriod after the last press before it
// restores every changed keycode to its original symbols.
#pragma once

#include <chrono>
#include <map>
#include <memory>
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
  static constexpr std::chrono::milliseconds kRebindQuietPeriod{300};
  static constexpr std::chrono::milliseconds kRestoreGracePeriod{1000};

  // Nothing without the XTEST extension.
  static std::unique_ptr<X11KeySynthesizer> create(std::shared_ptr<X11Connection> connection);
  ~X11KeySynthesizer() override;
  // Binds the out-of-layout characters of the text, in order of first use, to
  // as many spare keycodes as there are, before any key is pressed. (An Xlib
  // client that receives keymap notifications while it is fetching earlier
  // changes drops the later ones, so bindings that arrive between presses can
  // be lost to it; bindings made in one step ahead of the presses cannot.)
  void prepare(const std::u32string& allCharacters) override;
  bool typeCharacters(const std::u32string& characters) override;
  bool pressReturn() override;

  // The keysym typed for a character.
  static unsigned long keysymFor(char32_t c);

 private:
  using Time = std::chrono::steady_clock::time_point;
  struct Spare {
    int keycode;
    std::optional<unsigned long> bound;  // keysym bound now
    Time lastPressed{};                  // epoch: never pressed
  };
  struct LayoutKey {
    int keycode;
    bool shift;
  };
  explicit X11KeySynthesizer(std::shared_ptr<X11Connection> c);
  void bind(int keycode, unsigned long keysym);
  void setKeysyms(int keycode, const std::vector<unsigned long>& syms);
  void tap(int keycode, bool shift = false);
  void readLayout();
  void restore();

  std::shared_ptr<X11Connection> connection_;
  int minKeycode_ = 0;
  int perKeycode_ = 0;
  std::vector<unsigned long> original_;  // the mapping before any change
  std::vector<Spare> spares_;
  std::map<unsigned long, LayoutKey> layout_;  // keysym -> key of the current layout
  int shiftKeycode_ = 0;
  std::set<int> changed_;
  std::optional<Time> lastPress_;
};

}  // namespace brintle::platform::x11
