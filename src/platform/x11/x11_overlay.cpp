#include "platform/x11/x11_overlay.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

#include "runtime/unicode.h"

namespace brintle::platform::x11 {

namespace {

int rootHeight(Display* d) { return DisplayHeight(d, DefaultScreen(d)); }

void setColor(cairo_t* cr, const Color& c, double opacity = 1) {
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha * opacity);
}

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  r = std::max(0.0, std::min({r, w / 2, h / 2}));
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

PangoLayout* makeLayout(cairo_t* cr, double fontSize, bool semibold, double width) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("Sans");
  pango_font_description_set_absolute_size(font, fontSize * PANGO_SCALE);
  pango_font_description_set_weight(font, semibold ? PANGO_WEIGHT_SEMIBOLD : PANGO_WEIGHT_NORMAL);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_width(layout, int(std::max(0.0, width) * PANGO_SCALE));
  return layout;
}

// Texts longer than this many bytes never fit the panel; only their visible
// end (or, for the title, start) is laid out.
constexpr size_t kLayoutBytes = 4096;

// The first or last `limit` bytes of UTF-8 text, cut at a character boundary.
std::string_view utf8Prefix(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}
std::string_view utf8Suffix(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  size_t start = s.size() - limit;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  return s.substr(start);
}

// Wrapped text in at most maxLines lines; when it does not fit, its head is
// replaced by an ellipsis so the end stays visible.
void setHeadTruncatedText(PangoLayout* layout, std::string_view full, int maxLines) {
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  auto fits = [&](const std::string& t) {
    pango_layout_set_text(layout, t.data(), int(t.size()));
    return pango_layout_get_line_count(layout) <= maxLines;
  };
  const std::string text(utf8Suffix(full, kLayoutBytes));
  if (text.size() == full.size() && fits(text)) return;
  const auto clusters = runtime::graphemeClusterViews(text);
  // The suffix from cluster hi (only the ellipsis) always fits.
  size_t lo = text.size() == full.size() ? 1 : 0, hi = clusters.size();
  auto suffixFrom = [&](size_t k) {
    return k >= clusters.size() ? std::string("…")
                                : "…" + std::string(text.substr(size_t(clusters[k].data() - text.data())));
  };
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (fits(suffixFrom(mid))) hi = mid;
    else lo = mid + 1;
  }
  fits(suffixFrom(hi));
}

// Frame of a part (bottom-left origin inside the panel) in cairo's top-left
// coordinates of a panel of height h.
struct Box {
  double x, y, w, h;
};
Box flip(const Rect& r, double panelHeight) { return {r.x, panelHeight - r.y - r.height, r.width, r.height}; }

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
  if (XMatchVisualInfo(d, screen, 32, TrueColor, &info)) {
    visual_ = info.visual;
    depth_ = 32;
  } else {
    visual_ = DefaultVisual(d, screen);
    depth_ = DefaultDepth(d, screen);
  }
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
  XChangeProperty(d, window_, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&notification), 1);
  Atom state = XInternAtom(d, "_NET_WM_STATE", False);
  Atom states[] = {XInternAtom(d, "_NET_WM_STATE_ABOVE", False), XInternAtom(d, "_NET_WM_STATE_SKIP_TASKBAR", False),
                   XInternAtom(d, "_NET_WM_STATE_SKIP_PAGER", False)};
  XChangeProperty(d, window_, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(states), 3);

  surface_ = cairo_xlib_surface_create(d, window_, static_cast<Visual*>(visual_), 364, 56);
  XFlush(d);
}

X11OverlayWindow::~X11OverlayWindow() {
  if (logo_) cairo_surface_destroy(logo_);
  cairo_surface_destroy(surface_);
  Display* d = connection_->display();
  XDestroyWindow(d, window_);
  XFreeColormap(d, colormap_);
  XFlush(d);
}

bool X11OverlayWindow::loadLogo(const std::string& path) {
  cairo_surface_t* image = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS || cairo_image_surface_get_width(image) <= 0 ||
      cairo_image_surface_get_height(image) <= 0) {
    cairo_surface_destroy(image);
    return false;
  }
  if (logo_) cairo_surface_destroy(logo_);
  logo_ = image;
  shown_.reset();  // the next present draws the new image
  return true;
}

