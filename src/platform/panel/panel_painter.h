// Draws an OverlayScene with cairo and pango, independent of the display
// server: each overlay back end hands in a cairo context for a surface of
// the panel's size (top-left origin, as cairo's) and shows the result.
//
// PanelLogo: the panel's image, loaded from a PNG file. Not thread-safe;
// used on the overlay's one thread.
#pragma once

#include <memory>
#include <string>

#include "platform/overlay_window.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace brintle::platform::panel {

class PanelLogo {
 public:
  PanelLogo() = default;
  ~PanelLogo();
  PanelLogo(const PanelLogo&) = delete;
  PanelLogo& operator=(const PanelLogo&) = delete;

  // Loads the PNG file at `path`; false (and the previous image kept) when
  // it cannot be loaded.
  bool load(const std::string& path);
  cairo_surface_t* surface() const { return surface_; }

 private:
  cairo_surface_t* surface_ = nullptr;
};

// Paints the whole panel (transparent outside its rounded body) into `cr`,
// whose target is scene.panelFrame's size. `logo` may be null.
void paintScene(cairo_t* cr, const OverlayScene& scene, cairo_surface_t* logo);

}  // namespace brintle::platform::panel
