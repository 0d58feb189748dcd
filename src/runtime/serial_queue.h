// SerialQueue: one worker thread running tasks in submission order, one at a
// time. `async` queues a task; `sync` queues it and waits until it has run
// (never call it from the queue's own thread: that would deadlock, and it is
// reported as a fatal error); an exception thrown by a sync task is rethrown
// in the caller. Destruction runs the tasks already queued, then
// joins the worker; a queue destroyed from one of its own tasks (the last
// owner of an object released there) lets its worker finish the remaining
// tasks on its own, with the queue state it shares. Tasks must not throw; an escaping exception is caught and
// reported on standard error so the queue keeps running.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace brintle::runtime {

enum class QueuePriority { Background, Utility, Default, UserInitiated, UserInteractive };

class SerialQueue {
 public:
  SerialQueue(std::string label, QueuePriority priority = QueuePriority::Default);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(std::function<void()> task);
  void sync(const std::function<void()>& task);
  // Waits until every task queued before this call has run.
  void drain() { sync([] {}); }

  const std::string& label() const { return label_; }
  QueuePriority priority() const { return priority_; }
  bool isCurrent() const { return std::this_thread::get_id() == worker_.get_id(); }

 private:
  // Shared with the worker thread, so it outlives a queue that is destroyed
  // from its own worker.
  struct State {
    std::string label;
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
  };
  static void run(const std::shared_ptr<State>& state);

  const std::string label_;
  const QueuePriority priority_;
  std::shared_ptr<State> state_;
  std::thread worker_;
};

// Runs `task` on a detached background thread (the "global queue").
void runDetached(std::function<void()> task);

}  // namespace brintle::runtime
