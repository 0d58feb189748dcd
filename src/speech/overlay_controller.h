// GlobalVoiceOverlayController: the state of the voice overlay panel (status
// dot, title, 16-bar level meter with its history, transcript, app logo) and
// the geometry that places it 28 points above the bottom of the visible area
// of the screen under the pointer. It builds the whole panel as one
// OverlayScene and hands it to the view on every "show".
//
// Used on the main thread only.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "platform/overlay_window.h"

namespace brintle::speech {

class GlobalVoiceOverlayController {
 public:
  GlobalVoiceOverlayController(std::shared_ptr<platform::OverlayView> view, std::shared_ptr<platform::ScreenQuery> screens,
                               const std::optional<std::string>& initialIconPath);
  GlobalVoiceOverlayController(const GlobalVoiceOverlayController&) = delete;
  GlobalVoiceOverlayController& operator=(const GlobalVoiceOverlayController&) = delete;

  void show(const std::string& state, const std::string& title, const std::string& text, double level,
            const std::optional<std::string>& iconPath);
  // show() without drawing: the state moves on (bar history, logo, scene) and
  // presentScene() draws it later, so a run of updates is drawn once.
  void update(const std::string& state, const std::string& title, const std::string& text, double level,
              const std::optional<std::string>& iconPath);
  void presentScene();
  // Takes the panel off the screen; the state is kept.
  void hide();

  static constexpr double panelWidth = 364;
  static constexpr double basePanelHeight = 56;
  static constexpr double textPanelHeight = 96;
  static constexpr int barCount = platform::OverlayScene::kBarCount;
  // Messages ("error", "notice"): the title wraps over the panel's width in
  // up to messageTitleLines lines, the text in up to messageTextLines, and
  // the panel grows to hold them.
  static constexpr int messageTitleLines = 2;
  static constexpr int messageTextLines = 4;
  static bool isMessageState(const std::string& state) { return state == "error" || state == "notice"; }

  // For tests: the scene of the last show (or the initial one).
  const platform::OverlayScene& scene() const { return scene_; }
  const std::array<double, barCount>& barHistory() const { return barHistory_; }
  int tickCount() const { return tickCount_; }
  bool hasLogo() const { return hasLogo_; }

  static platform::Color dotColorForState(const std::string& state);

 private:
  void applyIconPath(const std::optional<std::string>& path);
  platform::Rect visibleFrameUnderPointer();

  std::shared_ptr<platform::OverlayView> view_;
  std::shared_ptr<platform::ScreenQuery> screens_;
  platform::OverlayScene scene_;
  std::array<double, barCount> barHistory_{};
  int tickCount_ = 0;
  std::optional<std::string> loadedIconPath_;
  bool hasLogo_ = false;
};

}  // namespace brintle::speech
