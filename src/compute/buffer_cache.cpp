// Blocks of at least kMapBytes are mappings of their own, so a fresh one is
// known to be zero and goes back to the system as soon as it is freed;
// mappings of at least 2 MiB start on a 2 MiB boundary and ask for
// transparent huge pages. Smaller blocks come from malloc.
#include "compute/buffer_cache.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "compute/internal.h"
#include "compute/parallel.h"

namespace brintle::compute {
namespace {

constexpr size_t kAlign = 64;
constexpr size_t kMapBytes = size_t{256} << 10;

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

constexpr uint64_t kDefaultLimit = uint64_t{128} << 20;

// A first touch of a 4 KiB page costs a page fault each (several
// microseconds on a virtual machine): a fresh 2 MiB-aligned mapping with huge
// pages takes one fault per 2 MiB. The tail beyond the last whole huge page
// keeps small pages, so nothing is resident that is not touched.
void* mapBlock(size_t size) {
  const bool huge = size >= kHugePage;
  const size_t span = huge ? size + kHugePage : size;
  void* m = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  if (!huge) return m;
  const uintptr_t base = reinterpret_cast<uintptr_t>(m);
  const uintptr_t start = (base + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
  if (start > base) ::munmap(m, start - base);
  const uintptr_t end = start + size;
  if (base + span > end) ::munmap(reinterpret_cast<void*>(end), base + span - end);
#ifdef MADV_HUGEPAGE
  ::madvise(reinterpret_cast<void*>(start), size, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<void*>(start);
}

// Blocks from kMapBytes up to a huge page are cut in turn from a shared
// huge-page mapping (kArenaBytes), each a mapping of its own from then on
// (freed by unmapping its pages alone), so their first touch takes one
// fault per huge page instead of one per 4 KiB page: a pass's 1 MiB
// key/value blocks were ~14k faults on a busy machine. An arena's remainder
// is never touched; when the next arena replaces it, it is unmapped.
constexpr size_t kArenaBytes = size_t{32} << 20;

void* cutFromArena(size_t size) {
  static std::mutex mu;
  static char* next = nullptr;
  static size_t left = 0;
  std::lock_guard<std::mutex> lock(mu);
  if (left < size) {
    char* fresh = static_cast<char*>(mapBlock(kArenaBytes));
    if (!fresh) return mapBlock(size);
    if (left > 0) ::munmap(next, left);
    next = fresh;
    left = kArenaBytes;
  }
  char* p = next;
  next += size;
  left -= size;
  return p;
}

void* allocateBlock(size_t size, bool& zeroed) {
  if (size >= kMapBytes) {
    zeroed = true;
    return size < kHugePage ? cutFromArena(size) : mapBlock(size);
  }
  zeroed = false;
  return std::aligned_alloc(kAlign, size);
}

// Writes every page of a fresh mapping (zeros: the contents stay as they
// were), so that its page faults are taken here, not by its first user.
// Plain writes, not MADV_POPULATE_WRITE: that holds the address-space lock
// for the whole range, and the caller runs at idle priority.
void touchPages(void* p, size_t size) {
  volatile char* c = static_cast<volatile char*>(p);
  for (size_t off = 0; off < size; off += 4096) c[off] = 0;
}

void freeBlock(void* p, size_t size) {
  if (size >= kMapBytes) ::munmap(p, size);
  else std::free(p);
}

// A mapping prepared for a first pass. The preparing thread writes its
// pages in order and publishes the prefix it has written (`touched`); it
// stops at the first check after `stopped` is set. It holds no lock and
// never unmaps: the cache owns the mapping.
struct Preparation {
  char* base = nullptr;
  size_t size = 0;
  std::atomic<size_t> touched{0};
  std::atomic<bool> stopped{false};
};

class BufferCache {
 public:
  // The default limit is sized to the working set of one recognition pass
  // (a 10 s pass of the 0.6B model holds 80-110 MiB of buffers at once, a
  // few hundred blocks of at most a few MB), not to the machine: freed
  // blocks beyond it go back to the system instead of staying resident.
  // Holders may lower it further (setCacheLimit); the recognizer's lease
  // ceilings never raise it.
  BufferCache() : limit_(std::min<uint64_t>(physicalMemory(), kDefaultLimit)) {}
  ~BufferCache() {
    for (auto& [size, p] : free_) freeBlock(p, size);
  }

  void* acquire(size_t request, size_t& granted, bool& zeroed) {
    size_t size = roundedSize(request);
    zeroed = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A fresh block cut from the reserve: zero; resident where the
      // preparing thread touched it, else faulted in by its user in huge
      // pages where the system gives them.
      auto fromReserve = [&]() -> void* {
        if (size < kMapBytes || !prep_) return nullptr;
        size_t at = reserveUsed_;
        if (!prep_->stopped.load(std::memory_order_relaxed)) {
          // While the preparation runs, only its touched prefix.
          if (at + size > prep_->touched.load(std::memory_order_acquire)) return nullptr;
        } else if (at < skipEnd_ && at + size > skipStart_) {
          at = skipEnd_;  // never the pages the preparing thread may still write
        }
        if (at + size > prep_->size) return nullptr;
        void* p = prep_->base + at;
        reserveUsed_ = at + size;
        granted = size;
        zeroed = true;
        noteActive(granted);
        return p;
      };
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
      if (void* p = fromReserve()) return p;
      // A miss: a block of a size the cache does not hold. Cached blocks
      // make room first, so that live and cached blocks together stay
      // within 1.5x the limit (a pass whose key/value caches grow to a new
      // size would otherwise hold the outgrown ones beside the new ones).
      const uint64_t budget = limit_ + limit_ / 2;
      evictLocked(budget > active_ + size ? budget - active_ - size : 0);
    }
    void* p = allocateBlock(size, zeroed);
    if (!p) {
      // Out of memory: drop the cache and try once more.
      clear();
      p = allocateBlock(size, zeroed);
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
      freeBlock(p, size);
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

  // Blocks cut from the reserve are mappings of their own from then on (a
  // part of a mapping may be unmapped alone); the rest goes back on drop.
  // The reserve is usable at once: its touched prefix while the preparing
  // thread runs, all of it once the preparation is stopped or done.
  void adoptReserve(std::shared_ptr<Preparation> prep) {
    std::lock_guard<std::mutex> lock(mu_);
    dropReserveLocked();
    prep_ = std::move(prep);
    reserveUsed_ = 0;
  }

  void stopPreparation() {
    std::lock_guard<std::mutex> lock(mu_);
    stopLocked();
  }

  void dropReserve() {
    std::lock_guard<std::mutex> lock(mu_);
    dropReserveLocked();
  }

  uint64_t reserveLeft() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!prep_) return 0;
    const bool done = prep_->touched.load(std::memory_order_acquire) == prep_->size;
    if (!done && !prep_->stopped.load(std::memory_order_relaxed)) return 0;
    size_t left = prep_->size - reserveUsed_;
    if (reserveUsed_ < skipEnd_) left -= std::min(left, skipEnd_ - std::max(reserveUsed_, skipStart_));
    return left;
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
      freeBlock(it->second, it->first);
      free_.erase(it);
    }
  }

  // Stops the preparing thread. It checks the flag before each page and
  // publishes each page it wrote, so past the touched prefix it may still
  // write the one page it is on: blocks skip that page.
  void stopLocked() {
    if (!prep_ || prep_->stopped.load(std::memory_order_relaxed)) return;
    prep_->stopped.store(true, std::memory_order_seq_cst);
    const size_t touched = prep_->touched.load(std::memory_order_seq_cst);
    if (touched < prep_->size) {
      skipStart_ = touched;
      skipEnd_ = touched + 4096;
    }
  }

  // Unmaps what was not handed out. The skipped page stays mapped (the
  // preparing thread may be about to write it) but is given back
  // (MADV_DONTNEED): one page of address space per preparation that was
  // stopped early.
  void dropReserveLocked() {
    if (!prep_) return;
    stopLocked();
    char* base = prep_->base;
    const size_t size = prep_->size;
    auto unmap = [&](size_t from, size_t to) {
      if (to > from) ::munmap(base + from, to - from);
    };
    if (skipEnd_ > skipStart_ && reserveUsed_ < skipEnd_) {
      const size_t from = std::max(reserveUsed_, skipStart_);
      unmap(reserveUsed_, skipStart_);
      ::madvise(base + from, skipEnd_ - from, MADV_DONTNEED);
      unmap(skipEnd_, size);
    } else {
      unmap(reserveUsed_, size);
    }
    prep_.reset();
    reserveUsed_ = skipStart_ = skipEnd_ = 0;
  }

  std::mutex mu_;
  std::multimap<size_t, void*> free_;
  std::shared_ptr<Preparation> prep_;  // the reserve, while there is one
  size_t reserveUsed_ = 0;             // its prefix handed out
  size_t skipStart_ = 0, skipEnd_ = 0; // never handed out (stopped early)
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

void* cacheAcquire(size_t bytes, size_t& granted, bool& zeroed) { return cache().acquire(bytes, granted, zeroed); }
void cacheRelease(void* p, size_t granted) { cache().release(p, granted); }

MemorySnapshot memorySnapshot() { return cache().snapshot(); }
uint64_t getCacheLimit() { return cache().limit(); }
uint64_t setCacheLimit(uint64_t bytes) { return cache().setLimit(bytes); }
void clearCache() { cache().clear(); }

void prepareBuffers(uint64_t bytes) { prepareBuffers(bytes, cpuIdleNow()); }

void prepareBuffers(uint64_t bytes, bool inBackground) {
  const size_t size = (static_cast<size_t>(bytes) + 4095) / 4096 * 4096;
  if (size < kMapBytes) return;
  // Mapped, and its first page written, here: the background thread then
  // only takes faults inside this mapping, never the address-space lock,
  // and holds nothing that others wait for while it runs at idle priority.
  char* p = static_cast<char*>(mapBlock(size));
  if (!p) return;
  touchPages(p, 4096);
  auto prep = std::make_shared<Preparation>();
  prep->base = p;
  prep->size = size;
  prep->touched.store(4096);
  // No thread: nothing writes the mapping but its blocks' users, so all of
  // it serves blocks from the start.
  if (!inBackground) prep->stopped.store(true);
  // Adopted at once: a pass that starts before the preparing thread is done
  // (it runs only on otherwise idle CPUs) still takes its blocks from this
  // mapping, whose huge pages fault in 512 times fewer faults than fresh
  // small-page blocks would.
  cache().adoptReserve(prep);
  if (!inBackground) return;
  std::thread([prep] {
    // Only on a CPU that has nothing else to do: on a machine whose cores
    // are all busy loading, the first pass takes its own (huge-page)
    // faults instead.
    sched_param param{};
    ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param);
    volatile char* c = prep->base;
    for (size_t off = 4096; off < prep->size; off += 4096) {
      if (prep->stopped.load(std::memory_order_seq_cst)) break;
      c[off] = 0;
      prep->touched.store(off + 4096, std::memory_order_seq_cst);
    }
  }).detach();
}

void stopPreparingBuffers() { cache().stopPreparation(); }

void dropPreparedBuffers() { cache().dropReserve(); }

uint64_t preparedBytesLeft() { return cache().reserveLeft(); }
void faultIn(const std::vector<ByteRange>& ranges) {
  // The ranges cut at 2 MiB boundaries: a huge page is faulted in by one
  // task, not raced for by several.
  struct Window {
    char* begin;
    char* end;
  };
  std::vector<Window> windows;
  for (const ByteRange& r : ranges) {
    if (!r.data || r.size == 0) continue;
    char* p = static_cast<char*>(r.data);
    char* const end = p + r.size;
    while (p < end) {
      const uintptr_t next = (reinterpret_cast<uintptr_t>(p) / kHugePage + 1) * kHugePage;
      char* stop = std::min(end, reinterpret_cast<char*>(next));
      windows.push_back({p, stop});
      p = stop;
    }
  }
  parallelFor(static_cast<int64_t>(windows.size()), 1, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      // The window's first byte, then the start of each later 4 KiB page.
      char* p = windows[static_cast<size_t>(i)].begin;
      while (p < windows[static_cast<size_t>(i)].end) {
        __atomic_fetch_add(reinterpret_cast<unsigned char*>(p), static_cast<unsigned char>(0), __ATOMIC_RELAXED);
        p = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(p) / 4096 + 1) * 4096);
      }
    }
  });
}

void resetPeakMemory() { cache().resetPeak(); }
void synchronize() { std::atomic_thread_fence(std::memory_order_seq_cst); }

}  // namespace brintle::compute
