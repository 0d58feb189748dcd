#include <algorithm>
#include "compute/buffer_cache.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>

#include "compute/internal.h"

namespace brintle::compute {
namespace {

constexpr size_t kAlign = 64;

size_t roundedSize(size_t n) {
  if (n == 0) n = 1;
  if (n < 4096) return (n + kAlign - 1) / kAlign * kAlign;
  return (n + 4095) / 4096 * 4096;
}

uint64_t physicalMemory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return uint64_t{8} << 30;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

constexpr uint64_t kDefaultLimit = uint64_t{256} << 20;

class BufferCache {
 public:
  // The default limit is sized to the working set of one recognition pass
  // (a few hundred blocks of at most a few MB), not to the machine: freed
  // blocks beyond it go back to the allocator instead of staying resident.
  // Holders may lower it further (setCacheLimit); the recognizer's lease
  // ceilings never raise it.
  BufferCache() : limit_(std::min<uint64_t>(physicalMemory(), kDefaultLimit)) {}
  ~BufferCache() {
    for (auto& [size, p] : free_) std::free(p);
  }

  void* acquire(size_t request, size_t& granted) {
    size_t size = roundedSize(request);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Reuse a cached block that is large enough but not wastefully so.
      auto it = free_.lower_bound(size);
      if (it != free_.end() && it->first <= size + size / 4 + 4096) {
        void* p = it->second;
        granted = it->first;
        cache_ -= granted;
        free_.erase(it);
        noteActive(granted);
        return p;
      }
    }
    void* p = std::aligned_alloc(kAlign, size);
    if (!p) {
      // Out of memory: drop the cache and try once more.
      clear();
      p = std::aligned_alloc(kAlign, size);
      if (!p) throw std::bad_alloc();
    }
    granted = size;
    std::lock_guard<std::mutex> lock(mu_);
    noteActive(granted);
    return p;
  }

  void release(void* p, size_t size) {
    std::unique_lock<std::mutex> lock(mu_);
    active_ -= size;
    if (size > limit_) {
      lock.unlock();
      std::free(p);
      return;
    }
    evictLocked(limit_ - size);
    free_.emplace(size, p);
    cache_ += size;
  }

  MemorySnapshot snapshot() {
    std::lock_guard<std::mutex> lock(mu_);
    return MemorySnapshot{active_, cache_, peak_};
  }

  uint64_t limit() {
    std::lock_guard<std::mutex> lock(mu_);
    return limit_;
  }

  uint64_t setLimit(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t old = limit_;
    limit_ = bytes;
    evictLocked(limit_);
    return old;
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    evictLocked(0);
  }

  void resetPeak() {
    std::lock_guard<std::mutex> lock(mu_);
    peak_ = active_;
  }

 private:
  void noteActive(size_t n) {
    active_ += n;
    if (active_ > peak_) peak_ = active_;
  }
  // Frees cached blocks, largest first, until at most `keep` bytes remain.
  void evictLocked(uint64_t keep) {
    while (cache_ > keep && !free_.empty()) {
      auto it = std::prev(free_.end());
      cache_ -= it->first;
      std::free(it->second);
      free_.erase(it);
    }
  }

  std::mutex mu_;
  std::multimap<size_t, void*> free_;
  uint64_t active_ = 0;
  uint64_t cache_ = 0;
  uint64_t peak_ = 0;
  uint64_t limit_;
};

BufferCache& cache() {
  static BufferCache* c = new BufferCache();  // never destroyed: storage may outlive statics
  return *c;
}

}  // namespace

void* cacheAcquire(size_t bytes, size_t& granted) { return cache().acquire(bytes, granted); }
void cacheRelease(void* p, size_t granted) { cache().release(p, granted); }

MemorySnapshot memorySnapshot() { return cache().snapshot(); }
uint64_t getCacheLimit() { return cache().limit(); }
uint64_t setCacheLimit(uint64_t bytes) { return cache().setLimit(bytes); }
void clearCache() { cache().clear(); }
void resetPeakMemory() { cache().resetPeak(); }
void synchronize() { std::atomic_thread_fence(std::memory_order_seq_cst); }

}  // namespace brintle::compute
