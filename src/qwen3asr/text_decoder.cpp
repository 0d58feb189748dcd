// The quantized text decoder: KV caches, attention with RoPE, the gated
// feed-forward, the tied embedding and output head.
#include "qwen3asr/text_decoder.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compute/buffer_cache.h"
#include "compute/parallel.h"
#include "runtime/cancellation.h"
#include "qwen3asr/fused.h"

namespace brintle::qwen3asr {

namespace {

[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "Fatal error: %s\n", message);
  std::fflush(stderr);
  std::abort();
}

// For n >= 0 and step > 0: with step 256, 300 becomes 512, 512 stays 512 and 0 stays 0.
int64_t roundUp(int64_t n, int64_t step) { return (n + step - 1) / step * step; }

// Copies positions [0, count) of src [B, H, S, D] (any strides) into dst
// [B, H, cap, D] (contiguous) at position `at`.
void copyPositions(const Tensor& src, Tensor& dst, int64_t at) {
  // Packing the source puts each head's positions in one run, so a single memcpy per head is
  // enough. The caller must ensure that dst has the same element type and that at + count does not
  // exceed its capacity.
  Tensor s = src.contiguous();
  const int64_t b = s.dim(0), h = s.dim(1), count = s.dim(2), d = s.dim(3);
  const int64_t cap = dst.dim(2);
  const size_t es = compute::dtypeSize(s.dtype());
  const auto* from = static_cast<const uint8_t*>(s.raw());
  auto* to = static_cast<uint8_t*>(dst.raw());
  // Head rows are cap apart in dst but count apart in src: with cap 256, at 10 and count 3, head 2
  // goes from row 6 to row 522.
  for (int64_t bh = 0; bh < b * h; ++bh)
    std::memcpy(to + static_cast<size_t>((bh * cap + at) * d) * es,
                from + static_cast<size_t>(bh * count * d) * es, static_cast<size_t>(count * d) * es);
}

}  // namespace

// An explicit mask wins. A single new position may attend to everything cached before it and to
// itself, so it needs no mask; other lengths must hide later positions.
AttentionMaskMode AttentionMaskMode::forCall(const std::optional<Tensor>& attentionMask, int64_t length) {
  if (attentionMask) return additive(*attentionMask);
  return length != 1 ? causal() : none();
}

// ---------------------------------------------------------------- KV cache

TextLayerKVCache::TextLayerKVCache(int64_t step) : step_(std::max<int64_t>(step, 16)) {}

// Starts from a copy of the given prefix, or empty when reset finds it unusable. A step below 16
// is raised to 16.
TextLayerKVCache::TextLayerKVCache(const Tensor& preloadedKeys, const Tensor& preloadedValues, int64_t step)
    : step_(std::max<int64_t>(step, 16)) {
  reset(preloadedKeys, preloadedValues);
}

// Batch, heads and head size must match exactly, while capacity may be larger than asked.
// layout[2] is ignored; the wanted length comes in as positions.
bool TextLayerKVCache::fits(compute::DType dtype, const Shape& layout, int64_t positions) const {
  return keys_.defined() && values_.defined() && keys_.dtype() == dtype && values_.dtype() == dtype &&
         keys_.dim(0) == layout[0] && keys_.dim(1) == layout[1] && keys_.dim(3) == layout[3] &&
         keys_.dim(2) >= positions;
}

// Rounding capacity up to the step lets single-token appends reuse one buffer for up to step_
// positions before the next reallocation copies the history.
Shape TextLayerKVCache::bufferShape(const Shape& layout, int64_t positions) const {
  Shape shape = layout;
  shape[2] = roundUp(positions, step_);
  return shape;
}

// Switches to new buffers and carries the stored positions over when type, batch, heads and head
// size agree and they fit. Otherwise the cache becomes empty, so callers must read offset_ again
// afterwards. Room is checked on keys alone, so values must have the same shape.
void TextLayerKVCache::adopt(Tensor keys, Tensor values) {
  const bool keep = offset_ > 0 && keys_.defined() && values_.defined() && keys_.dtype() == keys.dtype() &&
                    values_.dtype() == values.dtype() && keys_.dim(0) == keys.dim(0) &&
                    keys_.dim(1) == keys.dim(1) && keys_.dim(3) == keys.dim(3) && keys.dim(2) >= offset_;
  // The copy reads the old buffers, so it has to come before keys_ and values_ are overwritten
  // below.
  if (keep) {
    copyPositions(keys_.slice(2, 0, offset_), keys, 0);
    copyPositions(values_.slice(2, 0, offset_), values, 0);
  } else {
    offset_ = 0;
  }
  keys_ = std::move(keys);
  values_ = std::move(values);
}

