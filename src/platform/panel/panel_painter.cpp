/*
 * Renders the overlay panel in layers, back to front: body and border, logo, status dot, title,
 * level bars, transcript. paintScene drives it all, turning each bottom-left frame of the scene
 * into a top-left Box with flip and drawing into a cairo group that replaces the target in one
 * step. Text goes through makeLayout, and input is cut to kLayoutBytes first, so layout cost stays
 * bounded however long the text grows. wrappedLineCount measures with the same font and wrapping
 * that the title is painted with. PanelLogo supplies the decoded image and keeps owning the
 * surface that is passed to paintScene.
 */
#include "platform/panel/panel_painter.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "runtime/regular_file.h"
#include "runtime/unicode.h"

namespace brintle::platform::panel {

namespace {

void setColor(cairo_t* cr, const Color& c, double opacity = 1) {
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha * opacity);
}

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  // The radius is held to half the shorter side so opposite corners cannot overlap: a 4 by 20 bar
  // asked for radius 8 gets 2. Negative radii become 0, which gives square corners.
  r = std::max(0.0, std::min({r, w / 2, h / 2}));
  // Without a new sub-path the first arc would be joined by a line to any current point left on
  // the context.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// The caller owns the returned layout and releases it with g_object_unref.
PangoLayout* makeLayout(cairo_t* cr, double fontSize, bool semibold, double width) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("Sans");
  // An absolute size is in the context's own units, independent of font resolution; size 13 is
  // passed as 13 * 1024 = 13312.
  pango_font_description_set_absolute_size(font, fontSize * PANGO_SCALE);
  pango_font_description_set_weight(font, semibold ? PANGO_WEIGHT_SEMIBOLD : PANGO_WEIGHT_NORMAL);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  // Pango takes a negative width as "do not wrap", so negative input becomes 0 instead.
  pango_layout_set_width(layout, int(std::max(0.0, width) * PANGO_SCALE));
  return layout;
}

// Texts longer than this many bytes never fit the panel; only their visible
// end (or, for the title, start) is laid out.
constexpr size_t kLayoutBytes = 4096;

// The first or last `limit` bytes of UTF-8 text, cut at a character boundary.
std::string_view utf8Prefix(std::string_view s, size_t limit) {
  // Past this check s[limit] is a valid index. With limit 4 and a two-byte character at bytes 3
  // and 4, byte 4 is a continuation byte, so the cut moves back to 3 and the character is dropped
  // whole.
  if (s.size() <= limit) return s;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}
std::string_view utf8Suffix(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  // The cut moves forward here, so the result may be a few bytes shorter than the limit but never
  // longer.
  size_t start = s.size() - limit;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  return s.substr(start);
}

// Wrapped text in at most maxLines lines; when it does not fit, its head is
// replaced by an ellipsis so the end stays visible.
void setHeadTruncatedText(PangoLayout* layout, std::string_view full, int maxLines) {
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  // Testing a text also leaves it set in the layout; both the early return and the last call below
  // depend on that.
  auto fits = [&](const std::string& t) {
    pango_layout_set_text(layout, t.data(), int(t.size()));
    return pango_layout_get_line_count(layout) <= maxLines;
  };
  const std::string text(utf8Suffix(full, kLayoutBytes));
  // A text already cut to its suffix skips this exit even if it would fit, because the ellipsis
  // must show that something is missing.
  if (text.size() == full.size() && fits(text)) return;
  // Cutting between grapheme clusters keeps an accent or a joined emoji from being separated from
  // its base.
  const auto clusters = runtime::graphemeClusterViews(text);
  // The suffix from cluster hi (only the ellipsis) always fits.
  size_t lo = text.size() == full.size() ? 1 : 0, hi = clusters.size();
  // Each cluster view points into `text`, so the pointer difference is its byte offset.
  auto suffixFrom = [&](size_t k) {
    return k >= clusters.size() ? std::string("…")
                                : "…" + std::string(text.substr(size_t(clusters[k].data() - text.data())));
  };
  // Binary search for the longest suffix that fits, taking it that a shorter suffix needs no more
  // lines. With 10 clusters and lo 1, the first probe is 5: if it fits, hi becomes 5, otherwise lo
  // becomes 6.
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (fits(suffixFrom(mid))) hi = mid;
    else lo = mid + 1;
  }
  // The last probe may have been one that did not fit, so the chosen suffix is set again.
  fits(suffixFrom(hi));
}