void X11OverlayWindow::present(const OverlayScene& scene) {
  Display* d = connection_->display();
  const bool wasShown = shown_.has_value();
  if (!wasShown || !(*shown_ == scene)) {
    const Rect& f = scene.panelFrame;
    const int w = std::max(1, int(std::lround(f.width)));
    const int h = std::max(1, int(std::lround(f.height)));
    const int x = int(std::lround(f.x));
    const int y = rootHeight(d) - int(std::lround(f.y)) - h;
    if (!wasShown || shown_->panelFrame != scene.panelFrame) {
      XMoveResizeWindow(d, window_, x, y, unsigned(w), unsigned(h));
      cairo_xlib_surface_set_size(surface_, w, h);
    }
    last_ = scene;
    shown_ = scene;
    if (!wasShown) XMapRaised(d, window_);
    draw();
  }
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
  const OverlayScene& s = last_;
  const double H = s.panelFrame.height;
  cairo_t* cr = cairo_create(surface_);
  cairo_push_group(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);

  // Body and border.
  const Box body = flip(s.contentFrame, H);
  roundedRect(cr, body.x, body.y, body.w, body.h, s.cornerRadius);
  setColor(cr, s.background);
  cairo_fill(cr);
  if (s.borderWidth > 0) {
    const double in = s.borderWidth / 2;
    roundedRect(cr, body.x + in, body.y + in, body.w - 2 * in, body.h - 2 * in, s.cornerRadius - in);
    cairo_set_line_width(cr, s.borderWidth);
    setColor(cr, s.borderColor);
    cairo_stroke(cr);
  }

  // Logo, scaled proportionally into its frame and clipped to rounded corners.
  if (!s.logoHidden && logo_) {
    const Box b = flip(s.logoFrame, H);
    const double iw = cairo_image_surface_get_width(logo_), ih = cairo_image_surface_get_height(logo_);
    const double scale = std::min(b.w / iw, b.h / ih);
    cairo_save(cr);
    roundedRect(cr, b.x, b.y, b.w, b.h, s.logoCornerRadius);
    cairo_clip(cr);
    cairo_translate(cr, b.x + (b.w - iw * scale) / 2, b.y + (b.h - ih * scale) / 2);
    cairo_scale(cr, scale, scale);
    cairo_set_source_surface(cr, logo_, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
  }

  // Status dot.
  const Box dot = flip(s.dotFrame, H);
  cairo_new_sub_path(cr);
  cairo_arc(cr, dot.x + dot.w / 2, dot.y + dot.h / 2, std::min(dot.w, dot.h) / 2, 0, 2 * M_PI);
  setColor(cr, s.dotColor);
  cairo_fill(cr);

  // Title: one line, truncated at its tail.
  if (!s.title.empty()) {
    const Box b = flip(s.titleFrame, H);
    PangoLayout* layout = makeLayout(cr, s.titleFontSize, s.titleSemibold, b.w);
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    const std::string_view title = utf8Prefix(s.title, kLayoutBytes);
    pango_layout_set_text(layout, title.data(), int(title.size()));
    cairo_move_to(cr, b.x, b.y);
    setColor(cr, s.titleColor);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
  }

  // Level bars.
  for (const auto& bar : s.bars) {
    if (bar.hidden) continue;
    const Box b = flip(bar.frame, H);
    roundedRect(cr, b.x, b.y, b.w, b.h, b.w / 2);
    setColor(cr, s.barColor, bar.opacity);
    cairo_fill(cr);
  }

  // Transcript.
  if (!s.textHidden && !s.text.empty()) {
    const Box b = flip(s.textFrame, H);
    PangoLayout* layout = makeLayout(cr, s.textFontSize, false, b.w);
    setHeadTruncatedText(layout, s.text, s.textMaxLines);
    cairo_move_to(cr, b.x, b.y);
    setColor(cr, s.textColor);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
  }

  cairo_pop_group_to_source(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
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
  if (areas.size() >= 4 * (desk + 1)) work = XRect{areas[4 * desk], areas[4 * desk + 1], areas[4 * desk + 2], areas[4 * desk + 3]};
  else if (areas.size() >= 4) work = XRect{areas[0], areas[1], areas[2], areas[3]};

  std::vector<ScreenInfo> out;
  for (const XRect& m : monitors) {
    XRect v = m;
    if (work) {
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
    for (int i = 0; i < n; ++i)
      if (m[i].primary) primary = size_t(i);
    XRRFreeMonitors(m);
  }
  return primary;
}

}  // namespace brintle::platform::x11
