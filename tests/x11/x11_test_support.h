// Test clients of the X11 integration tests: a window that holds the
// keyboard focus and turns the key events it receives into text through an X
// input context (as toolkits do), and a screenshot of the root window with
// the colours of the overlay's states. Header-only; include after gtest
// (Xlib defines macros that gtest uses as names).
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <cairo.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brintle::testing {

// `perKey`: how long the window takes over each key press, after reading it
// and before looking its symbols up (a slow application). `answersPings`:
// the window takes part in the _NET_WM_PING protocol, answering each ping
// from its event loop in turn with the key events (as toolkits do).
class FocusedTextWindow {
 public:
  explicit FocusedTextWindow(std::chrono::milliseconds perKey = std::chrono::milliseconds(0), bool answersPings = false)
      : perKey_(perKey) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    XSetLocaleModifiers("@im=none");
    d_ = XOpenDisplay(nullptr);
    if (!d_) throw std::runtime_error("cannot open the test display");
    im_ = XOpenIM(d_, nullptr, nullptr, nullptr);
    if (!im_) throw std::runtime_error("no X input method");
    win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 10, 10, 300, 200, 0, 0, 0xffffff);
    XSelectInput(d_, win_, KeyPressMask | StructureNotifyMask);
    protocols_ = XInternAtom(d_, "WM_PROTOCOLS", False);
    ping_ = XInternAtom(d_, "_NET_WM_PING", False);
    if (answersPings) XSetWMProtocols(d_, win_, &ping_, 1);
    XMapWindow(d_, win_);
    for (XEvent ev;;) {
      XNextEvent(d_, &ev);
      if (ev.type == MapNotify) break;
    }
    XSetInputFocus(d_, win_, RevertToParent, CurrentTime);
    ic_ = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, win_, XNFocusWindow, win_,
                    nullptr);
    if (!ic_) throw std::runtime_error("no X input context");
    XSetICFocus(ic_);
    XSync(d_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~FocusedTextWindow() {
    stop_ = true;
    thread_.join();
    XDestroyIC(ic_);
    XCloseIM(im_);
    XCloseDisplay(d_);
  }
  std::string text() {
    std::lock_guard g(m_);
    return text_;
  }
  void clear() {
    std::lock_guard g(m_);
    text_.clear();
    keysyms_.clear();
    withModifiers_ = 0;
  }
  // The key symbol of every key press since the last clear().
  std::vector<KeySym> keysyms() {
    std::lock_guard g(m_);
    return keysyms_;
  }
  // Pings answered so far.
  int pingsAnswered() {
    std::lock_guard g(m_);
    return pings_;
  }
  // Key presses that gave text while Control, Alt, Super or AltGr/Mod5 was
  // in their state (an application would take them as shortcuts).
  int pressesWithModifiers() {
    std::lock_guard g(m_);
    return withModifiers_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      if (XPending(d_) == 0 && poll(&p, 1, 50) <= 0) continue;
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);  // as applications do
        if (ev.type == ClientMessage && ev.xclient.message_type == protocols_ && Atom(ev.xclient.data.l[0]) == ping_) {
          ev.xclient.window = DefaultRootWindow(d_);
          XSendEvent(d_, ev.xclient.window, False, SubstructureNotifyMask | SubstructureRedirectMask, &ev);
          XFlush(d_);
          std::lock_guard g(m_);
          ++pings_;
          continue;
        }
        if (XFilterEvent(&ev, None) || ev.type != KeyPress) continue;
        if (perKey_.count() > 0) std::this_thread::sleep_for(perKey_);
        char buf[64];
        KeySym ks = NoSymbol;
        Status st = 0;
        const int n = Xutf8LookupString(ic_, &ev.xkey, buf, sizeof buf, &ks, &st);
        std::lock_guard g(m_);
        keysyms_.push_back(ks);
        const bool chars = st == XLookupChars || st == XLookupBoth;
        if (chars && (ev.xkey.state & (ControlMask | Mod1Mask | Mod4Mask | Mod5Mask))) ++withModifiers_;
        if (ks == XK_Return) text_ += "\n";
        else if (chars) text_.append(buf, size_t(n));
      }
    }
  }

  const std::chrono::milliseconds perKey_;
  int withModifiers_ = 0;
  int pings_ = 0;
  Atom protocols_ = 0, ping_ = 0;
  Display* d_ = nullptr;
  XIM im_ = nullptr;
  XIC ic_ = nullptr;
  Window win_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::string text_;
  std::vector<KeySym> keysyms_;
  std::thread thread_;
};

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool near(const Rgb& o, int tol = 8) const {
    return std::abs(r - o.r) <= tol && std::abs(g - o.g) <= tol && std::abs(b - o.b) <= tol;
  }
  bool black() const { return r < 4 && g < 4 && b < 4; }
};
inline std::ostream& operator<<(std::ostream& o, const Rgb& c) { return o << "(" << c.r << "," << c.g << "," << c.b << ")"; }

