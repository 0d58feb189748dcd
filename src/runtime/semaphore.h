// Counting semaphore with optional time limits. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace brintle::runtime {

class Semaphore {
 public:
  explicit Semaphore(int64_t initial = 0) : count_(initial) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Notifies while holding the lock: a waiter that owns the semaphore (a
  // stack object in a sync call, say) may destroy it as soon as it returns,
  // and it cannot return before the lock is released.
  void signal() {
    std::lock_guard<std::mutex> g(m_);
    ++count_;
    cv_.notify_one();
  }
  void wait() {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return count_ > 0; });
    --count_;
  }
  // True when the semaphore was taken, false on time-out.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock<std::mutex> g(m_);
    if (!cv_.wait_for(g, d, [&] { return count_ > 0; })) return false;
    --count_;
    return true;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int64_t count_;
};

}  // namespace brintle::runtime
