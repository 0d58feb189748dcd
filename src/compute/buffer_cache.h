// Buffer cache: owned tensor storage is allocated through it. Freed blocks are
// kept for reuse up to a byte limit; active/cache/peak counters give the
// memory snapshot. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brintle::compute {

struct MemorySnapshot {
  uint64_t activeBytes = 0;  // bytes in live owned storage
  uint64_t cacheBytes = 0;   // bytes held in the cache for reuse
  uint64_t peakBytes = 0;    // highest activeBytes seen
};

MemorySnapshot memorySnapshot();
uint64_t getCacheLimit();
// Sets the limit and returns the previous one; shrinks the cache at once.
uint64_t setCacheLimit(uint64_t bytes);
void clearCache();
// Restarts peak tracking from the current active bytes.
void resetPeakMemory();
// "wait for the default stream": evaluation is eager, so this is a fence only.
void synchronize();

}  // namespace brintle::compute
