// One worker pool for every parallel kernel. Workers spin briefly after a job
// (token generation issues hundreds of short parallel kernels per token) and
// then sleep on a futex-backed atomic wait. OpenBLAS is switched to one thread
// here: dense products are split across this pool instead, so the two never
// compete for cores.
#include <cblas.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "compute/internal.h"
#include "compute/ops.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define BRINTLE_PAUSE() _mm_pause()
#else
#define BRINTLE_PAUSE() ((void)0)
#endif

namespace brintle::compute {
namespace {

thread_local bool tlsInRegion = false;

class ThreadPool {
 public:
  explicit ThreadPool(int threads) : threads_(std::max(1, threads)) {
    openblas_set_num_threads(1);
    for (int i = 1; i < threads_; ++i) workers_.emplace_back([this] { workerLoop(); });
  }
  ~ThreadPool() {
    stop_.store(true);
    generation_.fetch_add(uint64_t{1} << 16);
    generation_.notify_all();
    for (auto& t : workers_) t.join();
  }

  int threads() const { return threads_; }

  void run(int64_t n, int64_t grain, RangeFn fn, void* ctx) {
    if (grain < 1) grain = 1;
    int64_t maxChunks = (n + grain - 1) / grain;
    if (tlsInRegion || threads_ == 1 || maxChunks <= 1) {
      fn(ctx, 0, n);
      return;
    }
    std::lock_guard<std::mutex> lock(submit_);
    // A few chunks per thread balance uneven progress; no chunk below grain.
    int64_t chunks = std::min<int64_t>(maxChunks, int64_t{threads_} * 4);
    job_.fn = fn;
    job_.ctx = ctx;
    job_.n = n;
    job_.chunks = chunks;
    nextChunk_.store(0, std::memory_order_relaxed);
    int helpers = static_cast<int>(std::min<int64_t>(chunks - 1, threads_ - 1));
    busy_.store(helpers, std::memory_order_relaxed);
    // The helper count travels in the low bits of the generation word, so a
    // worker decides from one atomic load whether this job is its business.
    counter_ += 1;
    // seq_cst on both sides (here and in workerLoop) so that either the
    // worker sees the new generation or this thread sees the sleeper.
    generation_.store((counter_ << 16) | static_cast<uint64_t>(helpers), std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) generation_.notify_all();
    tlsInRegion = true;
    work();
    tlsInRegion = false;
    while (busy_.load(std::memory_order_acquire) > 0) BRINTLE_PAUSE();
  }

 private:
  struct Job {
    RangeFn fn = nullptr;
    void* ctx = nullptr;
    int64_t n = 0;
    int64_t chunks = 0;
  };

  void work() {
    for (;;) {
      int64_t c = nextChunk_.fetch_add(1, std::memory_order_relaxed);
      if (c >= job_.chunks) break;
      int64_t b = job_.n * c / job_.chunks;
      int64_t e = job_.n * (c + 1) / job_.chunks;
      if (b < e) job_.fn(job_.ctx, b, e);
    }
  }

  void workerLoop() {
    tlsInRegion = true;
    // Generation 0 is the state before any job; a job may be posted before
    // this thread gets here, so never start from the current value.
    uint64_t seen = 0;
    int index = workerIndex_.fetch_add(1) + 1;  // 1 .. threads-1
    for (;;) {
      uint64_t g;
      int spins = 0;
      while ((g = generation_.load(std::memory_order_acquire)) == seen) {
        if (++spins < 20000) {
          BRINTLE_PAUSE();
        } else {
          sleepers_.fetch_add(1, std::memory_order_seq_cst);
          generation_.wait(seen, std::memory_order_seq_cst);
          sleepers_.fetch_sub(1);
          spins = 0;
        }
      }
      seen = g;
      if (stop_.load()) return;
      if (index <= static_cast<int>(g & 0xffff)) {
        work();
        busy_.fetch_sub(1, std::memory_order_acq_rel);
      }
    }
  }

  const int threads_;
  std::vector<std::thread> workers_;
  std::mutex submit_;
  Job job_;
  std::atomic<int64_t> nextChunk_{0};
  std::atomic<int> busy_{0};
  std::atomic<uint64_t> generation_{0};
  uint64_t counter_ = 0;
  std::atomic<int> sleepers_{0};
  std::atomic<int> workerIndex_{0};
  std::atomic<bool> stop_{false};
};

ThreadPool& pool() {
  static ThreadPool* p = new ThreadPool(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  return *p;
}

}  // namespace

void parallelForRaw(int64_t n, int64_t grain, RangeFn fn, void* ctx) {
  if (n <= 0) return;
  pool().run(n, grain, fn, ctx);
}

bool inParallelRegion() { return tlsInRegion; }

int computeThreads() { return pool().threads(); }

}  // namespace brintle::compute
