#include "platform/wayland/wayland_overlay.h"

#include <cairo.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cmath>

#include "wlr-layer-shell-unstable-v1-client.h"

namespace brintle::platform::wayland {

namespace {

constexpr uint32_t kOverlayLayer = 3;                 // zwlr_layer_shell_v1.layer.overlay
constexpr uint32_t kAnchorBottom = 2;                 // zwlr_layer_surface_v1.anchor.bottom
constexpr uint32_t kNoKeyboardInteractivity = 0;

}  // namespace

struct WaylandOverlayWindow::Buffer {
  WaylandOverlayWindow* owner = nullptr;
  wl_buffer* buffer = nullptr;
  void* data = nullptr;
  size_t size = 0;
  ~Buffer() {
    if (buffer) wl_buffer_destroy(buffer);
    if (data) munmap(data, size);
  }
};

struct LayerSurfaceEvents {
  static void configure(void* data, zwlr_layer_surface_v1* layer, uint32_t serial, uint32_t, uint32_t) {
    auto* w = static_cast<WaylandOverlayWindow*>(data);
    zwlr_layer_surface_v1_ack_configure(layer, serial);
    w->configured_ = true;
  }
  static void closed(void* data, zwlr_layer_surface_v1*) {
    auto* w = static_cast<WaylandOverlayWindow*>(data);
    w->closed_ = true;
  }
  static void release(void* data, wl_buffer*) {
    auto* b = static_cast<WaylandOverlayWindow::Buffer*>(data);
    b->owner->buffers_.erase(b);
    delete b;
  }
};

WaylandOverlayWindow::WaylandOverlayWindow(std::shared_ptr<WaylandConnection> connection)
    : connection_(std::move(connection)) {}

WaylandOverlayWindow::~WaylandOverlayWindow() {
  destroySurface();
  for (Buffer* b : buffers_) delete b;
  connection_->roundtrip();
}

bool WaylandOverlayWindow::loadLogo(const std::string& path) { return logo_.load(path); }

void WaylandOverlayWindow::destroySurface() {
  if (layer_) zwlr_layer_surface_v1_destroy(layer_);
  if (surface_) wl_surface_destroy(surface_);
  layer_ = nullptr;
  surface_ = nullptr;
  configured_ = false;
  closed_ = false;
}

bool WaylandOverlayWindow::draw(const OverlayScene& scene) {
  const int width = std::max(1, int(std::lround(scene.panelFrame.width)));
  const int height = std::max(1, int(std::lround(scene.panelFrame.height)));
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
  auto* b = new Buffer();
  b->owner = this;
  b->size = size_t(stride) * size_t(height);
  const int fd = memfd_create("brintle-overlay", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, off_t(b->size)) != 0) {
    if (fd >= 0) close(fd);
    delete b;
    return false;
  }
  b->data = mmap(nullptr, b->size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (b->data == MAP_FAILED) {
    b->data = nullptr;
    close(fd);
    delete b;
    return false;
  }
  wl_shm_pool* pool = wl_shm_create_pool(connection_->shm(), fd, int32_t(b->size));
  b->buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_ARGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
  static const wl_buffer_listener bufferListener = {&LayerSurfaceEvents::release};
  wl_buffer_add_listener(b->buffer, &bufferListener, b);
  buffers_.insert(b);

  cairo_surface_t* target =
      cairo_image_surface_create_for_data(static_cast<unsigned char*>(b->data), CAIRO_FORMAT_ARGB32, width, height, stride);
  cairo_t* cr = cairo_create(target);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  panel::paintScene(cr, scene, logo_.surface());
  cairo_destroy(cr);
  cairo_surface_flush(target);
  cairo_surface_destroy(target);

  wl_surface_attach(surface_, b->buffer, 0, 0);
  wl_surface_damage(surface_, 0, 0, width, height);
  wl_surface_commit(surface_);
  return true;
}

void WaylandOverlayWindow::present(const OverlayScene& scene) {
  if (!connection_->layerShell() || !connection_->shm() || !connection_->compositor()) return;
  if (shown_ && *shown_ == scene && surface_ && !closed_) return;
  if (closed_) destroySurface();
  const uint32_t width = uint32_t(std::max(1L, std::lround(scene.panelFrame.width)));
  const uint32_t height = uint32_t(std::max(1L, std::lround(scene.panelFrame.height)));
  // The panel's distance from the bottom of its screen.
  double bottom = 0;
  if (!connection_->outputs().empty()) bottom = scene.panelFrame.minY();
  const int32_t margin = int32_t(std::max(0.0, std::round(bottom)));
  const bool sizeChanged = shown_ && (shown_->panelFrame.width != scene.panelFrame.width ||
                                      shown_->panelFrame.height != scene.panelFrame.height ||
                                      shown_->panelFrame.y != scene.panelFrame.y);
  if (!surface_) {
    surface_ = wl_compositor_create_surface(connection_->compositor());
    wl_region* empty = wl_compositor_create_region(connection_->compositor());
    wl_surface_set_input_region(surface_, empty);
    wl_region_destroy(empty);
    layer_ = zwlr_layer_shell_v1_get_layer_surface(connection_->layerShell(), surface_, nullptr, kOverlayLayer,
                                                   "brintle-overlay");
    static const zwlr_layer_surface_v1_listener listener = {&LayerSurfaceEvents::configure,
                                                            &LayerSurfaceEvents::closed};
    zwlr_layer_surface_v1_add_listener(layer_, &listener, this);
    zwlr_layer_surface_v1_set_size(layer_, width, height);
    zwlr_layer_surface_v1_set_anchor(layer_, kAnchorBottom);
    zwlr_layer_surface_v1_set_margin(layer_, 0, 0, margin, 0);
    zwlr_layer_surface_v1_set_exclusive_zone(layer_, -1);
    zwlr_layer_surface_v1_set_keyboard_interactivity(layer_, kNoKeyboardInteractivity);
    wl_surface_commit(surface_);
    while (!configured_ && !closed_)
      if (!connection_->roundtrip()) return;
    if (closed_) {
      destroySurface();
      return;
    }
  } else if (sizeChanged) {
    zwlr_layer_surface_v1_set_size(layer_, width, height);
    zwlr_layer_surface_v1_set_margin(layer_, 0, 0, margin, 0);
  }
  if (!draw(scene)) return;
  wl_display_flush(connection_->display());
  shown_ = scene;
}

void WaylandOverlayWindow::orderOut() {
  if (!surface_) return;
  destroySurface();
  shown_.reset();
  wl_display_flush(connection_->display());
}

bool WaylandOverlayWindow::dispatchEvents() {
  if (wl_display_dispatch(connection_->display()) < 0) return false;
  if (closed_) {
    destroySurface();
    shown_.reset();
  }
  wl_display_flush(connection_->display());
  return true;
}

WaylandScreenQuery::WaylandScreenQuery(std::shared_ptr<WaylandConnection> connection)
    : connection_(std::move(connection)) {}

Point WaylandScreenQuery::mouseLocation() {
  const auto all = screens();
  if (all.empty()) return {};
  return {all.front().frame.midX(), all.front().frame.y + all.front().frame.height / 2};
}

std::vector<ScreenInfo> WaylandScreenQuery::screens() {
  std::vector<ScreenInfo> out;
  double x = 0;
  for (const auto& [w, h] : connection_->outputSizes()) {
    const Rect frame{x, 0, double(w), double(h)};
    out.push_back({frame, frame});
    x += w;
  }
  return out;
}

std::optional<size_t> WaylandScreenQuery::mainScreen() {
  if (connection_->outputSizes().empty()) return std::nullopt;
  return 0;
}

}  // namespace brintle::platform::wayland