// Buffers that still hold positions are kept, because adopt needs them as the source when the
// cache grows.
void TextLayerKVCache::dropBuffersIfEmpty() {
  if (offset_ != 0) return;
  keys_ = Tensor();
  values_ = Tensor();
}

// positions is the total to hold, not the number to add. While the cache grows, old and new
// buffers exist side by side until adopt has copied.
void TextLayerKVCache::reserve(compute::DType dtype, const Shape& layout, int64_t positions) {
  if (fits(dtype, layout, positions)) return;
  const Shape shape = bufferShape(layout, positions);
  adopt(Tensor::zeros(dtype, shape), Tensor::zeros(dtype, shape));
}

// Rewinds without freeing, so the next pass reuses the buffers. Old contents stay in memory but
// are not handed out, since the slices end at offset_.
void TextLayerKVCache::reset() { offset_ = 0; }

void TextLayerKVCache::reset(const Tensor& preloadedKeys, const Tensor& preloadedValues) {
  // Zeroed before reserve, so that adopt does not carry old positions into a buffer about to be
  // overwritten. It also leaves the cache empty when the preload is undefined, not
  // four-dimensional or has no positions.
  offset_ = 0;
  if (!preloadedKeys.defined() || preloadedKeys.ndim() != 4 || preloadedKeys.dim(2) < 1) return;
  const int64_t len = preloadedKeys.dim(2);
  // Type and shape are taken from the keys alone; the values must match them, as copyPositions
  // does no checks.
  reserve(preloadedKeys.dtype(), preloadedKeys.shape(), len);
  copyPositions(preloadedKeys, keys_, 0);
  copyPositions(preloadedValues, values_, 0);
  offset_ = len;
}

KVPair TextLayerKVCache::updateAndFetch(const Tensor& k, const Tensor& v) {
  // With step 256, offset 250 and 10 new positions, 260 are needed: a 512-position buffer is made,
  // the 250 old ones are copied, and the new ones land at 250 to 259.
  reserve(k.dtype(), k.shape(), offset_ + k.dim(2));
  const int64_t prev = offset_;  // 0 when keys of another layout emptied the cache
  const int64_t need = prev + k.dim(2);
  copyPositions(k, keys_, prev);
  copyPositions(v, values_, prev);
  offset_ = need;
  // The slices cover history and new positions together, which is what attention needs as its keys
  // and values.
  return {keys_.slice(2, 0, need), values_.slice(2, 0, need)};
}

std::optional<KVPair> TextLayerKVCache::activeSlices() const {
  if (offset_ > 0 && keys_.defined() && values_.defined())
    return KVPair{keys_.slice(2, 0, offset_), values_.slice(2, 0, offset_)};
  return std::nullopt;
}

