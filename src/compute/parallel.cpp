// One worker pool for every parallel kernel. Workers poll briefly after a job
// (token generation issues hundreds of short parallel kernels per token),
// yielding the core between polls, and then sleep on a futex-backed atomic
// wait. OpenBLAS is switched to one thread
// here: dense products are split across this pool instead, so the two never
// compete for cores.
#include <cblas.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "compute/parallel.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define BRINTLE_PAUSE() _mm_pause()
#else
#define BRINTLE_PAUSE() ((void)0)
#endif

namespace brintle::compute {
namespace {

thread_local bool tlsInRegion = false;
// Waiting threads poll with `pause` and give the core away every few polls
// (sched_yield returns at once on an idle machine). On a machine with more
// runnable threads than cores, pure spinning starved the threads that held
// the remaining chunks: a decode step took ~1.7x longer with 20000 pure
// spins than with yielding ones. After kWorkerSpins polls (~0.1-0.2 ms idle)
// a worker sleeps on the futex.
constexpr int kWorkerSpins = 4000;
constexpr int kWorkerYieldEvery = 16;
constexpr int kSubmitterYieldEvery = 64;

class ThreadPool {
 public:
  explicit ThreadPool(int threads) : threads_(std::max(1, threads)) {
    openblas_set_num_threads(1);
    for (int i = 1; i < threads_; ++i) workers_.emplace_back([this] { workerLoop(); });
  }
  ~ThreadPool() {
    stop_.store(true);
    state_.fetch_add(uint64_t{1} << 32);
    state_.notify_all();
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
    // A few chunks per thread balance uneven progress (and a worker that the
    // OS preempts holds up at most one small chunk); no chunk below grain.
    int64_t chunks = std::min<int64_t>(maxChunks, int64_t{threads_} * 4);
    job_.fn = fn;
    job_.ctx = ctx;
    job_.n = n;
    job_.chunks = chunks;
    completed_.store(0, std::memory_order_relaxed);
    gen_ = (gen_ + 1) & 0xffffffffu;
    // seq_cst here and in workerLoop: either a worker sees the new state or
    // this thread sees it asleep and wakes it.
    state_.store(gen_ << 32 | static_cast<uint64_t>(chunks) << 16, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) state_.notify_all();
    tlsInRegion = true;
    claimAndRun(gen_);
    tlsInRegion = false;
    // Wait for chunks, not for workers: a worker that wakes late finds
    // nothing left to claim in this generation and leaves the job alone.
    int spins = 0;
    while (completed_.load(std::memory_order_acquire) < chunks) {
      BRINTLE_PAUSE();
      if (++spins % kSubmitterYieldEvery == 0) std::this_thread::yield();
    }
  }

 private:
  struct Job {
    RangeFn fn = nullptr;
    void* ctx = nullptr;
    int64_t n = 0;
    int64_t chunks = 0;
  };

  // state_: generation (bits 32..63) | chunk count (16..31) | next chunk (0..15)
  void claimAndRun(uint64_t gen) {
    uint64_t v = state_.load(std::memory_order_acquire);
    for (;;) {
      if ((v >> 32) != gen) return;
      uint64_t next = v & 0xffff, chunks = (v >> 16) & 0xffff;
      if (next >= chunks) return;
      if (!state_.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
      // The chunk is ours; the submitter waits for it, so job_ is stable.
      int64_t c = static_cast<int64_t>(next);
      int64_t b = job_.n * c / job_.chunks;
      int64_t e = job_.n * (c + 1) / job_.chunks;
      if (b < e) job_.fn(job_.ctx, b, e);
      completed_.fetch_add(1, std::memory_order_acq_rel);
      v = state_.load(std::memory_order_acquire);
    }
  }

  void workerLoop() {
    tlsInRegion = true;
    // Generation 0 is the state before any job; a job may be posted before
    // this thread gets here, so never start from the current value.
    uint64_t seenGen = 0;
    for (;;) {
      uint64_t v;
      int spins = 0;
      while (((v = state_.load(std::memory_order_acquire)) >> 32) == seenGen) {
        if (++spins < kWorkerSpins) {
          BRINTLE_PAUSE();
          if (spins % kWorkerYieldEvery == 0) std::this_thread::yield();
        } else {
          sleepers_.fetch_add(1, std::memory_order_seq_cst);
          state_.wait(v, std::memory_order_seq_cst);
          sleepers_.fetch_sub(1, std::memory_order_seq_cst);
          spins = 0;
        }
      }
      if (stop_.load()) return;
      seenGen = v >> 32;
      claimAndRun(seenGen);
    }
  }

  const int threads_;
  std::vector<std::thread> workers_;
  std::mutex submit_;
  Job job_;
  uint64_t gen_ = 0;
  std::atomic<uint64_t> state_{0};
  std::atomic<int64_t> completed_{0};
  std::atomic<int> sleepers_{0};
  std::atomic<bool> stop_{false};
};

int poolSize() {
  // BRINTLE_THREADS overrides the logical core count (benchmarks, sharing a machine).
  if (const char* env = std::getenv("BRINTLE_THREADS")) {
    int n = std::atoi(env);
    if (n >= 1 && n <= 1024) return n;
  }
  // CPUs this process may run on (taskset, cgroup cpusets), else all cores.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n >= 1) return n;
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

ThreadPool& pool() {
  static ThreadPool* p = new ThreadPool(poolSize());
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
