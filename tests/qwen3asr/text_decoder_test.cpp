/*
 * Checks the quantized text decoder and its key/value caches on a tiny random model. The cache
 * tests write blocks whose values encode their position, so lost, shifted or stale entries show up
 * by value, and they compare buffer addresses to tell reuse from reallocation. The model tests
 * take one full pass over a prompt as reference and require every other route to match it:
 * explicit mask, single tokens, continued pairs, preloaded or reserved caches, and stacked
 * projections. A cache's offset carries the position from call to call, so prompt pieces have to
 * be fed in order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "qwen3asr/text_decoder.h"
#include "tiny_network.h"

namespace brintle::qwen3asr {
namespace {

// Wraps the ids as a batch of one, shape [1, n].
Tensor ids(const std::vector<int32_t>& v) { return Tensor::fromInts(v, {1, static_cast<int64_t>(v.size())}); }

// Values here are O(1). Single rows go through an integer-activation matrix
// product, several rows through a float one: forms agree to about 1e-3.
constexpr float kTol = 2e-3f;

float maxDiff(const Tensor& a, const Tensor& b) {
  EXPECT_EQ(a.shape(), b.shape());
  return compute::maxAbsDiff(a, b);
}

// Each value tells where it belongs: with base 0, head 1, position 4, component 2 holds 104.02.
// Past 100 positions the heads overlap (head 0 at 100 equals head 1 at 0), so checks go by index
// as well as by value.
Tensor kvBlock(int64_t len, float base, int64_t heads = 2, int64_t dim = 4) {
  std::vector<float> v(static_cast<size_t>(heads * len * dim));
  for (int64_t h = 0; h < heads; ++h)
    for (int64_t p = 0; p < len; ++p)
      for (int64_t d = 0; d < dim; ++d) v[(h * len + p) * dim + d] = base + static_cast<float>(p) + 0.01f * d + 100 * h;
  return Tensor::fromFloats(v, {1, heads, len, dim});
}

TEST(TextLayerKVCache, GrowsInQuantaOfStep) {
  TextLayerKVCache cache(256);
  EXPECT_FALSE(cache.activeSlices().has_value());
  // Five positions round up to one step of 256, but the returned slices cover just the five in
  // use.
  auto [k0, v0] = cache.updateAndFetch(kvBlock(5, 0), kvBlock(5, 1000));
  EXPECT_EQ(cache.capacity(), 256);
  EXPECT_EQ(cache.offset(), 5);
  EXPECT_EQ(k0.shape(), (Shape{1, 2, 5, 4}));
  const void* buffer = cache.keys().raw();
  // 5 + 251 = 256 fills the buffer to its last position, which must not yet trigger growth.
  for (int i = 0; i < 251; ++i) cache.updateAndFetch(kvBlock(1, 5 + i), kvBlock(1, 1005 + i));
  EXPECT_EQ(cache.capacity(), 256);
  EXPECT_EQ(cache.keys().raw(), buffer);  // no reallocation while it fits
  // Position 257 needs a second step, so the capacity becomes 512 in a new buffer.
  auto [k1, v1] = cache.updateAndFetch(kvBlock(1, 256), kvBlock(1, 1256));
  EXPECT_EQ(cache.capacity(), 512);
  EXPECT_EQ(cache.offset(), 257);
  EXPECT_NE(cache.keys().raw(), buffer);
  // Every position kept its value through the copy: key p = p (+ head offset).
  const auto kv = k1.toFloats();
  for (int64_t h = 0; h < 2; ++h)
    for (int64_t p = 0; p < 257; ++p) ASSERT_FLOAT_EQ(kv[(h * 257 + p) * 4], p + 100.0f * h) << p;
  EXPECT_FLOAT_EQ(v1.toFloats()[256 * 4], 1256.0f);
  // Slices handed out earlier still show their positions.
  EXPECT_FLOAT_EQ(k0.toFloats()[4 * 4], 4.0f);
}

TEST(TextLayerKVCache, PreloadingAndStepFloor) {
  // 300 preloaded positions need two steps of 256.
  TextLayerKVCache loaded(kvBlock(300, 0), kvBlock(300, 7), 256);
  EXPECT_EQ(loaded.capacity(), 512);
  EXPECT_EQ(loaded.offset(), 300);
  auto act = loaded.activeSlices();
  ASSERT_TRUE(act.has_value());
  EXPECT_EQ(maxDiff(act->first, kvBlock(300, 0)), 0.0f);
  EXPECT_EQ(maxDiff(act->second, kvBlock(300, 7)), 0.0f);

  // A preload of length zero behaves like no preload: there are no active slices.
  TextLayerKVCache empty(kvBlock(0, 0), kvBlock(0, 0), 256);
  EXPECT_EQ(empty.offset(), 0);
  EXPECT_FALSE(empty.activeSlices().has_value());

  // A step below 16 is raised to 16, which is also the capacity that three positions get.
  TextLayerKVCache small(kvBlock(3, 0), kvBlock(3, 0), 4);
  EXPECT_EQ(small.step(), 16);
  EXPECT_EQ(small.capacity(), 16);
  EXPECT_EQ(TextLayerKVCache(1).step(), 16);
}

TEST(TextLayerKVCache, ResetKeepsTheGrownBuffersForTheNextGeneration) {
  TextLayerKVCache cache(256);
  // A first generation outgrows one step: the buffers grow once.
  cache.updateAndFetch(kvBlock(200, 0), kvBlock(200, 1000));
  // 200 + 100 passes 256, which forces the one growth whose buffers the cases below must keep
  // using.
  cache.updateAndFetch(kvBlock(100, 200), kvBlock(100, 1200));
  ASSERT_EQ(cache.capacity(), 512);
  const void* keys = cache.keys().raw();
  const void* values = cache.values().raw();

  struct Case {
    const char* name;
    int64_t preloaded;  // -1: plain reset
    int64_t appended;
  };
  // Every case fits in 512 positions: 320, 120 + 150 = 270, exactly 512, and 10. They run on the
  // same cache, so each one also has to hide what the case before left behind.
  const Case cases[] = {
      {"plain reset, then a long generation", -1, 320},
      {"preloaded prefix, then appended positions", 120, 150},
      {"preloaded prefix as long as the buffers", 512, 0},
      {"empty preload", 0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.preloaded < 0) {
      cache.reset();
    } else {
      cache.reset(kvBlock(c.preloaded, 5000), kvBlock(c.preloaded, 6000));
    }
    // Turns the -1 of a plain reset into a start at position 0.
    const int64_t start = std::max<int64_t>(c.preloaded, 0);
    EXPECT_EQ(cache.offset(), start);
    if (c.appended > 0) cache.updateAndFetch(kvBlock(c.appended, 7000), kvBlock(c.appended, 8000));
    const int64_t total = start + c.appended;
    EXPECT_EQ(cache.offset(), total);
    EXPECT_EQ(cache.capacity(), 512);
    EXPECT_EQ(cache.keys().raw(), keys);
    EXPECT_EQ(cache.values().raw(), values);
    auto act = cache.activeSlices();
    ASSERT_TRUE(act.has_value());
    // Positions hold the preload, then what was appended; nothing of the
    // earlier generation shows through.
    const auto k = act->first.toFloats();
    const auto v = act->second.toFloats();
    for (int64_t h = 0; h < 2; ++h) {
      for (int64_t p = 0; p < total; ++p) {
        // In the second case position 130 lies 10 past the preload of 120, so its key is 7010 in
        // head 0. Values were written 1000 higher than keys in both blocks.
        const float base = p < start ? 5000.0f + p : 7000.0f + (p - start);
        ASSERT_FLOAT_EQ(k[(h * total + p) * 4], base + 100.0f * h) << p;
        ASSERT_FLOAT_EQ(v[(h * total + p) * 4], base + 1000.0f + 100.0f * h) << p;
      }
    }
  }

  // A generation longer than the kept buffers grows them again, keeping its
  // own positions; keys of another layout replace them.
  cache.reset(kvBlock(10, 0), kvBlock(10, 0));
  // 10 + 600 = 610 positions round up to three steps, 768.
  cache.updateAndFetch(kvBlock(600, 10), kvBlock(600, 10));
  EXPECT_EQ(cache.capacity(), 768);
  // The appended block starts at base 10, so the numbering runs on and position 609 holds 609.
  EXPECT_FLOAT_EQ(cache.activeSlices()->first.toFloats()[609 * 4], 609.0f);
  // Four heads do not fit buffers made for two, so new ones of a single step are made for the
  // three positions.
  cache.reset(kvBlock(3, 0, /*heads=*/4), kvBlock(3, 0, 4));
  EXPECT_EQ(cache.keys().dim(1), 4);
  EXPECT_EQ(cache.capacity(), 256);
  EXPECT_EQ(cache.offset(), 3);
}