// Copies the first length positions of each layer into buffers of their own, so later updates to
// the caches leave the snapshot unchanged. It is all or nothing: one cache that is too short or
// laid out differently gives nullopt.
std::optional<std::vector<KVPair>> snapshotKVCaches(const KVCacheList& caches, int64_t length) {
  if (length < 1 || caches.empty() || !caches.front()->keys().defined()) return std::nullopt;
  const Tensor& first = caches.front()->keys();
  for (const auto& cache : caches) {
    if (cache->offset() < length) return std::nullopt;
    for (const Tensor* t : {&cache->keys(), &cache->values()}) {
      // One layout for all: the copy below runs over heads of every tensor at once.
      if (!t->defined() || t->dtype() != first.dtype() || t->dim(0) != first.dim(0) || t->dim(1) != first.dim(1) ||
          t->dim(3) != first.dim(3))
        return std::nullopt;
    }
  }
  // Sources and copies, two per layer; every source is [B, H, cap, D] contiguous.
  std::vector<const Tensor*> from;
  std::vector<Tensor> to;
  std::vector<compute::ByteRange> fresh;
  for (const auto& cache : caches) {
    for (const Tensor* t : {&cache->keys(), &cache->values()}) {
      Shape shape = t->shape();
      shape[2] = length;
      from.push_back(t);
      // Left uninitialised because the copy below fills it completely: its capacity is exactly
      // length.
      to.push_back(Tensor::empty(t->dtype(), shape));
      fresh.push_back({to.back().raw(), to.back().nbytes()});
    }
  }
  compute::faultIn(fresh);
  const int64_t heads = to.front().dim(0) * to.front().dim(1);
  // One work item is one head of one tensor, so items write separate ranges and need no lock. With
  // 8 heads, item 19 is tensor 2, the second layer's keys, head 3.
  compute::parallelFor(static_cast<int64_t>(to.size()) * heads, 1, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      const Tensor& src = *from[static_cast<size_t>(i / heads)];
      const Tensor& dst = to[static_cast<size_t>(i / heads)];
      const int64_t bh = i % heads, d = src.dim(3);
      const size_t es = compute::dtypeSize(src.dtype());
      // Source heads are spaced by the cache's own capacity and copied heads by length, so caches
      // of different capacity can be copied together.
      std::memcpy(static_cast<uint8_t*>(dst.raw()) + static_cast<size_t>(bh * length * d) * es,
                  static_cast<const uint8_t*>(src.raw()) + static_cast<size_t>(bh * src.dim(2) * d) * es,
                  static_cast<size_t>(length * d) * es);
    }
  });
  std::vector<KVPair> pairs;
  pairs.reserve(caches.size());
  // Tensors were pushed as keys then values per layer, so neighbours form a pair and the result
  // stays in layer order.
  for (size_t i = 0; i < to.size(); i += 2) pairs.emplace_back(std::move(to[i]), std::move(to[i + 1]));
  return pairs;
}

// ---------------------------------------------------------------- embedding

PreQuantizedEmbedding::PreQuantizedEmbedding(int64_t count, int64_t dims, int64_t group, int64_t bits_)
    : groupSize(group), bits(bits_), embeddingCount(count), dimensions(dims) {
  table.bits = static_cast<int>(bits_);
  table.groupSize = static_cast<int>(group);
  // One packed row per token id, in the same layout as a quantized linear weight; that is what
  // lets asLinear use the table as a matrix.
  table.weight = placeholder(DType::UInt32, {count, dims * bits_ / 32});
  table.scales = placeholder(DType::Float32, {count, dims / group});
  table.biases = placeholder(DType::Float32, {count, dims / group});
}

Tensor PreQuantizedEmbedding::operator()(const Tensor& ids) const { return compute::quantizedGather(table, ids); }

// Multiplies by the embedding table itself, giving one score per vocabulary entry. Replacing the
// table through visit therefore changes both input embedding and output head.
Tensor PreQuantizedEmbedding::asLinear(const Tensor& hidden) const { return compute::quantizedLinear(hidden, table); }

void PreQuantizedEmbedding::visit(const std::string& prefix, const ParameterVisitor& v) {
  v(prefix + ".weight", table.weight);
  v(prefix + ".scales", table.scales);
  v(prefix + ".biases", table.biases);
}

void QuantizedTextMLP::visit(const std::string& prefix, const ParameterVisitor& v) {
  gateProj.visit(prefix + ".gate_proj", v);
  upProj.visit(prefix + ".up_proj", v);
  downProj.visit(prefix + ".down_proj", v);
}

// ---------------------------------------------------------------- attention

namespace sdpa {

// The mask array is passed on in additive mode only; for the other modes the mode says enough.
Tensor attendAndMerge(const Tensor& q, const Tensor& k, const Tensor& v, float scale,
                      const AttentionMaskMode& mask) {
  Tensor o = compute::attention(q, k, v, scale, mask.mode,
                                mask.mode == compute::MaskMode::Additive ? &mask.array : nullptr);
  // Head count and length come from q, since k and v may have fewer heads and more positions. 16
  // heads of 64 over 5 positions merge from [B, 16, 5, 64] to [B, 5, 1024].
  const int64_t l = q.dim(2), heads = q.dim(1), d = q.dim(3);
  return o.transpose({0, 2, 1, 3}).reshape({-1, l, heads * d});
}

}  // namespace sdpa

