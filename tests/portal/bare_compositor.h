// BareCompositor: a Wayland display server (libwayland-server) that offers
// no globals at all, like a compositor without zwp_virtual_keyboard_v1 or a
// layer shell as far as brintle-speech is concerned (GNOME, KDE). Its socket
// lives in a private runtime folder; clients need WAYLAND_DISPLAY and
// XDG_RUNTIME_DIR from env(). Served on a thread of its own until destroyed.
#pragma once

#include <stdlib.h>
#include <wayland-server-core.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brintle::testing {

class BareCompositor {
 public:
  explicit BareCompositor(const std::filesystem::path& runtimeDir) : runtimeDir_(runtimeDir) {
    std::filesystem::create_directories(runtimeDir_);
    std::filesystem::permissions(runtimeDir_, std::filesystem::perms::owner_all);
    display_ = wl_display_create();
    if (!display_) throw std::runtime_error("wl_display_create failed");
    // wl_display_add_socket_auto takes the folder from the environment.
    const char* before = getenv("XDG_RUNTIME_DIR");
    const std::string saved = before ? before : "";
    setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
    const char* name = wl_display_add_socket_auto(display_);
    if (before) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
    if (!name) throw std::runtime_error("no Wayland socket");
    name_ = name;
    thread_ = std::thread([this] {
      wl_event_loop* loop = wl_display_get_event_loop(display_);
      while (!stop_) {
        wl_event_loop_dispatch(loop, 50);
        wl_display_flush_clients(display_);
      }
    });
  }
  ~BareCompositor() {
    stop_ = true;
    thread_.join();
    wl_display_destroy_clients(display_);
    wl_display_destroy(display_);
  }
  BareCompositor(const BareCompositor&) = delete;
  BareCompositor& operator=(const BareCompositor&) = delete;

  std::vector<std::string> env() const {
    return {"WAYLAND_DISPLAY=" + name_, "XDG_RUNTIME_DIR=" + runtimeDir_.string()};
  }

 private:
  std::filesystem::path runtimeDir_;
  wl_display* display_ = nullptr;
  std::string name_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace brintle::testing
