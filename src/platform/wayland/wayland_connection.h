// A connection to the Wayland compositor named by WAYLAND_DISPLAY, with the
// globals the desktop commands use bound once at start: the compositor, shared
// memory, the first seat, the outputs, and (when the compositor offers them)
// the virtual-keyboard manager and the layer shell.
//
// Used on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct wl_display;
struct wl_registry;
struct wl_compositor;
struct wl_shm;
struct wl_seat;
struct wl_output;
struct zwp_virtual_keyboard_manager_v1;
struct zwlr_layer_shell_v1;

namespace brintle::platform::wayland {

class WaylandConnection {
 public:
  // Nothing (and `error` set) when no compositor answers.
  static std::shared_ptr<WaylandConnection> open(std::string& error);
  ~WaylandConnection();
  WaylandConnection(const WaylandConnection&) = delete;
  WaylandConnection& operator=(const WaylandConnection&) = delete;

  wl_display* display() const { return display_; }
  int fd() const;
  // Sends what is queued and waits until the compositor has handled it.
  bool roundtrip();

  wl_compositor* compositor() const { return compositor_; }
  wl_shm* shm() const { return shm_; }
  wl_seat* seat() const { return seat_; }
  // The seat's capabilities (WL_SEAT_CAPABILITY_*) as last announced.
  uint32_t seatCapabilities() const { return seatCapabilities_; }
  // Called (while events are dispatched) whenever the seat announces its
  // capabilities; an empty function stops the calls.
  void onSeatCapabilities(std::function<void(uint32_t)> handler) { seatHandler_ = std::move(handler); }
  const std::vector<wl_output*>& outputs() const { return outputs_; }
  // The current mode (width, height in pixels) of each output, in order.
  const std::vector<std::pair<int, int>>& outputSizes() const { return outputSizes_; }
  zwp_virtual_keyboard_manager_v1* virtualKeyboardManager() const { return virtualKeyboards_; }
  zwlr_layer_shell_v1* layerShell() const { return layerShell_; }

 private:
  WaylandConnection() = default;
  static void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
  static void globalRemove(void*, wl_registry*, uint32_t) {}

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_compositor* compositor_ = nullptr;
  wl_shm* shm_ = nullptr;
  wl_seat* seat_ = nullptr;
  uint32_t seatCapabilities_ = 0;
  std::function<void(uint32_t)> seatHandler_;
  std::vector<wl_output*> outputs_;
  std::vector<std::pair<int, int>> outputSizes_;
  zwp_virtual_keyboard_manager_v1* virtualKeyboards_ = nullptr;
  zwlr_layer_shell_v1* layerShell_ = nullptr;
};

// Whether WAYLAND_DISPLAY names a compositor that accepts a connection.
bool waylandCompositorReachable();

}  // namespace brintle::platform::wayland
