// The overlay panel on a Wayland compositor with the layer shell.
//
// WaylandOverlayWindow: a zwlr_layer_shell_v1 surface on the overlay layer,
// anchored to the bottom edge (so centred horizontally) with the panel's
// distance from the bottom of the screen as its margin, no keyboard focus and
// an empty input region (clicks go to the window below). The panel is drawn
// by the shared painter into one of two wl_shm buffers that are used again
// and again. present() and orderOut() only record what the screen should
// show; it is drawn when the compositor can take it, so a compositor that
// falls behind (or stops) never makes the window queue work or block:
// - a new state is drawn only into a buffer the compositor has released, so
//   while it holds both, updates just replace the wanted state and the
//   latest one is drawn once a buffer comes back;
// - a surface is made again only after the compositor has handled the last
//   one's configure or destruction;
// - while the connection's socket is full nothing more is written, and
//   wantsWritable() asks the caller to call dispatchEvents() once it can
//   take more.
// Nothing here waits for the compositor. Without the layer shell the panel
// draws nothing.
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

struct wl_callback;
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
  // Reads and handles the waiting compositor events (without blocking),
  // sends what the compositor can now take and draws the wanted state when
  // it can. False once the connection to the compositor is lost.
  bool dispatchEvents();
  // True while written requests wait for room in the connection's socket:
  // dispatchEvents() should then also be called when it becomes writable.
  bool wantsWritable() const { return blocked_; }

  struct Buffer;

 private:
  // Brings the screen towards wanted_ as far as the compositor allows now.
  void update();
  void destroySurface();
  Buffer* freeBuffer(int width, int height, int stride);
  void draw(Buffer* buffer, const OverlayScene& scene);
  // Sends what is queued; notes a full socket in blocked_.
  void flush();

  std::shared_ptr<WaylandConnection> connection_;
  wl_surface* surface_ = nullptr;
  zwlr_layer_surface_v1* layer_ = nullptr;
  wl_callback* sync_ = nullptr;  // the compositor has not yet handled a destroyed surface
  bool configured_ = false;
  bool closed_ = false;
  bool blocked_ = false;
  bool lost_ = false;
  panel::PanelLogo logo_;
  std::optional<OverlayScene> wanted_;  // what the screen should show (nothing: hidden)
  std::optional<OverlayScene> shown_;   // the state of the last commit of surface_
  std::set<Buffer*> buffers_;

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
