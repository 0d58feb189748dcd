/*
 * Runs tasks one after another on a worker thread fed from a shared list. Callers append under the
 * state's mutex and wake the worker, which takes the front task under that mutex but runs it
 * unlocked, so a task may queue further work. A synchronous call takes the same path and waits on
 * a semaphore for its task. Stopping only sets a flag; the worker leaves once the list is empty as
 * well.
 */
#include "runtime/serial_queue.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "runtime/semaphore.h"

namespace brintle::runtime {

SerialQueue::SerialQueue(std::string label, QueuePriority priority)
    : label_(std::move(label)), priority_(priority), state_(std::make_shared<State>()) {
  // The worker reports failures with this copy, since it may outlive the queue and label_.
  state_->label = label_;
  worker_ = std::thread([state = state_] { run(state); });
  // Thread names are limited to 15 bytes; keep the tail, which is the most specific.
  std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
  pthread_setname_np(worker_.native_handle(), name.c_str());
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> g(state_->m);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  if (worker_.joinable()) {
    // A thread cannot join itself.
    if (isCurrent()) {
      worker_.detach();  // destroyed from its own task: let the thread end by itself
    } else {
      worker_.join();
    }
  }
}

void SerialQueue::async(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> g(state_->m);
    state_->tasks.push_back(std::move(task));
  }
  state_->cv.notify_one();
}

void SerialQueue::sync(const std::function<void()>& task) {
  if (isCurrent()) {
    std::fprintf(stderr, "fatal: SerialQueue::sync called on its own queue (%s)\n", label_.c_str());
    std::abort();
  }
  Semaphore done;
  std::exception_ptr failure;
  // Capturing locals by reference works because the caller stays in done.wait() until the task has
  // signalled.
  async([&] {
    try {
      task();
    } catch (...) {
      // Keeping the exception here lets the signal below still happen; otherwise the caller would
      // wait for ever.
      failure = std::current_exception();
    }
    done.signal();
  });
  done.wait();
  if (failure) std::rethrow_exception(failure);
}

void SerialQueue::run(const std::shared_ptr<State>& state) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> g(state->m);
      state->cv.wait(g, [&] { return state->stopping || !state->tasks.empty(); });
      // The wait ends with an empty list only when stopping is set.
      if (state->tasks.empty()) return;  // stopping and drained
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[%s] task failed: %s\n", state->label.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "[%s] task failed\n", state->label.c_str());
    }
  }
}

void runDetached(std::function<void()> task) {
  std::thread([t = std::move(task)] {
    try {
      t();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "background task failed: %s\n", e.what());
    }
  }).detach();
}

}  // namespace brintle::runtime