// The fixed seed gives every test the same two-layer model, so results from separate passes within
// a test can be compared.
class DecoderTest : public ::testing::Test {
 protected:
  DecoderTest() : model(testing::tinyTextConfig()) { testing::randomizeDecoder(model, 9); }
  QuantizedTextModel model;
};

TEST_F(DecoderTest, MakeKVCache) {
  // The requested step of 4 is raised to the minimum of 16 here as well.
  auto caches = model.makeKVCache(4);
  ASSERT_EQ(caches.size(), 2u);
  for (auto& c : caches) {
    EXPECT_EQ(c->step(), 16);
    EXPECT_EQ(c->offset(), 0);
  }
  auto [h, pairs] = model(ids({1, 2, 3}), std::nullopt);
  auto pre = model.makeKVCache(pairs, 256);
  for (auto& c : pre) EXPECT_EQ(c->offset(), 3);
  // One pair for two layers: a list that does not cover every layer is ignored as a whole, so even
  // the first cache starts empty.
  std::vector<KVPair> shorter(pairs.begin(), pairs.begin() + 1);
  for (auto& c : model.makeKVCache(shorter, 256)) {
    EXPECT_EQ(c->offset(), 0);
    EXPECT_FALSE(c->activeSlices().has_value());
  }
  for (auto& c : model.makeKVCache(std::vector<KVPair>{}, 256)) EXPECT_EQ(c->offset(), 0);
}

