/*
 * Exercises leases that hold down a cache limit while they live, the default ceiling derived from
 * physical memory, the text of memory reports, and the arithmetic that decides whether an
 * allocation fits. The lease tests mostly drive a coordinator through read and write callbacks
 * over a plain value, so they can see each write and change the limit behind the coordinator's
 * back; one test uses the shared coordinator and the real compute limit. The report tests install
 * a log sink that collects lines, and the budget tests are pure input and output tables.
 */
#include "asr/memory_budget.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "asr/diagnostic_log.h"

namespace brintle::asr {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
// The 64-bit type matters: multiples such as 10 * kGiB would overflow a 32-bit int.
constexpr int64_t kGiB = int64_t{1} << 30;

// The cache limit as a plain value; records every write.
struct FakeLimit {
  explicit FakeLimit(int64_t initial) : value(initial) {}
  int64_t value;
  std::vector<int64_t> writes;
  // Atomic, unlike value and writes, because these two must detect an overlap even when calls are
  // not serialised. The plain members rely on the coordinator never running two callbacks at once.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};

  // The callbacks capture this, and returning a lease can write the limit, so the FakeLimit must
  // outlive the coordinator and its leases. The tests declare it before both for that reason.
  std::shared_ptr<MLXCacheLimitCoordinator> coordinator() {
    return MLXCacheLimitCoordinator::create(
        [this] {
          enter();
          const int64_t v = value;
          leave();
          return v;
        },
        [this](int64_t v) {
          enter();
          value = v;
          writes.push_back(v);
          leave();
        });
  }
  void enter() {
    // fetch_add yields the count before the increment, so anything but 0 means another callback
    // has entered and not yet left. The flag is never cleared, so one overlap is enough to be seen
    // at the end.
    if (inside.fetch_add(1) != 0) overlapped = true;
  }
  void leave() { inside.fetch_sub(1); }
};

// With no lease alive both limits are empty rather than 0, since 0 is a valid ceiling.
void expectIdle(const MLXCacheLimitCoordinator& c) {
  EXPECT_EQ(c.liveLeases(), 0u);
  EXPECT_FALSE(c.baselineLimit().has_value());
  EXPECT_FALSE(c.appliedLimit().has_value());
}

TEST(MLXCacheLimitCoordinator, SmallestLiveCeilingWinsAndTheLastReturnRestores) {
  FakeLimit limit{10 * kGiB};
  auto c = limit.coordinator();
  auto one = c->acquire(1 * kGiB);
  ASSERT_TRUE(one);
  EXPECT_EQ(limit.value, 1 * kGiB);
  EXPECT_EQ(c->baselineLimit(), 10 * kGiB);
  EXPECT_EQ(c->appliedLimit(), 1 * kGiB);

  auto four = c->acquire(4 * kGiB);
  EXPECT_EQ(limit.value, 1 * kGiB);
  EXPECT_EQ(limit.writes, (std::vector<int64_t>{1 * kGiB}));  // nothing rewritten

  one->release();
  // The smallest remaining ceiling takes over: min(base 10 GiB, 4 GiB) = 4 GiB.
  EXPECT_EQ(limit.value, 4 * kGiB);
  EXPECT_EQ(c->liveLeases(), 1u);

  four.reset();  // last reference: returned
  EXPECT_EQ(limit.value, 10 * kGiB);
  expectIdle(*c);
  EXPECT_EQ(limit.writes, (std::vector<int64_t>{1 * kGiB, 4 * kGiB, 10 * kGiB}));
}

TEST(MLXCacheLimitCoordinator, CeilingsNeverRaiseTheLimit) {
  FakeLimit limit{512 * kMiB};
  auto c = limit.coordinator();
  auto lease = c->acquire(1 * kGiB);
  ASSERT_TRUE(lease);
  EXPECT_EQ(limit.value, 512 * kMiB);
  EXPECT_EQ(c->baselineLimit(), 512 * kMiB);
  // The applied limit is min(base 512 MiB, ceiling 1 GiB) = 512 MiB. That equals the current
  // value, so neither the acquire nor the return writes anything.
  EXPECT_EQ(c->appliedLimit(), 512 * kMiB);
  lease.reset();
  EXPECT_EQ(limit.value, 512 * kMiB);
  EXPECT_TRUE(limit.writes.empty());
  expectIdle(*c);
}

TEST(MLXCacheLimitCoordinator, ExternalChangeBecomesTheNewBase) {
  // Someone else sets 3 GiB while a 1 GiB lease lives; the next acquire or
  // return adopts it, applies 1 GiB again, and 3 GiB comes back at the end.
  for (bool viaAcquire : {true, false}) {
    SCOPED_TRACE(viaAcquire ? "next step is an acquire" : "next step is a return");
    FakeLimit limit{10 * kGiB};
    auto c = limit.coordinator();
    auto one = c->acquire(1 * kGiB);
    auto two = c->acquire(2 * kGiB);
    ASSERT_EQ(limit.value, 1 * kGiB);

    // Assigned directly, past the callbacks, so the coordinator can only notice it by reading the
    // limit at its next step.
    limit.value = 3 * kGiB;
    std::shared_ptr<MLXCacheLimitCoordinator::Lease> five;
    if (viaAcquire) {
      five = c->acquire(5 * kGiB);
    } else {
      two->release();
    }
    // The limit reads 3 GiB where 1 GiB had been applied, which marks the change as external. The
    // base moves from 10 to 3 GiB, and the live 1 GiB ceiling is applied again.
    EXPECT_EQ(c->baselineLimit(), 3 * kGiB);
    EXPECT_EQ(limit.value, 1 * kGiB);
    EXPECT_EQ(c->appliedLimit(), 1 * kGiB);

    // In the return variant two has already been returned and five is null, so dropping one is
    // what restores the base there.
    one.reset();
    two.reset();
    five.reset();
    EXPECT_EQ(limit.value, 3 * kGiB);
    expectIdle(*c);
  }
}

TEST(MLXCacheLimitCoordinator, ZeroCeilingEmptiesTheCacheWhileItLives) {
  FakeLimit limit{6 * kGiB};
  auto c = limit.coordinator();
  auto lease = c->acquire(0);
  ASSERT_TRUE(lease);
  EXPECT_EQ(limit.value, 0);
  lease.reset();
  EXPECT_EQ(limit.value, 6 * kGiB);
}

TEST(MLXCacheLimitCoordinator, NegativeCeilingGivesNoLeaseAndTouchesNothing) {
  int reads = 0;
  int writes = 0;
  // The comma expression counts the read and then yields 7 as the limit.
  auto c = MLXCacheLimitCoordinator::create([&] { return ++reads, int64_t{7}; },
                                            [&](int64_t) { ++writes; });
  EXPECT_EQ(c->acquire(-1), nullptr);
  EXPECT_EQ(c->acquire(std::numeric_limits<int64_t>::min()), nullptr);
  // Not even a read happens, so a negative ceiling is refused before the limit is consulted.
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(writes, 0);
  expectIdle(*c);
}

TEST(MLXCacheLimitCoordinator, ReturningTwiceIsHarmless) {
  FakeLimit limit{10 * kGiB};
  auto c = limit.coordinator();
  auto a = c->acquire(1 * kGiB);
  auto b = c->acquire(2 * kGiB);
  a->release();
  EXPECT_EQ(limit.value, 2 * kGiB);
  a->release();  // again: b's ceiling still holds
  EXPECT_EQ(limit.value, 2 * kGiB);
  EXPECT_EQ(c->liveLeases(), 1u);
  a.reset();  // dropping a returned lease does nothing either
  EXPECT_EQ(limit.value, 2 * kGiB);
  EXPECT_EQ(c->liveLeases(), 1u);
  b->release();
  EXPECT_EQ(limit.value, 10 * kGiB);
  b.reset();
  EXPECT_EQ(limit.value, 10 * kGiB);
  // The writes are 1 GiB for a, 2 GiB when a returns and 10 GiB when b returns. Acquiring b and
  // the repeated returns add none.
  EXPECT_EQ(limit.writes.size(), 3u);
  expectIdle(*c);
}

TEST(MLXCacheLimitCoordinator, LeaseKeepsItsCoordinatorAlive) {
  FakeLimit limit{4 * kGiB};
  std::weak_ptr<MLXCacheLimitCoordinator> weak;
  std::shared_ptr<MLXCacheLimitCoordinator::Lease> lease;
  {
    // The scope drops the test's own strong reference, leaving the lease as the only owner that
    // can still restore the limit.
    auto c = limit.coordinator();
    weak = c;
    lease = c->acquire(1 * kGiB);
  }
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(limit.value, 1 * kGiB);
  lease.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(limit.value, 4 * kGiB);
}

TEST(MLXCacheLimitCoordinator, LeasesHaveDistinctUuids) {
  FakeLimit limit{kGiB};
  auto c = limit.coordinator();
  // Equal ceilings must still give separate leases, each with its own identity.
  auto a = c->acquire(1);
  auto b = c->acquire(1);
  EXPECT_NE(a->id(), b->id());
  ASSERT_EQ(a->id().size(), 36u);
  // In the 8-4-4-4-12 text form the third group starts at index 8 + 1 + 4 + 1 = 14, and its first
  // digit is the version.
  EXPECT_EQ(a->id()[14], '4');  // version 4
  EXPECT_EQ(a->coordinator(), c);
}

TEST(MLXCacheLimitCoordinator, ConcurrentHoldersNeverInterleaveAndEndRestored) {
  FakeLimit limit{3 * kGiB};
  auto c = limit.coordinator();
  // Keeps the live count above zero, so the 3 GiB base must survive all the traffic below instead
  // of being taken afresh from an idle state.
  auto keeper = c->acquire(2 * kGiB);  // one lease lives throughout
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Seeding by thread index repeats each thread's choices from run to run; the interleaving
      // still varies.
      std::mt19937 rng(t);
      // Whatever is still held is returned when the lambda ends, so after the joins only the
      // keeper counts.
      std::vector<std::shared_ptr<MLXCacheLimitCoordinator::Lease>> held;
      for (int i = 0; i < 300; ++i) {
        if (held.size() < 3 && rng() % 2) {
          // Ceilings run from 0 to 4095 MiB, so some undercut the keeper's 2 GiB and others exceed
          // even the 3 GiB base.
          held.push_back(c->acquire(static_cast<int64_t>(rng() % 4096) * kMiB));
        } else if (!held.empty()) {
          held.erase(held.begin() + rng() % held.size());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(limit.overlapped.load());
  EXPECT_EQ(c->liveLeases(), 1u);
  EXPECT_EQ(limit.value, 2 * kGiB);
  keeper.reset();
  EXPECT_EQ(limit.value, 3 * kGiB);
  expectIdle(*c);
}

TEST(MLXCacheLimitPolicy, DefaultCeilingIsAQuarterUpTo2GiB) {
  struct Case {
    uint64_t memory;
    int64_t ceiling;
  };
  // The quarter rounds down: 3 bytes give 0, and 4 bytes short of 8 GiB give one byte under the
  // cap. The largest uint64_t has a quarter near 2^62, which the cap brings down to 2 GiB.
  const Case cases[] = {
      {16ull << 30, 2 * kGiB},
      {6ull << 30, 3 * kGiB / 2},
      {8ull << 30, 2 * kGiB},
      {(8ull << 30) - 4, 2 * kGiB - 1},
      {std::numeric_limits<uint64_t>::max(), 2 * kGiB},
      {4, 1},
      {3, 0},
      {0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MLXCacheLimitPolicy::defaultCeiling(c.memory), c.ceiling) << c.memory;
  }
}

TEST(MLXCacheLimitCoordinator, DefaultLeaseFollowsThePolicy) {
  FakeLimit limit{10 * kGiB};
  auto c = limit.coordinator();
  // 3 / 4 is 0, and a default ceiling of 0 gives no lease, whereas an explicit acquire(0) does.
  EXPECT_EQ(c->acquireDefault(3), nullptr);
  EXPECT_TRUE(limit.writes.empty());
  expectIdle(*c);

  auto big = c->acquireDefault(16ull << 30);
  ASSERT_TRUE(big);
  EXPECT_EQ(limit.value, 2 * kGiB);
  auto small = c->acquireDefault(6ull << 30);
  EXPECT_EQ(limit.value, 3 * kGiB / 2);
  small.reset();
  big.reset();
  EXPECT_EQ(limit.value, 10 * kGiB);

  // Without an argument: the machine's physical memory.
  auto machine = c->acquireDefault();
  ASSERT_TRUE(machine);
  // The default never exceeds 2 GiB, which is below the 10 GiB base, so the ceiling itself is what
  // gets applied.
  EXPECT_EQ(limit.value, MLXCacheLimitPolicy::defaultCeiling(physicalMemoryBytes()));
  EXPECT_GT(physicalMemoryBytes(), 0u);
}

TEST(MLXCacheLimitCoordinator, SharedOneDrivesTheComputeCacheLimit) {
  const auto& shared = MLXCacheLimitCoordinator::shared();
  EXPECT_EQ(shared.get(), MLXCacheLimitCoordinator::shared().get());
  // The real limit is shared by the whole process, so it is saved here and put back at the end for
  // the tests that follow.
  const uint64_t before = compute::getCacheLimit();
  // A known start above the 1 GiB ceiling makes both the lowering and the restoring visible.
  compute::setCacheLimit(3ull << 30);
  {
    auto lease = shared->acquire(1 * kGiB);
    EXPECT_EQ(compute::getCacheLimit(), 1ull << 30);
  }
  EXPECT_EQ(compute::getCacheLimit(), 3ull << 30);
  compute::setCacheLimit(before);
}

TEST(Qwen3ASRMemory, FormatSnapshotRoundsToWholeMegabytes) {
  struct Case {
    compute::MemorySnapshot snapshot;
    const char* label;
    const char* line;
  };
  // Halves go to the even megabyte: 1572864 bytes are 1.5 MB and print as 2, while 524288 bytes
  // are 0.5 MB and print as 0.
  const Case cases[] = {
      {{0, 0, 0}, "pre-load", "[Qwen3ASR][mem] pre-load: active=0 MB cache=0 MB peak=0 MB"},
      {{1572864, 0, 1572864}, "x", "[Qwen3ASR][mem] x: active=2 MB cache=0 MB peak=2 MB"},
      {{1048575, 524288, 524287}, "post-load",
       "[Qwen3ASR][mem] post-load: active=1 MB cache=0 MB peak=0 MB"},
      {{5ull << 30, 300ull << 20, 6ull << 30}, "",
       "[Qwen3ASR][mem] : active=5120 MB cache=300 MB peak=6144 MB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Qwen3ASRMemory::formatSnapshot(c.snapshot, c.label), c.line);
  }
}

class DiagnosticSinkTest : public ::testing::Test {
 protected:
  struct Entry {
    LogCategory category;
    int level;
    std::string line;
  };
  void SetUp() override {
    DiagnosticLog::setSinkForTesting([this](LogCategory c, int level, std::string_view line) {
      // The view is copied into a string because the entries are read after the logging call has
      // returned.
      entries.push_back({c, level, std::string(line)});
    });
  }
  // The sink captures this, so it has to be removed before the fixture is destroyed.
  void TearDown() override { DiagnosticLog::setSinkForTesting(nullptr); }
  std::vector<Entry> entries;
};

TEST_F(DiagnosticSinkTest, LoadReportWritesThreeInfoLinesOnModelLoading) {
  const compute::MemorySnapshot before{100 * kMiB, 10 * kMiB, 120 * kMiB};
  // 700.5 MB prints as 700, and the delta of 600.5 MB as 600, by the same half-to-even rounding.
  const compute::MemorySnapshot after{700 * kMiB + kMiB / 2, 0, 900 * kMiB};
  Qwen3ASRMemory::logLoadReport(before, after);
  ASSERT_EQ(entries.size(), 3u);
  for (const Entry& e : entries) {
    EXPECT_EQ(e.category, LogCategory::ModelLoading);
    EXPECT_EQ(e.level, LOG_INFO);
  }
  EXPECT_EQ(entries[0].line,
            "[ModelLoading] [Qwen3ASR][mem] pre-load: active=100 MB cache=10 MB peak=120 MB");
  EXPECT_EQ(entries[1].line,
            "[ModelLoading] [Qwen3ASR][mem] post-load: active=700 MB cache=0 MB peak=900 MB");
  EXPECT_EQ(entries[2].line, "[ModelLoading] [Qwen3ASR][mem] load delta (active): 600 MB");
}

TEST_F(DiagnosticSinkTest, LoadDeltaNeverGoesBelowZero) {
  // The active size falls by 500 MB here, and the reported delta stops at 0.
  Qwen3ASRMemory::logLoadReport({800 * kMiB, 0, 800 * kMiB}, {300 * kMiB, 0, 800 * kMiB});
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].line, "[ModelLoading] [Qwen3ASR][mem] load delta (active): 0 MB");
}

TEST(DiagnosticLog, CategoryLeadsTheLine) {
  EXPECT_EQ(DiagnosticLog::formatLine(LogCategory::ModelLoading, "a b"), "[ModelLoading] a b");
  EXPECT_EQ(DiagnosticLog::formatLine(LogCategory::Inference, ""), "[Inference] ");
  EXPECT_STREQ(logCategoryName(LogCategory::Download), "Download");
  EXPECT_STREQ(logCategoryName(LogCategory::Pipeline), "Pipeline");
}

TEST(DeviceBudget, AvailableAndFitFollowTheWorkingSet) {
  constexpr uint64_t GiB = 1ull << 30;
  constexpr uint64_t MiB = 1ull << 20;
  struct Case {
    uint64_t workingSet;
    uint64_t active;
    std::optional<uint64_t> available;
  };
  // The rows fit a fixed reserve of 256 MiB: 1024 - 256 - 100 = 668. A 75 percent share would also
  // give 768 for 1 GiB, but would leave 75 MiB in the last row instead of 0. An unknown working
  // set (0) yields no value, which differs from 0 bytes available.
  const Case cases[] = {
      {0, 0, std::nullopt},
      {0, 5 * GiB, std::nullopt},
      {GiB, 0, 768 * MiB},
      {GiB, 100 * MiB, 668 * MiB},
      {GiB, 768 * MiB, 0},
      {GiB, 900 * MiB, 0},
      {100 * MiB, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeviceBudget::availableBytes(c.workingSet, c.active), c.available)
        << c.workingSet << " " << c.active;
  }
  EXPECT_TRUE(DeviceBudget::canFit(100 * GiB, 0, 0));  // unknown working set
  // The bound is inclusive: exactly the available 768 MiB fits, one byte more does not.
  EXPECT_TRUE(DeviceBudget::canFit(768 * MiB, GiB, 0));
  EXPECT_FALSE(DeviceBudget::canFit(768 * MiB + 1, GiB, 0));
  // A request for nothing fits even when nothing is left.
  EXPECT_TRUE(DeviceBudget::canFit(0, GiB, GiB));
  EXPECT_FALSE(DeviceBudget::canFit(1, GiB, GiB));

  EXPECT_EQ(DeviceBudget::pinMemory(0.5, 1000), 500u);
  EXPECT_EQ(DeviceBudget::pinMemory(0.3333, 1000), 333u);
  EXPECT_EQ(DeviceBudget::pinMemory(0.0, 1000), 0u);
  EXPECT_EQ(DeviceBudget::unpinMemory(), 0u);

  // Both figures are the physical memory size; no smaller working set is recommended.
  EXPECT_EQ(DeviceBudget::totalMemory(), physicalMemoryBytes());
  EXPECT_EQ(DeviceBudget::maxRecommendedWorkingSet(), physicalMemoryBytes());
}

}  // namespace
}  // namespace brintle::asr
