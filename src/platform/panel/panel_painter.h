// Draws an OverlayScene with cairo and pango, independent of the display
// server: each overlay back end hands in a cairo context for a surface of
// the panel's size (top-left origin, as cairo's) and shows the result.
//
// PanelLogo: the panel's image, loaded from a PNG file. Not thread-safe;
// used on the overlay's one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
  // it cannot be loaded: not a regular file, over kMaxFileBytes, not a PNG,
  // or wider or higher than kMaxSide pixels (checked before decoding).
  static constexpr size_t kMaxFileBytes = size_t{8} << 20;
  static constexpr uint32_t kMaxSide = 1024;
  bool load(const std::string& path);
  cairo_surface_t* surface() const { return surface_; }

 private:
  cairo_surface_t* surface_ = nullptr;
};

// Width and height of a PNG image from its header, without decoding it;
// nothing when `data` does not start like a PNG file.
std::optional<std::pair<uint32_t, uint32_t>> pngDimensions(std::string_view data);

// Lines `text` takes wrapped at word boundaries into `width` points with the
// panel's font (at least 1, at most maxLines).
int wrappedLineCount(const std::string& text, double fontSize, bool semibold, double width, int maxLines);

// Paints the whole panel (transparent outside its rounded body) into `cr`,
// whose target is scene.panelFrame's size. `logo` may be null.
void paintScene(cairo_t* cr, const OverlayScene& scene, cairo_surface_t* logo);

}  // namespace brintle::platform::panel
