/*
 * Shows an overlay panel in a click-through X window drawn with cairo, and reports the pointer
 * position and monitor rectangles. Callers' coordinates have their origin at the bottom left with
 * y growing upwards, while X counts down from the top left, so both halves flip y through the root
 * window's height. present() compares the new scene with the one on screen, and moves, maps or
 * repaints only as far as they differ. The scene is also kept so that dispatchEvents() can repaint
 * it after an expose. The screen queries keep no results and ask the server on each call.
 */
#include "platform/x11/x11_overlay.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <cairo-xlib.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "platform/panel/panel_painter.h"

namespace brintle::platform::x11 {

namespace {

int rootHeight(Display* d) { return DisplayHeight(d, DefaultScreen(d)); }

}  // namespace

// ---------------------------------------------------------------------------
// Window

X11OverlayWindow::X11OverlayWindow(std::shared_ptr<X11Connection> connection) : connection_(std::move(connection)) {
  Display* d = connection_->display();
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  XVisualInfo info;
  XSetWindowAttributes attrs{};
  unsigned long mask = CWOverrideRedirect | CWBorderPixel | CWBackPixel | CWColormap | CWEventMask;
  // A 32-bit visual gives the window an alpha channel; without one the default visual is used and
  // the window has none.
  if (XMatchVisualInfo(d, screen, 32, TrueColor, &info)) {
    visual_ = info.visual;
    depth_ = 32;
  } else {
    visual_ = DefaultVisual(d, screen);
    depth_ = DefaultDepth(d, screen);
  }
  // A window whose visual or depth differs from its parent's needs its own colormap and an
  // explicit border pixel, or XCreateWindow fails with BadMatch.
  colormap_ = XCreateColormap(d, root, static_cast<Visual*>(visual_), AllocNone);
  attrs.override_redirect = True;
  attrs.border_pixel = 0;
  attrs.background_pixel = 0;
  attrs.colormap = colormap_;
  attrs.event_mask = ExposureMask;
  window_ = XCreateWindow(d, root, 0, 0, 364, 56, 0, depth_, InputOutput, static_cast<Visual*>(visual_), mask, &attrs);

  // Clicks pass through: an empty input region.
  int fixesEvent, fixesError;
  if (XFixesQueryExtension(d, &fixesEvent, &fixesError)) {
    // Zero rectangles make an empty region, so pointer input goes to whatever lies beneath.
    XserverRegion region = XFixesCreateRegion(d, nullptr, 0);
    XFixesSetWindowShapeRegion(d, window_, ShapeInput, 0, 0, region);
    XFixesDestroyRegion(d, region);
  }
  // Hints for compositors and panels; the window is never managed.
  XStoreName(d, window_, "brintle-speech overlay");
  XClassHint cls{const_cast<char*>("brintle-speech"), const_cast<char*>("BrintleSpeech")};
  XSetClassHint(d, window_, &cls);
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = False;
  XSetWMHints(d, window_, &hints);
  Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  Atom notification = XInternAtom(d, "_NET_WM_WINDOW_TYPE_NOTIFICATION", False);
  // Xlib takes format 32 data as an array of longs, which is why an Atom can be passed directly.
  XChangeProperty(d, window_, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&notification), 1);
  Atom state = XInternAtom(d, "_NET_WM_STATE", False);
  Atom states[] = {XInternAtom(d, "_NET_WM_STATE_ABOVE", False), XInternAtom(d, "_NET_WM_STATE_SKIP_TASKBAR", False),
                   XInternAtom(d, "_NET_WM_STATE_SKIP_PAGER", False)};
  XChangeProperty(d, window_, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(states), 3);

  // The size must match the window's, since cairo doesn't follow later resizes by itself;
  // present() updates both together.
  surface_ = cairo_xlib_surface_create(d, window_, static_cast<Visual*>(visual_), 364, 56);
  XFlush(d);
}

X11OverlayWindow::~X11OverlayWindow() {
  // The surface draws on the window, so it goes first.
  cairo_surface_destroy(surface_);
  Display* d = connection_->display();
  XDestroyWindow(d, window_);
  XFreeColormap(d, colormap_);
  XFlush(d);
}

bool X11OverlayWindow::loadLogo(const std::string& path) {
  if (!logo_.load(path)) return false;
  shown_.reset();  // the next present draws the new image
  return true;
}

void X11OverlayWindow::present(const OverlayScene& scene) {
  Display* d = connection_->display();
  const bool wasShown = shown_.has_value();
  if (!wasShown || !(*shown_ == scene)) {
    const Rect& f = scene.panelFrame;
    // X rejects a zero width or height, hence the minimum of 1.
    const int w = std::max(1, int(std::lround(f.width)));
    const int h = std::max(1, int(std::lround(f.height)));
    const int x = int(std::lround(f.x));
    // With a root height of 1080, a frame at y 100 and 56 high gets its top edge at 1080 - 100 -
    // 56 = 924.
    const int y = rootHeight(d) - int(std::lround(f.y)) - h;
    if (!wasShown || shown_->panelFrame != scene.panelFrame) {
      XMoveResizeWindow(d, window_, x, y, unsigned(w), unsigned(h));
      cairo_xlib_surface_set_size(surface_, w, h);
    }
    // draw() paints from last_, so it must be set before the call.
    last_ = scene;
    shown_ = scene;
    if (!wasShown) XMapRaised(d, window_);
    draw();
  }
  // Done even for an unchanged scene, because other windows may have been raised above this one
  // since.
  XRaiseWindow(d, window_);
  XFlush(d);
}

