// QuantizedTextModel: the decoder-only transformer of the recognizer, every
// matrix (embedding table included) stored affine-quantized (4, 5 or 8 bits,
// groups of 64) and multiplied in packed form.
//
// Per layer (0.6B preset, H = 1024): h -> RMSNorm -> q [16 heads x 128],
// k, v [8 heads x 128] (grouped-query attention, query head h reads key/value
// head h / 2), per-head RMS norms on q and k, rotary positions at the cache
// offset, attention, o_proj back to H; then r = h + a, out = r +
// down(SiLU(gate(n)) * up(n)) with n = RMSNorm(r) (the residual, norm and
// gated block run fused). The final RMS norm gives the hidden states; logits
// come from the embedding table used as output head (asLinear).
//
// TextLayerKVCache keeps the keys and values of one layer in buffers that grow
// in quanta of `step` positions, so single-token steps write in place. A
// cache can be reset for the next generation and keeps its buffers, so a
// caller that decodes again and again (the recognizer, about once a second)
// allocates them once and grows them only when a generation outgrows them.
//
// Not thread-safe: a model and its caches are used from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "qwen3asr/config.h"
#include "qwen3asr/layers.h"

namespace brintle::qwen3asr {

using KVPair = std::pair<Tensor, Tensor>;  // keys, values [B, kvHeads, S, headDim]

// None, causal, or an explicit additive array broadcastable to [B, heads, L, S].
struct AttentionMaskMode {
  compute::MaskMode mode = compute::MaskMode::None;
  Tensor array;

  static AttentionMaskMode none() { return {}; }
  static AttentionMaskMode causal() { return {compute::MaskMode::Causal, Tensor()}; }
  static AttentionMaskMode additive(Tensor a) { return {compute::MaskMode::Additive, std::move(a)}; }
  // The mode a call without an explicit mask gets: causal for L != 1, none for one position.
  static AttentionMaskMode forCall(const std::optional<Tensor>& attentionMask, int64_t length);
};

class TextLayerKVCache {
 public:
  explicit TextLayerKVCache(int64_t step = 256);
  // Preloaded with keys/values [B, heads, L, headDim]; L < 1 leaves the cache empty.
  TextLayerKVCache(const Tensor& preloadedKeys, const Tensor& preloadedValues, int64_t step);

  // Appends k, v [B, kvHeads, L, headDim] at `offset` (growing the buffers to the
  // next multiple of step when needed) and returns the valid positions 0..offset+L.
  KVPair updateAndFetch(const Tensor& k, const Tensor& v);
  // Empties the cache (offset 0) and keeps its buffers for the next
  // generation. Slices handed out before a reset see what is written after it.
  void reset();
  // Empties the cache and preloads keys/values [B, heads, L, headDim] into
  // the kept buffers, which are replaced only when they are too small or of
  // another shape or type. L < 1 leaves the cache empty.
  void reset(const Tensor& preloadedKeys, const Tensor& preloadedValues);
  // The valid positions, or nothing when the cache is empty.
  std::optional<KVPair> activeSlices() const;
  // Whether the buffers hold `positions` positions of keys and values of
  // `dtype` laid out as `layout` [B, kvHeads, *, headDim].
  bool fits(compute::DType dtype, const Shape& layout, int64_t positions) const;
  // The shape of buffers for `positions` positions of `layout`: the
  // positions rounded up to the next multiple of step.
  Shape bufferShape(const Shape& layout, int64_t positions) const;
  // Takes `keys` and `values` (of one layout, zero past what is copied) as
  // its buffers, copying the cached positions into them when the layout is
  // the same and they are large enough, else emptying the cache.
  void adopt(Tensor keys, Tensor values);
  // Lets go of the buffers of an empty cache (offset 0), so that their
  // memory can serve the next ones; a cache that holds positions keeps them.
  void dropBuffersIfEmpty();

  int64_t offset() const { return offset_; }
  int64_t step() const { return step_; }
  int64_t capacity() const { return keys_.defined() ? keys_.dim(2) : 0; }
  const Tensor& keys() const { return keys_; }
  const Tensor& values() const { return values_; }

 private:
  // Makes the buffers hold at least `positions` positions of `layout`,
  // keeping the cached positions when the layout is the same.
  void reserve(compute::DType dtype, const Shape& layout, int64_t positions);

  Tensor keys_;
  Tensor values_;
  int64_t offset_ = 0;
  int64_t step_;
};

using KVCacheList = std::vector<std::shared_ptr<TextLayerKVCache>>;

// Copies of positions [0, length) of every layer's keys and values, made
// together on the pool (their fresh memory faulted in a huge page per
// task, then one copy per head); nothing when a cache holds fewer
// positions, their layouts differ, length < 1 or there are no caches.
std::optional<std::vector<KVPair>> snapshotKVCaches(const KVCacheList& caches, int64_t length);

class PreQuantizedEmbedding {
 public:
  PreQuantizedEmbedding() = default;
  PreQuantizedEmbedding(int64_t embeddingCount, int64_t dimensions, int64_t groupSize, int64_t bits);

  // ids of any shape (int32) -> ids.shape + [dimensions]; only the gathered rows are dequantized.
  Tensor operator()(const Tensor& ids) const;
  // hidden [..., dimensions] -> logits [..., embeddingCount].
  Tensor asLinear(const Tensor& hidden) const;
  void visit(const std::string& prefix, const ParameterVisitor& v);

