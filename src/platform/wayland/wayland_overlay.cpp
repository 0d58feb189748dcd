/*
 * Keeps one layer-shell panel on screen, painted with cairo into shared memory, and reports the
 * connection's outputs as screens. present() and orderOut() store the wanted scene and call
 * update(), which takes one step at a time: make the surface, wait for its configure event, then
 * paint, or destroy the surface when nothing is wanted. The listener callbacks note what the
 * compositor said in configured_, closed_, sync_ and the buffers' busy flags, and dispatchEvents()
 * runs update() again to act on it. The caller therefore has to go on calling dispatchEvents() for
 * the panel to get past a wait.
 */
#include "platform/wayland/wayland_overlay.h"

#include <cairo.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "wlr-layer-shell-unstable-v1-client.h"

namespace brintle::platform::wayland {

namespace {

constexpr uint32_t kOverlayLayer = 3;                 // zwlr_layer_shell_v1.layer.overlay
constexpr uint32_t kAnchorBottom = 2;                 // zwlr_layer_surface_v1.anchor.bottom
constexpr uint32_t kNoKeyboardInteractivity = 0;

}  // namespace

// One shared-memory image, mapped here and known to the compositor as a wl_buffer. The window owns
// it through buffers_.
struct WaylandOverlayWindow::Buffer {
  wl_buffer* buffer = nullptr;
  void* data = nullptr;
  size_t size = 0;
  int width = 0, height = 0, stride = 0;
  bool busy = false;  // attached and not yet released by the compositor
  // `protocol`: tell the compositor (false: the proxy is only freed here).
  void destroy(bool protocol) {
    if (buffer) {
      if (protocol) wl_buffer_destroy(buffer);
      else wl_proxy_destroy(reinterpret_cast<wl_proxy*>(buffer));
    }
    if (data) munmap(data, size);
    buffer = nullptr;
    data = nullptr;
  }
};

struct LayerSurfaceEvents {
  static void configure(void* data, zwlr_layer_surface_v1* layer, uint32_t serial, uint32_t, uint32_t) {
    auto* w = static_cast<WaylandOverlayWindow*>(data);
    // The protocol wants the configure acknowledged before a buffer is attached. The size the
    // compositor suggests is ignored; the panel keeps the scene's size.
    zwlr_layer_surface_v1_ack_configure(layer, serial);
    w->configured_ = true;
  }
  static void closed(void* data, zwlr_layer_surface_v1*) {
    auto* w = static_cast<WaylandOverlayWindow*>(data);
    // Only noted here. update() destroys the surface, and if a scene is still wanted a later
    // update() makes a new one.
    w->closed_ = true;
  }
  static void release(void* data, wl_buffer*) { static_cast<WaylandOverlayWindow::Buffer*>(data)->busy = false; }
  static void synced(void* data, wl_callback* callback, uint32_t) {
    auto* w = static_cast<WaylandOverlayWindow*>(data);
    wl_callback_destroy(callback);
    w->sync_ = nullptr;
  }
};

WaylandOverlayWindow::WaylandOverlayWindow(std::shared_ptr<WaylandConnection> connection)
    : connection_(std::move(connection)) {}

WaylandOverlayWindow::~WaylandOverlayWindow() {
  // Only the proxies are freed: the compositor takes the surface and the
  // buffers away with the connection, and a compositor that has stopped
  // reading must not keep the process from ending.
  auto drop = [](auto* proxy) {
    if (proxy) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(proxy));
  };
  drop(layer_);
  drop(surface_);
  drop(sync_);
  for (Buffer* b : buffers_) {
    b->destroy(false);
    delete b;
  }
}

bool WaylandOverlayWindow::loadLogo(const std::string& path) {
  if (!logo_.load(path)) return false;
  shown_.reset();  // the next update draws the new image
  return true;
}

void WaylandOverlayWindow::flush() {
  // A negative result with EAGAIN means the socket is full: the rest stays queued and a later
  // flush goes on from there. Any other error is final, since lost_ is not cleared again.
  if (wl_display_flush(connection_->display()) >= 0) blocked_ = false;
  else if (errno == EAGAIN) blocked_ = true;
  else lost_ = true;
}

