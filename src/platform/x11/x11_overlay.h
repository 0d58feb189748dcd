// The overlay panel and the screen query on an X display.
//
// X11OverlayWindow: an override-redirect window (never managed, never
// focused, kept above other windows when shown) with a 32-bit ARGB visual when
// the server has one, an empty input shape (XFixes) so every click goes to the
// window below, drawn with cairo and pango. present() redraws only when the
// scene differs from the one on screen; Expose events repaint the last scene.
//
// X11ScreenQuery: the RandR monitors (the root window as the one screen when
// RandR reports none), the work area of the current desktop (_NET_WORKAREA,
// clipped to each monitor; the whole monitor without it), the pointer. Both
// convert between X's top-left origin and the overlay's bottom-left one using
// the root window's height.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/overlay_window.h"
#include "platform/panel/panel_painter.h"
#include "platform/x11/x11_connection.h"

typedef struct _cairo_surface cairo_surface_t;

namespace brintle::platform::x11 {

class X11OverlayWindow : public OverlayView {
 public:
  explicit X11OverlayWindow(std::shared_ptr<X11Connection> connection);
  ~X11OverlayWindow() override;
  X11OverlayWindow(const X11OverlayWindow&) = delete;
  X11OverlayWindow& operator=(const X11OverlayWindow&) = delete;

  bool loadLogo(const std::string& path) override;
  void present(const OverlayScene& scene) override;
  void orderOut() override;
  int wrappedLineCount(const std::string& text, double fontSize, bool semibold, double width, int maxLines) override {
    return panel::wrappedLineCount(text, fontSize, semibold, width, maxLines);
  }

  int eventFd() const { return connection_->fd(); }
  // Handles waiting window events (repaints after Expose).
  void dispatchEvents();

 private:
  void draw();

  std::shared_ptr<X11Connection> connection_;
  unsigned long window_ = 0;
  unsigned long colormap_ = 0;
  void* visual_ = nullptr;
  int depth_ = 0;
  cairo_surface_t* surface_ = nullptr;
  panel::PanelLogo logo_;
  std::optional<OverlayScene> shown_;  // on screen (mapped) when present
  OverlayScene last_;
};

class X11ScreenQuery : public ScreenQuery {
 public:
  explicit X11ScreenQuery(std::shared_ptr<X11Connection> connection) : connection_(std::move(connection)) {}
  Point mouseLocation() override;
  std::vector<ScreenInfo> screens() override;
  std::optional<size_t> mainScreen() override;

 private:
  std::shared_ptr<X11Connection> connection_;
};

}  // namespace brintle::platform::x11
