// Native Wayland clients of the tests.
//
// UserKeyboard: stands in for the user's physical keyboard (the headless
// compositor has none): a virtual keyboard with the US layout that the test
// can hold Shift on and press compositor bindings with.
//
// FocusedTextClient: an xdg toplevel (with the given title) that holds the
// keyboard focus and turns the key events it receives into text with
// xkbcommon, from the keymap the compositor sends it (Return becomes a line
// break, as toolkits insert it).
// It records every keymap it was sent, the last one being the one in force,
// and the key symbol of every key press.
// Its events are handled on a thread of its own.
#pragma once

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "virtual-keyboard-unstable-v1-client.h"
#include "xdg-shell-client-protocol.h"

namespace brintle::testing {


// Drives keyboard tests from both ends of a Wayland compositor: one class injects evdev key codes
// and modifier masks, the other maps a window and decodes what the compositor delivers to it. Both
// constructors attach a registry listener, make a roundtrip to collect the globals, and only then
// create objects from them. UserKeyboard works on the caller's thread and ends its key actions
// with a roundtrip. FocusedTextClient dispatches its own setup, then leaves the connection to a
// thread whose callbacks fill the results that the accessors copy out under a mutex.
class UserKeyboard {
 public:
  static constexpr uint32_t kLeftShift = 42;  // evdev KEY_LEFTSHIFT
  static constexpr uint32_t kLeftMeta = 125;  // evdev KEY_LEFTMETA
  UserKeyboard() {
    display_ = wl_display_connect(nullptr);
    if (!display_) throw std::runtime_error("no compositor");
    registry_ = wl_display_get_registry(display_);
    wl_registry* registry = registry_;
    // Static because libwayland keeps the pointer to the listener, not a copy; the instance
    // arrives through `data`.
    static const wl_registry_listener listener = {
        [](void* data, wl_registry* r, uint32_t name, const char* iface, uint32_t) {
          auto* self = static_cast<UserKeyboard*>(data);
          // Only the first seat announced is bound, so a second one cannot replace it.
          if (!std::strcmp(iface, "wl_seat") && !self->seat_)
            self->seat_ = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
          if (!std::strcmp(iface, "zwp_virtual_keyboard_manager_v1"))
            self->manager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
                wl_registry_bind(r, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
        },
        [](void*, wl_registry*, uint32_t) {}};
    wl_registry_add_listener(registry, &listener, this);
    // The globals are announced during this roundtrip, so seat_ and manager_ can be checked right
    // after it.
    wl_display_roundtrip(display_);
    if (!seat_ || !manager_) throw std::runtime_error("no seat or virtual keyboard");
    keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager_, seat_);
    xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    xkb_keymap* km = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!km) throw std::runtime_error("no US keymap");
    char* text = xkb_keymap_get_as_string(km, XKB_KEYMAP_FORMAT_TEXT_V1);
    // Modifier requests carry a bit mask, not an index: Shift has index 0 and gives 1, Super
    // (Mod4) has index 6 and gives 64.
    shiftMask_ = 1u << xkb_keymap_mod_get_index(km, XKB_MOD_NAME_SHIFT);
    superMask_ = 1u << xkb_keymap_mod_get_index(km, XKB_MOD_NAME_LOGO);
    const int fd = memfd_create("user-keymap", MFD_CLOEXEC);
    // The size includes the terminating NUL, as the text keymap format expects.
    const size_t size = std::strlen(text) + 1;
    (void)!write(fd, text, size);
    zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, uint32_t(size));
    // libwayland duplicated the descriptor when the request was queued, so this copy can go before
    // anything is sent.
    close(fd);
    free(text);
    xkb_keymap_unref(km);
    xkb_context_unref(ctx);
    // The protocol rejects key requests that come before a keymap; after this roundtrip the
    // compositor has processed it.
    wl_display_roundtrip(display_);
  }
  ~UserKeyboard() {
    zwp_virtual_keyboard_v1_destroy(keyboard_);
    zwp_virtual_keyboard_manager_v1_destroy(manager_);
    wl_seat_destroy(seat_);
    wl_registry_destroy(registry_);
    // Pushes the destroy requests out while the connection is still open.
    wl_display_roundtrip(display_);
    wl_display_disconnect(display_);
  }
  // Sends the key and the mask, since a virtual keyboard passes them as separate requests and
  // receivers derive symbols from the mask. Releasing sends mask 0, which clears every other
  // modifier too.
  void holdShift(bool down) {
    zwp_virtual_keyboard_v1_key(keyboard_, 0, kLeftShift, down ? 1 : 0);
    zwp_virtual_keyboard_v1_modifiers(keyboard_, down ? shiftMask_ : 0, 0, 0, 0);
    wl_display_roundtrip(display_);
  }
  // Super+Shift+`key` (an evdev key code), as a user presses a compositor
  // binding: the modifiers go down first and their state is sent with them.
  void superShift(uint32_t key) {
    zwp_virtual_keyboard_v1_key(keyboard_, 0, kLeftMeta, 1);
    zwp_virtual_keyboard_v1_modifiers(keyboard_, superMask_, 0, 0, 0);
    zwp_virtual_keyboard_v1_key(keyboard_, 0, kLeftShift, 1);
    zwp_virtual_keyboard_v1_modifiers(keyboard_, superMask_ | shiftMask_, 0, 0, 0);
    // tap() makes its roundtrip with both keys still down, so the compositor handles the press
    // under mask 64 | 1 = 65.
    tap(key);
    // Released in reverse order, each key followed by the mask that remains: 64, then 0.
    zwp_virtual_keyboard_v1_key(keyboard_, 0, kLeftShift, 0);
    zwp_virtual_keyboard_v1_modifiers(keyboard_, superMask_, 0, 0, 0);
    zwp_virtual_keyboard_v1_key(keyboard_, 0, kLeftMeta, 0);
    zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, 0);
    wl_display_roundtrip(display_);
  }
  // A press and release of an evdev key code.
  void tap(uint32_t key) {
    zwp_virtual_keyboard_v1_key(keyboard_, 0, key, 1);
    zwp_virtual_keyboard_v1_key(keyboard_, 0, key, 0);
    // The compositor has handled the tap on return, but a client on another connection may not
    // have seen it yet, so a test still has to wait for the text.
    wl_display_roundtrip(display_);
  }

 private:
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwp_virtual_keyboard_manager_v1* manager_ = nullptr;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  // Both masks are computed from the uploaded keymap in the constructor and do not change
  // afterwards.
  uint32_t shiftMask_ = 0;
  uint32_t superMask_ = 0;
};

