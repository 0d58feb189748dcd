// The buffer-cache budget of the recognizer.
//
// The compute layer keeps freed tensor buffers in a cache for reuse, bounded
// by a byte limit. MLXCacheLimitCoordinator lets several holders in one
// process (each recognizer model object holds one) put a ceiling on that
// limit through leases: it applies the smallest live ceiling, never raises the
// limit above the value it found, and restores the limit it found before the
// first lease when the last lease is returned. If someone else changes the
// limit while leases are live, the next acquire or return adopts that value
// as the new base.
//
// Thread-safety: leases may be taken and returned from any thread. The
// coordinator's mutex serialises them, and the limit is read and written
// while it is held, so two holders never interleave a read-modify-write.
// The injected get/set operations are called with the mutex held and must not
// call back into the coordinator.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compute/buffer_cache.h"

namespace brintle::asr {

// The machine's physical memory in bytes (sysconf).
uint64_t physicalMemoryBytes();

class MLXCacheLimitCoordinator : public std::enable_shared_from_this<MLXCacheLimitCoordinator> {
 public:
  using GetLimit = std::function<int64_t()>;
  using SetLimit = std::function<void(int64_t)>;

  // A live ceiling. Returned by release() or when its last reference goes.
  class Lease {
   public:
    Lease(std::shared_ptr<MLXCacheLimitCoordinator> coordinator, std::string id);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // Returns the lease; calling it again, or dropping the lease afterwards,
    // does nothing more.
    void release();

    const std::string& id() const { return id_; }
    const std::shared_ptr<MLXCacheLimitCoordinator>& coordinator() const { return coordinator_; }

   private:
    std::shared_ptr<MLXCacheLimitCoordinator> coordinator_;
    std::string id_;  // a UUID
  };

  // The process-wide coordinator over the compute layer's cache limit,
  // created on first use.
  static const std::shared_ptr<MLXCacheLimitCoordinator>& shared();
  // A coordinator over any two such operations.
  static std::shared_ptr<MLXCacheLimitCoordinator> create(GetLimit getLimit, SetLimit setLimit);

  MLXCacheLimitCoordinator(const MLXCacheLimitCoordinator&) = delete;
  MLXCacheLimitCoordinator& operator=(const MLXCacheLimitCoordinator&) = delete;

  // A ceiling in bytes; no lease (nullptr) when it is negative.
  std::shared_ptr<Lease> acquire(int64_t ceiling);
  // A lease with MLXCacheLimitPolicy::defaultCeiling of the given memory; no
  // lease when that ceiling is 0.
  std::shared_ptr<Lease> acquireDefault(uint64_t physicalMemory = physicalMemoryBytes());

  // State, for tests and diagnostics.
  std::optional<int64_t> baselineLimit() const;
  std::optional<int64_t> appliedLimit() const;
  size_t liveLeases() const;

 private:
  MLXCacheLimitCoordinator(GetLimit getLimit, SetLimit setLimit);
  void returnLease(const std::string& id);
  void updateLimitLocked();

  mutable std::mutex lock_;
  GetLimit getLimit_;
  SetLimit setLimit_;
  std::map<std::string, int64_t> ceilings_;
  std::optional<int64_t> baselineLimit_;
  std::optional<int64_t> appliedLimit_;
};

namespace MLXCacheLimitPolicy {
// A quarter of the given bytes, at most 2 GiB (so 8 GiB and more give 2 GiB).
int64_t defaultCeiling(uint64_t physicalMemoryBytes);
}  // namespace MLXCacheLimitPolicy

namespace Qwen3ASRMemory {
// "[Qwen3ASR][mem] <label>: active=%.0f MB cache=%.0f MB peak=%.0f MB", each
// amount in MiB rounded to a whole number.
std::string formatSnapshot(const compute::MemorySnapshot& snapshot, std::string_view label);

// The three memory report lines of a model load: the "pre-load" and
// "post-load" snapshots and "[Qwen3ASR][mem] load delta (active): %.0f MB"
// with the growth of active memory (never below 0).
std::vector<std::string> loadReportLines(const compute::MemorySnapshot& before,
                                         const compute::MemorySnapshot& after);
// Writes those lines to the diagnostic log, category "ModelLoading", at
// information level.
void logLoadReport(const compute::MemorySnapshot& before, const compute::MemorySnapshot& after);
}  // namespace Qwen3ASRMemory

// Device-budget queries. Recognition runs on the CPU, so the device memory is
// the machine's physical memory, and the whole of it is the recommended
// working set. Nothing in the recognizer calls these; the pure overloads take
// the device figures as arguments.
namespace DeviceBudget {
uint64_t totalMemory();                // physical memory
uint64_t maxRecommendedWorkingSet();   // physical memory
uint64_t activeMemory();               // the compute layer's active bytes

inline constexpr uint64_t kHeadroomBytes = 256ull << 20;  // 256 MiB

// No value when the recommended working set is 0; otherwise the working set
// minus active memory minus 256 MiB, at least 0.
std::optional<uint64_t> availableBytes(uint64_t recommendedWorkingSet, uint64_t active);
std::optional<uint64_t> availableBytes();
// True when the recommended working set is 0; otherwise modelBytes <= availableBytes.
bool canFit(uint64_t modelBytes, uint64_t recommendedWorkingSet, uint64_t active);
bool canFit(uint64_t modelBytes);
// The recommended working set times the fraction, in whole bytes.
uint64_t pinMemory(double fraction, uint64_t recommendedWorkingSet);
uint64_t pinMemory(double fraction);
uint64_t unpinMemory();  // 0
}  // namespace DeviceBudget

}  // namespace brintle::asr
