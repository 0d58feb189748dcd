// The recognizer's buffer-cache budget: cache-limit leases and their
// coordinator, and the memory report lines.
#include "asr/memory_budget.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <random>

#include "asr/diagnostic_log.h"

namespace brintle::asr {
namespace {

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr double kMiB = 1048576.0;

// A random (version 4) UUID in its canonical text form.
std::string newUuid() {
  // Each thread seeds its own generator, so acquire can make an id before it takes the
  // coordinator's mutex.
  thread_local std::mt19937_64 rng{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  uint64_t hi = rng();
  uint64_t lo = rng();
  // Clears the four bits that print as the first digit of the third group, then sets them to 4.
  hi = (hi & ~uint64_t{0xF000}) | uint64_t{0x4000};                // version 4
  // Clears the top two bits and sets them to binary 10. The next two stay random, so the fourth
  // group starts with 8, 9, A or B.
  lo = (lo & ~(uint64_t{0xC} << 60)) | (uint64_t{0x8} << 60);      // RFC 4122 variant
  // Room for 32 hex digits, 4 hyphens and the terminator.
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48),
                static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
  return buf;
}

std::string megabytes(double bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f MB", bytes / kMiB);
  return buf;
}

}  // namespace

uint64_t physicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  // A failed query gives 0, which the users here treat as unknown: acquireDefault then takes no
  // lease and canFit answers true.
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

// ---------------------------------------------------------------------------
// Coordinator

MLXCacheLimitCoordinator::MLXCacheLimitCoordinator(GetLimit getLimit, SetLimit setLimit)
    : getLimit_(std::move(getLimit)), setLimit_(std::move(setLimit)) {}

std::shared_ptr<MLXCacheLimitCoordinator> MLXCacheLimitCoordinator::create(GetLimit getLimit,
                                                                           SetLimit setLimit) {
  // The constructor is private, so make_shared cannot reach it. The object must be owned by a
  // shared_ptr because acquire calls shared_from_this.
  return std::shared_ptr<MLXCacheLimitCoordinator>(
      new MLXCacheLimitCoordinator(std::move(getLimit), std::move(setLimit)));
}

const std::shared_ptr<MLXCacheLimitCoordinator>& MLXCacheLimitCoordinator::shared() {
  // Never destroyed: leases held by other long-lived objects may outlive
  // static destruction order.
  static const auto* coordinator = new std::shared_ptr<MLXCacheLimitCoordinator>(create(
      [] {
        // Clamps before the cast, so a huge unsigned limit does not turn into a negative number.
        const uint64_t limit = compute::getCacheLimit();
        return static_cast<int64_t>(
            std::min<uint64_t>(limit, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
      },
      [](int64_t bytes) { compute::setCacheLimit(static_cast<uint64_t>(std::max<int64_t>(0, bytes))); }));
  return *coordinator;
}

std::shared_ptr<MLXCacheLimitCoordinator::Lease> MLXCacheLimitCoordinator::acquire(int64_t ceiling) {
  // Zero is a valid ceiling here and brings the limit down to 0; only acquireDefault treats it as
  // no lease.
  if (ceiling < 0) return nullptr;
  std::string id = newUuid();
  {
    std::lock_guard<std::mutex> lock(lock_);
    // The first live lease records the limit to restore later. Setting both values to the current
    // limit makes the update below see no outside change.
    if (ceilings_.empty()) {
      const int64_t current = getLimit_();
      baselineLimit_ = current;
      appliedLimit_ = current;
    }
    ceilings_[id] = ceiling;
    updateLimitLocked();
  }
  // Built after the mutex is released. The lease shares ownership of the coordinator, so the
  // coordinator outlives every lease that has to be returned to it.
  return std::make_shared<Lease>(shared_from_this(), std::move(id));
}

std::shared_ptr<MLXCacheLimitCoordinator::Lease> MLXCacheLimitCoordinator::acquireDefault(
    uint64_t physicalMemory) {
  const int64_t ceiling = MLXCacheLimitPolicy::defaultCeiling(physicalMemory);
  if (ceiling == 0) return nullptr;
  return acquire(ceiling);
}

void MLXCacheLimitCoordinator::returnLease(const std::string& id) {
  std::lock_guard<std::mutex> lock(lock_);
  if (ceilings_.erase(id) == 0) return;  // already returned
  // Must run before the resets below: with no ceilings left, it uses the baseline to put the
  // original limit back.
  updateLimitLocked();
  if (ceilings_.empty()) {
    baselineLimit_.reset();
    appliedLimit_.reset();
  }
}

// The caller must hold lock_, which is not recursive. If the limit found is 1000, leases of 600
// and 400 bring it to 600 and then 400; returning the 400 lease gives 600, and returning the other
// gives 1000.
void MLXCacheLimitCoordinator::updateLimitLocked() {
  const int64_t current = getLimit_();
  int64_t base;
  // Example: 400 was applied under a ceiling of 400 and someone sets 300. The next update takes
  // 300 as the base, keeps it because the ceiling is not below it, and restores 300 at the end.
  if (!appliedLimit_ || *appliedLimit_ != current) {
    // Someone else changed the limit since we last set it: that is the new base.
    baselineLimit_ = current;
    base = current;
  } else {
    base = baselineLimit_.value_or(current);
  }
  int64_t target = base;
  if (!ceilings_.empty()) {
    const int64_t smallest =
        std::min_element(ceilings_.begin(), ceilings_.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; })
            ->second;
    // A ceiling at or above the base has no effect, so a lease can lower the limit but not raise
    // it.
    if (smallest < base) target = smallest;
  }
  if (current != target) setLimit_(target);
  // Recorded even when nothing was set, since the next update compares against it to detect an
  // outside change.
  appliedLimit_ = target;
}

// Has a value only while at least one lease is live, as does appliedLimit.
std::optional<int64_t> MLXCacheLimitCoordinator::baselineLimit() const {
  std::lock_guard<std::mutex> lock(lock_);
  return baselineLimit_;
}

std::optional<int64_t> MLXCacheLimitCoordinator::appliedLimit() const {
  std::lock_guard<std::mutex> lock(lock_);
  return appliedLimit_;
}

size_t MLXCacheLimitCoordinator::liveLeases() const {
  std::lock_guard<std::mutex> lock(lock_);
  return ceilings_.size();
}

MLXCacheLimitCoordinator::Lease::Lease(std::shared_ptr<MLXCacheLimitCoordinator> coordinator,
                                       std::string id)
    : coordinator_(std::move(coordinator)), id_(std::move(id)) {}

MLXCacheLimitCoordinator::Lease::~Lease() { release(); }

// Leaves the id and coordinator in place; a repeated call finds the id already erased and changes
// nothing.
void MLXCacheLimitCoordinator::Lease::release() { coordinator_->returnLease(id_); }

// ---------------------------------------------------------------------------
// Policy and report lines

int64_t MLXCacheLimitPolicy::defaultCeiling(uint64_t physicalMemoryBytes) {
  // 4 GiB gives 1 GiB and 16 GiB gives 2 GiB. Fewer than 4 bytes, including an unknown size of 0,
  // give 0.
  return static_cast<int64_t>(std::min<uint64_t>(physicalMemoryBytes / 4, 2 * kGiB));
}

std::string Qwen3ASRMemory::formatSnapshot(const compute::MemorySnapshot& s,
                                           std::string_view label) {
  std::string line = "[Qwen3ASR][mem] ";
  line += label;
  line += ": active=" + megabytes(static_cast<double>(s.activeBytes));
  line += " cache=" + megabytes(static_cast<double>(s.cacheBytes));
  line += " peak=" + megabytes(static_cast<double>(s.peakBytes));
  return line;
}

std::vector<std::string> Qwen3ASRMemory::loadReportLines(const compute::MemorySnapshot& before,
                                                         const compute::MemorySnapshot& after) {
  // The counts are unsigned, so subtracting without this test would wrap to a huge value when
  // active memory shrank during the load.
  const double delta = after.activeBytes > before.activeBytes
                           ? static_cast<double>(after.activeBytes - before.activeBytes)
                           : 0.0;
  return {formatSnapshot(before, "pre-load"), formatSnapshot(after, "post-load"),
          "[Qwen3ASR][mem] load delta (active): " + megabytes(delta)};
}

void Qwen3ASRMemory::logLoadReport(const compute::MemorySnapshot& before,
                                   const compute::MemorySnapshot& after) {
  for (const std::string& line : loadReportLines(before, after)) {
    DiagnosticLog::info(LogCategory::ModelLoading, line);
  }
}

// ---------------------------------------------------------------------------
// Device budget

uint64_t DeviceBudget::totalMemory() { return physicalMemoryBytes(); }
uint64_t DeviceBudget::maxRecommendedWorkingSet() { return physicalMemoryBytes(); }
uint64_t DeviceBudget::activeMemory() { return compute::memorySnapshot().activeBytes; }

std::optional<uint64_t> DeviceBudget::availableBytes(uint64_t recommendedWorkingSet,
                                                     uint64_t active) {
  if (recommendedWorkingSet == 0) return std::nullopt;
  const uint64_t used = active + kHeadroomBytes;
  // Compares before subtracting so the unsigned result cannot wrap. A working set of 8192 MiB with
  // 3072 MiB active leaves 4864 MiB after the headroom.
  return recommendedWorkingSet > used ? recommendedWorkingSet - used : 0;
}

std::optional<uint64_t> DeviceBudget::availableBytes() {
  return availableBytes(maxRecommendedWorkingSet(), activeMemory());
}

bool DeviceBudget::canFit(uint64_t modelBytes, uint64_t recommendedWorkingSet, uint64_t active) {
  const std::optional<uint64_t> available = availableBytes(recommendedWorkingSet, active);
  // An unknown working set does not block a model.
  return !available || modelBytes <= *available;
}

bool DeviceBudget::canFit(uint64_t modelBytes) {
  return canFit(modelBytes, maxRecommendedWorkingSet(), activeMemory());
}

uint64_t DeviceBudget::pinMemory(double fraction, uint64_t recommendedWorkingSet) {
  const double bytes = static_cast<double>(recommendedWorkingSet) * fraction;
  // Written as a negation so that NaN, as well as zero and negative products, returns 0.
  if (!(bytes > 0)) return 0;
  // The literal rounds to 2 to the power 64 as a double. Casting a value that large to uint64_t is
  // undefined, so it saturates here.
  if (bytes >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(bytes);
}

uint64_t DeviceBudget::pinMemory(double fraction) {
  return pinMemory(fraction, maxRecommendedWorkingSet());
}

uint64_t DeviceBudget::unpinMemory() { return 0; }

}  // namespace brintle::asr
