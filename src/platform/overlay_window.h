// The floating overlay panel and the screens it is placed on.
//
// Coordinates: points, origin at the bottom-left corner of the first screen,
// y growing upwards (so "28 points above the bottom" is y + 28). Frames of
// the panel's parts are relative to the panel's bottom-left corner. A
// platform with a top-left origin converts at its edge.
#pragma once

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace brintle::platform {

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  double midX() const { return x + width / 2; }
  bool operator==(const Rect&) const = default;
};

struct Color {
  double red = 0, green = 0, blue = 0, alpha = 1;
  bool operator==(const Color&) const = default;
};

// Everything the panel shows, as one value: the view draws exactly this.
struct OverlayScene {
  static constexpr int kBarCount = 16;

  struct Bar {
    Rect frame;
    bool hidden = true;
    double opacity = 1;
    bool operator==(const Bar&) const = default;
  };

  Rect panelFrame;  // on the screen
  // Content view (the rounded panel body).
  Rect contentFrame;
  Color background;
  double cornerRadius = 0;
  double borderWidth = 0;
  Color borderColor;
  // App logo (the image loaded last by OverlayView::loadLogo).
  bool logoHidden = true;
  Rect logoFrame;
  double logoCornerRadius = 0;
  // Status dot (a circle filling its frame).
  Rect dotFrame;
  Color dotColor;
  // Title: one line truncated at its tail, or with titleMaxLines above 1
  // wrapped at word boundaries into that many lines (the last one truncated
  // at its tail).
  std::string title;
  int titleMaxLines = 1;
  Rect titleFrame;
  double titleFontSize = 0;
  bool titleSemibold = false;
  Color titleColor;
  // Level bars (rounded, cornerRadius = width / 2).
  std::array<Bar, kBarCount> bars;
  Color barColor;
  // Transcript: wraps, at most textMaxLines lines, truncated at its head (so
  // the end of a live transcript stays visible) or, for a message, wrapped at
  // word boundaries and truncated at its tail.
  bool textHidden = true;
  std::string text;
  Rect textFrame;
  double textFontSize = 0;
  int textMaxLines = 2;
  bool textTruncatesHead = true;
  Color textColor;

  bool operator==(const OverlayScene&) const = default;
};

// The panel window. Used on one thread (the main loop's).
class OverlayView {
 public:
  virtual ~OverlayView() = default;
  // Loads the image file at `path` as the logo. False when it cannot be
  // loaded (the previous logo stays).
  virtual bool loadLogo(const std::string& path) = 0;
  // Shows the panel with this content in front of other windows, without
  // taking the keyboard focus. Showing an unchanged scene again draws nothing.
  virtual void present(const OverlayScene& scene) = 0;
  // Takes the panel off the screen.
  virtual void orderOut() = 0;
  // How many lines `text` takes when wrapped at word boundaries into `width`
  // points (at least 1, at most maxLines). The default estimates from an
  // average glyph width; a view that draws text measures it.
  virtual int wrappedLineCount(const std::string& text, double fontSize, bool semibold, double width, int maxLines);
};

inline int OverlayView::wrappedLineCount(const std::string& text, double fontSize, bool, double width, int maxLines) {
  const double perLine = std::max(1.0, width / (0.55 * fontSize));
  int lines = 1;
  double used = 0;
  size_t start = 0;
  while (start <= text.size() && lines <= maxLines) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    double word = 0;
    for (size_t i = start; i < end; ++i) word += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (used > 0 && used + 1 + word > perLine) {
      ++lines;
      used = 0;
    }
    used += (used > 0 ? 1 : 0) + word;
    while (used > perLine) {  // a word longer than a line
      ++lines;
      used -= perLine;
    }
    start = end + 1;
  }
  return std::min(lines, maxLines);
}

struct ScreenInfo {
  Rect frame;
  Rect visibleFrame;  // without panels, docks and menu bars
};

// The screens of the desktop. Used on one thread.
class ScreenQuery {
 public:
  virtual ~ScreenQuery() = default;
  virtual Point mouseLocation() = 0;
  // In the platform's screen order.
  virtual std::vector<ScreenInfo> screens() = 0;
  // Index into screens() of the main screen, if there is one.
  virtual std::optional<size_t> mainScreen() = 0;
};

}  // namespace brintle::platform
