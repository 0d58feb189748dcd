#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <cstring>
#include <limits>
#include <vector>

#include "compute/buffer_cache.h"
#include "compute/ops.h"
#include "compute/tensor.h"

namespace brintle::compute {
namespace {

std::vector<float> iota(int64_t n, float start = 0.f) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
  return v;
}

TEST(Float16, ConversionTable) {
  struct Case {
    float f;
    uint16_t h;
  };
  const Case cases[] = {
      {0.0f, 0x0000},       {-0.0f, 0x8000},        {1.0f, 0x3c00},          {-2.0f, 0xc000},
      {65504.0f, 0x7bff},   {65520.0f, 0x7c00},     {1e6f, 0x7c00},          {-INFINITY, 0xfc00},
      {6.103515625e-05f, 0x0400},                    // smallest normal
      {5.960464477539063e-08f, 0x0001},              // smallest subnormal
      {2.98023223876953125e-08f, 0x0000},            // half of it: ties to even -> 0
      {3.0e-08f, 0x0001},                            // just above half -> rounds up
      {1.0009765625f, 0x3c01},                       // 1 + 2^-10
      {1.00048828125f, 0x3c00},                      // 1 + 2^-11: tie -> even (down)
      {1.00146484375f, 0x3c02},                      // 1 + 3*2^-11: tie -> even (up)
      {0.333333343f, 0x3555},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(floatToF16(c.f), c.h) << c.f;
  }
  // every finite half value survives a round trip through float
  for (uint32_t h = 0; h < 0x10000; ++h) {
    if ((h & 0x7c00) == 0x7c00 && (h & 0x3ff)) {
      EXPECT_TRUE(std::isnan(f16ToFloat(static_cast<uint16_t>(h))));
      continue;
    }
    ASSERT_EQ(floatToF16(f16ToFloat(static_cast<uint16_t>(h))), h) << h;
  }
  EXPECT_TRUE(std::isnan(f16ToFloat(floatToF16(NAN))));
}

TEST(BFloat16, RoundsToNearestEven) {
  EXPECT_EQ(floatToBf16(1.0f), 0x3f80);
  EXPECT_EQ(bf16ToFloat(0x3f80), 1.0f);
  uint32_t tieDown = 0x3f808000u, tieUp = 0x3f818000u, above = 0x3f808001u;
  float f;
  std::memcpy(&f, &tieDown, 4);
  EXPECT_EQ(floatToBf16(f), 0x3f80);
  std::memcpy(&f, &tieUp, 4);
  EXPECT_EQ(floatToBf16(f), 0x3f82);
  std::memcpy(&f, &above, 4);
  EXPECT_EQ(floatToBf16(f), 0x3f81);
  EXPECT_TRUE(std::isnan(bf16ToFloat(floatToBf16(NAN))));
}

TEST(Tensor, ViewsShareStorageAndCopyOnDemand) {
  Tensor t = Tensor::fromFloats(iota(24), {2, 3, 4});
  Tensor s = t.slice(2, 1, 4, 2);  // columns 1, 3
  EXPECT_EQ(s.shape(), (Shape{2, 3, 2}));
  EXPECT_FALSE(s.isContiguous());
  EXPECT_EQ(s.toFloats(), (std::vector<float>{1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23}));
  // writes through the parent are visible in the view (no copy was made)
  t.data<float>()[5] = 100.f;
  EXPECT_EQ(s.toFloats()[2], 100.f);

  Tensor tr = t.transpose({2, 0, 1});
  EXPECT_EQ(tr.shape(), (Shape{4, 2, 3}));
  Tensor c = tr.contiguous();
  EXPECT_TRUE(c.isContiguous());
  auto cv = c.toFloats();
  for (int64_t i = 0; i < 4; ++i)
    for (int64_t j = 0; j < 2; ++j)
      for (int64_t k = 0; k < 3; ++k)
        EXPECT_EQ(cv[(i * 2 + j) * 3 + k], t.toFloats()[(j * 3 + k) * 4 + i]);

  Tensor r = t.reshape({6, -1});
  EXPECT_EQ(r.shape(), (Shape{6, 4}));
  EXPECT_EQ(r.raw(), t.raw());
  // reshape of a non-contiguous view copies
  Tensor rr = tr.reshape({8, 3});
  EXPECT_NE(rr.raw(), t.raw());
  EXPECT_EQ(rr.toFloats(), cv);

  Tensor e = t.expandDims(1);
  EXPECT_EQ(e.shape(), (Shape{2, 1, 3, 4}));
  EXPECT_EQ(e.squeeze(1).shape(), t.shape());
  EXPECT_THROW(t.squeeze(0), std::invalid_argument);
  EXPECT_THROW(t.reshape({5, 5}), std::invalid_argument);

  // negative and clamped slice bounds, empty slices
  Tensor last = t.slice(-1, -2, 100);
  EXPECT_EQ(last.shape(), (Shape{2, 3, 2}));
  EXPECT_EQ(t.slice(0, 2, 1).numel(), 0);
  // a strided slice of a strided slice
  Tensor ss = t.slice(1, 0, 3, 2).slice(2, 3, 4);
  EXPECT_EQ(ss.toFloats(), (std::vector<float>{3, 11, 15, 23}));
}

TEST(Tensor, AstypeConversions) {
  std::vector<float> v = {0.f, 1.5f, -2.25f, 1000.f, 3.0e-5f};
  Tensor f = Tensor::fromFloats(v, {5});
  Tensor h = f.astype(DType::Float16);
  EXPECT_EQ(h.dtype(), DType::Float16);
  for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(h.data<uint16_t>()[i], floatToF16(v[i]));
  Tensor b = h.astype(DType::BFloat16);
  for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(b.data<uint16_t>()[i], floatToBf16(f16ToFloat(floatToF16(v[i]))));
  Tensor back = b.astype(DType::Float16).astype(DType::Float32);
  EXPECT_NEAR(back.toFloats()[2], -2.25f, 1e-6);
  EXPECT_EQ(Tensor::fromFloats({1.9f, -2.9f}, {2}).astype(DType::Int32).toInts(), (std::vector<int32_t>{1, -2}));
  EXPECT_EQ(Tensor::fromInts({7, -3}, {2}).toFloats(), (std::vector<float>{7.f, -3.f}));
  // long arrays take the vector kernels: compare with the scalar conversion
  std::vector<float> big(1001);
  for (size_t i = 0; i < big.size(); ++i) big[i] = std::sin(static_cast<float>(i)) * 300.f;
  Tensor bh = Tensor::fromFloats(big, {1001}).astype(DType::Float16);
  for (size_t i = 0; i < big.size(); ++i) ASSERT_EQ(bh.data<uint16_t>()[i], floatToF16(big[i])) << i;
  auto bf = bh.toFloats();
  for (size_t i = 0; i < big.size(); ++i) ASSERT_EQ(bf[i], f16ToFloat(floatToF16(big[i])));
  Tensor bb = Tensor::fromFloats(big, {1001}).astype(DType::BFloat16).astype(DType::Float16);
  for (size_t i = 0; i < big.size(); ++i) ASSERT_EQ(bb.data<uint16_t>()[i], floatToF16(bf16ToFloat(floatToBf16(big[i])))) << i;
}

TEST(BufferCache, CountsActiveCachedAndPeakBytes) {
  clearCache();
  uint64_t oldLimit = setCacheLimit(uint64_t{1} << 30);
  MemorySnapshot s0 = memorySnapshot();
  resetPeakMemory();
  const int64_t n = 1 << 18;  // 1 MiB of floats
  {
    Tensor a = Tensor::empty(DType::Float32, {n});
    MemorySnapshot s1 = memorySnapshot();
    EXPECT_GE(s1.activeBytes, s0.activeBytes + n * 4);
    EXPECT_GE(s1.peakBytes, s1.activeBytes);
    Tensor view = a.slice(0, 10, 20);  // views allocate nothing
    EXPECT_EQ(memorySnapshot().activeBytes, s1.activeBytes);
  }
  MemorySnapshot s2 = memorySnapshot();
  EXPECT_EQ(s2.activeBytes, s0.activeBytes);
  EXPECT_GE(s2.cacheBytes, s0.cacheBytes + n * 4);  // freed block kept for reuse
  EXPECT_GE(s2.peakBytes, s0.activeBytes + n * 4);
  {
    Tensor again = Tensor::empty(DType::Float32, {n});  // served from the cache
    EXPECT_EQ(memorySnapshot().cacheBytes, s2.cacheBytes - (memorySnapshot().activeBytes - s0.activeBytes));
  }
  // shrinking the limit evicts at once; a zero limit keeps nothing
  EXPECT_EQ(setCacheLimit(0), uint64_t{1} << 30);
  EXPECT_EQ(getCacheLimit(), 0u);
  EXPECT_EQ(memorySnapshot().cacheBytes, 0u);
  { Tensor t = Tensor::empty(DType::Float32, {n}); }
  EXPECT_EQ(memorySnapshot().cacheBytes, 0u);
  setCacheLimit(uint64_t{1} << 30);
  { Tensor t = Tensor::empty(DType::Float32, {n}); }
  EXPECT_GT(memorySnapshot().cacheBytes, 0u);
  clearCache();
  EXPECT_EQ(memorySnapshot().cacheBytes, 0u);
  setCacheLimit(oldLimit);
}

// zeros() skips writing blocks that are fresh from the system; a block handed
// back by the cache still holds its last contents and must be cleared.
// Sizes: below the own-mapping size, one mapped block, one with huge pages.
TEST(BufferCache, ZerosAreZeroWhetherFreshOrReused) {
  const uint64_t oldLimit = setCacheLimit(uint64_t{1} << 30);
  for (int64_t n : {int64_t{1000}, int64_t{300} << 10, int64_t{3} << 20}) {
    SCOPED_TRACE(n);
    clearCache();
    auto allZero = [](const Tensor& t) {
      const float* p = t.data<float>();
      for (int64_t i = 0; i < t.numel(); ++i)
        if (p[i] != 0.f) return false;
      return true;
    };
    {
      Tensor fresh = Tensor::zeros(DType::Float32, {n / 4});
      EXPECT_TRUE(allZero(fresh));
      std::memset(fresh.raw(), 0x5a, fresh.nbytes());
    }
    ASSERT_GT(memorySnapshot().cacheBytes, 0u);  // the dirty block waits in the cache
    Tensor reused = Tensor::zeros(DType::Float32, {n / 4});
    EXPECT_EQ(memorySnapshot().cacheBytes, 0u);  // ... and came back
    EXPECT_TRUE(allZero(reused));
  }
  clearCache();
  setCacheLimit(oldLimit);
}

// Prepared memory: fresh blocks are cut from it (zero, usable, freed one by
// one like any other) until it is used up or dropped.
TEST(BufferCache, PreparedMemoryServesFreshBlocksUntilDropped) {
  clearCache();
  dropPreparedBuffers();
  const uint64_t mib = uint64_t{1} << 20;
  prepareBuffers(mib);
  for (int i = 0; i < 1000 && preparedBytesLeft() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(preparedBytesLeft(), mib);
  {
    Tensor a = Tensor::zeros(DType::Float32, {int64_t{128} << 10});  // 512 KiB
    EXPECT_EQ(preparedBytesLeft(), mib / 2);
    const float* p = a.data<float>();
    EXPECT_TRUE(std::all_of(p, p + a.numel(), [](float v) { return v == 0.f; }));
    Tensor b = Tensor::empty(DType::Float32, {int64_t{96} << 10});  // 384 KiB
    EXPECT_EQ(preparedBytesLeft(), mib / 8);
    std::memset(a.raw(), 1, a.nbytes());
    std::memset(b.raw(), 2, b.nbytes());
    Tensor c = Tensor::empty(DType::Float32, {int64_t{64} << 10});  // does not fit: mapped on its own
    EXPECT_EQ(preparedBytesLeft(), mib / 8);
    Tensor small = Tensor::empty(DType::Float32, {16});  // small blocks never come from it
    EXPECT_EQ(preparedBytesLeft(), mib / 8);
  }
  clearCache();  // unmaps the cut blocks one by one
  dropPreparedBuffers();
  EXPECT_EQ(preparedBytesLeft(), 0u);
  // A second preparation replaces the first, whichever thread ends first.
  prepareBuffers(2 * mib);
  prepareBuffers(mib);
  for (int i = 0; i < 1000 && preparedBytesLeft() != mib; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(preparedBytesLeft(), mib);
  dropPreparedBuffers();
  Tensor again = Tensor::zeros(DType::Float32, {int64_t{128} << 10});
  EXPECT_EQ(again.data<float>()[1000], 0.f);
}


// Prepared without a background thread (every CPU was busy): the whole
// mapping serves zero blocks at once, and nothing else writes it.
TEST(BufferCache, PreparationWithoutThreadServesAllOfItAtOnce) {
  clearCache();
  dropPreparedBuffers();
  const uint64_t mib = uint64_t{1} << 20;
  prepareBuffers(4 * mib, false);
  EXPECT_EQ(preparedBytesLeft(), 4 * mib);
  {
    std::vector<Tensor> blocks;
    for (int i = 0; i < 4; ++i) {
      blocks.push_back(Tensor::zeros(DType::Float32, {int64_t{256} << 10}));  // 1 MiB each
      EXPECT_EQ(preparedBytesLeft(), (3 - static_cast<uint64_t>(i)) * mib);
      const float* p = blocks.back().data<float>();
      ASSERT_TRUE(std::all_of(p, p + blocks.back().numel(), [](float v) { return v == 0.f; }));
      std::memset(blocks.back().raw(), 20 + i, blocks.back().nbytes());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < 4; ++i) {
      const auto* b = static_cast<const unsigned char*>(blocks[static_cast<size_t>(i)].raw());
      ASSERT_TRUE(std::all_of(b, b + mib, [&](unsigned char v) { return v == 20 + i; })) << "block " << i;
    }
  }
  clearCache();
  dropPreparedBuffers();
  EXPECT_EQ(preparedBytesLeft(), 0u);
}

// A preparation stopped before its thread got far (a pass that starts while
// the CPUs are busy) still serves fresh blocks from the rest of its mapping:
// zero, writable, distinct, never the page the thread may still write; and
// dropping it then is safe. Repeated, so the stop lands at different points.
TEST(BufferCache, StoppedPreparationStillServesFreshBlocks) {
  const int64_t mib = int64_t{1} << 20;
  for (int round = 0; round < 12; ++round) {
    clearCache();
    prepareBuffers(32 * mib);
    if (round % 3 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (round % 3 == 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stopPreparingBuffers();
    uint64_t left = preparedBytesLeft();
    ASSERT_GE(left, static_cast<uint64_t>(32 * mib - 4096)) << "round " << round;
    std::vector<Tensor> blocks;
    for (int i = 0; i < 8; ++i) {
      blocks.push_back(Tensor::zeros(DType::Float32, {mib / 4}));
      const uint64_t now = preparedBytesLeft();
      EXPECT_LE(now + static_cast<uint64_t>(mib), left) << "round " << round << " block " << i;
      left = now;
      const float* p = blocks.back().data<float>();
      ASSERT_TRUE(std::all_of(p, p + blocks.back().numel(), [](float v) { return v == 0.f; }));
      std::memset(blocks.back().raw(), 10 + i, blocks.back().nbytes());
    }
    for (int i = 0; i < 8; ++i) {
      const auto* b = static_cast<const unsigned char*>(blocks[static_cast<size_t>(i)].raw());
      const size_t n = blocks[static_cast<size_t>(i)].nbytes();
      ASSERT_TRUE(std::all_of(b, b + n, [&](unsigned char v) { return v == 10 + i; })) << "block " << i;
    }
    dropPreparedBuffers();
    EXPECT_EQ(preparedBytesLeft(), 0u);
    blocks.clear();
  }
  clearCache();
}


// Blocks between 256 KiB and a huge page are cut from shared mappings: fresh
// ones are zero and distinct across the mappings' boundaries, and unmapping
// some (no cache to keep them) leaves their neighbours intact.
TEST(BufferCache, MidSizeBlocksAreZeroDistinctAndFreedAlone) {
  clearCache();
  dropPreparedBuffers();
  const uint64_t oldLimit = setCacheLimit(0);
  for (int64_t bytes : {int64_t{256} << 10, int64_t{768} << 10, (int64_t{2} << 20) - 4096}) {
    std::vector<Tensor> blocks;
    for (int i = 0; i < 60; ++i) {
      blocks.push_back(Tensor::zeros(DType::Int32, {bytes / 4}));
      const auto* p = static_cast<const unsigned char*>(blocks.back().raw());
      ASSERT_TRUE(std::all_of(p, p + bytes, [](unsigned char v) { return v == 0; })) << bytes << " block " << i;
      std::memset(blocks.back().raw(), i + 1, static_cast<size_t>(bytes));
    }
    for (size_t i = 0; i < blocks.size(); i += 2) blocks[i] = Tensor();  // unmapped at once (limit 0)
    for (size_t i = 1; i < blocks.size(); i += 2) {
      const auto* p = static_cast<const unsigned char*>(blocks[i].raw());
      ASSERT_TRUE(std::all_of(p, p + bytes, [&](unsigned char v) { return v == static_cast<unsigned char>(i + 1); }))
          << bytes << " block " << i;
    }
  }
  setCacheLimit(oldLimit);
}

// Fresh memory is resident after faultIn and every byte keeps its value,
// for ranges that start and end inside pages and cross 2 MiB boundaries.
TEST(BufferCache, FaultInMakesRangesResidentAndKeepsTheirBytes) {
  const size_t size = size_t{9} << 20;
  auto* base = static_cast<unsigned char*>(
      ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(base, MAP_FAILED);
  ::madvise(base, size, MADV_NOHUGEPAGE);  // page by page, so residency shows per 4 KiB
  // Written bytes in a page the ranges start in and in one they end in.
  base[4096 + 100] = 7;
  base[(size_t{5} << 20) + 4095] = 9;
  const std::vector<ByteRange> ranges{{base + 4096 + 100, (size_t{5} << 20) - 100},  // crosses two 2 MiB marks
                                      {nullptr, 64},
                                      {base + (size_t{6} << 20), 0},
                                      {base + (size_t{7} << 20) + 1, 3 * 4096}};
  faultIn(ranges);
  std::vector<unsigned char> resident(size / 4096);
  ASSERT_EQ(::mincore(base, size, resident.data()), 0);
  auto isResident = [&](size_t offset) { return (resident[offset / 4096] & 1) != 0; };
  for (size_t off = 4096; off < (size_t{5} << 20) + 4096; off += 4096) ASSERT_TRUE(isResident(off)) << off;
  for (size_t off = (size_t{7} << 20); off < (size_t{7} << 20) + 4 * 4096; off += 4096) ASSERT_TRUE(isResident(off)) << off;
  EXPECT_FALSE(isResident(0));
  EXPECT_FALSE(isResident(size_t{6} << 20));  // the empty range
  EXPECT_FALSE(isResident((size_t{7} << 20) + 4 * 4096));
  EXPECT_EQ(base[4096 + 100], 7);
  EXPECT_EQ(base[(size_t{5} << 20) + 4095], 9);
  EXPECT_TRUE(std::all_of(base + 4096 + 101, base + (size_t{5} << 20) + 4095, [](unsigned char v) { return v == 0; }));
  ::munmap(base, size);
}

}  // namespace
}  // namespace brintle::compute
