// The overlay panel on a Wayland compositor with the layer shell.
//
// WaylandOverlayWindow: a zwlr_layer_shell_v1 surface on the overlay layer,
// anchored to the bottom edge (so centred horizontally) with the panel's
// distance from the bottom of the screen as its margin, no keyboard focus and
// an empty input region (clicks go to the window below). The panel is drawn
// by the shared painter into a wl_shm buffer per change. present() redraws
// only when the scene differs from the one on screen; orderOut() takes the
// surface away. Without the layer shell the panel draws nothing.
//
// WaylandScreenQuery: the outputs' current modes, side by side from the left
// in the compositor's order, each its own visible frame. Wayland tells a
// client nothing about the pointer outside its own surfaces, so the pointer
// is reported at the first output's centre.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/overlay_window.h"
#include "platform/panel/panel_painter.h"
#include "platform/wayland/wayland_connection.h"

struct wl_surface;
struct zwlr_layer_surface_v1;

namespace brintle::platform::wayland {

class WaylandOverlayWindow : public OverlayView {
 public:
  explicit WaylandOverlayWindow(std::shared_ptr<WaylandConnection> connection);
  ~WaylandOverlayWindow() override;
  WaylandOverlayWindow(const WaylandOverlayWindow&) = delete;
  WaylandOverlayWindow& operator=(const WaylandOverlayWindow&) = delete;

  bool loadLogo(const std::string& path) override;
  void present(const OverlayScene& scene) override;
  void orderOut() override;
  // Reads and handles waiting compositor events. False once the
  // compositor is gone.
  bool dispatchEvents();

  struct Buffer;

 private:
  void destroySurface();
  bool draw(const OverlayScene& scene);

  std::shared_ptr<WaylandConnection> connection_;
  wl_surface* surface_ = nullptr;
  zwlr_layer_surface_v1* layer_ = nullptr;
  bool configured_ = false;
  bool closed_ = false;
  panel::PanelLogo logo_;
  std::optional<OverlayScene> shown_;
  std::set<Buffer*> buffers_;  // buffers the compositor still holds

  friend struct LayerSurfaceEvents;
};

class WaylandScreenQuery : public ScreenQuery {
 public:
  explicit WaylandScreenQuery(std::shared_ptr<WaylandConnection> connection);
  Point mouseLocation() override;
  std::vector<ScreenInfo> screens() override;
  std::optional<size_t> mainScreen() override;

 private:
  std::shared_ptr<WaylandConnection> connection_;
};

}  // namespace brintle::platform::wayland
