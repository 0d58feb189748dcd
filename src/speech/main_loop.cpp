/*
 * Runs the loop's work on one thread: posted tasks, delayed tasks and handlers for watched
 * descriptors. Each pass of run() drains what is due, builds the poll set and time-out under the
 * mutex, sleeps, then calls the handlers whose descriptors fired. post(), schedule() and stop()
 * change the shared state under that mutex and then write a byte to a pipe that is first in the
 * poll set, so a sleeping loop looks again. Tasks and handlers run with the mutex released, so
 * they may post, schedule or stop.
 */
#include "speech/main_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <stdexcept>

namespace brintle::speech {

struct MainLoop::Delayed : CancellableTask {
  std::function<void()> task;
  std::atomic<bool> cancelled{false};
  void cancel() override { cancelled = true; }
};

std::shared_ptr<MainLoop> MainLoop::create() { return std::shared_ptr<MainLoop>(new MainLoop()); }

MainLoop::MainLoop() {
  int p[2];
  // Non-blocking on both ends: a full pipe must not stall a poster, and the draining read must end
  // once the pipe is empty.
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot create the main loop's wake pipe");
  wakeRead_ = p[0];
  wakeWrite_ = p[1];
}

MainLoop::~MainLoop() {
  close(wakeRead_);
  close(wakeWrite_);
}

void MainLoop::wake() {
  const char b = 1;
  ssize_t r = write(wakeWrite_, &b, 1);  // a full pipe already wakes the loop
  (void)r;
}

void MainLoop::post(std::function<void()> task) {
  {
    std::lock_guard g(m_);
    posted_.push_back(std::move(task));
  }
  wake();
}

std::shared_ptr<CancellableTask> MainLoop::schedule(std::chrono::nanoseconds delay, std::function<void()> task) {
  auto d = std::make_shared<Delayed>();
  d->task = std::move(task);
  {
    std::lock_guard g(m_);
    delayed_.emplace(std::chrono::steady_clock::now() + delay, d);
  }
  wake();
  return d;
}

void MainLoop::watchReadable(int fd, std::function<void()> onReady, std::function<bool()> wantsWritable) {
  std::lock_guard g(m_);
  watched_.push_back({fd, std::move(onReady), std::move(wantsWritable)});
}

void MainLoop::stop() {
  {
    std::lock_guard g(m_);
    stopped_ = true;
  }
  wake();
}

void MainLoop::runDue() {
  for (;;) {
    std::vector<std::function<void()>> posted;
    std::shared_ptr<Delayed> due;
    {
      std::lock_guard g(m_);
      if (stopped_) return;
      if (!posted_.empty()) {
        // Takes the whole batch, so tasks posted meanwhile wait for the next turn, still ahead of
        // any delayed task.
        posted.swap(posted_);
      } else if (!delayed_.empty() && delayed_.begin()->first <= std::chrono::steady_clock::now()) {
        due = delayed_.begin()->second;
        delayed_.erase(delayed_.begin());
      } else {
        return;
      }
    }
    for (auto& t : posted) {
      t();
      std::lock_guard g(m_);
      if (stopped_) return;
    }
    if (due && !due->cancelled) due->task();
  }
}

void MainLoop::run() {
  for (;;) {
    runDue();
    std::vector<pollfd> fds{{wakeRead_, POLLIN, 0}};
    std::vector<std::function<void()>> handlers;
    int timeoutMs = -1;
    {
      std::lock_guard g(m_);
      if (stopped_) return;
      for (const Watch& w : watched_) {
        // Runs with m_ held, so this predicate must not call back into the loop.
        const bool writable = w.wantsWritable && w.wantsWritable();
        fds.push_back({w.fd, short(POLLIN | (writable ? POLLOUT : 0)), 0});
        handlers.push_back(w.onReady);
      }
      // Cancelled tasks are dropped here, so they never keep the loop awake.
      while (!delayed_.empty() && delayed_.begin()->second->cancelled) delayed_.erase(delayed_.begin());
      if (!delayed_.empty()) {
        const auto left = delayed_.begin()->first - std::chrono::steady_clock::now();
        // Rounds up: 0.4 ms left becomes 1, where 0 would spin until the deadline.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeoutMs = ms <= 0 ? 0 : ms > INT_MAX ? INT_MAX : int(ms);
      }
    }
    const int n = poll(fds.data(), fds.size(), timeoutMs);
    if (n < 0 && errno != EINTR) return;
    if (n <= 0) continue;
    if (fds[0].revents) {
      char buf[256];
      while (read(wakeRead_, buf, sizeof buf) > 0) {
      }
    }
    // Entry 0 is the pipe, hence handler i - 1.
    for (size_t i = 1; i < fds.size(); ++i)
      if (fds[i].revents) handlers[i - 1]();
  }
}

}  // namespace brintle::speech