class FocusedTextClient {
 public:
  explicit FocusedTextClient(const std::string& title = "brintle test target") {
    display_ = wl_display_connect(nullptr);
    if (!display_) throw std::runtime_error("no compositor");
    ctx_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    registry_ = wl_display_get_registry(display_);
    wl_registry* registry = registry_;
    static const wl_registry_listener listener = {
        [](void* data, wl_registry* r, uint32_t name, const char* iface, uint32_t) {
          auto* self = static_cast<FocusedTextClient*>(data);
          if (!std::strcmp(iface, "wl_compositor"))
            self->compositor_ = static_cast<wl_compositor*>(wl_registry_bind(r, name, &wl_compositor_interface, 4));
          else if (!std::strcmp(iface, "wl_shm"))
            self->shm_ = static_cast<wl_shm*>(wl_registry_bind(r, name, &wl_shm_interface, 1));
          else if (!std::strcmp(iface, "xdg_wm_base"))
            self->wm_ = static_cast<xdg_wm_base*>(wl_registry_bind(r, name, &xdg_wm_base_interface, 1));
          else if (!std::strcmp(iface, "wl_seat") && !self->seat_) {
            // Version 4 adds the repeat_info event, which fills the last slot of keyboardListener.
            self->seat_ = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 4));
            // Attached in the same callback as the bind, so the capabilities event that follows
            // finds its handler.
            wl_seat_add_listener(self->seat_, &seatListener, self);
          }
        },
        [](void*, wl_registry*, uint32_t) {}};
    wl_registry_add_listener(registry, &listener, this);
    wl_display_roundtrip(display_);
    // Answers the compositor's pings; a client that stays silent may be treated as hung.
    static const xdg_wm_base_listener wmListener = {
        [](void*, xdg_wm_base* wm, uint32_t serial) { xdg_wm_base_pong(wm, serial); }};
    xdg_wm_base_add_listener(wm_, &wmListener, this);
    surface_ = wl_compositor_create_surface(compositor_);
    xdgSurface_ = xdg_wm_base_get_xdg_surface(wm_, surface_);
    static const xdg_surface_listener surfaceListener = {[](void* data, xdg_surface* s, uint32_t serial) {
      // A configure has to be acknowledged before the first buffer is attached.
      xdg_surface_ack_configure(s, serial);
      static_cast<FocusedTextClient*>(data)->configured_ = true;
    }};
    xdg_surface_add_listener(xdgSurface_, &surfaceListener, this);
    toplevel_ = xdg_surface_get_toplevel(xdgSurface_);
    xdg_toplevel_set_title(toplevel_, title.c_str());
    // This commit without a buffer asks for the first configure, which the loop below waits for.
    wl_surface_commit(surface_);
    while (!configured_) wl_display_roundtrip(display_);
    // A plain white buffer (the content does not matter, a mapped surface does).
    const int w = 1280, h = 720, stride = w * 4;
    const int fd = memfd_create("test-buffer", MFD_CLOEXEC);
    (void)!ftruncate(fd, stride * h);
    // The mapping covers 1280 * 4 * 720 = 3686400 bytes.
    void* data = mmap(nullptr, size_t(stride * h), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    std::memset(data, 0xff, size_t(stride * h));
    munmap(data, size_t(stride * h));
    wl_shm_pool* pool = wl_shm_create_pool(shm_, fd, stride * h);
    buffer_ = wl_shm_pool_create_buffer(pool, 0, w, h, stride, WL_SHM_FORMAT_XRGB8888);
    // The buffer keeps the pool's memory alive, so pool and descriptor can both be released here.
    wl_shm_pool_destroy(pool);
    close(fd);
    wl_surface_attach(surface_, buffer_, 0, 0);
    wl_surface_commit(surface_);
    wl_display_roundtrip(display_);
    // Created before the thread starts, because run() polls its read end.
    if (pipe(stop_) != 0) throw std::runtime_error("pipe");
    // Last step: from here on only run() reads and dispatches events on this connection.
    thread_ = std::thread([this] { run(); });
  }
  ~FocusedTextClient() {
    (void)!write(stop_[1], "x", 1);
    // The callbacks use the objects released below, so the thread must have ended first.
    thread_.join();
    close(stop_[0]);
    close(stop_[1]);
    if (state_) xkb_state_unref(state_);
    if (keymap_) xkb_keymap_unref(keymap_);
    xkb_context_unref(ctx_);
    if (keyboard_) wl_keyboard_destroy(keyboard_);
    wl_buffer_destroy(buffer_);
    // The protocol wants role objects gone before their surface: toplevel, xdg_surface,
    // wl_surface, and xdg_wm_base after them.
    xdg_toplevel_destroy(toplevel_);
    xdg_surface_destroy(xdgSurface_);
    wl_surface_destroy(surface_);
    xdg_wm_base_destroy(wm_);
    wl_seat_destroy(seat_);
    wl_shm_destroy(shm_);
    wl_compositor_destroy(compositor_);
    wl_registry_destroy(registry_);
    wl_display_disconnect(display_);
  }

  std::string text() {
    std::lock_guard<std::mutex> l(lock_);
    return text_;
  }
  // Forgets text and key symbols only; the keymap, its count and the modifier state stay.
  void clear() {
    std::lock_guard<std::mutex> l(lock_);
    text_.clear();
    keysyms_.clear();
  }
  bool focused() { return focused_; }
  // The keymap in force (as the compositor sent it) and how many were sent.
  std::string keymap() {
    std::lock_guard<std::mutex> l(lock_);
    return keymapText_;
  }
  // Counts keymaps that compiled. The count rises after the text is stored, under the same lock,
  // so once it reads n, keymap() returns the nth or a later one.
  int keymapsReceived() { return keymaps_; }
  // The key symbol of every key press since the last clear().
  std::vector<uint32_t> keysyms() {
    std::lock_guard<std::mutex> l(lock_);
    return keysyms_;
  }

 private:
  void run() {
    const int fd = wl_display_get_fd(display_);
    for (;;) {
      // Sends what callbacks queued in the last pass, such as a pong, before poll() sleeps.
      wl_display_flush(display_);
      while (wl_display_prepare_read(display_) != 0) wl_display_dispatch_pending(display_);
      pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // No timeout: only compositor traffic or the destructor's byte in the pipe wakes the thread.
      poll(p, 2, -1);
      if (p[1].revents) {
        // A successful prepare_read must be paired with a read or a cancel.
        wl_display_cancel_read(display_);
        return;
      }
      // A lost connection ends the thread; results gathered so far stay readable and the
      // destructor can still join.
      if (wl_display_read_events(display_) < 0) return;
      wl_display_dispatch_pending(display_);
    }
  }

  static void capabilities(void* data, wl_seat* seat, uint32_t caps) {
    auto* self = static_cast<FocusedTextClient*>(data);
    // Capabilities may be announced repeatedly; the check keeps a single keyboard object.
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !self->keyboard_) {
      self->keyboard_ = wl_seat_get_keyboard(seat);
      wl_keyboard_add_listener(self->keyboard_, &keyboardListener, self);
    }
  }
  static void keymapEvent(void* data, wl_keyboard*, uint32_t, int32_t fd, uint32_t size) {
    auto* self = static_cast<FocusedTextClient*>(data);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    // The receiver owns the descriptor, and the mapping outlives it.
    close(fd);
    if (map == MAP_FAILED) return;
    // Stops at the NUL, or at `size` if there is none.
    const std::string text(static_cast<const char*>(map), strnlen(static_cast<const char*>(map), size));
    munmap(map, size);
    xkb_keymap* km = xkb_keymap_new_from_string(self->ctx_, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                XKB_KEYMAP_COMPILE_NO_FLAGS);
    // Returning before the lock leaves the previous keymap and state in force.
    if (!km) return;
    std::lock_guard<std::mutex> l(self->lock_);
    if (self->state_) xkb_state_unref(self->state_);
    if (self->keymap_) xkb_keymap_unref(self->keymap_);
    self->keymap_ = km;
    // A new state has no modifiers set until the next modifiers event.
    self->state_ = xkb_state_new(km);
    self->keymapText_ = text;
    ++self->keymaps_;
  }
  static void key(void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t key, uint32_t state) {
    auto* self = static_cast<FocusedTextClient*>(data);
    if (state != WL_KEYBOARD_KEY_STATE_PRESSED) return;
    std::lock_guard<std::mutex> l(self->lock_);
    if (!self->state_) return;
    // XKB key codes are evdev codes plus 8: KEY_A is 30 and is looked up as 38, giving `a`, or `A`
    // with Shift in the mask.
    const xkb_keysym_t sym = xkb_state_key_get_one_sym(self->state_, key + 8);
    // Recorded before the text is worked out, so keys without text, such as Shift itself, appear
    // here too.
    self->keysyms_.push_back(sym);
    // xkbcommon would give a carriage return for these keys.
    if (sym == XKB_KEY_Return || sym == XKB_KEY_KP_Enter) {
      self->text_ += "\n";
      return;
    }
    char buf[64];
    // The result is 0 for keys that produce no text, so nothing is appended.
    if (xkb_state_key_get_utf8(self->state_, key + 8, buf, sizeof buf) > 0) self->text_ += buf;
  }
  static void modifiers(void* data, wl_keyboard*, uint32_t, uint32_t dep, uint32_t lat, uint32_t lock, uint32_t group) {
    auto* self = static_cast<FocusedTextClient*>(data);
    std::lock_guard<std::mutex> l(self->lock_);
    // The compositor sends the effective layout as one number, passed here as the locked layout;
    // events before the first keymap are dropped.
    if (self->state_) xkb_state_update_mask(self->state_, dep, lat, lock, 0, 0, group);
  }
  static void enter(void* data, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {
    static_cast<FocusedTextClient*>(data)->focused_ = true;
  }
  static void leave(void* data, wl_keyboard*, uint32_t, wl_surface*) {
    static_cast<FocusedTextClient*>(data)->focused_ = false;
  }
  static constexpr wl_seat_listener seatListener = {&capabilities, [](void*, wl_seat*, const char*) {}};
  // The entries must follow the protocol's event order: keymap, enter, leave, key, modifiers,
  // repeat_info.
  static constexpr wl_keyboard_listener keyboardListener = {
      &keymapEvent,
      &enter,
      &leave,
      &key,
      &modifiers,
      [](void*, wl_keyboard*, int32_t, int32_t) {}};

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_compositor* compositor_ = nullptr;
  wl_shm* shm_ = nullptr;
  xdg_wm_base* wm_ = nullptr;
  wl_seat* seat_ = nullptr;
  wl_keyboard* keyboard_ = nullptr;
  wl_surface* surface_ = nullptr;
  xdg_surface* xdgSurface_ = nullptr;
  xdg_toplevel* toplevel_ = nullptr;
  wl_buffer* buffer_ = nullptr;
  // Needs no atomic: the constructor reads it only before thread_ starts.
  bool configured_ = false;
  std::atomic<bool> focused_{false};
  std::atomic<int> keymaps_{0};
  xkb_context* ctx_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* state_ = nullptr;
  // Guards keymap_, state_, text_, keymapText_ and keysyms_; focused_ and keymaps_ are atomics, so
  // they are read without it.
  std::mutex lock_;
  std::string text_, keymapText_;
  std::vector<uint32_t> keysyms_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace brintle::testing