// Room made for a pass keeps what the caches hold and takes every write of
// the pass without new buffers; snapshots equal the positions they copy.
TEST_F(DecoderTest, ReservedCachesAndSnapshots) {
  const std::vector<int32_t> prompt{3, 14, 15, 9, 26, 5, 35};
  auto [full, pairs] = model(ids(prompt), std::nullopt);
  auto caches = model.makeKVCache(16);
  model.callWithKVCache(ids({3, 14, 15}), std::nullopt, std::nullopt, caches);
  // Taken as a copy so that the comparison does not depend on the cache's own buffer.
  const Tensor before = caches[1]->activeSlices()->first.copy();

  model.reserveKVCache(caches, 40);
  std::vector<const void*> buffers;
  for (auto& c : caches) {
    // Room for 40 positions in steps of 16 makes 48.
    EXPECT_EQ(c->capacity(), 48);
    EXPECT_EQ(c->offset(), 3);
    buffers.push_back(c->keys().raw());
  }
  EXPECT_LT(maxDiff(caches[1]->activeSlices()->first, before), 1e-7f);
  model.reserveKVCache(caches, 20);  // already room: nothing changes
  EXPECT_EQ(caches[0]->keys().raw(), buffers[0]);

  // The remaining four tokens bring the caches to 7 positions, well inside the reserved room, so
  // the addresses recorded above must not change.
  Tensor rest = model.callWithKVCache(ids({9, 26, 5, 35}), std::nullopt, std::nullopt, caches);
  EXPECT_LT(maxDiff(rest, full.slice(1, 3, 7)), kTol);
  for (size_t i = 0; i < caches.size(); ++i) {
    EXPECT_EQ(caches[i]->keys().raw(), buffers[i]) << i;
    EXPECT_LT(maxDiff(caches[i]->activeSlices()->second, pairs[i].second), kTol) << i;
  }

  // A snapshot may be shorter than what is held: the first 5 of 7 positions.
  auto snap = snapshotKVCaches(caches, 5);
  ASSERT_TRUE(snap.has_value());
  ASSERT_EQ(snap->size(), caches.size());
  for (size_t i = 0; i < caches.size(); ++i) {
    EXPECT_EQ((*snap)[i].first.shape(), (Shape{1, 2, 5, 16}));
    EXPECT_EQ(maxDiff((*snap)[i].first, caches[i]->keys().slice(2, 0, 5)), 0.0f) << i;
    EXPECT_EQ(maxDiff((*snap)[i].second, caches[i]->values().slice(2, 0, 5)), 0.0f) << i;
  }
  // The limit is the 7 positions in use, not the capacity of 48.
  EXPECT_FALSE(snapshotKVCaches(caches, 8).has_value());  // more than the caches hold
  EXPECT_FALSE(snapshotKVCaches(caches, 0).has_value());
  EXPECT_FALSE(snapshotKVCaches({}, 3).has_value());

  // A cache emptied for a new pass gets room without copying old positions.
  for (auto& c : caches) c->reset();
  model.reserveKVCache(caches, 100);
  // 100 rounds up to seven steps of 16, and the offset stays at 0 because reserving room adds no
  // positions.
  EXPECT_EQ(caches[0]->capacity(), 112);
  EXPECT_EQ(caches[0]->offset(), 0);
}