// Frame of a part (bottom-left origin inside the panel) in cairo's top-left
// coordinates of a panel of height h.
struct Box {
  double x, y, w, h;
};
// In a panel 100 high, a frame with y 10 and height 20 gets its top edge at 100 - 10 - 20 = 70.
Box flip(const Rect& r, double panelHeight) { return {r.x, panelHeight - r.y - r.height, r.width, r.height}; }

}  // namespace

PanelLogo::~PanelLogo() {
  if (surface_) cairo_surface_destroy(surface_);
}

std::optional<std::pair<uint32_t, uint32_t>> pngDimensions(std::string_view data) {
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Signature, then the IHDR chunk: length 13, type, width, height.
  if (data.size() < 24 || std::memcmp(data.data(), kSignature, 8) != 0 || data.substr(12, 4) != "IHDR") return std::nullopt;
  // Big-endian, as PNG stores its integers: bytes 0, 0, 1, 0 give 256. Reading them as unsigned
  // char avoids sign extension.
  auto be32 = [&](size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
  };
  return std::make_pair(be32(16), be32(20));
}

bool PanelLogo::load(const std::string& path) {
  // Only a regular file (a FIFO or a device would block or never end), only
  // so many bytes, and only an image of reasonable size: its dimensions are
  // read from the header before anything is decoded.
  std::string data;
  try {
    bool complete = false;
    data = runtime::readRegularFile(path, kMaxFileBytes, &complete);
    // A file that was not read whole is refused rather than decoded in part.
    if (!complete) return false;
  } catch (const std::exception&) {
    return false;
  }
  const auto dims = pngDimensions(data);
  // A zero side would also make paintScene divide by zero when it scales the logo.
  if (!dims || dims->first == 0 || dims->second == 0 || dims->first > kMaxSide || dims->second > kMaxSide) return false;
  struct Reader {
    std::string_view rest;
  } reader{data};
  // The reader only views `data`, which outlives this call. On failure cairo returns a surface in
  // an error state, not null, hence the status check and the destroy below.
  cairo_surface_t* image = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* out, unsigned int length) {
        auto* r = static_cast<Reader*>(closure);
        if (r->rest.size() < length) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(out, r->rest.data(), length);
        r->rest.remove_prefix(length);
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS || cairo_image_surface_get_width(image) <= 0 ||
      cairo_image_surface_get_height(image) <= 0) {
    cairo_surface_destroy(image);
    return false;
  }
  // The old image is released only once the new one has decoded, so every failure above leaves it
  // in place.
  if (surface_) cairo_surface_destroy(surface_);
  surface_ = image;
  return true;
}

int wrappedLineCount(const std::string& text, double fontSize, bool semibold, double width, int maxLines) {
  // A context is needed to create a layout, but nothing is drawn, so one pixel is enough.
  cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
  cairo_t* cr = cairo_create(scratch);
  PangoLayout* layout = makeLayout(cr, fontSize, semibold, width);
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  const std::string_view t = utf8Prefix(text, kLayoutBytes);
  pango_layout_set_text(layout, t.data(), int(t.size()));
  const int lines = pango_layout_get_line_count(layout);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_destroy(scratch);
  // The inner max keeps the upper bound from falling below 1, which std::clamp does not allow.
  // Five lines with maxLines 3 give 3; maxLines 0 gives 1.
  return std::clamp(lines, 1, std::max(1, maxLines));
}

