// ShiftDoubleTapDetector: decides, from modifier changes and key presses,
// when the user tapped Shift once ("single_tap") or twice in quick succession
// ("double_tap") with no other key involved.
//
// A tap is a Shift press released within maxHoldSeconds with no other key or
// modifier involved. A second tap pressed within tapWindowSeconds of the first
// one's release is a double tap, reported at its release (at most once per
// debounceSeconds). A first tap that gets no partner is reported as a single
// tap tapWindowSeconds after its release, through a cancellable task on the
// injected scheduler.
//
// Thread-safety: every operation takes `lock`. onEmit("double_tap") is called
// with `lock` held (so the only lock order is detector lock, then the output
// lock); onEmit("single_tap") after it is released. The scheduled task holds
// the detector weakly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "speech/main_loop.h"

namespace brintle::speech {

class ShiftDoubleTapDetector : public std::enable_shared_from_this<ShiftDoubleTapDetector> {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  static std::shared_ptr<ShiftDoubleTapDetector> create(std::function<void(const std::string&)> onEmit,
                                                        std::shared_ptr<TaskScheduler> scheduler, Clock clock);
  ShiftDoubleTapDetector(const ShiftDoubleTapDetector&) = delete;
  ShiftDoubleTapDetector& operator=(const ShiftDoubleTapDetector&) = delete;

  // A modifier change; `keyCode` plays no part in the decision.
  void handleFlagsChanged(uint64_t flags, uint16_t keyCode);
  // Any key press that is not a modifier change.
  void handleKeyDown();

  const double tapWindowSeconds = 0.28;
  const double maxHoldSeconds = 0.6;
  const double debounceSeconds = 0.25;

 private:
  ShiftDoubleTapDetector(std::function<void(const std::string&)> onEmit, std::shared_ptr<TaskScheduler> scheduler,
                         Clock clock);
  void cancelPendingSingleTap();
  void singleTapCheck();
  static double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

  std::mutex lock;
  const std::function<void(const std::string&)> onEmit;
  const std::shared_ptr<TaskScheduler> scheduler;
  const Clock clock;
  bool shiftDown = false;
  std::optional<TimePoint> shiftDownAt;
  bool otherKeyPressed = false;
  std::optional<TimePoint> lastTapUpAt;
  bool secondTapDownWasInWindow = false;
  std::optional<TimePoint> lastDoubleTapEmitAt;  // absent: the distant past
  std::shared_ptr<CancellableTask> pendingSingleTapWork;
};

}  // namespace brintle::speech