void WaylandOverlayWindow::destroySurface() {
  // The layer surface is the role object of the wl_surface, so it has to be destroyed first.
  if (layer_) zwlr_layer_surface_v1_destroy(layer_);
  if (surface_) wl_surface_destroy(surface_);
  layer_ = nullptr;
  surface_ = nullptr;
  configured_ = false;
  closed_ = false;
  // shown_ describes the surface just destroyed. Left set, an equal scene would be skipped on the
  // next surface and that one would stay empty.
  shown_.reset();
  // Buffers the compositor may still hold go with the surface; the next
  // surface gets new ones.
  for (auto it = buffers_.begin(); it != buffers_.end();) {
    if ((*it)->busy) {
      (*it)->destroy(true);
      delete *it;
      it = buffers_.erase(it);
    } else {
      ++it;
    }
  }
  // The next surface is made once the compositor has handled this.
  sync_ = wl_display_sync(connection_->display());
  static const wl_callback_listener listener = {&LayerSurfaceEvents::synced};
  wl_callback_add_listener(sync_, &listener, this);
}

// Returns an idle buffer of exactly this geometry, making one if none fits, or null when two
// buffers are busy or the memory cannot be had. Idle buffers of another geometry are freed on the
// way; busy ones are left alone whatever their size, because the compositor may still read them,
// and a later call frees them once they are released.
WaylandOverlayWindow::Buffer* WaylandOverlayWindow::freeBuffer(int width, int height, int stride) {
  size_t busy = 0;
  Buffer* found = nullptr;
  for (auto it = buffers_.begin(); it != buffers_.end();) {
    Buffer* b = *it;
    if (b->busy) {
      ++busy;
    } else if (b->width != width || b->height != height || b->stride != stride) {
      b->destroy(true);
      delete b;
      it = buffers_.erase(it);
      continue;
    } else {
      found = b;
    }
    ++it;
  }
  if (found) return found;
  if (busy >= 2) return nullptr;  // the compositor holds both: the latest state waits for a release
  auto* b = new Buffer();
  b->width = width;
  b->height = height;
  b->stride = stride;
  // A panel 300 wide and 80 high has a stride of 1200 bytes (4 per pixel) and takes 96000 bytes.
  b->size = size_t(stride) * size_t(height);
  const int fd = memfd_create("brintle-overlay", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, off_t(b->size)) != 0) {
    if (fd >= 0) close(fd);
    delete b;
    return nullptr;
  }
  b->data = mmap(nullptr, b->size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (b->data == MAP_FAILED) {
    b->data = nullptr;
    close(fd);
    delete b;
    return nullptr;
  }
  wl_shm_pool* pool = wl_shm_create_pool(connection_->shm(), fd, int32_t(b->size));
  b->buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_ARGB8888);
  // The pool and the descriptor are no longer needed: the wl_buffer keeps the memory alive for the
  // compositor, and the mapping keeps it alive here.
  wl_shm_pool_destroy(pool);
  close(fd);
  static const wl_buffer_listener bufferListener = {&LayerSurfaceEvents::release};
  wl_buffer_add_listener(b->buffer, &bufferListener, b);
  buffers_.insert(b);
  return b;
}

// Paints the scene and commits it. The buffer must be idle and the surface configured, which
// update() checks first.
void WaylandOverlayWindow::draw(Buffer* b, const OverlayScene& scene) {
  cairo_surface_t* target = cairo_image_surface_create_for_data(static_cast<unsigned char*>(b->data),
                                                                CAIRO_FORMAT_ARGB32, b->width, b->height, b->stride);
  cairo_t* cr = cairo_create(target);
  // A reused buffer still holds an earlier picture, so it is made fully transparent before the
  // painter blends over it.
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  panel::paintScene(cr, scene, logo_.surface());
  cairo_destroy(cr);
  // Cairo has to finish its writes to the shared memory before the commit below lets the
  // compositor read it.
  cairo_surface_flush(target);
  cairo_surface_destroy(target);

  wl_surface_attach(surface_, b->buffer, 0, 0);
  wl_surface_damage(surface_, 0, 0, b->width, b->height);
  wl_surface_commit(surface_);
  b->busy = true;
}

void WaylandOverlayWindow::present(const OverlayScene& scene) {
  wanted_ = scene;
  update();
}

void WaylandOverlayWindow::orderOut() {
  wanted_.reset();
  update();
}