const Rgb kCyan{33, 212, 237};     // 0.13, 0.83, 0.93
const Rgb kOrange{255, 149, 0};
const Rgb kYellow{255, 204, 0};

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Box&) const = default;
};
inline std::ostream& operator<<(std::ostream& o, const Box& b) {
  return o << "[" << b.x << "," << b.y << " " << b.w << "x" << b.h << "]";
}

// The screen as the X server holds it (the root window with everything on it).
class Screenshot {
 public:
  explicit Screenshot(Display* d) {
    const Window root = DefaultRootWindow(d);
    w_ = DisplayWidth(d, DefaultScreen(d));
    h_ = DisplayHeight(d, DefaultScreen(d));
    XImage* img = XGetImage(d, root, 0, 0, unsigned(w_), unsigned(h_), AllPlanes, ZPixmap);
    px_.resize(size_t(w_) * size_t(h_));
    for (int y = 0; y < h_; ++y)
      for (int x = 0; x < w_; ++x) px_[size_t(y) * size_t(w_) + size_t(x)] = uint32_t(XGetPixel(img, x, y));
    XDestroyImage(img);
  }
  Rgb at(int x, int y) const {
    const uint32_t p = px_[size_t(y) * size_t(w_) + size_t(x)];
    return {int((p >> 16) & 255), int((p >> 8) & 255), int(p & 255)};
  }
  // Bounding box of everything that is not the black root.
  Box drawn() const {
    int x0 = w_, y0 = h_, x1 = -1, y1 = -1;
    for (int y = 0; y < h_; ++y)
      for (int x = 0; x < w_; ++x)
        if (!at(x, y).black()) {
          x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
    return x1 < 0 ? Box{} : Box{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
  }
  // Height of the bar drawn in column x of the box (partly covered rows count
  // by their share, measured on the green channel against the panel body).
  double barHeight(const Box& b, int x) const {
    const int bg = at(b.x + 40, b.y + 4).g;  // body, away from dot, title and bars
    int peak = bg;
    for (int y = b.y; y < b.y + b.h; ++y) peak = std::max(peak, at(x, y).g);
    if (peak - bg < 20) return 0;
    double sum = 0;
    for (int y = b.y + 2; y < b.y + b.h - 2; ++y) sum += std::max(0, at(x, y).g - bg) / double(peak - bg);
    return sum;
  }
  // Saves the box as <build>/test-artifacts/<folder>/<name>.png.
  void savePng(const Box& b, const std::string& name, const std::string& folder = "overlay") const {
    if (b.w <= 0) return;
    const char* dir = std::getenv("BRINTLE_BINARY_DIR");
    const std::filesystem::path out = std::filesystem::path(dir ? dir : ".") / "test-artifacts" / folder;
    std::filesystem::create_directories(out);
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, b.w, b.h);
    unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < b.h; ++y)
      for (int x = 0; x < b.w; ++x) {
        const Rgb c = at(b.x + x, b.y + y);
        reinterpret_cast<uint32_t*>(data + y * stride)[x] = uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | uint32_t(c.b);
      }
    cairo_surface_mark_dirty(s);
    cairo_surface_write_to_png(s, (out / (name + ".png")).c_str());
    cairo_surface_destroy(s);
  }

 private:
  int w_ = 0, h_ = 0;
  std::vector<uint32_t> px_;
};

}  // namespace brintle::testing
