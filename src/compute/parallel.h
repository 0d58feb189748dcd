// The compute layer's one worker pool, for every parallel loop of the
// library. Sized once to the CPUs this process may use (the affinity mask,
// lowered to a cgroup CPU quota) or to BRINTLE_THREADS; OpenBLAS runs
// single-threaded inside it.
//
// Thread-safety: any thread may call parallelFor; calls from different
// threads take turns on the pool. A call made from inside a parallel region
// (a pool task, or the caller while it runs one) runs inline on that thread.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

namespace brintle::compute {

// Number of threads of the pool (the calling thread counts as one).
int computeThreads();

// Runs body(begin, end) over [0, n) in chunks of at least `grain` items (up to
// four chunks per thread) on the pool; the calling thread takes part. Blocks
// until every chunk ran.
using RangeFn = void (*)(void* ctx, int64_t begin, int64_t end);
void parallelForRaw(int64_t n, int64_t grain, RangeFn fn, void* ctx);

template <class F>
void parallelFor(int64_t n, int64_t grain, F&& body) {
  if (n <= 0) return;
  using Fn = std::remove_reference_t<F>;
  auto thunk = [](void* ctx, int64_t b, int64_t e) { (*static_cast<Fn*>(ctx))(b, e); };
  parallelForRaw(n, grain, thunk, const_cast<void*>(static_cast<const void*>(&body)));
}

// The CPU quota of a cgroup v2 hierarchy mounted at `root` for the cgroup
// named in `selfCgroup` (the text of /proc/self/cgroup): the smallest
// quota / period of the cpu.max files of that cgroup and its parents,
// rounded up to whole CPUs; 0 when none sets a quota or the cgroup is not
// on the unified hierarchy.
int cgroupCpuLimit(const std::string& root, const std::string& selfCgroup);

// Whether some CPU of the machine is idle at this moment: fewer runnable
// threads (the caller's included) than online CPUs, read from `loadavg` (the
// text of /proc/loadavg, whose fourth field is "runnable/all"). Text it cannot
// read counts as idle. Background helpers at idle priority start only then:
// on a machine whose every CPU is taken they get no CPU while the process
// works, and then hold up its end, since a process has ended only when each
// of its threads has run its own exit (a second or more, beside 8 busy
// processes on 8 CPUs).
bool cpuIdleNow(const std::string& loadavg, long onlineCpus);
// The same for this machine now (/proc/loadavg, the online CPU count).
bool cpuIdleNow();

// True on a pool worker (or the caller while it runs a parallel region).
bool inParallelRegion();

}  // namespace brintle::compute
