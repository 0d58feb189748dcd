#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "compute/parallel.h"
#include "support/temp_dir.h"

namespace brintle::compute {
namespace {

using testsupport::TempDir;
using testsupport::writeFile;

// The CPU quota read from a cgroup tree: cpu.max files of the process's
// cgroup and its parents, the smallest one wins, rounded up to whole CPUs.
TEST(PoolSize, CgroupCpuQuota) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> cpuMax;  // cgroup directory -> cpu.max
    std::string self;                           // /proc/self/cgroup
    int want;
  } cases[] = {
      {"own quota, rounded up", {{"/app/job", "150000 100000\n"}}, "0::/app/job\n", 2},
      {"whole CPUs", {{"/app/job", "400000 100000\n"}}, "0::/app/job\n", 4},
      {"below one CPU is one", {{"/app/job", "20000 100000\n"}}, "0::/app/job\n", 1},
      {"a parent's smaller quota", {{"/app", "100000 100000\n"}, {"/app/job", "max 100000\n"}}, "0::/app/job\n", 1},
      {"the child's smaller quota", {{"/app", "800000 100000\n"}, {"/app/job", "300000 100000\n"}}, "0::/app/job\n", 3},
      {"no quota anywhere", {{"/app", "max 100000\n"}, {"/app/job", "max 100000\n"}}, "0::/app/job\n", 0},
      {"no cpu.max (controller off)", {}, "0::/app/job\n", 0},
      {"hybrid system: the unified line among v1 lines",
       {{"/app/job", "200000 100000\n"}},
       "4:memory:/x\n1:cpu:/\n0::/app/job\n",
       2},
      {"cgroup v1 only", {{"/app/job", "200000 100000\n"}}, "4:memory:/app/job\n1:cpu:/app/job\n", 0},
      {"outside the namespace", {{"/app/job", "200000 100000\n"}}, "0::/../app/job\n", 0},
      {"malformed quota", {{"/app/job", "12ab 100000\n"}}, "0::/app/job\n", 0},
      {"zero period", {{"/app/job", "200000 0\n"}}, "0::/app/job\n", 0},
      {"empty /proc/self/cgroup", {{"/app/job", "200000 100000\n"}}, "", 0},
  };
  for (const Case& c : cases) {
    TempDir root;
    std::filesystem::create_directories(root.path() / "app" / "job");
    for (const auto& [dir, text] : c.cpuMax) writeFile(root.path().string() + dir + "/cpu.max", text);
    EXPECT_EQ(cgroupCpuLimit(root.path().string(), c.self), c.want) << c.name;
  }
}

// Whether a CPU is idle, from the runnable count of /proc/loadavg (the
// reader counted) against the online CPUs; unreadable text counts as idle.
TEST(PoolSize, IdleCpuFromLoadavg) {
  struct Case {
    const char* loadavg;
    long cpus;
    bool idle;
  } cases[] = {
      {"0.52 0.58 0.59 1/412 12345\n", 8, true},
      {"3.10 2.00 1.00 7/412 12345\n", 8, true},
      {"8.00 8.00 8.00 8/412 12345\n", 8, false},   // 8 busy processes beside the reader...
      {"9.12 8.80 8.70 9/420 12345\n", 8, false},   // ...or the reader and 8 more
      {"1.00 1.00 1.00 2/100 1\n", 2, false},
      {"0.00 0.00 0.00 1/100 1\n", 1, false},
      {"", 8, true},
      {"0.52 0.58 0.59\n", 8, true},
      {"0.52 0.58 0.59 x/412 1\n", 8, true},
      {"0.52 0.58 0.59 0/412 1\n", 8, true},
      {"9.12 8.80 8.70 9/420 1\n", 0, true},
  };
  for (const Case& c : cases) EXPECT_EQ(cpuIdleNow(c.loadavg, c.cpus), c.idle) << c.loadavg << " on " << c.cpus;
}

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Jobs posted after the workers went to sleep (a pause between jobs longer
// than any poll) wake them, every chunk runs exactly once, and the call
// returns only when all chunks ran, for jobs of every size up to many chunks
// per thread.
TEST(ThreadPool, JobsAfterIdlePausesRunEveryChunkOnce) {
  for (int64_t n : {2, 3, 17, 64, 1000, 5003}) {
    for (int rep = 0; rep < 4; ++rep) {
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      std::vector<std::atomic<int>> hits(static_cast<size_t>(n));
      std::atomic<int64_t> finished{0};
      parallelFor(n, 1, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) hits[static_cast<size_t>(i)].fetch_add(1);
        finished.fetch_add(e - b);
      });
      ASSERT_EQ(finished.load(), n) << "n=" << n;
      for (int64_t i = 0; i < n; ++i) ASSERT_EQ(hits[static_cast<size_t>(i)].load(), 1) << "n=" << n << " i=" << i;
    }
  }
}

// An idle pool sleeps: after its last job the process uses (almost) no CPU,
// where a pool whose threads kept polling or yielding would use a whole core
// per worker for as long as it is idle.
TEST(ThreadPool, IdlePoolUsesNoCpu) {
  if (computeThreads() < 2) GTEST_SKIP() << "a pool of one thread has no workers";
  std::atomic<int64_t> sum{0};
  parallelFor(4096, 1, [&](int64_t b, int64_t e) { sum.fetch_add(e - b); });
  ASSERT_EQ(sum.load(), 4096);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past every poll window
  const double before = processCpuSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double used = processCpuSeconds() - before;
  EXPECT_LT(used, 0.05) << "CPU seconds used by an idle pool of " << computeThreads() << " threads in 0.5 s";
}

// Many short jobs from one caller with workers that were just busy (the
// decode step's pattern), then from callers on several threads: no chunk is
// lost or run twice while workers move between polling and sleeping.
TEST(ThreadPool, ShortJobsBackToBackAndFromSeveralCallers) {
  auto burst = [](int jobs, int64_t n) {
    for (int j = 0; j < jobs; ++j) {
      std::vector<int> hits(static_cast<size_t>(n), 0);
      parallelFor(n, 1, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) ++hits[static_cast<size_t>(i)];
      });
      for (int64_t i = 0; i < n; ++i) ASSERT_EQ(hits[static_cast<size_t>(i)], 1);
      if (j % 97 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  };
  burst(2000, 37);
  std::thread a([&] { burst(500, 101); }), b([&] { burst(500, 13); });
  burst(500, 64);
  a.join();
  b.join();
}

}  // namespace
}  // namespace brintle::compute
