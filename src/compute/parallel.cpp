// One worker pool for every parallel kernel. Workers poll for a short window
// after a job (token generation issues ~140 short parallel kernels per token,
// microseconds apart) and then sleep on a futex-backed atomic wait; an idle
// pool uses no CPU. OpenBLAS is switched to one thread here:
// dense products are split across this pool instead, so the two never compete
// for cores.
#include <cblas.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "compute/parallel.h"
#include "runtime/regular_file.h"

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

// Futex on a 32-bit word, private to the process. std::atomic::wait is not
// used: libstdc++ yields the core a few times (sched_yield) before it sleeps,
// which on a busy machine hands the time slice to whatever else is runnable
// and lets the waiter run on as a CPU-bound thread.
void futexWait(std::atomic<uint32_t>& word, uint32_t expected) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void futexWake(std::atomic<uint32_t>& word, int count) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

// Waiting threads poll with `pause` for a bounded while, then sleep in the
// kernel (futex) until the thread they wait for wakes them; no thread ever
// yields the core in a loop. With two CPUs or fewer nothing polls: a polling
// thread would take the only other core from the thread doing the work.
//
// How long they poll depends on whether the process has its cores to itself:
// - Quiet (the usual case): a worker polls up to kWorkerSpin after its last
//   job, which bridges the serial steps between the parallel products of a
//   decode step (a futex wake-up costs more than that); the submitter, whose
//   job still runs on other threads, polls up to kSubmitterWindow for the
//   last chunks.
// - Contended (more runnable threads than cores): a poller notices it was
//   descheduled when two clock reads kPollsPerClockRead pauses apart lie more
//   than kPreemptedGap apart. A second such gap within kGapPairWindow of the
//   first marks the pool contended: for the next kContendedHold every wait
//   polls kContendedSpin only and then sleeps. The core then goes to a
//   thread with work (a chunk holder of this pool, or another process), and
//   a thread that sleeps and is woken is placed ahead of CPU-bound ones by
//   the scheduler, where one that polled or yielded has used up its share.
//   One gap alone is not enough: on an otherwise idle machine a kernel
//   thread or the hypervisor takes a core now and then (about once a second
//   on a virtual machine), and half a second of sleeping waits after each
//   had every product of a decode step wake its workers through the kernel.
//   Under real contention the gaps come every few milliseconds, so the
//   second one follows at once.
constexpr auto kWorkerSpin = std::chrono::microseconds(100);
constexpr auto kSubmitterWindow = std::chrono::microseconds(200);
constexpr auto kContendedSpin = std::chrono::microseconds(5);
constexpr int kPollsPerClockRead = 32;  // ~1-2 us of pauses
constexpr auto kPreemptedGap = std::chrono::microseconds(200);
constexpr auto kContendedHold = std::chrono::milliseconds(500);
constexpr auto kGapPairWindow = std::chrono::milliseconds(50);

using Clock = std::chrono::steady_clock;

class Contention {
 public:
  bool now(Clock::time_point t) const { return t.time_since_epoch().count() < until_.load(std::memory_order_relaxed); }
  // A poller was descheduled just before t.
  void seen(Clock::time_point t) {
    const Clock::rep at = t.time_since_epoch().count();
    const Clock::rep previous = lastGap_.exchange(at, std::memory_order_relaxed);
    const Clock::rep window = std::chrono::duration_cast<Clock::duration>(kGapPairWindow).count();
    if (previous != 0 && at - previous <= window)
      until_.store((t + kContendedHold).time_since_epoch().count(), std::memory_order_relaxed);
  }

 private:
  std::atomic<Clock::rep> until_{0};
  std::atomic<Clock::rep> lastGap_{0};  // the last gap seen (0: none yet)
};