TEST(MaskMode, ChosenFromMaskAndLength) {
  // A single token has no later token in its call to hide, so no mask is needed; longer calls
  // default to causal.
  EXPECT_EQ(AttentionMaskMode::forCall(std::nullopt, 1).mode, compute::MaskMode::None);
  EXPECT_EQ(AttentionMaskMode::forCall(std::nullopt, 7).mode, compute::MaskMode::Causal);
  // An explicit mask wins even for a single token.
  EXPECT_EQ(AttentionMaskMode::forCall(Tensor::zeros(DType::Float32, {1, 1, 1, 1}), 1).mode,
            compute::MaskMode::Additive);
}

TEST_F(DecoderTest, AllCallFormsAgree) {
  const std::vector<int32_t> prompt{3, 14, 15, 9, 26, 5, 35};
  auto [full, pairs] = model(ids(prompt), std::nullopt);
  ASSERT_EQ(full.shape(), (Shape{1, 7, 64}));
  ASSERT_EQ(pairs.size(), 2u);
  // One batch, 2 key/value heads, 7 positions, 16 values per head.
  EXPECT_EQ(pairs[0].first.shape(), (Shape{1, 2, 7, 16}));

  // An explicit causal additive mask equals the default causal mode.
  std::vector<float> m(49);
  // Row i may see columns up to i; later ones get -1e9, which leaves them practically no weight
  // after the softmax.
  for (int i = 0; i < 7; ++i)
    for (int j = 0; j < 7; ++j) m[i * 7 + j] = j <= i ? 0.0f : -1e9f;
  auto [masked, p2] = model(ids(prompt), std::nullopt, Tensor::fromFloats(m, {1, 1, 7, 7}));
  EXPECT_LT(maxDiff(masked, full), kTol);

  // Token by token through a growing cache.
  auto caches = model.makeKVCache(16);
  for (size_t i = 0; i < prompt.size(); ++i) {
    // Just one id goes in each time; everything earlier has to come from the caches.
    Tensor h = model.callWithKVCache(ids({prompt[i]}), std::nullopt, std::nullopt, caches);
    EXPECT_LT(maxDiff(h.reshape({64}), full.slice(1, i, i + 1).reshape({64})), kTol) << i;
  }
  EXPECT_EQ(caches[0]->offset(), 7);
  EXPECT_LT(maxDiff(caches[1]->activeSlices()->first, pairs[1].first), kTol);

  // Pair form continued from a prefix, and a preloaded cache.
  auto [h3, pre] = model(ids({3, 14, 15}), std::nullopt);
  // Passing the pairs of the first three tokens continues the prompt, and the returned pairs cover
  // old and new positions, 3 + 4 = 7.
  auto [h4, all] = model(ids({9, 26, 5, 35}), std::nullopt, std::nullopt, pre);
  EXPECT_LT(maxDiff(h4, full.slice(1, 3, 7)), kTol);
  EXPECT_EQ(all[0].first.dim(2), 7);
  auto loaded = model.makeKVCache(pre, 256);
  // Goes in through embeddings rather than ids, so this covers the preloaded cache and the second
  // input form at once.
  Tensor h5 = model.callWithKVCache(std::nullopt, model.embeddings(ids({9, 26, 5, 35})), std::nullopt, loaded);
  EXPECT_LT(maxDiff(h5, full.slice(1, 3, 7)), kTol);

  // Embeddings take precedence over ids.
  auto [h6, p6] = model(ids({1, 1, 1, 1, 1, 1, 1}), model.embeddings(ids(prompt)));
  EXPECT_LT(maxDiff(h6, full), 1e-6f);
}

