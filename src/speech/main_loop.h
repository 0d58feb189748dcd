// The main thread's run loop for the long-running desktop commands: tasks
// posted from any thread, cancellable delayed tasks, and readable file
// descriptors (a display connection), all run on the thread inside run().
// When nothing is due the loop sleeps in poll() without a time-out, so an idle
// command uses no CPU.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace brintle::speech {

// A task that may still be cancelled before it runs.
class CancellableTask {
 public:
  virtual ~CancellableTask() = default;
  // After cancel() returns the task does not start (when called on the
  // scheduler's own thread; from elsewhere it may already be running).
  virtual void cancel() = 0;
};

// Schedules delayed tasks on one thread. Thread-safe.
class TaskScheduler {
 public:
  virtual ~TaskScheduler() = default;
  virtual std::shared_ptr<CancellableTask> schedule(std::chrono::nanoseconds delay, std::function<void()> task) = 0;
};

// Clock of the detector and the scheduler.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

class MainLoop : public TaskScheduler, public std::enable_shared_from_this<MainLoop> {
 public:
  static std::shared_ptr<MainLoop> create();
  ~MainLoop() override;
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Thread-safe: run `task` on the loop's thread, in posting order.
  void post(std::function<void()> task);
  std::shared_ptr<CancellableTask> schedule(std::chrono::nanoseconds delay, std::function<void()> task) override;
  // Loop thread only: call `onReady` whenever `fd` is readable (or has hung
  // up), and also whenever it is writable while `wantsWritable` (asked
  // before each wait) returns true.
  void watchReadable(int fd, std::function<void()> onReady, std::function<bool()> wantsWritable = {});

  // Runs until stop(); returns at once when stop() came first.
  void run();
  // Thread-safe.
  void stop();

 private:
  struct Delayed;
  MainLoop();
  void wake();
  void runDue();

  std::mutex m_;
  std::vector<std::function<void()>> posted_;
  std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Delayed>> delayed_;
  struct Watch {
    int fd;
    std::function<void()> onReady;
    std::function<bool()> wantsWritable;
  };
  std::vector<Watch> watched_;
  bool stopped_ = false;
  int wakeRead_ = -1, wakeWrite_ = -1;
};

}  // namespace brintle::speech