void WaylandOverlayWindow::update() {
  // Nothing is written while the socket is full or while the compositor has
  // not handled the last surface's destruction.
  if (lost_ || blocked_ || sync_) return;
  if (!wanted_ || closed_) {
    if (surface_) {
      destroySurface();
      flush();
    }
    return;
  }
  if (!connection_->layerShell() || !connection_->shm() || !connection_->compositor()) return;
  const OverlayScene& scene = *wanted_;
  // Rounded and at least 1, so 299.6 gives 300 and 0.2 gives 1. A size of 0 would ask the
  // compositor to choose the size itself.
  const int width = std::max(1, int(std::lround(scene.panelFrame.width)));
  const int height = std::max(1, int(std::lround(scene.panelFrame.height)));
  // The panel's distance from the bottom of its screen.
  double bottom = 0;
  if (!connection_->outputs().empty()) bottom = scene.panelFrame.minY();
  // A minY() of 24.4 gives a margin of 24; a negative one gives 0.
  const int32_t margin = int32_t(std::max(0.0, std::round(bottom)));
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
    zwlr_layer_surface_v1_set_size(layer_, uint32_t(width), uint32_t(height));
    zwlr_layer_surface_v1_set_anchor(layer_, kAnchorBottom);
    zwlr_layer_surface_v1_set_margin(layer_, 0, 0, margin, 0);
    // -1 keeps the compositor from shifting the panel out of the space other panels reserve, so
    // the margin counts from the edge of the screen itself.
    zwlr_layer_surface_v1_set_exclusive_zone(layer_, -1);
    zwlr_layer_surface_v1_set_keyboard_interactivity(layer_, kNoKeyboardInteractivity);
    // This first commit has no buffer on purpose: it is what makes the compositor send the
    // configure event.
    wl_surface_commit(surface_);
    flush();
    return;  // drawn once the compositor has configured it
  }
  if (!configured_) return;
  if (shown_ && *shown_ == scene) return;
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
  Buffer* b = freeBuffer(width, height, stride);
  if (!b) return;  // drawn when the compositor releases a buffer
  // Size and margin are pending state that takes effect with the commit in draw(), so the new
  // geometry and the new picture appear together. The horizontal position is not compared, because
  // the anchor decides it. With no shown_ they are sent again, as the scene may have changed since
  // the surface was made.
  if (!shown_ || shown_->panelFrame.width != scene.panelFrame.width ||
      shown_->panelFrame.height != scene.panelFrame.height || shown_->panelFrame.y != scene.panelFrame.y) {
    zwlr_layer_surface_v1_set_size(layer_, uint32_t(width), uint32_t(height));
    zwlr_layer_surface_v1_set_margin(layer_, 0, 0, margin, 0);
  }
  draw(b, scene);
  shown_ = scene;
  flush();
}

bool WaylandOverlayWindow::dispatchEvents() {
  wl_display* d = connection_->display();
  if (blocked_) flush();
  // Reads only what has arrived: this never waits for the compositor.
  while (!lost_ && wl_display_prepare_read(d) != 0)
    if (wl_display_dispatch_pending(d) < 0) lost_ = true;
  if (!lost_) {
    // A successful wl_display_prepare_read() must be followed by either a read or a cancel. The
    // poll with a zero timeout decides which, so the read cannot block.
    pollfd p{wl_display_get_fd(d), POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
      if (wl_display_read_events(d) < 0) lost_ = true;
    } else {
      wl_display_cancel_read(d);
    }
  }
  // Reading only queues the events. The callbacks run here, so update() below sees the flags they
  // set.
  if (!lost_ && wl_display_dispatch_pending(d) < 0) lost_ = true;
  if (lost_) return false;
  update();
  return !lost_;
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
    // Outputs of 1920x1080 and 1280x1024 get frames starting at x 0 and x 1920, both at y 0.
    const Rect frame{x, 0, double(w), double(h)};
    out.push_back({frame, frame});
    x += w;
  }
  return out;
}

// The first output counts as the main one; the index refers to the list from screens().
std::optional<size_t> WaylandScreenQuery::mainScreen() {
  if (connection_->outputSizes().empty()) return std::nullopt;
  return 0;
}

}  // namespace brintle::platform::wayland
