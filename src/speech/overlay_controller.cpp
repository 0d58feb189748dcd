/*
 * Keeps the whole panel as one scene, recomputes it on each update and hands it to the view when
 * asked to present. An update works in a fixed order: the icon first, since a loaded logo moves
 * the left margin, then the wrapped line counts, the panel height they give, and the frames
 * measured from that height. The y axis points up, so the title row hangs from the top edge while
 * the text is placed from the bottom. The level history and tick count carry over between updates.
 */
#include "speech/overlay_controller.h"

#include <algorithm>
#include <cmath>

#include "runtime/unicode.h"

namespace brintle::speech {

using platform::Color;
using platform::Rect;

namespace {

const Color kCyan{0.13, 0.83, 0.93, 1};
const Color kSystemOrange{1.0, 0.584, 0.0, 1};  // the platform's orange and yellow status colours
const Color kSystemYellow{1.0, 0.8, 0.0, 1};
const Color kSystemRed{1.0, 0.231, 0.188, 1};
const Color kNeutralGrey{0.6, 0.62, 0.66, 1};

// Message layout: padding above the title and below the last line, line
// heights of title and text, and the gap between them.
constexpr double kMessageTop = 17, kMessageBottom = 13, kTitleLine = 18, kTextLine = 17, kMessageGap = 4;

// NSMouseInRect, not flipped: x in [minX, maxX), y in (minY, maxY].
bool mouseInRect(const platform::Point& p, const Rect& r) {
  // Half-open ranges give a point on the edge shared by two adjoining screens to just one of them.
  return p.x >= r.minX() && p.x < r.maxX() && p.y > r.minY() && p.y <= r.maxY();
}

}  // namespace

Color GlobalVoiceOverlayController::dotColorForState(const std::string& state) {
  if (state == "loading") return kSystemOrange;
  if (state == "draining") return kSystemYellow;
  if (state == "error") return kSystemRed;
  if (state == "notice") return kNeutralGrey;
  return kCyan;
}

GlobalVoiceOverlayController::GlobalVoiceOverlayController(std::shared_ptr<platform::OverlayView> view,
                                                           std::shared_ptr<platform::ScreenQuery> screens,
                                                           const std::optional<std::string>& initialIconPath)
    : view_(std::move(view)), screens_(std::move(screens)) {
  // Colours, font sizes, corner radii and the border are set only here; update() replaces the
  // frames. The font sizes 13 and 12 are repeated in update()'s line counts and must stay equal to
  // those.
  auto& s = scene_;
  s.panelFrame = {0, 0, panelWidth, basePanelHeight};
  s.contentFrame = {0, 0, panelWidth, basePanelHeight};
  s.background = {0.06, 0.09, 0.16, 0.88};
  s.cornerRadius = 16;
  s.borderWidth = 1;
  s.borderColor = {1.0, 1.0, 1.0, 0.16};
  s.logoHidden = true;
  s.logoCornerRadius = 7;
  s.dotColor = kSystemOrange;
  s.dotFrame = {16, 24, 9, 9};
  s.titleFontSize = 13;
  s.titleSemibold = true;
  s.titleColor = {0.98, 0.98, 0.98, 1};
  s.titleFrame = {32, 19, 128, 18};
  for (int i = 0; i < barCount; ++i) s.bars[size_t(i)] = {{260 + 5.5 * i, 24, 3, 4}, false, 1};
  s.barColor = {0.13, 0.83, 0.93, 0.85};
  s.textFontSize = 12;
  s.textColor = {0.88, 0.92, 0.98, 0.95};
  s.textMaxLines = 2;
  s.textHidden = true;
  applyIconPath(initialIconPath);
}

void GlobalVoiceOverlayController::applyIconPath(const std::optional<std::string>& path) {
  if (!path) return;
  const std::string trimmed = runtime::trimWhitespaceAndNewlines(*path);
  if (trimmed.empty() || loadedIconPath_ == trimmed) return;
  // Remembered before loading, so a path that fails is not tried again on every update that
  // repeats it. After a failure an earlier logo stays marked as present.
  loadedIconPath_ = trimmed;
  if (!view_->loadLogo(trimmed)) return;
  scene_.logoHidden = false;
  hasLogo_ = true;
}

Rect GlobalVoiceOverlayController::visibleFrameUnderPointer() {
  const std::vector<platform::ScreenInfo> all = screens_->screens();
  const platform::Point mouse = screens_->mouseLocation();
  for (const auto& s : all)
    if (mouseInRect(mouse, s.frame)) return s.visibleFrame;
  // The index and the list come from separate calls, so the index is checked against the list
  // before use.
  if (const auto main = screens_->mainScreen(); main && *main < all.size()) return all[*main].visibleFrame;
  if (!all.empty()) return all.front().visibleFrame;
  return {0, 0, 1440, 900};
}

void GlobalVoiceOverlayController::show(const std::string& state, const std::string& title, const std::string& text,
                                        double level, const std::optional<std::string>& iconPath) {
  update(state, title, text, level, iconPath);
  presentScene();
}

void GlobalVoiceOverlayController::presentScene() { view_->present(scene_); }

void GlobalVoiceOverlayController::update(const std::string& state, const std::string& title, const std::string& text,
                                          double level, const std::optional<std::string>& iconPath) {
  applyIconPath(iconPath);
  auto& s = scene_;
  s.title = title;
  const std::string trimmedText = runtime::trimWhitespaceAndNewlines(text);
  s.dotColor = dotColorForState(state);

  const bool listening = state == "listening";
  if (listening) {
    ++tickCount_;
    // Moves the oldest level to the end, where the next line overwrites it: the newest level is
    // the rightmost bar.
    std::rotate(barHistory_.begin(), barHistory_.begin() + 1, barHistory_.end());
    barHistory_.back() = std::clamp(level, 0.0, 1.0);  // NaN never reaches here (JSON has none)
  } else {
    // Leaving "listening" clears the history, so the next session starts with flat bars.
    barHistory_.fill(0);
  }

  const bool message = isMessageState(state);
  // With a logo, which spans x 14 to 42, content starts at 50, and a message is 364 - 65 - 16 =
  // 283 wide; without one it is 317.
  double left = hasLogo_ ? 50 : 16;
  // A message's title and text start right of the dot and use the whole width.
  const double messageWidth = panelWidth - (left + 15) - 16;
  int titleLines = 1, textLines = 0;
  if (message) {
    titleLines = title.empty() ? 1 : view_->wrappedLineCount(title, 13, true, messageWidth, messageTitleLines);
    if (!trimmedText.empty()) textLines = view_->wrappedLineCount(trimmedText, 12, false, messageWidth, messageTextLines);
  }
  // A one-line title with two lines of text gives 17 + 18 + 4 + 34 + 13 = 86. A one-line title
  // alone gives 48 and is raised to the base height of 56.
  const double panelHeight =
      message ? std::max(basePanelHeight, kMessageTop + kTitleLine * titleLines +
                                              (textLines ? kMessageGap + kTextLine * textLines : 0) + kMessageBottom)
      : trimmedText.empty() ? basePanelHeight
                            : textPanelHeight;
  const Rect visible = visibleFrameUnderPointer();
  // Centred on the visible area: the 1440 by 900 fallback gives x = 720 - 182 = 538 and y = 28.
  s.panelFrame = {std::round(visible.midX() - panelWidth / 2), std::round(visible.minY() + 28), panelWidth, panelHeight};
  s.contentFrame = {0, 0, panelWidth, panelHeight};

  const double rowY = panelHeight - 36;
  if (hasLogo_) s.logoFrame = {14, rowY - 3, 28, 28};
  s.dotFrame = {left, rowY + 5, 9, 9};
  if (message) {
    const double titleHeight = kTitleLine * titleLines;
    // For one line in a 56-high panel this gives y = 21, the same as rowY + 1 in the other branch,
    // so the title does not jump between states.
    s.titleFrame = {left + 15, panelHeight - kMessageTop - titleHeight, messageWidth, titleHeight};
    s.titleMaxLines = messageTitleLines;
  } else {
    // The title ends at x = 254 with or without a logo, just short of the first bar at 260.
    s.titleFrame = {left + 15, rowY + 1, panelWidth - left - 125, 18};
    s.titleMaxLines = 1;
  }

  for (int i = 0; i < barCount; ++i) {
    auto& bar = s.bars[size_t(i)];
    bar.hidden = !listening;
    if (!listening) continue;
    const double h = barHistory_[size_t(i)];
    // Tapers the meter towards its ends: the outermost bars weigh 0.75 and the two middle ones
    // about 0.98.
    const double weight = 1 - 0.25 * std::abs(i - 7.5) / 7.5;
    // Varies the height between 0.7 and 1 times, with a phase that moves on each listening update;
    // near silence the bars stay still.
    const double wobble = h > 0.01 ? 0.85 + 0.15 * std::sin((i + tickCount_) * 0.9) : 1;
    // Heights run from 4 in silence to at most 24. The frame below keeps each bar centred on rowY
    // + 10.
    const double barHeight = std::round(std::min(weight * h * wobble, 1.0) * 20 + 4);
    bar.frame = {260 + 5.5 * i, rowY + (20 - barHeight) * 0.5, 3, barHeight};
    bar.opacity = h > 0.02 ? 1.0 : 0.45;
  }

  if (!trimmedText.empty() && message) {
    s.text = trimmedText;
    s.textHidden = false;
    // Unless the panel was raised to its base height, the text's top is exactly kMessageGap below
    // the title: in the 86-high case the text ends at 47 and the title starts at 51.
    s.textFrame = {left + 15, kMessageBottom, messageWidth, kTextLine * textLines};
    s.textMaxLines = textLines;
    s.textTruncatesHead = false;
  } else if (!trimmedText.empty()) {
    s.text = trimmedText;
    s.textHidden = false;
    s.textFrame = {left, 8, panelWidth - left - 16, 34};
    s.textMaxLines = 2;
    // A running transcript loses its beginning, so the latest words stay visible; a message keeps
    // its beginning instead.
    s.textTruncatesHead = true;
  } else {
    s.text.clear();
    s.textHidden = true;
  }
}

void GlobalVoiceOverlayController::hide() { view_->orderOut(); }

}  // namespace brintle::speech