void X11OverlayWindow::orderOut() {
  if (!shown_) return;
  shown_.reset();
  Display* d = connection_->display();
  XUnmapWindow(d, window_);
  XFlush(d);
}

void X11OverlayWindow::dispatchEvents() {
  Display* d = connection_->display();
  bool expose = false;
  // Empties the connection's queue, so several exposes lead to a single repaint.
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == Expose && ev.xexpose.window == window_) expose = true;
  }
  if (expose && shown_) {
    draw();
    XFlush(d);
  }
}

void X11OverlayWindow::draw() {
  cairo_t* cr = cairo_create(surface_);
  panel::paintScene(cr, last_, logo_.surface());
  cairo_destroy(cr);
  cairo_surface_flush(surface_);
}

// ---------------------------------------------------------------------------
// Screens

Point X11ScreenQuery::mouseLocation() {
  Display* d = connection_->display();
  Window root, child;
  int rx = 0, ry = 0, wx, wy;
  unsigned int mask;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return {double(rx), double(rootHeight(d) - ry)};
}

std::vector<ScreenInfo> X11ScreenQuery::screens() {
  Display* d = connection_->display();
  const Window root = DefaultRootWindow(d);
  const int H = rootHeight(d);
  struct XRect {
    long x, y, w, h;
  };
  std::vector<XRect> monitors;
  int ev, err;
  if (XRRQueryExtension(d, &ev, &err)) {
    int n = 0;
    // True asks for active monitors only; mainScreen() makes the same call, so its index fits this
    // order.
    if (XRRMonitorInfo* m = XRRGetMonitors(d, root, True, &n)) {
      for (int i = 0; i < n; ++i) monitors.push_back({m[i].x, m[i].y, m[i].width, m[i].height});
      XRRFreeMonitors(m);
    }
  }
  if (monitors.empty()) monitors.push_back({0, 0, DisplayWidth(d, DefaultScreen(d)), H});

  // The work area of the current desktop, if a window manager publishes one.
  std::optional<XRect> work;
  auto readCardinals = [&](const char* name) {
    std::vector<long> out;
    Atom actual;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, root, XInternAtom(d, name, False), 0, 1024, False, XA_CARDINAL, &actual, &format, &count,
                           &after, &data) == Success &&
        data && format == 32) {
      const long* v = reinterpret_cast<const long*>(data);
      out.assign(v, v + count);
    }
    if (data) XFree(data);
    return out;
  };
  const std::vector<long> areas = readCardinals("_NET_WORKAREA");
  const std::vector<long> current = readCardinals("_NET_CURRENT_DESKTOP");
  size_t desk = current.empty() ? 0 : size_t(std::max(0L, current[0]));
  // Each desktop has four values: desktop 2 needs at least 12 and uses 8 to 11. A shorter list
  // falls back to the first desktop's area.
  if (areas.size() >= 4 * (desk + 1)) work = XRect{areas[4 * desk], areas[4 * desk + 1], areas[4 * desk + 2], areas[4 * desk + 3]};
  else if (areas.size() >= 4) work = XRect{areas[0], areas[1], areas[2], areas[3]};

  std::vector<ScreenInfo> out;
  for (const XRect& m : monitors) {
    XRect v = m;
    if (work) {
      // The visible part is the overlap of monitor and work area. A 1920x1080 monitor at x 1920
      // with a work area of 3840x1053 at (0, 27) gives 1920x1053 at (1920, 27). Without an overlap
      // the whole monitor counts as visible.
      const long x0 = std::max(m.x, work->x), y0 = std::max(m.y, work->y);
      const long x1 = std::min(m.x + m.w, work->x + work->w), y1 = std::min(m.y + m.h, work->y + work->h);
      if (x1 > x0 && y1 > y0) v = {x0, y0, x1 - x0, y1 - y0};
    }
    auto toRect = [H](const XRect& r) { return Rect{double(r.x), double(H - r.y - r.h), double(r.w), double(r.h)}; };
    out.push_back({toRect(m), toRect(v)});
  }
  return out;
}

std::optional<size_t> X11ScreenQuery::mainScreen() {
  Display* d = connection_->display();
  int ev, err;
  if (!XRRQueryExtension(d, &ev, &err)) return std::nullopt;
  int n = 0;
  std::optional<size_t> primary;
  if (XRRMonitorInfo* m = XRRGetMonitors(d, DefaultRootWindow(d), True, &n)) {
    // The result stays empty when no monitor is marked primary.
    for (int i = 0; i < n; ++i)
      if (m[i].primary) primary = size_t(i);
    XRRFreeMonitors(m);
  }
  return primary;
}

}  // namespace brintle::platform::x11
