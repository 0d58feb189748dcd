// Typing on a Wayland compositor through its virtual keyboard
// (zwp_virtual_keyboard_v1).
//
// Wayland key events carry key codes that clients turn into text with the
// keymap of the keyboard that sent them, so the synthesiser uploads a keymap
// of its own, generated with libxkbcommon: Return on the first key, then one
// key per key symbol the coming characters need, each with a single level (so
// no modifier can change it), and it sends an empty modifier state with every
// keymap (the user's held modifiers belong to the user's keyboard, not to
// this one). A text with more distinct symbols than one keymap holds gets a
// new keymap when it reaches a symbol the current one lacks. Afterwards the
// keymap the seat had before (read from a wl_keyboard of the seat) is
// uploaded again, so the focused application ends with the user's layout.
// The seat's wl_keyboard exists only while the seat has the keyboard
// capability (a headless seat has none until some client makes a keyboard).
// A piece whose delivery the compositor does not confirm (the connection
// ended) counts as not typed, and so does everything after it (lost()).
//
// Wayland gives a client that has no focus no keyboard state, so the
// keyboard state of this back end never reports a held key.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/keyboard_services.h"
#include "platform/wayland/wayland_connection.h"

struct zwp_virtual_keyboard_v1;
struct wl_keyboard;

namespace brintle::platform::wayland {

// The key symbol typed for a character: line breaks are Return, tab is Tab,
// other control characters (C0, DEL, C1) none at all (0: never an editing key
// such as BackSpace, Delete or Escape), everything else its Unicode key
// symbol.
uint32_t keysymForCharacter(char32_t c);

// The first xkb key code of a generated keymap (Return), and how many symbol
// keys follow it.
constexpr uint32_t kReturnKeycode = 9;
constexpr size_t kKeymapCapacity = 246;

// A complete keymap (libxkbcommon text format) with Return on kReturnKeycode
// and keysyms[i] on kReturnKeycode + 1 + i. Empty when libxkbcommon cannot
// compile it. At most kKeymapCapacity symbols are used.
std::string generateKeymap(const std::vector<uint32_t>& keysyms);

class WaylandKeySynthesizer : public KeySynthesizer {
 public:
  // Nothing (and `error` set) when the compositor offers no virtual keyboard
  // or no seat.
  static std::unique_ptr<WaylandKeySynthesizer> create(std::shared_ptr<WaylandConnection> connection,
                                                       std::string& error);
  ~WaylandKeySynthesizer() override;
  WaylandKeySynthesizer(const WaylandKeySynthesizer&) = delete;
  WaylandKeySynthesizer& operator=(const WaylandKeySynthesizer&) = delete;

  void prepare(const std::u32string& allCharacters) override;
  bool typeCharacters(const std::u32string& characters) override;
  bool pressReturn() override;
  size_t charactersNotTyped() const override { return notTyped_; }
  std::string notTypedReason() const override;
  bool lost() const override { return lost_; }

 private:
  explicit WaylandKeySynthesizer(std::shared_ptr<WaylandConnection> c) : connection_(std::move(c)) {}
  bool upload(const std::string& keymap);
  // A keymap for the characters from `text_[position_]` on (`fallback` when
  // nothing was prepared).
  bool loadKeymapFor(const std::u32string& fallback);
  void tap(uint32_t xkbKeycode);
  // Binds the seat's wl_keyboard while the seat has a keyboard (asking a
  // seat without one for it is a protocol error that ends the connection).
  void followSeatCapabilities(uint32_t capabilities);

  std::shared_ptr<WaylandConnection> connection_;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  wl_keyboard* seatKeyboard_ = nullptr;
  std::optional<std::string> seatKeymap_;  // the seat's keymap before any change
  bool changed_ = false;
  std::map<uint32_t, uint32_t> keycodes_;  // keysym -> xkb key code in the current keymap
  bool loaded_ = false;
  std::u32string text_;
  size_t position_ = 0;
  size_t notTyped_ = 0;
  bool lost_ = false;       // the compositor stopped answering
  bool keymapFailed_ = false;

  friend struct SeatKeymapReader;
};

// Where the keyboards cannot be read: Wayland tells programs nothing of held
// keys, so nothing counts as held.
class WaylandKeyboardState : public KeyboardState {
 public:
  bool shiftOrControlHeld() override { return false; }
};

}  // namespace brintle::platform::wayland