  int64_t groupSize = 64;
  int64_t bits = 4;
  int64_t embeddingCount = 0;
  int64_t dimensions = 0;
  compute::QuantizedMatrix table;  // weight, scales, biases
};

struct QuantizedTextMLP {
  QuantizedLinear gateProj, upProj, downProj;
  void visit(const std::string& prefix, const ParameterVisitor& v);
};

struct QKV {
  Tensor q;  // [B, heads, L, headDim]
  Tensor k;  // [B, kvHeads, L, headDim]
  Tensor v;
};

class QuantizedTextAttention {
 public:
  QuantizedTextAttention() = default;
  explicit QuantizedTextAttention(const TextDecoderConfig& c);

  QKV projectQKV(const Tensor& x, int64_t offset) const;
  std::pair<Tensor, KVPair> operator()(const Tensor& x, const std::optional<Tensor>& attentionMask,
                                       const std::optional<KVPair>& cache) const;
  std::pair<Tensor, KVPair> callWithMaskMode(const Tensor& x, const AttentionMaskMode& mask,
                                             const std::optional<KVPair>& cache) const;
  Tensor callWithKVCache(const Tensor& x, const AttentionMaskMode& mask, TextLayerKVCache& cache) const;
  void visit(const std::string& prefix, const ParameterVisitor& v);

  int64_t numHeads = 0;
  int64_t numKVHeads = 0;
  int64_t headDim = 0;
  float scale = 0;
  float ropeTheta = 1e6f;
  QuantizedLinear qProj, kProj, vProj, oProj;
  RMSNorm qNorm, kNorm;
  // q, k and v computed as one stacked product (one pass over the input, one
  // parallel dispatch) when their matrices allow it; set when prepared.
  bool stackedQKV = false;
};

class QuantizedTextDecoderLayer {
 public:
  QuantizedTextDecoderLayer() = default;
  explicit QuantizedTextDecoderLayer(const TextDecoderConfig& c);

  std::pair<Tensor, KVPair> operator()(const Tensor& x, const std::optional<Tensor>& attentionMask,
                                       const std::optional<KVPair>& cache) const;
  std::pair<Tensor, KVPair> callWithMaskMode(const Tensor& x, const AttentionMaskMode& mask,
                                             const std::optional<KVPair>& cache) const;
  Tensor callWithKVCache(const Tensor& x, const AttentionMaskMode& mask, TextLayerKVCache& cache) const;
  // r = h + a; out = r + down(SiLU(gate(n)) * up(n)), n = postAttentionLayerNorm(r).
  Tensor postAttnMLP(const Tensor& h, const Tensor& a) const;
  void visit(const std::string& prefix, const ParameterVisitor& v);

  // Computes q/k/v and gate/up as stacked products from now on (see
  // stackedQKV) where their matrices allow it; nothing is copied. Idempotent.
  void prepareFusedProjections();
  void dropFusedProjections();

  QuantizedTextAttention selfAttn;
  QuantizedTextMLP mlp;
  RMSNorm inputLayerNorm;
  RMSNorm postAttentionLayerNorm;
  bool stackedGateUp = false;  // gate and up as one stacked product; set when prepared
};

namespace sdpa {
// q [B, heads, L, D], k/v [B, kvHeads, S, D] -> [B, L, heads*D].
Tensor attendAndMerge(const Tensor& q, const Tensor& k, const Tensor& v, float scale,
                      const AttentionMaskMode& mask);
}  // namespace sdpa

class QuantizedTextModel {
 public:
  explicit QuantizedTextModel(const TextDecoderConfig& config);
  QuantizedTextModel(const QuantizedTextModel&) = delete;
  QuantizedTextModel& operator=(const QuantizedTextModel&) = delete;

  // inputsEmbeds [B, L, hidden] takes precedence over inputIds [B, L]; with
  // neither the program stops ("Either inputIds or inputsEmbeds must be provided").
  // Returns the normalised hidden states and one (keys, values) pair per layer
  // holding the whole history.
  std::pair<Tensor, std::vector<KVPair>> operator()(const std::optional<Tensor>& inputIds,
                                                    const std::optional<Tensor>& inputsEmbeds,
                                                    const std::optional<Tensor>& attentionMask = std::nullopt,
                                                    const std::optional<std::vector<KVPair>>& cache = std::nullopt) const;
  // The same with one TextLayerKVCache per layer, updated in place.
  Tensor callWithKVCache(const std::optional<Tensor>& inputIds, const std::optional<Tensor>& inputsEmbeds,
                         const std::optional<Tensor>& attentionMask, const KVCacheList& cache) const;

  Tensor embeddings(const Tensor& ids) const { return embedTokens(ids); }
  KVCacheList makeKVCache(int64_t step = 256) const;
  // Preloaded from one pair per layer; a list of another length is ignored (empty caches).
  KVCacheList makeKVCache(const std::vector<KVPair>& prefix, int64_t step) const;
  // Gives every layer's cache room for `positions` positions before a pass
  // writes them, keeping what they hold. New buffers are faulted in on the
  // pool at once rather than by the layers' first writes, one after the
  // other on the calling thread.
  void reserveKVCache(const KVCacheList& caches, int64_t positions) const;

  const TextDecoderConfig& config() const { return config_; }

  void visitParameters(const ParameterVisitor& v);
  size_t parameterMemoryBytes();
  void clearParameters();
  // Called after the weights are installed: each layer's projections that
  // read the same input run as one stacked product.
  void prepareFusedProjections();

  PreQuantizedEmbedding embedTokens;
  std::vector<QuantizedTextDecoderLayer> layers;
  RMSNorm norm;

 private:
  Tensor inputStates(const std::optional<Tensor>& inputIds, const std::optional<Tensor>& inputsEmbeds) const;
  TextDecoderConfig config_;
};

}  // namespace brintle::qwen3asr
