/*
 * Asks an X server for its active window and input focus, and builds a comparable token and the
 * application's class from the replies. The public functions run that blocking exchange on a
 * detached thread and wait for it with a time limit. The token-only variant goes through the same
 * path and drops the class.
 */
#include "platform/session/x11_focus.h"

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace brintle::platform {

namespace {

// Owns one XCB connection. xcb_connect reports failure through an error state on the object it
// returns, so ok() checks that state, and a failed connection is still disconnected.
struct Connection {
  xcb_connection_t* c = nullptr;
  int screen = 0;
  explicit Connection(const std::string& display) { c = xcb_connect(display.c_str(), &screen); }
  ~Connection() {
    if (c) xcb_disconnect(c);
  }
  bool ok() const { return c && !xcb_connection_has_error(c); }
};

// Steps to the numbered screen's root window; XCB_NONE when the server has fewer screens.
xcb_window_t rootOf(xcb_connection_t* c, int screen) {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
  return it.rem ? it.data->root : XCB_NONE;
}

}  // namespace

namespace {

// The window's WM_CLASS (instance, class); false when it has none.
bool wmClassOf(xcb_connection_t* c, xcb_window_t w, FocusedWindow& out) {
  // The length counts 32-bit units, so up to 1024 bytes are read.
  auto cookie = xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256);
  auto* prop = xcb_get_property_reply(c, cookie, nullptr);
  if (!prop) return false;
  const int length = xcb_get_property_value_length(prop);
  bool found = false;
  if (prop->format == 8 && length > 0) {
    const std::string value(static_cast<const char*>(xcb_get_property_value(prop)), size_t(length));
    const size_t nul = value.find('\0');
    // The value holds two NUL-terminated strings. For "xterm\0XTerm\0" the first NUL is at 5 and
    // the second at 11, so the class is the 11 - 5 - 1 = 5 characters from 6. Without any NUL the
    // whole value becomes the instance.
    out.appInstance = value.substr(0, nul);
    if (nul != std::string::npos) {
      const size_t end = value.find('\0', nul + 1);
      out.appClass = value.substr(nul + 1, end == std::string::npos ? std::string::npos : end - nul - 1);
    }
    found = true;
  }
  std::free(prop);
  return found;
}

// Looks for a WM_CLASS from `w` up to (not including) the root: the input
// focus is often a child window of the application's top-level one.
void findWmClass(xcb_connection_t* c, xcb_window_t w, xcb_window_t root, FocusedWindow& out) {
  // The depth limit bounds the round trips to the server at 16 windows.
  for (int depth = 0; depth < 16 && w != XCB_NONE && w != root; ++depth) {
    if (wmClassOf(c, w, out)) return;
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
    if (!tree) return;
    w = tree->parent;
    std::free(tree);
  }
}

std::optional<FocusedWindow> askFocus(const std::string& display) {
  Connection conn(display);
  if (!conn.ok()) return std::nullopt;
  xcb_connection_t* c = conn.c;
  const xcb_window_t root = rootOf(c, conn.screen);

  const char kActive[] = "_NET_ACTIVE_WINDOW";
  // Both requests go out before either reply is awaited, which saves a round trip. The 1 asks only
  // for an existing atom, so a server that lacks it answers XCB_NONE.
  auto atomCookie = xcb_intern_atom(c, 1, sizeof kActive - 1, kActive);
  auto focusCookie = xcb_get_input_focus(c);

  xcb_window_t active = XCB_NONE;
  bool haveActive = false;
  if (auto* atom = xcb_intern_atom_reply(c, atomCookie, nullptr)) {
    if (atom->atom != XCB_NONE && root != XCB_NONE) {
      auto propCookie = xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1);
      if (auto* prop = xcb_get_property_reply(c, propCookie, nullptr)) {
        if (prop->format == 32 && xcb_get_property_value_length(prop) >= 4) {
          std::memcpy(&active, xcb_get_property_value(prop), 4);
          haveActive = true;
        }
        std::free(prop);
      }
    }
    std::free(atom);
  }
  auto* focus = xcb_get_input_focus_reply(c, focusCookie, nullptr);
  if (!focus) return std::nullopt;
  char token[64];
  // The "-" keeps a missing property apart from one that names no window: "active=-0x0" against
  // "active=0x0".
  std::snprintf(token, sizeof token, "focus=0x%x active=%s0x%x", unsigned(focus->focus), haveActive ? "" : "-",
                unsigned(active));
  // None (0) and PointerRoot (1) are no windows.
  const xcb_window_t focused = focus->focus > 1 ? focus->focus : XCB_NONE;
  std::free(focus);
  FocusedWindow window;
  window.token = token;
  findWmClass(c, haveActive && active != XCB_NONE ? active : focused, root, window);
  // A connection that broke during the class lookup voids the whole answer, since the class may be
  // missing for that reason alone.
  if (!conn.ok()) return std::nullopt;
  return window;
}

}  // namespace

std::optional<std::string> x11FocusToken(const std::string& display, std::chrono::milliseconds limit) {
  std::optional<FocusedWindow> window = x11FocusedWindow(display, limit);
  if (!window) return std::nullopt;
  return std::move(window->token);
}

std::optional<FocusedWindow> x11FocusedWindow(const std::string& display, std::chrono::milliseconds limit) {
  struct Answer {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<FocusedWindow> token;
  };
  // Shared with the thread, which may still write its answer after the caller has given up and
  // returned.
  auto answer = std::make_shared<Answer>();
  std::thread([answer, display] {
    // Asked before the lock is taken: wait_for needs the mutex back to return, so holding it here
    // would defeat the time limit.
    std::optional<FocusedWindow> token = askFocus(display);
    std::lock_guard g(answer->m);
    answer->token = std::move(token);
    answer->done = true;
    answer->cv.notify_all();
  }).detach();
  std::unique_lock lock(answer->m);
  if (!answer->cv.wait_for(lock, limit, [&] { return answer->done; })) return std::nullopt;
  return answer->token;
}

}  // namespace brintle::platform