// Keys and values are numKVHeads wide, so several query heads can share one of them. The norms
// work on a single head's headDim values, and a headDim of 64 gives a scale of 0.125.
QuantizedTextAttention::QuantizedTextAttention(const TextDecoderConfig& c)
    : numHeads(c.numHeads),
      numKVHeads(c.numKVHeads),
      headDim(c.headDim),
      scale(1.0f / std::sqrt(static_cast<float>(c.headDim))),
      ropeTheta(c.ropeTheta),
      qProj(QuantizedLinear::preQuantized(c.hiddenSize, c.numHeads * c.headDim, false, c.groupSize, c.bits)),
      kProj(QuantizedLinear::preQuantized(c.hiddenSize, c.numKVHeads * c.headDim, false, c.groupSize, c.bits)),
      vProj(QuantizedLinear::preQuantized(c.hiddenSize, c.numKVHeads * c.headDim, false, c.groupSize, c.bits)),
      oProj(QuantizedLinear::preQuantized(c.numHeads * c.headDim, c.hiddenSize, false, c.groupSize, c.bits)),
      qNorm(c.headDim, c.rmsNormEps),
      kNorm(c.headDim, c.rmsNormEps) {}

// offset is the number of positions already cached and becomes the rotary position of the first
// row of x, so new tokens continue the numbering instead of restarting at 0.
QKV QuantizedTextAttention::projectQKV(const Tensor& x, int64_t offset) const {
  const int64_t b = x.dim(0), l = x.dim(1);
  Tensor qp, kp, vp;
  if (stackedQKV) {
    const int64_t nq = numHeads * headDim, nk = numKVHeads * headDim;
    const compute::QuantizedMatrix* parts[] = {&qProj.matrix, &kProj.matrix, &vProj.matrix};
    Tensor all = compute::quantizedLinearStacked(x, parts);
    // The slices follow the order of parts. With 16 query heads, 8 key/value heads and headDim 64,
    // q takes columns 0 to 1023, k 1024 to 1535 and v 1536 to 2047.
    qp = all.slice(2, 0, nq);
    kp = all.slice(2, nq, nq + nk);
    vp = all.slice(2, nq + nk, nq + 2 * nk);
  } else {
    qp = qProj(x);
    kp = kProj(x);
    vp = vProj(x);
  }
  // The norm runs before the transpose, on rows already split by head, so each head is scaled on
  // its own. Values are neither normalised nor rotated.
  Tensor q = qNorm(qp.reshape({b, l, numHeads, headDim})).transpose({0, 2, 1, 3});
  Tensor k = kNorm(kp.reshape({b, l, numKVHeads, headDim})).transpose({0, 2, 1, 3});
  Tensor v = vp.reshape({b, l, numKVHeads, headDim}).transpose({0, 2, 1, 3});
  // rope reads strided rows and writes contiguous [B, heads, L, headDim].
  return {compute::rope(q, offset, ropeTheta), compute::rope(k, offset, ropeTheta), v};
}

std::pair<Tensor, KVPair> QuantizedTextAttention::operator()(const Tensor& x,
                                                             const std::optional<Tensor>& attentionMask,
                                                             const std::optional<KVPair>& cache) const {
  return callWithMaskMode(x, AttentionMaskMode::forCall(attentionMask, x.dim(1)), cache);
}

// Leaves the given cache pair as it was and returns a longer one, so a caller can branch from the
// same prefix. The price is that each call copies the whole history; callWithKVCache appends to a
// buffer instead.
std::pair<Tensor, KVPair> QuantizedTextAttention::callWithMaskMode(const Tensor& x, const AttentionMaskMode& mask,
                                                                   const std::optional<KVPair>& cache) const {
  const int64_t offset = cache ? cache->first.dim(2) : 0;
  QKV p = projectQKV(x, offset);
  Tensor keys = p.k, values = p.v;
  if (cache) {
    keys = compute::concatenate({cache->first, p.k}, 2);
    values = compute::concatenate({cache->second, p.v}, 2);
  }
  Tensor out = oProj(sdpa::attendAndMerge(p.q, keys, values, scale, mask));
  return {out, KVPair{keys, values}};
}

