// Keyboard services of the desktop commands: a system-wide monitor of
// modifier changes and key presses, a reader of the current Shift/Control
// state, and a synthesiser that types Unicode text into the focused
// application.
//
// Modifier flags use one bit set everywhere above this layer (ModifierFlag);
// a platform maps its own modifier keys onto it in one table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace brintle::platform {

namespace ModifierFlag {
constexpr uint64_t Shift = 0x20000;
constexpr uint64_t Control = 0x40000;
constexpr uint64_t Option = 0x80000;
constexpr uint64_t Command = 0x100000;
constexpr uint64_t Function = 0x800000;
// Every modifier other than Shift.
constexpr uint64_t OtherModifiers = Control | Option | Command | Function;  // 0x9c0000
}  // namespace ModifierFlag

// Watches the whole keyboard of the desktop (not only the process's own
// windows). Events are delivered by dispatchEvents() on the thread that calls
// it, in the order they happened: flagsChanged with the new combined modifier
// flags whenever they change, keyDown for every press of a key that is not a
// modifier. A source that sees no single keys but a shortcut the desktop
// binds for the program (a desktop portal) delivers shortcutActivated once
// per activation instead: the whole gesture, as a Shift double tap is. Not
// thread-safe: one thread owns the monitor.
class KeyboardMonitor {
 public:
  struct Handlers {
    std::function<void(uint64_t flags, uint16_t keyCode)> flagsChanged;
    std::function<void()> keyDown;
    std::function<void()> shortcutActivated;
  };
  virtual ~KeyboardMonitor() = default;
  // Becomes readable when events may be waiting.
  virtual int eventFd() const = 0;
  // Delivers every waiting event. False once the event source is gone.
  virtual bool dispatchEvents(const Handlers& handlers) = 0;
};

// The keyboard's current state as the hardware reports it.
class KeyboardState {
 public:
  virtual ~KeyboardState() = default;
  // True while either Shift key or either Control key is down, or the
  // combined modifier state contains Shift or Control.
  virtual bool shiftOrControlHeld() = 0;
};

// Posts synthesised key events to the application with the keyboard focus.
// Not thread-safe.
class KeySynthesizer {
 public:
  virtual ~KeySynthesizer() = default;
  // Called once, before the first piece, with every character of the text,
  // so a platform can set up what typing them needs in one step.
  virtual void prepare(const std::u32string& allCharacters) { (void)allCharacters; }
  // Types `characters` (Unicode scalars, one piece of a text) in order, with
  // no held modifier changing them. False when the events could not be made
  // (nothing of this piece was posted).
  virtual bool typeCharacters(const std::u32string& characters) = 0;
  // A press and release of the Return key with no modifier applied.
  virtual bool pressReturn() = 0;
  // How many characters of the last piece typeCharacters() posted when an
  // interrupted wait (interruptWaits()) stopped it part-way; nothing when it
  // posted the whole piece.
  virtual std::optional<size_t> lastPieceCutAt() const { return std::nullopt; }
  // How many characters so far could not be typed at all (skipped, while the
  // others of their piece were typed).
  virtual size_t charactersNotTyped() const { return 0; }
  // Why those characters could not be typed (one sentence, for the report).
  virtual std::string notTypedReason() const { return "the keyboard has no free key to type them with"; }
  // True once the synthesiser can type nothing more (its connection to the
  // display ended): whatever was not typed yet cannot be typed either.
  virtual bool lost() const { return false; }
  // Thread-safe: a wait of the synthesiser before further keys (one that lets
  // a slow application catch up) returns at once, now and later; the keys
  // behind it are not typed. Used when the process is asked to end.
  virtual void interruptWaits() {}
};

}  // namespace brintle::platform
