// One worker pool for every parallel kernel. Workers poll for a short window
// after a job (token generation issues ~140 short parallel kernels per token,
// microseconds apart) and then sleep on a futex-backed atomic wait; an idle
// pool uses no CPU. OpenBLAS is switched to one thread here:
// dense products are split across this pool instead, so the two never compete
// for cores.
#include <cblas.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

// OpenBLAS built with its own thread server starts one server thread per
// core when the library loads; an idle one polls with sched_yield for ~0.1 s
// before it sleeps, a burst of system time at every program start. This
// library runs OpenBLAS single-threaded, so the server is stopped at start
// (it would start again only for a multi-threaded call, which never comes,
// or for a later openblas_set_num_threads: the thread count is set here
// only, before the shutdown; setting it again when the pool starts brought
// the server back, ~270k sched_yield calls in one `transcribe` run).
// Weak: absent from single-threaded OpenBLAS builds and other BLAS libraries.
extern "C" int blas_thread_shutdown_(void) __attribute__((weak));

namespace brintle::compute {
namespace {

struct SingleThreadedBlas {
  SingleThreadedBlas() {
    openblas_set_num_threads(1);
    if (blas_thread_shutdown_) blas_thread_shutdown_();
  }
};
const SingleThreadedBlas singleThreadedBlas;

thread_local bool tlsInRegion = false;
// Waiting threads poll for a short while, then sleep on a futex; an idle pool
// uses no CPU. With two CPUs or fewer nothing polls: a polling thread would
// take the only other core from the thread doing the work.
//
// How they poll depends on whether the process has its cores to itself:
// - Quiet (the usual case): `pause` only, no system call. A worker polls up
//   to kWorkerSpin after its last job, which bridges the serial steps between
//   the parallel products of a decode step; the submitter, whose job still
//   runs on other threads, polls up to kSubmitterWindow for the last chunks.
// - Contended (more runnable threads than cores): a waiting thread that
//   polls with `pause` only keeps its core from a preempted chunk holder for
//   the rest of its time slice. A poller notices it was descheduled when two
//   clock reads kPollsPerClockRead pauses apart lie more than kPreemptedGap
//   apart; the pool then waits the former way for kContendedHold: workers
//   poll kWorkerPollRounds rounds, yielding the core between rounds
//   (counted, not timed: each yield may hand the core away for a whole time
//   slice, and a runnable poller takes the next job at once where a sleeping
//   one waits for a wake-up and a free core), and the submitter yields
//   between rounds of its window.
constexpr auto kWorkerSpin = std::chrono::microseconds(100);
constexpr auto kSubmitterWindow = std::chrono::microseconds(200);
constexpr int kWorkerPollRounds = 128;  // contended: ~0.1-0.2 ms on an idle core
constexpr int kPollsPerClockRead = 32;   // ~1-2 us of pauses
constexpr auto kPreemptedGap = std::chrono::microseconds(200);
constexpr auto kContendedHold = std::chrono::milliseconds(200);

using Clock = std::chrono::steady_clock;

class Contention {
 public:
  bool now(Clock::time_point t) const { return t.time_since_epoch().count() < until_.load(std::memory_order_relaxed); }
  void seen(Clock::time_point t) {
    until_.store((t + kContendedHold).time_since_epoch().count(), std::memory_order_relaxed);
  }

 private:
  std::atomic<Clock::rep> until_{0};
};

// Polls `done` for `rounds` rounds of kPollsPerClockRead pauses, giving the
// core away between rounds; returns its last result.
template <class Done>
bool pollRounds(int rounds, Done&& done) {
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < kPollsPerClockRead; ++i) {
      if (done()) return true;
      BRINTLE_PAUSE();
    }
    std::this_thread::yield();
  }
  return done();
}

// Polls `done` until it returns true or `window` has passed; returns its
// last result. Pause only while the pool is quiet; yields between rounds
// once contention is (or becomes) known. A gap between clock reads marks
// the pool contended.
template <class Done>
bool pollFor(std::chrono::microseconds window, Contention& contention, Done&& done) {
  if (window.count() <= 0) return done();
  Clock::time_point last = Clock::now();
  const Clock::time_point until = last + window;
  bool yield = contention.now(last);
  for (;;) {
    for (int i = 0; i < kPollsPerClockRead; ++i) {
      if (done()) return true;
      BRINTLE_PAUSE();
    }
    const Clock::time_point t = Clock::now();
    if (t - last > kPreemptedGap) {
      contention.seen(t);
      yield = true;
    }
    if (t >= until) return done();
    last = t;
    if (yield) std::this_thread::yield();
  }
}

class ThreadPool {
 public:
  explicit ThreadPool(int threads, bool poll)
      : threads_(std::max(1, threads)),
        poll_(poll) {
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
    auto allDone = [&] { return completed_.load(std::memory_order_acquire) >= chunks; };
    if (poll_ && pollFor(kSubmitterWindow, contention_, allDone)) return;
    // seq_cst with the worker's increment and flag check: either the worker
    // that completes the job sees this thread waiting, or this thread sees
    // the job complete before it sleeps.
    submitterWaiting_.store(true, std::memory_order_seq_cst);
    for (int64_t done; (done = completed_.load(std::memory_order_seq_cst)) < chunks;)
      completed_.wait(done, std::memory_order_seq_cst);
    submitterWaiting_.store(false, std::memory_order_relaxed);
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
      completed_.fetch_add(1, std::memory_order_seq_cst);
      if (submitterWaiting_.load(std::memory_order_seq_cst)) completed_.notify_all();
      v = state_.load(std::memory_order_acquire);
    }
  }

  // A worker's poll after its last job: pause only for kWorkerSpin, or
  // counted rounds with yields while the pool is contended.
  template <class Done>
  bool workerPoll(Done&& done) {
    if (contention_.now(Clock::now())) return pollRounds(kWorkerPollRounds, done);
    return pollFor(kWorkerSpin, contention_, done) ||
           (contention_.now(Clock::now()) && pollRounds(kWorkerPollRounds, done));
  }

  void workerLoop() {
    tlsInRegion = true;
    // Generation 0 is the state before any job; a job may be posted before
    // this thread gets here, so never start from the current value.
    uint64_t seenGen = 0;
    for (;;) {
      uint64_t v = 0;
      auto posted = [&] { return ((v = state_.load(std::memory_order_acquire)) >> 32) != seenGen; };
      if (!poll_ || !workerPoll(posted)) {
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        while (((v = state_.load(std::memory_order_seq_cst)) >> 32) == seenGen) state_.wait(v, std::memory_order_seq_cst);
        sleepers_.fetch_sub(1, std::memory_order_seq_cst);
      }
      if (stop_.load()) return;
      seenGen = v >> 32;
      claimAndRun(seenGen);
    }
  }

  const int threads_;
  const bool poll_;
  Contention contention_;
  std::vector<std::thread> workers_;
  std::mutex submit_;
  Job job_;
  uint64_t gen_ = 0;
  std::atomic<uint64_t> state_{0};
  std::atomic<int64_t> completed_{0};
  std::atomic<int> sleepers_{0};
  std::atomic<bool> submitterWaiting_{false};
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

int onlineCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

ThreadPool& pool() {
  static ThreadPool* p = [] {
    const int n = poolSize();
    // Polling only pays when the process has more than two CPUs to itself.
    return new ThreadPool(n, n > 2 && onlineCpus() > 2);
  }();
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