Tensor QuantizedTextAttention::callWithKVCache(const Tensor& x, const AttentionMaskMode& mask,
                                               TextLayerKVCache& cache) const {
  // The offset must be read before updateAndFetch advances it; otherwise the new rows would be
  // rotated as if they came after themselves.
  QKV p = projectQKV(x, cache.offset());
  auto [keys, values] = cache.updateAndFetch(p.k, p.v);
  return oProj(sdpa::attendAndMerge(p.q, keys, values, scale, mask));
}

void QuantizedTextAttention::visit(const std::string& prefix, const ParameterVisitor& v) {
  qProj.visit(prefix + ".q_proj", v);
  kProj.visit(prefix + ".k_proj", v);
  vProj.visit(prefix + ".v_proj", v);
  oProj.visit(prefix + ".o_proj", v);
  qNorm.visit(prefix + ".q_norm", v);
  kNorm.visit(prefix + ".k_norm", v);
}

// ---------------------------------------------------------------- layer

QuantizedTextDecoderLayer::QuantizedTextDecoderLayer(const TextDecoderConfig& c)
    : selfAttn(c),
      mlp{QuantizedLinear::preQuantized(c.hiddenSize, c.intermediateSize, false, c.groupSize, c.bits),
          QuantizedLinear::preQuantized(c.hiddenSize, c.intermediateSize, false, c.groupSize, c.bits),
          QuantizedLinear::preQuantized(c.intermediateSize, c.hiddenSize, false, c.groupSize, c.bits)},
      inputLayerNorm(c.hiddenSize, c.rmsNormEps),
      postAttentionLayerNorm(c.hiddenSize, c.rmsNormEps) {}

// h is the layer input before normalisation, since the fused step forms the residual sum h + a
// itself. Both branches compute the same formula and differ in how gate and up are multiplied.
Tensor QuantizedTextDecoderLayer::postAttnMLP(const Tensor& h, const Tensor& a) const {
  if (stackedGateUp)
    return fusedResidualStackedGatedMLP(h, a, postAttentionLayerNorm, mlp.gateProj, mlp.upProj, mlp.downProj);
  return fusedResidualGatedMLP(h, a, postAttentionLayerNorm, mlp.gateProj, mlp.upProj, mlp.downProj);
}

namespace {

bool stackable(std::initializer_list<const QuantizedLinear*> parts) {
  std::vector<const compute::QuantizedMatrix*> m;
  for (const QuantizedLinear* p : parts) {
    // The stacked product receives bare matrices, so a bias would be silently lost.
    if (p->hasBias) return false;
    m.push_back(&p->matrix);
  }
  return compute::quantizedStackable(m);
}

}  // namespace

// Records a decision about the matrices as they are now. Run it after the weights are in place and
// again if they are replaced, because the forward pass trusts the flags without checking.
void QuantizedTextDecoderLayer::prepareFusedProjections() {
  selfAttn.stackedQKV = stackable({&selfAttn.qProj, &selfAttn.kProj, &selfAttn.vProj});
  stackedGateUp = stackable({&mlp.gateProj, &mlp.upProj});
}

// With both flags off the layer goes back to separate products, which give the same outputs up to
// rounding.
void QuantizedTextDecoderLayer::dropFusedProjections() {
  selfAttn.stackedQKV = false;
  stackedGateUp = false;
}

std::pair<Tensor, KVPair> QuantizedTextDecoderLayer::operator()(const Tensor& x,
                                                                const std::optional<Tensor>& attentionMask,
                                                                const std::optional<KVPair>& cache) const {
  return callWithMaskMode(x, AttentionMaskMode::forCall(attentionMask, x.dim(1)), cache);
}

std::pair<Tensor, KVPair> QuantizedTextDecoderLayer::callWithMaskMode(const Tensor& x, const AttentionMaskMode& mask,
                                                                      const std::optional<KVPair>& cache) const {
  // Attention sees the normalised input, but the unnormalised x goes on to postAttnMLP as the
  // residual.
  auto [a, kv] = selfAttn.callWithMaskMode(inputLayerNorm(x), mask, cache);
  return {postAttnMLP(x, a), kv};
}

