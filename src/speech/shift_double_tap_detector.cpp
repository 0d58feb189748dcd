/*
 * Follows the Shift key through modifier changes, key presses and one delayed task, and emits a
 * single or double tap. A press records its time and whether it falls in the window after the
 * previous release; the release then judges the tap and either emits the double tap or schedules
 * the single one. Another key or modifier at any point spoils the tap and forgets the earlier one.
 */
#include "speech/shift_double_tap_detector.h"

#include "platform/keyboard_services.h"
#include "protocol/events.h"

namespace brintle::speech {

using platform::ModifierFlag::OtherModifiers;
using platform::ModifierFlag::Shift;

std::shared_ptr<ShiftDoubleTapDetector> ShiftDoubleTapDetector::create(
    std::function<void(const std::string&)> onEmit, std::shared_ptr<TaskScheduler> scheduler, Clock clock) {
  return std::shared_ptr<ShiftDoubleTapDetector>(
      new ShiftDoubleTapDetector(std::move(onEmit), std::move(scheduler), std::move(clock)));
}

ShiftDoubleTapDetector::ShiftDoubleTapDetector(std::function<void(const std::string&)> emit,
                                               std::shared_ptr<TaskScheduler> sched, Clock clk)
    : onEmit(std::move(emit)), scheduler(std::move(sched)), clock(std::move(clk)) {}

void ShiftDoubleTapDetector::cancelPendingSingleTap() {
  if (pendingSingleTapWork) pendingSingleTapWork->cancel();
  pendingSingleTapWork.reset();
}

void ShiftDoubleTapDetector::handleFlagsChanged(uint64_t flags, uint16_t /*keyCode*/) {
  std::lock_guard g(lock);
  const bool other = (flags & OtherModifiers) != 0;
  const bool hasShift = (flags & Shift) != 0;
  if (other) {
    otherKeyPressed = true;
    lastTapUpAt.reset();
    secondTapDownWasInWindow = false;
    cancelPendingSingleTap();
  }
  const TimePoint now = clock();

  // Two Shift keys share one flag, so pressing the second while the first is held is no new press.
  // Another modifier joining the hold has already been noted above.
  if (shiftDown && hasShift) return;  // still held

  if (shiftDown) {  // release
    shiftDown = false;
    const bool shortPress = shiftDownAt && seconds(now - *shiftDownAt) <= maxHoldSeconds;
    shiftDownAt.reset();
    const bool wasOther = otherKeyPressed;
    const bool wasSecond = secondTapDownWasInWindow;
    otherKeyPressed = false;
    secondTapDownWasInWindow = false;
    if (!wasOther && shortPress) {
      if (wasSecond) {
        // Forgetting the first tap makes a third one start a new sequence. With releases at 0.10 s
        // and 0.35 s and the second press at 0.25 s, the gap is 0.15 s, within 0.28 s, so the
        // second release is a double tap.
        lastTapUpAt.reset();
        if (!lastDoubleTapEmitAt || seconds(now - *lastDoubleTapEmitAt) >= debounceSeconds) {
          lastDoubleTapEmitAt = now;
          onEmit(protocol::type::doubleTap);
        }
      } else {
        lastTapUpAt = now;
        std::weak_ptr<ShiftDoubleTapDetector> weak = weak_from_this();
        pendingSingleTapWork = scheduler->schedule(
            std::chrono::round<std::chrono::nanoseconds>(std::chrono::duration<double>(tapWindowSeconds)), [weak] {
              if (auto self = weak.lock()) self->singleTapCheck();
            });
      }
    } else {
      lastTapUpAt.reset();
    }
    return;
  }

  if (hasShift) {  // press
    shiftDown = true;
    shiftDownAt = now;
    otherKeyPressed = other;
    if (!other && lastTapUpAt && seconds(now - *lastTapUpAt) <= tapWindowSeconds) {
      secondTapDownWasInWindow = true;
    } else {
      secondTapDownWasInWindow = false;
      lastTapUpAt.reset();
    }
    cancelPendingSingleTap();
  }
}

void ShiftDoubleTapDetector::singleTapCheck() {
  {
    std::lock_guard g(lock);
    // Cancelling may come too late for a task already waiting for the lock. The empty pointer left
    // by cancelPendingSingleTap tells it that a press or key got there first.
    if (!pendingSingleTapWork || shiftDown) return;
    pendingSingleTapWork.reset();
    lastTapUpAt.reset();
    secondTapDownWasInWindow = false;
  }
  onEmit(protocol::type::singleTap);
}

void ShiftDoubleTapDetector::handleKeyDown() {
  std::lock_guard g(lock);
  cancelPendingSingleTap();
  // A key typed between two taps counts too: with lastTapUpAt cleared, the next Shift press is a
  // first tap again.
  if (shiftDown || lastTapUpAt) {
    otherKeyPressed = true;
    lastTapUpAt.reset();
    secondTapDownWasInWindow = false;
  }
}

}  // namespace brintle::speech
