// Fakes of the overlay window and the screen query: the view keeps the scenes
// it was given and the logo paths it was asked to load; the screen query
// returns the test's screens and pointer. Header-only; single-threaded.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/overlay_window.h"

namespace brintle::testing {

class FakeOverlayView : public platform::OverlayView {
 public:
  std::set<std::string> loadableLogos;     // paths that load
  std::vector<std::string> logoLoads;      // every load attempt
  std::vector<platform::OverlayScene> presented;
  int orderOuts = 0;
  bool onScreen = false;

  bool loadLogo(const std::string& path) override {
    logoLoads.push_back(path);
    return loadableLogos.count(path) > 0;
  }
  void present(const platform::OverlayScene& scene) override {
    presented.push_back(scene);
    onScreen = true;
  }
  void orderOut() override {
    ++orderOuts;
    onScreen = false;
  }
  const platform::OverlayScene& last() const { return presented.back(); }
};

class FakeScreenQuery : public platform::ScreenQuery {
 public:
  platform::Point mouse;
  std::vector<platform::ScreenInfo> all;
  std::optional<size_t> main;
  platform::Point mouseLocation() override { return mouse; }
  std::vector<platform::ScreenInfo> screens() override { return all; }
  std::optional<size_t> mainScreen() override { return main; }
};

}  // namespace brintle::testing