Tensor QuantizedTextDecoderLayer::callWithKVCache(const Tensor& x, const AttentionMaskMode& mask,
                                                  TextLayerKVCache& cache) const {
  return postAttnMLP(x, selfAttn.callWithKVCache(inputLayerNorm(x), mask, cache));
}

void QuantizedTextDecoderLayer::visit(const std::string& prefix, const ParameterVisitor& v) {
  selfAttn.visit(prefix + ".self_attn", v);
  mlp.visit(prefix + ".mlp", v);
  inputLayerNorm.visit(prefix + ".input_layernorm", v);
  postAttentionLayerNorm.visit(prefix + ".post_attention_layernorm", v);
}

// ---------------------------------------------------------------- model

QuantizedTextModel::QuantizedTextModel(const TextDecoderConfig& config)
    : embedTokens(config.vocabSize, config.hiddenSize, config.groupSize, config.bits),
      norm(config.hiddenSize, config.rmsNormEps),
      config_(config) {
  // Each layer gets its own parameters, starting as placeholders, so building the model costs
  // little memory before loading.
  layers.reserve(static_cast<size_t>(config.numLayers));
  for (int64_t i = 0; i < config.numLayers; ++i) layers.emplace_back(config);
}

Tensor QuantizedTextModel::inputStates(const std::optional<Tensor>& inputIds,
                                       const std::optional<Tensor>& inputsEmbeds) const {
  // Embeddings win when both inputs are given, and are converted to float32 if they have another
  // type.
  if (inputsEmbeds) return inputsEmbeds->dtype() == DType::Float32 ? *inputsEmbeds : inputsEmbeds->astype(DType::Float32);
  if (inputIds) return embedTokens(*inputIds);
  fatal("Either inputIds or inputsEmbeds must be provided");
}

std::pair<Tensor, std::vector<KVPair>> QuantizedTextModel::operator()(
    const std::optional<Tensor>& inputIds, const std::optional<Tensor>& inputsEmbeds,
    const std::optional<Tensor>& attentionMask, const std::optional<std::vector<KVPair>>& cache) const {
  Tensor h = inputStates(inputIds, inputsEmbeds);
  // Chosen once from the input length and shared by the layers, as the length does not change
  // between them.
  const AttentionMaskMode mask = AttentionMaskMode::forCall(attentionMask, h.dim(1));
  std::vector<KVPair> pairs;
  pairs.reserve(layers.size());
  for (size_t i = 0; i < layers.size(); ++i) {
    std::optional<KVPair> entry;
    // at() throws if the list has fewer entries than there are layers; without a cache, each layer
    // starts at position 0.
    if (cache) entry = cache->at(i);
    auto [out, kv] = layers[i].callWithMaskMode(h, mask, entry);
    h = out;
    pairs.push_back(std::move(kv));
  }
  return {norm(h), std::move(pairs)};
}

Tensor QuantizedTextModel::callWithKVCache(const std::optional<Tensor>& inputIds,
                                           const std::optional<Tensor>& inputsEmbeds,
                                           const std::optional<Tensor>& attentionMask,
                                           const KVCacheList& cache) const {
  Tensor h = inputStates(inputIds, inputsEmbeds);
  const AttentionMaskMode mask = AttentionMaskMode::forCall(attentionMask, h.dim(1));
  // Many positions (a prefill) take a while: a cancelled pass stops at the
  // next layer. One position is checked by its caller, before each token.
  const bool checkLayers = h.dim(1) > 1;
  // Each layer appends to its own cache as it runs. A pass stopped between layers leaves earlier
  // caches longer than later ones, so they must be reset before they are used again.
  for (size_t i = 0; i < layers.size(); ++i) {
    if (checkLayers) runtime::checkCancellationHere();
    h = layers[i].callWithKVCache(h, mask, *cache.at(i));
  }
  return norm(h);
}