TEST_F(DecoderTest, EmbeddingAndOutputHeadUseTheSameTable) {
  const Tensor table = compute::dequantize(model.embedTokens.table);  // [50, 64]
  // Ids without a batch axis give rows without one. 0 and 49 are the ends of the 50-entry table.
  Tensor e = model.embeddings(Tensor::fromInts({7, 0, 49}, {3}));
  ASSERT_EQ(e.shape(), (Shape{3, 64}));
  EXPECT_LT(maxDiff(e.slice(0, 0, 1), table.slice(0, 7, 8)), 1e-6f);
  EXPECT_LT(maxDiff(e.slice(0, 2, 3), table.slice(0, 49, 50)), 1e-6f);
  std::mt19937 rng(2);
  Tensor h = testing::randomTensor(rng, {2, 64}, 1.0f);
  Tensor logits = model.embedTokens.asLinear(h);
  ASSERT_EQ(logits.shape(), (Shape{2, 50}));
  // The logits are each hidden row multiplied with every table row, so the quantized product must
  // match a float product with the dequantized table.
  EXPECT_LT(maxDiff(logits, compute::linear(h, table)), 1e-3f);
}

TEST_F(DecoderTest, StackedProjectionsGiveTheSameResults) {
  const std::vector<int32_t> prompt{3, 14, 15, 9, 26};
  auto [before, p0] = model(ids(prompt), std::nullopt);
  auto caches = model.makeKVCache(16);
  // One token on fresh caches takes the single-row product, which the longer prompt does not
  // reach; both are compared again after stacking.
  Tensor stepBefore = model.callWithKVCache(ids({7}), std::nullopt, std::nullopt, caches);
  const size_t bytes = model.parameterMemoryBytes();
  model.prepareFusedProjections();
  ASSERT_TRUE(model.layers[0].selfAttn.stackedQKV);
  ASSERT_TRUE(model.layers[1].stackedGateUp);
  // Stacking must not count the weights twice: the total stays the same.
  EXPECT_EQ(model.parameterMemoryBytes(), bytes);
  auto [after, p1] = model(ids(prompt), std::nullopt);
  EXPECT_LT(maxDiff(after, before), kTol);
  // The first caches already hold a token, so repeating the step needs new ones to start from
  // position 0.
  auto caches2 = model.makeKVCache(16);
  EXPECT_LT(maxDiff(model.callWithKVCache(ids({7}), std::nullopt, std::nullopt, caches2), stepBefore), kTol);
}

TEST_F(DecoderTest, ParameterMemoryAndClearing) {
  const size_t before = model.parameterMemoryBytes();
  EXPECT_GT(before, 0u);
  model.clearParameters();
  EXPECT_EQ(model.parameterMemoryBytes(), 0u);
}

TEST(DecoderDeathTest, NeitherIdsNorEmbeddings) {
  // The threadsafe style runs the test binary again for each death check instead of continuing in
  // a plain fork, which matters once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  QuantizedTextModel model(testing::tinyTextConfig());
  EXPECT_DEATH(model(std::nullopt, std::nullopt), "Either inputIds or inputsEmbeds must be provided");
  // The cached form has to stop with the same message as the pair form.
  EXPECT_DEATH(model.callWithKVCache(std::nullopt, std::nullopt, std::nullopt, model.makeKVCache()),
               "Either inputIds or inputsEmbeds must be provided");
}

TEST(DecoderPlaceholders, ShapedForTheCheckpoint) {
  QuantizedTextModel model(testing::tinyTextConfig(5));
  const auto& q = model.layers[0].selfAttn.qProj.matrix;
  // 64 weights of 5 bits take 320 bits, packed into 10 words of 32 bits per row.
  EXPECT_EQ(q.weight.shape(), (Shape{64, 64 * 5 / 32}));
  EXPECT_EQ(q.weight.dtype(), DType::UInt32);
  // One scale per row, so a single group spans all 64 columns.
  EXPECT_EQ(q.scales.shape(), (Shape{64, 1}));
  // This projection reads 128 inputs, so each row takes 128 * 5 / 32 = 20 words.
  EXPECT_EQ(model.layers[1].mlp.downProj.matrix.weight.shape(), (Shape{64, 128 * 5 / 32}));
  EXPECT_EQ(model.embedTokens.table.weight.shape(), (Shape{50, 10}));
}

}  // namespace
}  // namespace brintle::qwen3asr
