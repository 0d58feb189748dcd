/*
 * Opens a connection to the compositor, binds the globals it offers and keeps the state they
 * announce. open() registers global() with the registry and makes two round trips, so the bound
 * objects and their first events are in place when the caller gets the connection. Afterwards the
 * seat and output listeners keep updating the stored values whenever events are dispatched. The
 * listeners hold a plain pointer to the object, which therefore has to outlive any dispatching on
 * its display.
 */
#include "platform/wayland/wayland_connection.h"

#include <wayland-client.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "virtual-keyboard-unstable-v1-client.h"
#include "wlr-layer-shell-unstable-v1-client.h"

namespace brintle::platform::wayland {

// Called once for each global. Apart from outputs, the first of a kind is kept and later ones are
// ignored, so with two seats the first one announced is used.
void WaylandConnection::global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                               uint32_t version) {
  auto* c = static_cast<WaylandConnection*>(data);
  // Binds the lower of the offered and the wanted version: an offer of 7 for the seat gives 5, an
  // offer of 3 gives 3. Requests newer than the bound version must not be sent.
  auto bind = [&](const wl_interface* iface, uint32_t want) {
    return wl_registry_bind(registry, name, iface, std::min(version, want));
  };
  if (!std::strcmp(interface, wl_compositor_interface.name) && !c->compositor_) {
    c->compositor_ = static_cast<wl_compositor*>(bind(&wl_compositor_interface, 4));
  } else if (!std::strcmp(interface, wl_shm_interface.name) && !c->shm_) {
    c->shm_ = static_cast<wl_shm*>(bind(&wl_shm_interface, 1));
  } else if (!std::strcmp(interface, wl_seat_interface.name) && !c->seat_) {
    c->seat_ = static_cast<wl_seat*>(bind(&wl_seat_interface, 5));
    static const wl_seat_listener seatListener = {
        [](void* data, wl_seat*, uint32_t capabilities) {
          auto* self = static_cast<WaylandConnection*>(data);
          self->seatCapabilities_ = capabilities;
          // The value is stored before the handler runs, so a handler that calls
          // seatCapabilities() sees the new one.
          if (self->seatHandler_) self->seatHandler_(capabilities);
        },
        [](void*, wl_seat*, const char*) {}};
    wl_seat_add_listener(c->seat_, &seatListener, c);
  } else if (!std::strcmp(interface, wl_output_interface.name)) {
    auto* output = static_cast<wl_output*>(bind(&wl_output_interface, 2));
    c->outputs_.push_back(output);
    // Keeps outputSizes_ at the same length and order as outputs_; the mode callback relies on
    // equal indices. The size stays 0 by 0 until a current mode arrives.
    c->outputSizes_.emplace_back(0, 0);
    static const wl_output_listener listener = {
        [](void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*, int32_t) {},
        [](void* data, wl_output* o, uint32_t flags, int32_t w, int32_t h, int32_t) {
          auto* self = static_cast<WaylandConnection*>(data);
          if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
          for (size_t i = 0; i < self->outputs_.size(); ++i)
            if (self->outputs_[i] == o) self->outputSizes_[i] = {w, h};
        },
        [](void*, wl_output*) {}, [](void*, wl_output*, int32_t) {},
        [](void*, wl_output*, const char*) {}, [](void*, wl_output*, const char*) {}};
    wl_output_add_listener(output, &listener, c);
  } else if (!std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) && !c->virtualKeyboards_) {
    c->virtualKeyboards_ =
        static_cast<zwp_virtual_keyboard_manager_v1*>(bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
  } else if (!std::strcmp(interface, zwlr_layer_shell_v1_interface.name) && !c->layerShell_) {
    c->layerShell_ = static_cast<zwlr_layer_shell_v1*>(bind(&zwlr_layer_shell_v1_interface, 1));
  }
}

std::shared_ptr<WaylandConnection> WaylandConnection::open(std::string& error) {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    error = std::string("cannot connect to the Wayland compositor ") + (name && *name ? name : "(WAYLAND_DISPLAY unset)");
    return nullptr;
  }
  // The constructor is private, which rules out make_shared. From here on the object owns the
  // display, so a failure below disconnects through the destructor.
  std::shared_ptr<WaylandConnection> c(new WaylandConnection());
  c->display_ = display;
  c->registry_ = wl_display_get_registry(display);
  static const wl_registry_listener listener = {&WaylandConnection::global, &WaylandConnection::globalRemove};
  wl_registry_add_listener(c->registry_, &listener, c.get());
  // The first round trip brings the globals and binds them; the second brings what the bound
  // objects send in return, such as the seat's capabilities and the output modes.
  if (wl_display_roundtrip(display) < 0 || wl_display_roundtrip(display) < 0) {
    error = "the Wayland compositor closed the connection";
    return nullptr;
  }
  return c;
}

// Releases the bound objects before the registry and the display they were made from.
WaylandConnection::~WaylandConnection() {
  if (!display_) return;
  for (wl_output* o : outputs_) wl_output_destroy(o);
  if (layerShell_) zwlr_layer_shell_v1_destroy(layerShell_);
  if (virtualKeyboards_) zwp_virtual_keyboard_manager_v1_destroy(virtualKeyboards_);
  if (seat_) wl_seat_destroy(seat_);
  if (shm_) wl_shm_destroy(shm_);
  if (compositor_) wl_compositor_destroy(compositor_);
  if (registry_) wl_registry_destroy(registry_);
  // No wait for the compositor: it takes every object of the client away
  // with the connection, and one that has stopped reading must not keep the
  // process from ending.
  wl_display_flush(display_);
  wl_display_disconnect(display_);
}

int WaylandConnection::fd() const { return wl_display_get_fd(display_); }

bool WaylandConnection::roundtrip() { return wl_display_roundtrip(display_) >= 0; }

// Makes a real connection and drops it again. An unset or empty name counts as unreachable,
// although wl_display_connect would then try its default socket.
bool waylandCompositorReachable() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) return false;
  wl_display* d = wl_display_connect(nullptr);
  if (!d) return false;
  wl_display_disconnect(d);
  return true;
}

}  // namespace brintle::platform::wayland