KVCacheList QuantizedTextModel::makeKVCache(int64_t step) const {
  KVCacheList caches;
  // A separate object per layer, holding no buffers yet; these are allocated by the first update
  // or by reserveKVCache.
  for (size_t i = 0; i < layers.size(); ++i) caches.push_back(std::make_shared<TextLayerKVCache>(step));
  return caches;
}

KVCacheList QuantizedTextModel::makeKVCache(const std::vector<KVPair>& prefix, int64_t step) const {
  // A prefix made for another number of layers is dropped and empty caches are returned, so a
  // caller should check offset() before skipping any prefill.
  if (prefix.size() != layers.size()) return makeKVCache(step);
  KVCacheList caches;
  // The constructor copies the pair, so one prefix can seed many cache lists.
  for (const auto& [k, v] : prefix) caches.push_back(std::make_shared<TextLayerKVCache>(k, v, step));
  return caches;
}

// Prepares the caches for positions in total, batch size 1 and float32, so the next pass need not
// allocate while it runs. Buffers are allocated for the whole list, faulted in together and
// adopted last; caches that already fit are left alone.
void QuantizedTextModel::reserveKVCache(const KVCacheList& caches, int64_t positions) const {
  const Shape layout{1, config_.numKVHeads, positions, config_.headDim};
  std::vector<std::pair<Tensor, Tensor>> made(caches.size());
  std::vector<compute::ByteRange> fresh;
  // Outgrown buffers of empty caches go first: the new ones would
  // otherwise be allocated beside them and push the buffer cache's kept
  // blocks out, which the pass then faults in afresh.
  for (const auto& cache : caches) {
    if (!cache->fits(DType::Float32, layout, positions)) cache->dropBuffersIfEmpty();
  }
  for (size_t i = 0; i < caches.size(); ++i) {
    if (caches[i]->fits(DType::Float32, layout, positions)) continue;
    const Shape shape = caches[i]->bufferShape(layout, positions);
    made[i] = {Tensor::zeros(DType::Float32, shape), Tensor::zeros(DType::Float32, shape)};
    // The positions the pass writes, per head: a tail in small pages that
    // no pass reaches stays unresident.
    const size_t headBytes = static_cast<size_t>(shape[2] * shape[3]) * sizeof(float);
    // For 300 positions, step 256 and headDim 64, each head spans 512 rows or 131072 bytes, of
    // which the first 76800 are listed.
    const size_t usedBytes = static_cast<size_t>(positions * shape[3]) * sizeof(float);
    for (const Tensor* t : {&made[i].first, &made[i].second}) {
      for (int64_t h = 0; h < shape[0] * shape[1]; ++h)
        fresh.push_back({static_cast<char*>(t->raw()) + static_cast<size_t>(h) * headBytes, usedBytes});
    }
  }
  compute::faultIn(fresh);
  for (size_t i = 0; i < caches.size(); ++i) {
    // Entries left undefined belong to caches that already fit. For the others adopt carries
    // stored positions over, so reserving in mid-sequence loses nothing if the layout matches.
    if (made[i].first.defined()) caches[i]->adopt(std::move(made[i].first), std::move(made[i].second));
  }
}

void QuantizedTextModel::visitParameters(const ParameterVisitor& v) {
  embedTokens.visit("embed_tokens", v);
  norm.visit("norm", v);
  // The prefixes combine into checkpoint keys such as layers.3.self_attn.q_proj.weight, so
  // renaming one breaks the match with stored weights.
  for (size_t i = 0; i < layers.size(); ++i) layers[i].visit("layers." + std::to_string(i), v);
}

size_t QuantizedTextModel::parameterMemoryBytes() {
  return parameterBytes([this](const ParameterVisitor& v) { visitParameters(v); });
}

void QuantizedTextModel::prepareFusedProjections() {
  for (auto& l : layers) l.prepareFusedProjections();
}

void QuantizedTextModel::clearParameters() {
  // The flags describe matrices that are about to go, so they are dropped with them and must be
  // prepared again after a reload.
  for (auto& l : layers) l.dropFusedProjections();
  emptyParameters([this](const ParameterVisitor& v) { visitParameters(v); });
  // Comes last so that blocks released by emptying the parameters are also dropped from the buffer
  // cache.
  compute::clearCache();
}

}  // namespace brintle::qwen3asr