// Polls `done` with `pause` until it returns true or the window has passed
// (`quiet` while the pool is quiet, kContendedSpin while it is contended);
// returns its last result. A gap between clock reads marks the pool
// contended and ends the poll.
template <class Done>
bool pollFor(std::chrono::microseconds quiet, Contention& contention, Done&& done) {
  Clock::time_point last = Clock::now();
  const Clock::time_point until = last + (contention.now(last) ? std::min(quiet, kContendedSpin) : quiet);
  for (;;) {
    for (int i = 0; i < kPollsPerClockRead; ++i) {
      if (done()) return true;
      BRINTLE_PAUSE();
    }
    const Clock::time_point t = Clock::now();
    if (t - last > kPreemptedGap) {
      contention.seen(t);
      return done();
    }
    if (t >= until) return done();
    last = t;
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
    posted_.fetch_add(1);
    futexWake(posted_, INT32_MAX);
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
    const uint32_t chunks = static_cast<uint32_t>(std::min<int64_t>(maxChunks, int64_t{threads_} * 4));
    job_.fn = fn;
    job_.ctx = ctx;
    job_.n = n;
    job_.chunks = chunks;
    completed_.store(0, std::memory_order_relaxed);
    gen_ = (gen_ + 1) & 0xffffffffu;
    state_.store(gen_ << 32 | uint64_t{chunks} << 16, std::memory_order_seq_cst);
    // seq_cst here and in workerLoop: either a worker sees the new word or
    // this thread sees it asleep and wakes it. Only as many sleepers as
    // there are chunks beyond this thread's first are woken.
    posted_.store(static_cast<uint32_t>(gen_), std::memory_order_seq_cst);
    if (const int sleeping = sleepers_.load(std::memory_order_seq_cst); sleeping > 0)
      futexWake(posted_, static_cast<int>(std::min<int64_t>(sleeping, int64_t{chunks} - 1)));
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
    for (uint32_t done; (done = completed_.load(std::memory_order_seq_cst)) < chunks;) futexWait(completed_, done);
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
      const uint32_t finished = completed_.fetch_add(1, std::memory_order_seq_cst) + 1;
      if (finished == chunks && submitterWaiting_.load(std::memory_order_seq_cst)) futexWake(completed_, 1);
      v = state_.load(std::memory_order_acquire);
    }
  }

  void workerLoop() {
    tlsInRegion = true;
    // Generation 0 is the state before any job; a job may be posted before
    // this thread gets here, so never start from the current value.
    uint32_t seenGen = 0;
    for (;;) {
      auto posted = [&] { return posted_.load(std::memory_order_acquire) != seenGen; };
      if (!poll_ || !pollFor(kWorkerSpin, contention_, posted)) {
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        while (posted_.load(std::memory_order_seq_cst) == seenGen) futexWait(posted_, seenGen);
        sleepers_.fetch_sub(1, std::memory_order_seq_cst);
      }
      if (stop_.load()) return;
      // posted_ is stored after state_, so the state holds this generation
      // or a later one; for a later one the next round finds its word.
      seenGen = posted_.load(std::memory_order_acquire);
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
  // Each word the threads write during a job on a cache line of its own:
  // the chunk claims (state_), the finishes (completed_, which the submitter
  // polls) and the job posts (posted_, which idle workers poll) would
  // otherwise invalidate each other's line at every claim.
  alignas(64) std::atomic<uint64_t> state_{0};
  alignas(64) std::atomic<uint32_t> posted_{0};     // the generation of the last job posted (the workers' futex word)
  alignas(64) std::atomic<uint32_t> completed_{0};  // chunks of the current job finished (the submitter's futex word)
  alignas(64) std::atomic<int> sleepers_{0};
  std::atomic<bool> submitterWaiting_{false};
  std::atomic<bool> stop_{false};
};

int affinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n >= 1) return n;
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// The CPUs this process may use: the affinity mask (taskset, cgroup cpusets),
// lowered to its cgroup's CPU quota (a container given 2 CPUs' worth of time
// on a 64-core host).
int usableCpus() {
  int n = affinityCpus();
  std::string self;
  try {
    self = runtime::readRegularFile("/proc/self/cgroup", 1 << 16);
  } catch (const std::exception&) {
  }
  if (const int quota = cgroupCpuLimit("/sys/fs/cgroup", self); quota > 0) n = std::min(n, quota);
  return n;
}

int poolSize() {
  // BRINTLE_THREADS overrides the usable CPU count (benchmarks, sharing a machine).
  if (const char* env = std::getenv("BRINTLE_THREADS")) {
    int n = std::atoi(env);
    if (n >= 1 && n <= 1024) return n;
  }
  return usableCpus();
}

ThreadPool& pool() {
  static ThreadPool* p = [] {
    const int n = poolSize();
    // Polling only pays when the process has more than two CPUs to itself.
    return new ThreadPool(n, n > 2 && usableCpus() > 2);
  }();
  return *p;
}

}  // namespace

int cgroupCpuLimit(const std::string& root, const std::string& selfCgroup) {
  // The unified hierarchy's line is "0::<path>"; cgroup v1 lines name their
  // controllers and are not read.
  std::string path;
  bool found = false;
  for (size_t at = 0; at < selfCgroup.size();) {
    size_t end = selfCgroup.find('\n', at);
    if (end == std::string::npos) end = selfCgroup.size();
    const std::string line = selfCgroup.substr(at, end - at);
    if (line.rfind("0::", 0) == 0) {
      path = line.substr(3);
      found = true;
      break;
    }
    at = end + 1;
  }
  if (!found || path.empty() || path[0] != '/' || path.find("/..") != std::string::npos) return 0;
  double limit = 0;
  // cpu.max of the cgroup and of every parent up to the root: "max <period>"
  // (no quota) or "<quota> <period>" in microseconds.
  for (std::string dir = path;;) {
    try {
      const std::string text = runtime::readRegularFile(root + (dir == "/" ? "" : dir) + "/cpu.max", 256);
      char quota[32] = {};
      long long period = 0;
      if (std::sscanf(text.c_str(), "%31s %lld", quota, &period) == 2 && period > 0 && std::strcmp(quota, "max") != 0) {
        char* end = nullptr;
        const long long q = std::strtoll(quota, &end, 10);
        if (end && *end == '\0' && q > 0) {
          const double cpus = static_cast<double>(q) / static_cast<double>(period);
          limit = limit == 0 ? cpus : std::min(limit, cpus);
        }
      }
    } catch (const std::exception&) {
      // No cpu.max here (the root cgroup, or the cpu controller not enabled).
    }
    if (dir == "/") break;
    const size_t slash = dir.rfind('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
  if (limit <= 0) return 0;
  return std::max(1, static_cast<int>(std::ceil(limit - 1e-9)));
}

bool cpuIdleNow(const std::string& loadavg, long onlineCpus) {
  // "0.52 0.58 0.59 3/412 12345"
  long runnable = 0;
  if (onlineCpus < 1 || std::sscanf(loadavg.c_str(), "%*f %*f %*f %ld/", &runnable) != 1 || runnable < 1) return true;
  return runnable < onlineCpus;
}

bool cpuIdleNow() {
  std::string text;
  try {
    text = runtime::readRegularFile("/proc/loadavg", 256);
  } catch (const std::exception&) {
  }
  return cpuIdleNow(text, ::sysconf(_SC_NPROCESSORS_ONLN));
}

void parallelForRaw(int64_t n, int64_t grain, RangeFn fn, void* ctx) {
  if (n <= 0) return;
  pool().run(n, grain, fn, ctx);
}

bool inParallelRegion() { return tlsInRegion; }

int computeThreads() { return pool().threads(); }

}  // namespace brintle::compute