void paintScene(cairo_t* cr, const OverlayScene& s, cairo_surface_t* logo) {
  const double H = s.panelFrame.height;
  cairo_push_group(cr);
  // SOURCE writes the transparent colour itself; with OVER, painting at alpha 0 would change
  // nothing.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);

  // Body and border.
  const Box body = flip(s.contentFrame, H);
  roundedRect(cr, body.x, body.y, body.w, body.h, s.cornerRadius);
  setColor(cr, s.background);
  cairo_fill(cr);
  if (s.borderWidth > 0) {
    // A stroke is centred on its path, so the path moves in by half the width: a border of 2 is
    // inset by 1 and stays inside the body. The radius shrinks equally to keep the outer corners
    // aligned.
    const double in = s.borderWidth / 2;
    roundedRect(cr, body.x + in, body.y + in, body.w - 2 * in, body.h - 2 * in, s.cornerRadius - in);
    cairo_set_line_width(cr, s.borderWidth);
    setColor(cr, s.borderColor);
    cairo_stroke(cr);
  }

  // Logo, scaled proportionally into its frame and clipped to rounded corners.
  if (!s.logoHidden && logo) {
    const Box b = flip(s.logoFrame, H);
    const double iw = cairo_image_surface_get_width(logo), ih = cairo_image_surface_get_height(logo);
    // The smaller ratio shows the whole image: 200 by 100 in a 50 by 50 frame scales by 0.25 to 50
    // by 25, and the translation below centres it with 12.5 above and below.
    const double scale = std::min(b.w / iw, b.h / ih);
    // Confines the clip and the scaling to the logo; the restore below undoes both for the later
    // layers.
    cairo_save(cr);
    roundedRect(cr, b.x, b.y, b.w, b.h, s.logoCornerRadius);
    cairo_clip(cr);
    cairo_translate(cr, b.x + (b.w - iw * scale) / 2, b.y + (b.h - ih * scale) / 2);
    cairo_scale(cr, scale, scale);
    cairo_set_source_surface(cr, logo, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
  }

  // Status dot.
  const Box dot = flip(s.dotFrame, H);
  cairo_new_sub_path(cr);
  cairo_arc(cr, dot.x + dot.w / 2, dot.y + dot.h / 2, std::min(dot.w, dot.h) / 2, 0, 2 * M_PI);
  setColor(cr, s.dotColor);
  cairo_fill(cr);

  // Title: one line truncated at its tail, or wrapped into titleMaxLines.
  if (!s.title.empty()) {
    const Box b = flip(s.titleFrame, H);
    PangoLayout* layout = makeLayout(cr, s.titleFontSize, s.titleSemibold, b.w);
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    if (s.titleMaxLines > 1) {
      pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
      // A negative height is a number of lines per paragraph, and single paragraph mode makes the
      // whole title one paragraph.
      pango_layout_set_height(layout, -s.titleMaxLines);
    }
    const std::string_view title = utf8Prefix(s.title, kLayoutBytes);
    pango_layout_set_text(layout, title.data(), int(title.size()));
    cairo_move_to(cr, b.x, b.y);
    setColor(cr, s.titleColor);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
  }

  // Level bars.
  for (const auto& bar : s.bars) {
    if (bar.hidden) continue;
    const Box b = flip(bar.frame, H);
    // Half the width gives fully round ends; roundedRect lowers it for a bar shorter than it is
    // wide.
    roundedRect(cr, b.x, b.y, b.w, b.h, b.w / 2);
    setColor(cr, s.barColor, bar.opacity);
    cairo_fill(cr);
  }

  // Transcript.
  if (!s.textHidden && !s.text.empty()) {
    const Box b = flip(s.textFrame, H);
    PangoLayout* layout = makeLayout(cr, s.textFontSize, false, b.w);
    if (s.textTruncatesHead) {
      setHeadTruncatedText(layout, s.text, s.textMaxLines);
    } else {
      pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
      pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
      // The max keeps the value negative; a positive height would be read as a size in Pango
      // units, not as lines.
      pango_layout_set_height(layout, -std::max(1, s.textMaxLines));
      const std::string_view text = utf8Prefix(s.text, kLayoutBytes);
      pango_layout_set_text(layout, text.data(), int(text.size()));
    }
    cairo_move_to(cr, b.x, b.y);
    setColor(cr, s.textColor);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
  }

  cairo_pop_group_to_source(cr);
  // SOURCE copies the group's transparent pixels too, so the corners of an earlier frame do not
  // show through. The operator stays set on `cr` after return.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
}

}  // namespace brintle::platform::panel
