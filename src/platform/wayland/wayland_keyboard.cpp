/*
 * Types text through a virtual keyboard whose keymap is made to fit the text, so a character needs
 * no modifier and does not depend on the user's layout. typeCharacters() looks each character's
 * keysym up in keycodes_; on a miss, loadKeymapFor() builds a keymap from the text ahead, uploads
 * it and replaces the table. create() first records the seat's own keymap, which the destructor
 * uploads again if it was changed. Taps are only queued, and a round trip after each piece
 * confirms them; once one fails, lost_ stops further typing.
 */
#include "platform/wayland/wayland_keyboard.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstring>

#include "virtual-keyboard-unstable-v1-client.h"

namespace brintle::platform::wayland {

namespace {

constexpr uint32_t kKeymapFormatXkbV1 = 1;  // wl_keyboard.keymap_format.xkb_v1
constexpr uint32_t kPressed = 1, kReleased = 0;

uint32_t nowMs() {
  return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// Empty when the keysym has no valid name; generateKeymap() then leaves that key out.
std::string keysymName(uint32_t keysym) {
  char name[64];
  if (xkb_keysym_get_name(keysym, name, sizeof name) <= 0) return {};
  return name;
}

}  // namespace

// Receives the seat's keymap (sent once when the wl_keyboard is made).
struct SeatKeymapReader {
  // The descriptor belongs to this callback and is closed whether or not the keymap is kept,
  // otherwise each keymap event would leak one.
  static void keymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
    auto* s = static_cast<WaylandKeySynthesizer*>(data);
    // Only the first keymap is the seat's own; later ones are the ones this
    // synthesiser uploads, sent back to every client of the seat.
    if (format == kKeymapFormatXkbV1 && size > 0 && !s->seatKeymap_ && !s->changed_) {
      void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (map != MAP_FAILED) {
        const char* text = static_cast<const char*>(map);
        // strnlen stops at the terminating zero that the size normally includes, and stays inside
        // the mapping if there is none.
        s->seatKeymap_ = std::string(text, strnlen(text, size));
        munmap(map, size);
      }
    }
    close(fd);
  }
  static void enter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
  static void leave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
  static void key(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
  static void modifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
  static void repeatInfo(void*, wl_keyboard*, int32_t, int32_t) {}
};

// Returns 0 for a character that is not to be typed. Line feed and carriage return both give
// Return, so a CR LF pair gives two.
uint32_t keysymForCharacter(char32_t c) {
  if (c == U'\n' || c == U'\r') return XKB_KEY_Return;
  if (c == U'\t') return XKB_KEY_Tab;
  // xkbcommon maps some controls to editing keys (U+0008 BackSpace, U+007F
  // Delete, U+001B Escape, U+000B Clear): no control is typed at all.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return 0;
  const uint32_t sym = xkb_utf32_to_keysym(uint32_t(c));
  // The sum is the keysym range for Unicode characters without a name of their own: U+1F600
  // becomes 0x0101F600.
  return sym ? sym : 0x1000000 + uint32_t(c);
}

// Gives each keysym a key with a single level, so capitals need no Shift. Keysym i gets keycode
// kReturnKeycode + 1 + i, the same rule loadKeymapFor() uses for its table; the two must change
// together. Keysyms past kKeymapCapacity are dropped, and an empty result means the text did not
// compile.
std::string generateKeymap(const std::vector<uint32_t>& keysyms) {
  const size_t n = std::min(keysyms.size(), kKeymapCapacity);
  std::string codes, symbols;
  codes += "<RTRN> = " + std::to_string(kReturnKeycode) + ";\n";
  symbols += "key <RTRN> { [ Return ] };\n";
  for (size_t i = 0; i < n; ++i) {
    const std::string name = keysymName(keysyms[i]);
    // The number i is used up even when the key is left out, so the keysyms after it keep their
    // keycodes.
    if (name.empty()) continue;
    const std::string key = "<K" + std::to_string(i) + ">";
    codes += key + " = " + std::to_string(kReturnKeycode + 1 + i) + ";\n";
    symbols += "key " + key + " { [ " + name + " ] };\n";
  }
  const std::string text =
      "xkb_keymap {\n"
      "xkb_keycodes \"brintle\" { minimum = 8; maximum = 255;\n" + codes + "};\n"
      "xkb_types \"brintle\" { virtual_modifiers NumLock;\n"
      "  type \"ONE_LEVEL\" { modifiers = none; level_name[Level1] = \"Any\"; };\n"
      "  type \"TWO_LEVEL\" { modifiers = Shift; map[Shift] = Level2; level_name[Level1] = \"Base\";"
      " level_name[Level2] = \"Shift\"; };\n"
      "  type \"ALPHABETIC\" { modifiers = Shift+Lock; map[Shift] = Level2; map[Lock] = Level2;"
      " level_name[Level1] = \"Base\"; level_name[Level2] = \"Caps\"; };\n"
      "};\n"
      "xkb_compatibility \"brintle\" { };\n"
      "xkb_symbols \"brintle\" {\n" + symbols + "};\n"
      "};\n";
  // The keymap text includes nothing from outside, so neither the system's keyboard files nor the
  // XKB environment variables are consulted.
  xkb_context* ctx = xkb_context_new(
      xkb_context_flags(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  if (!ctx) return {};
  std::string out;
  if (xkb_keymap* km = xkb_keymap_new_from_string(ctx, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                  XKB_KEYMAP_COMPILE_NO_FLAGS)) {
    if (char* s = xkb_keymap_get_as_string(km, XKB_KEYMAP_FORMAT_TEXT_V1)) {
      out = s;
      free(s);
    }
    xkb_keymap_unref(km);
  }
  xkb_context_unref(ctx);
  return out;
}

std::unique_ptr<WaylandKeySynthesizer> WaylandKeySynthesizer::create(std::shared_ptr<WaylandConnection> connection,
                                                                     std::string& error) {
  if (!connection->virtualKeyboardManager()) {
    error = "the compositor offers no virtual keyboard (zwp_virtual_keyboard_manager_v1)";
    return nullptr;
  }
  if (!connection->seat()) {
    error = "the compositor has no seat";
    return nullptr;
  }
  std::unique_ptr<WaylandKeySynthesizer> s(new WaylandKeySynthesizer(connection));
  WaylandKeySynthesizer* raw = s.get();
  // The handler holds a plain pointer, so it has to be removed before the object goes; the
  // destructor does that first.
  connection->onSeatCapabilities([raw](uint32_t capabilities) { raw->followSeatCapabilities(capabilities); });
  // The connection received the capabilities while it was being opened, before this handler was
  // set, so the stored value is applied by hand.
  s->followSeatCapabilities(connection->seatCapabilities());
  // The seat's keymap comes with the keyboard object, before any virtual
  // keyboard of ours exists.
  if (!connection->roundtrip()) {
    error = "the Wayland compositor closed the connection";
    return nullptr;
  }
  s->keyboard_ =
      zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(connection->virtualKeyboardManager(), connection->seat());
  // A compositor that refuses untrusted clients ends the connection here.
  if (!connection->roundtrip()) {
    error = "the compositor refused a virtual keyboard";
    connection->onSeatCapabilities({});
    // With both pointers null the destructor makes no keyboard requests on the closed connection.
    s->keyboard_ = nullptr;
    s->seatKeyboard_ = nullptr;
    return nullptr;
  }
  return s;
}

// Makes the wl_keyboard when the seat gains a keyboard and releases it when the seat loses it.
// Repeating the same capabilities changes nothing.
void WaylandKeySynthesizer::followSeatCapabilities(uint32_t capabilities) {
  const bool keyboard = capabilities & WL_SEAT_CAPABILITY_KEYBOARD;
  if (keyboard && !seatKeyboard_) {
    static const wl_keyboard_listener listener = {&SeatKeymapReader::keymap, &SeatKeymapReader::enter,
                                                  &SeatKeymapReader::leave,  &SeatKeymapReader::key,
                                                  &SeatKeymapReader::modifiers, &SeatKeymapReader::repeatInfo};
    seatKeyboard_ = wl_seat_get_keyboard(connection_->seat());
    wl_keyboard_add_listener(seatKeyboard_, &listener, this);
  } else if (!keyboard && seatKeyboard_) {
    // The release request came with a later version of the interface; on an older seat only the
    // client's side can be destroyed.
    if (wl_keyboard_get_version(seatKeyboard_) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) wl_keyboard_release(seatKeyboard_);
    else wl_keyboard_destroy(seatKeyboard_);
    seatKeyboard_ = nullptr;
  }
}

std::string WaylandKeySynthesizer::notTypedReason() const {
  if (lost_) return "the connection to the Wayland compositor was lost";
  if (keymapFailed_) return "no keymap could be made for them";
  return KeySynthesizer::notTypedReason();
}

// The seat's keymap goes back only if one was uploaded and the connection still works. The round
// trip lets the compositor handle it before the virtual keyboard is destroyed.
WaylandKeySynthesizer::~WaylandKeySynthesizer() {
  connection_->onSeatCapabilities({});
  if (keyboard_) {
    if (changed_ && !lost_ && seatKeymap_ && !seatKeymap_->empty()) upload(*seatKeymap_);
    connection_->roundtrip();
    zwp_virtual_keyboard_v1_destroy(keyboard_);
  }
  if (seatKeyboard_) {
    if (wl_keyboard_get_version(seatKeyboard_) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) wl_keyboard_release(seatKeyboard_);
    else wl_keyboard_destroy(seatKeyboard_);
  }
  connection_->roundtrip();
}

// Hands the keymap over as a memory file. The size counts the terminating zero, and the loop
// carries on after a partial write. libwayland duplicates the descriptor when it queues the
// request, so ours can be closed right away.
bool WaylandKeySynthesizer::upload(const std::string& keymap) {
  const int fd = memfd_create("brintle-keymap", MFD_CLOEXEC);
  if (fd < 0) return false;
  const size_t size = keymap.size() + 1;
  size_t done = 0;
  while (done < size) {
    const ssize_t w = write(fd, keymap.c_str() + done, size - done);
    if (w <= 0) {
      close(fd);
      return false;
    }
    done += size_t(w);
  }
  zwp_virtual_keyboard_v1_keymap(keyboard_, kKeymapFormatXkbV1, fd, uint32_t(size));
  // Clears the modifiers, so that no Shift or lock state carries over to the new keymap.
  zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, 0);
  close(fd);
  changed_ = true;
  return true;
}

// Announces the whole text ahead of its pieces, so a keymap can cover characters of later pieces
// too and is replaced less often.
void WaylandKeySynthesizer::prepare(const std::u32string& allCharacters) {
  text_ = allCharacters;
  position_ = 0;
}

// Collects distinct keysyms from the current position of the prepared text, or from the fallback
// once that text is used up. For "hello" these are h, e, l and o, on keycodes kReturnKeycode + 1
// to + 4. The table is replaced only after the upload succeeded, so it matches the keymap last
// sent.
bool WaylandKeySynthesizer::loadKeymapFor(const std::u32string& fallback) {
  const std::u32string& source = position_ < text_.size() ? text_ : fallback;
  const size_t start = position_ < text_.size() ? position_ : 0;
  std::vector<uint32_t> syms;
  std::map<uint32_t, uint32_t> codes;
  for (size_t i = start; i < source.size() && syms.size() < kKeymapCapacity; ++i) {
    const uint32_t sym = keysymForCharacter(source[i]);
    // Return has its own fixed key in each keymap and takes up none of the capacity.
    if (!sym || sym == XKB_KEY_Return || codes.count(sym)) continue;
    codes[sym] = kReturnKeycode + 1 + uint32_t(syms.size());
    syms.push_back(sym);
  }
  const std::string keymap = generateKeymap(syms);
  if (keymap.empty() || !upload(keymap)) return false;
  codes[XKB_KEY_Return] = kReturnKeycode;
  keycodes_ = std::move(codes);
  loaded_ = true;
  return true;
}

void WaylandKeySynthesizer::tap(uint32_t xkbKeycode) {
  const uint32_t t = nowMs();
  // The protocol takes evdev codes, which are 8 below the xkb ones: xkb keycode 36 is sent as 28.
  zwp_virtual_keyboard_v1_key(keyboard_, t, xkbKeycode - 8, kPressed);
  zwp_virtual_keyboard_v1_key(keyboard_, t, xkbKeycode - 8, kReleased);
}

// Returns false when the connection is lost or when characters were skipped and none was typed.
// With three characters and one skipped, notTyped_ grows by 1 and the result is true; a piece of
// control characters alone also gives true.
bool WaylandKeySynthesizer::typeCharacters(const std::u32string& characters) {
  if (lost_) {
    notTyped_ += characters.size();
    return false;
  }
  size_t posted = 0, skipped = 0;
  // position_ moves on for control and skipped characters too, which keeps it in step with the
  // text given to prepare().
  for (size_t i = 0; i < characters.size(); ++i, ++position_) {
    const uint32_t sym = keysymForCharacter(characters[i]);
    if (!sym) continue;  // a control character: never typed
    auto it = keycodes_.find(sym);
    if (it == keycodes_.end()) {
      // Taps already queued are not affected: the compositor handles requests in order, so they
      // are read with the keymap before this one.
      if (loadKeymapFor(characters.substr(i))) it = keycodes_.find(sym);
      if (it == keycodes_.end()) {
        keymapFailed_ = true;
        ++skipped;
        continue;
      }
    }
    tap(it->second);
    ++posted;
  }
  // Waits until the compositor has handled the piece, so a long text never
  // fills the connection's buffer; a piece it did not confirm counts as not
  // typed.
  if (!connection_->roundtrip()) {
    lost_ = true;
    notTyped_ += characters.size();
    return false;
  }
  notTyped_ += skipped;
  return posted > 0 || skipped == 0;
}

bool WaylandKeySynthesizer::pressReturn() {
  if (lost_) return false;
  // Each generated keymap contains Return, so one is loaded only if there is none yet. With no
  // prepared text left it holds Return alone.
  if (!loaded_ && !loadKeymapFor(U"")) return false;
  tap(kReturnKeycode);
  if (connection_->roundtrip()) return true;
  lost_ = true;
  return false;
}

}  // namespace brintle::platform::wayland
