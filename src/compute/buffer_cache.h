// Buffer cache: owned tensor storage is allocated through it. Freed blocks are
// kept for reuse up to a byte limit; active/cache/peak counters give the
// memory snapshot. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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
// Maps `bytes` (huge pages where the system gives them) and faults it in on
// a background thread at idle priority; fresh blocks of 256 KiB and more are
// cut from it until it is used up or dropped: from its faulted-in prefix
// while that thread runs, from all of it once the preparation is stopped or
// done. A load calls it so that the first pass finds memory that is
// resident already, or at worst takes one fault per huge page, instead of
// paying a fault per 4 KiB (several microseconds each on a virtual
// machine). A second call replaces what is left of the first. The
// background thread starts only while some CPU is idle (cpuIdleNow); without
// it the whole mapping serves blocks at once, faulted in by their users.
void prepareBuffers(uint64_t bytes);
// The same with the choice made by the caller.
void prepareBuffers(uint64_t bytes, bool inBackground);
// Stops a preparation that has not finished yet; the rest of the mapping
// still serves fresh blocks (faulted in by their users). For the start of
// the pass it was meant for.
void stopPreparingBuffers();
// Unmaps the part of the prepared memory that was not handed out, and
// stops a preparation still running.
void dropPreparedBuffers();
// Prepared bytes not handed out yet, once the preparation is done or
// stopped (0 while it runs).
uint64_t preparedBytesLeft();
// Writable memory, [data, data + size).
struct ByteRange {
  void* data = nullptr;
  size_t size = 0;
};
// Takes the page faults of memory about to be written, on the pool, one
// 2 MiB window per task: one atomic add of zero per 4 KiB page, so the
// contents stay as they are and a fresh page takes a single write fault.
// For fresh memory that one thread would otherwise fault in while the pool
// waits (~1 GB/s from one thread on a virtual machine whose host backs
// memory on first use; several times that from all). Resident pages cost
// an uncontended atomic each.
void faultIn(const std::vector<ByteRange>& ranges);
// Restarts peak tracking from the current active bytes.
void resetPeakMemory();
// "wait for the default stream": evaluation is eager, so this is a fence only.
void synchronize();

}  // namespace brintle::compute
