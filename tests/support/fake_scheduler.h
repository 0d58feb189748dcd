// FakeScheduler: a manual clock and a TaskScheduler whose delayed tasks run
// only when the test advances the clock. Header-only; single-threaded.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "speech/main_loop.h"

namespace brintle::testing {

class FakeScheduler : public speech::TaskScheduler {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  TimePoint now() const { return now_; }
  speech::Clock clock() {
    return [this] { return now_; };
  }
  double nowMs() const { return std::chrono::duration<double, std::milli>(now_ - TimePoint{}).count(); }

  std::shared_ptr<speech::CancellableTask> schedule(std::chrono::nanoseconds delay, std::function<void()> task) override {
    auto t = std::make_shared<Task>();
    t->run = std::move(task);
    tasks_.emplace(now_ + delay, t);
    return t;
  }
  // Runs the tasks due before `t` (strictly, or also at `t` with inclusive)
  // in time order, with the clock set to each task's time, then sets it to t.
  void advanceTo(TimePoint t, bool inclusive = true) {
    while (!tasks_.empty()) {
      auto it = tasks_.begin();
      if (it->first > t || (!inclusive && it->first == t)) break;
      auto task = it->second;
      now_ = it->first;
      tasks_.erase(it);
      if (!task->cancelled) task->run();
    }
    now_ = t;
  }
  void advanceMs(double ms) {
    advanceTo(now_ + std::chrono::round<std::chrono::nanoseconds>(std::chrono::duration<double, std::milli>(ms)));
  }
  size_t pendingCount() const {
    size_t n = 0;
    for (const auto& [t, task] : tasks_) n += task->cancelled ? 0 : 1;
    return n;
  }

 private:
  struct Task : speech::CancellableTask {
    std::function<void()> run;
    bool cancelled = false;
    void cancel() override { cancelled = true; }
  };
  TimePoint now_{};
  std::multimap<TimePoint, std::shared_ptr<Task>> tasks_;
};

}  // namespace brintle::testing
