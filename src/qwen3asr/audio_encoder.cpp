// The audio encoder: convolution front end, windowed transformer layers,
// output projections and the leading-block cache.
#include "qwen3asr/audio_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "compute/buffer_cache.h"
#include "runtime/cancellation.h"

namespace brintle::qwen3asr {

namespace {

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Largest first-convolution output of one group of chunks.
constexpr int64_t kConvGroupBytes = int64_t{16} << 20;

const Tensor* biasOf(const Linear& l) { return l.hasBias && l.bias.defined() ? &l.bias : nullptr; }
const Tensor* biasOf(const Conv2d& c) { return c.bias.defined() ? &c.bias : nullptr; }

}  // namespace

// ---------------------------------------------------------------- attention

namespace sdpa {

Tensor multiHead(const Tensor& q, const Tensor& k, const Tensor& v, int64_t numHeads,
                 int64_t headDim, float scale, const Tensor* mask) {
  const int64_t lq = q.dim(-2);
  const int64_t lk = k.dim(-2);
  auto heads = [&](const Tensor& t, int64_t len) {
    return t.reshape({-1, len, numHeads, headDim}).transpose({0, 2, 1, 3}).contiguous();
  };
  Tensor o = compute::attention(heads(q, lq), heads(k, lk), heads(v, lk), scale,
                                mask ? compute::MaskMode::Additive : compute::MaskMode::None, mask);
  return o.transpose({0, 2, 1, 3}).reshape({-1, lq, numHeads * headDim});
}

}  // namespace sdpa

AudioSelfAttention::AudioSelfAttention(const Qwen3AudioEncoderConfig& c)
    : numHeads(c.encoderAttentionHeads),
      headDim(c.dModel / c.encoderAttentionHeads),
      scale(1.0f / std::sqrt(static_cast<float>(c.dModel / c.encoderAttentionHeads))),
      qProj(c.dModel, c.dModel, true),
      kProj(c.dModel, c.dModel, true),
      vProj(c.dModel, c.dModel, true),
      outProj(c.dModel, c.dModel, true) {}

Tensor AudioSelfAttention::operator()(const Tensor& x, const Tensor* attentionMask) const {
  return outProj(sdpa::multiHead(qProj(x), kProj(x), vProj(x), numHeads, headDim, scale, attentionMask));
}

void AudioSelfAttention::visit(const std::string& prefix, const ParameterVisitor& v) {
  qProj.visit(prefix + ".q_proj", v);
  kProj.visit(prefix + ".k_proj", v);
  vProj.visit(prefix + ".v_proj", v);
  outProj.visit(prefix + ".out_proj", v);
}

AudioEncoderLayer::AudioEncoderLayer(const Qwen3AudioEncoderConfig& c)
    : selfAttn(c),
      selfAttnLayerNorm(c.dModel, c.layerNormEps),
      fc1(c.dModel, c.encoderFFNDim, true),
      fc2(c.encoderFFNDim, c.dModel, true),
      finalLayerNorm(c.dModel, c.layerNormEps) {}

Tensor AudioEncoderLayer::operator()(const Tensor& x, const Tensor* attentionMask) const {
  Tensor h = compute::add(x, selfAttn(selfAttnLayerNorm(x), attentionMask));
  return compute::add(h, fc2(compute::gelu(fc1(finalLayerNorm(h)))));
}

Tensor AudioEncoderLayer::forwardWindows(const Tensor& x, const std::vector<int64_t>& windowEnds) const {
  const AudioSelfAttention& a = selfAttn;
  Tensor n1 = selfAttnLayerNorm(x);
  Tensor att = compute::windowedAttention(a.qProj(n1), a.kProj(n1), a.vProj(n1), a.numHeads, a.scale, windowEnds);
  Tensor h = compute::linearResidual(att, a.outProj.weight, biasOf(a.outProj), x);
  Tensor f = compute::linearGelu(finalLayerNorm(h), fc1.weight, biasOf(fc1));
  return compute::linearResidual(f, fc2.weight, biasOf(fc2), h);
}

void AudioEncoderLayer::visit(const std::string& prefix, const ParameterVisitor& v) {
  selfAttn.visit(prefix + ".self_attn", v);
  selfAttnLayerNorm.visit(prefix + ".self_attn_layer_norm", v);
  fc1.visit(prefix + ".fc1", v);
  fc2.visit(prefix + ".fc2", v);
  finalLayerNorm.visit(prefix + ".final_layer_norm", v);
}

// ---------------------------------------------------------------- encoder

Qwen3AudioEncoder::Qwen3AudioEncoder(const Qwen3AudioEncoderConfig& config)
    : conv2d1(1, config.downsampleHiddenSize),
      conv2d2(config.downsampleHiddenSize, config.downsampleHiddenSize),
      conv2d3(config.downsampleHiddenSize, config.downsampleHiddenSize),
      convOut(config.convOutInputDim, config.dModel, false),
      lnPost(config.dModel, config.layerNormEps),
      proj1(config.dModel, config.dModel, true),
      proj2(config.dModel, config.outputDim, true),
      config_(config) {
  layers.reserve(static_cast<size_t>(config.encoderLayers));
  for (int64_t i = 0; i < config.encoderLayers; ++i) layers.emplace_back(config);
}

int64_t Qwen3AudioEncoder::getOutputLength(int64_t frames) const {
  const int64_t w = 2 * config_.nWindow;
  const int64_t chunks = frames / w;
  const int64_t rest = frames - chunks * w;
  return 13 * chunks + (rest == 0 ? 0 : ceilDiv(rest, 8));
}

void Qwen3AudioEncoder::clearWindowCache() {
  cachedLeadingBlockMel_ = Tensor();
  cachedLeadingBlockHidden_ = Tensor();
  lastLeadingBlockCacheId_.reset();
}

Tensor Qwen3AudioEncoder::createSinusoidalPositionEmbeddings(int64_t seqLen, int64_t dModel) {
  const int64_t half = dModel / 2;
  std::vector<float> inv(static_cast<size_t>(half));
  const float step = -9.2103405f / static_cast<float>(half - 1);
  for (int64_t j = 0; j < half; ++j) inv[j] = std::exp(step * static_cast<float>(j));
  std::vector<float> out(static_cast<size_t>(seqLen * dModel));
  for (int64_t p = 0; p < seqLen; ++p) {
    float* row = out.data() + p * dModel;
    for (int64_t j = 0; j < half; ++j) {
      const float a = static_cast<float>(p) * inv[j];
      row[j] = std::sin(a);
      row[half + j] = std::cos(a);
    }
  }
  return Tensor::fromFloats(out, {1, seqLen, dModel});
}

Tensor Qwen3AudioEncoder::createBlockAttentionMask(int64_t seqLen, const std::vector<int64_t>& cuSeqlens) {
  std::vector<int64_t> block(static_cast<size_t>(seqLen), 0);
  for (size_t i = 0; i + 1 < cuSeqlens.size(); ++i)
    for (int64_t p = std::max<int64_t>(cuSeqlens[i], 0); p < std::min(cuSeqlens[i + 1], seqLen); ++p)
      block[p] = static_cast<int64_t>(i);
  std::vector<float> m(static_cast<size_t>(seqLen * seqLen));
  for (int64_t p = 0; p < seqLen; ++p)
    for (int64_t q = 0; q < seqLen; ++q) m[p * seqLen + q] = block[p] == block[q] ? 0.0f : -1e9f;
  return Tensor::fromFloats(m, {1, 1, seqLen, seqLen});
}

Tensor Qwen3AudioEncoder::conv3x3Stride2Pad1(const Tensor& x, const Conv2d& conv, Tensor& cachedWT) {
  const int64_t b = x.dim(0), h = x.dim(1), w = x.dim(2), cin = x.dim(3);
  const int64_t ho = ceilDiv(h, 2), wo = ceilDiv(w, 2);
  const int64_t hc = ho * 2, wc = wo * 2;
  Tensor padded = compute::pad(x, {{0, 0}, {1, 1}, {1, 1}, {0, 0}});
  std::vector<Tensor> slices;
  slices.reserve(9);
  for (int64_t r = 0; r < 3; ++r)
    for (int64_t s = 0; s < 3; ++s)
      slices.push_back(padded.slice(1, r, r + hc, 2).slice(2, s, s + wc, 2));
  Tensor patches = compute::concatenate(slices, 3);  // [B, H', W', 9*Cin]
  if (!cachedWT.defined() || cachedWT.dtype() != x.dtype()) {
    const int64_t cout = conv.weight.dim(0);
    cachedWT = conv.weight.reshape({cout, 9 * cin}).transpose({1, 0}).contiguous().astype(x.dtype());
  }
  Tensor y = compute::matmul(patches.reshape({b * ho * wo, 9 * cin}), cachedWT);
  if (conv.bias.defined()) y = compute::add(y, conv.bias.astype(y.dtype()));
  return y.reshape({b, ho, wo, cachedWT.dim(1)});
}

Tensor Qwen3AudioEncoder::embedSpans(const Tensor& melIn, const std::vector<std::pair<int64_t, int64_t>>& spans,
                                     DType targetDtype, std::vector<int64_t>& windowEnds) {
  const auto& c = config_;
  Tensor mel = melIn.contiguous();
  if (mel.dtype() != DType::Float32) mel = mel.astype(DType::Float32);
  const int64_t bands = mel.dim(1), frames = mel.dim(2);
  const int64_t W = 2 * c.nWindow;

  // Chunks of W frames, the last one of a span shorter; a span's chunks are
  // zero-padded to its longest length P. Only the first ceil(length / 8)
  // output positions of a chunk are kept, and output position p of the
  // three stride-2 convolutions depends on input frames < 8 (p + 1) only, so
  // a chunk is convolved over its first min(P, 8 * kept) padded frames: the
  // kept positions are exactly those of the full padded width, and a partial
  // last chunk costs what it keeps. Chunks of equal width share one batch
  // (every chunk is convolved on its own anyway).
  struct Chunk {
    int64_t frame0, length, width, kept;
    size_t batch = 0;
    int64_t index = 0;  // within its batch
  };
  std::vector<std::vector<Chunk>> sp;
  for (auto [f0, f1] : spans) {
    std::vector<Chunk> chunks;
    for (int64_t f = f0; f < f1; f += W) chunks.push_back({f, std::min(W, f1 - f), 0, 0});
    const int64_t P = chunks.size() > 1 ? W : chunks[0].length;
    for (Chunk& ck : chunks) {
      ck.kept = ceilDiv(ck.length, 8);
      ck.width = std::min(P, 8 * ck.kept);
    }
    sp.push_back(std::move(chunks));
  }
  struct Batch {
    int64_t width;
    std::vector<Chunk*> chunks;
    Tensor out;  // [n, bands', width', C]
  };
  std::vector<Batch> batches;
  for (auto& chunks : sp)
    for (Chunk& ck : chunks) {
      auto it = std::find_if(batches.begin(), batches.end(), [&](const Batch& b) { return b.width == ck.width; });
      if (it == batches.end()) it = batches.insert(batches.end(), Batch{ck.width, {}, Tensor()});
      ck.batch = static_cast<size_t>(it - batches.begin());
      ck.index = static_cast<int64_t>(it->chunks.size());
      it->chunks.push_back(&ck);
    }

  // The first convolution's output is the largest activation of the pass
  // (8x the third's): a batch goes through the convolutions a few chunks at
  // a time, so that output stays a few MB that the buffer cache hands from
  // group to group instead of one fresh block the size of the whole input.
  const int64_t firstConvChannels = conv2d1.weight.ndim() == 4 ? conv2d1.weight.dim(0) : 1;
  for (Batch& bt : batches) {
    const int64_t n = static_cast<int64_t>(bt.chunks.size()), P = bt.width;
    const int64_t chunkBytes = ceilDiv(bands, 2) * ceilDiv(P, 2) * firstConvChannels * 4;
    const int64_t group = std::clamp<int64_t>(kConvGroupBytes / std::max<int64_t>(1, chunkBytes), 1, n);
    const float* src = mel.data<float>();
    for (int64_t g0 = 0; g0 < n; g0 += group) {
      const int64_t g = std::min(group, n - g0);
      Tensor x = Tensor::zeros(DType::Float32, {g, bands, P, 1});
      float* dst = x.data<float>();
      for (int64_t i = 0; i < g; ++i)
        for (int64_t band = 0; band < bands; ++band)
          std::memcpy(dst + (i * bands + band) * P, src + band * frames + bt.chunks[g0 + i]->frame0,
                      static_cast<size_t>(std::min(bt.chunks[g0 + i]->length, P)) * sizeof(float));
      x = x.astype(targetDtype);
      // [g, bands, P, 1] -> [g, bands/8, P', C]. The second and third
      // convolutions run directly on the activations (patch blocks that stay
      // in cache) rather than on a whole patch matrix: the same products.
      x = compute::conv2d3x3s2Gelu(x, conv2d1.weight, biasOf(conv2d1));
      x = compute::conv2d3x3s2Gelu(x, conv2d2.weight, biasOf(conv2d2));
      x = compute::conv2d3x3s2Gelu(x, conv2d3.weight, biasOf(conv2d3));
      if (g == n) {
        bt.out = x;
        break;
      }
      if (!bt.out.defined()) {
        Shape whole = x.shape();
        whole[0] = n;
        bt.out = Tensor::empty(x.dtype(), whole);
      }
      std::memcpy(static_cast<char*>(bt.out.raw()) + static_cast<size_t>(g0) * (x.nbytes() / static_cast<size_t>(g)),
                  x.raw(), x.nbytes());
    }
  }

  const int64_t hb = batches[0].out.dim(1), ch = batches[0].out.dim(3);
  int64_t total = 0, maxPp = 0;
  for (auto& chunks : sp)
    for (Chunk& ck : chunks) {
      ck.kept = std::min(ck.kept, batches[ck.batch].out.dim(2));
      total += ck.kept;
      maxPp = std::max(maxPp, ck.kept);
    }
  // Positions 0 .. kept-1 of every chunk (a table row depends on its position only).
  auto pos = cachedPosEmbeddings_.lower_bound(maxPp);
  if (pos == cachedPosEmbeddings_.end() || pos->second.dtype() != DType::Float32) {
    Tensor table = createSinusoidalPositionEmbeddings(maxPp, c.dModel).astype(DType::Float32);
    pos = cachedPosEmbeddings_.insert_or_assign(maxPp, table).first;
  }
  const float* ptab = pos->second.data<float>();

  // Kept tokens gathered straight into rows of conv_out's input, feature
  // index = channel * bands' + band; the dropped positions never reach conv_out.
  Tensor in = Tensor::empty(DType::Float32, {total, ch * hb});
  Tensor pr = Tensor::empty(DType::Float32, {total, c.dModel});
  float* pin = in.data<float>();
  float* ppos = pr.data<float>();
  int64_t row = 0;
  for (auto& chunks : sp) {
    const int64_t spanBase = row;
    int64_t maxKept = 0;
    for (const Chunk& ck : chunks) {
      const Tensor& y = batches[ck.batch].out;
      const int64_t pp = y.dim(2);
      const float* py = y.data<float>();
      for (int64_t p = 0; p < ck.kept; ++p, ++row) {
        float* dst = pin + row * ch * hb;
        for (int64_t band = 0; band < hb; ++band) {
          const float* srcRow = py + ((ck.index * hb + band) * pp + p) * ch;
          for (int64_t cc = 0; cc < ch; ++cc) dst[cc * hb + band] = srcRow[cc];
        }
        std::memcpy(ppos + row * c.dModel, ptab + p * c.dModel, static_cast<size_t>(c.dModel) * sizeof(float));
      }
      maxKept = std::max(maxKept, ck.kept);
    }
    // Attention windows of nWindowInfer frames' worth of tokens.
    const int64_t spanTokens = row - spanBase;
    const int64_t S = maxKept * (c.nWindowInfer / W);
    if (S > 0)
      for (int64_t e = S; e < spanTokens; e += S) windowEnds.push_back(spanBase + e);
    windowEnds.push_back(spanBase + spanTokens);
  }
  return compute::linearResidual(in, convOut.weight, biasOf(convOut), pr);  // conv_out + positions
}

Tensor Qwen3AudioEncoder::encodeTokens(const Tensor& tokens, const std::vector<int64_t>& windowEnds) const {
  Tensor x = tokens;
  for (const auto& layer : layers) {
    runtime::checkCancellationHere();
    x = layer.forwardWindows(x, windowEnds);
  }
  x = lnPost(x);
  return proj2(compute::linearGelu(x, proj1.weight, biasOf(proj1)));
}

Tensor Qwen3AudioEncoder::encodeContiguous(const Tensor& melIn, DType targetDtype) {
  const auto& c = config_;
  if (melIn.ndim() < 3 || melIn.dim(2) < 1) return Tensor::zeros(targetDtype, {0, c.outputDim});
  std::vector<int64_t> ends;
  Tensor tokens = embedSpans(melIn.slice(0, 0, 1), {{0, melIn.dim(2)}}, targetDtype, ends);
  return encodeTokens(tokens, ends);
}

Tensor Qwen3AudioEncoder::operator()(const Tensor& melIn) {
  const DType target = conv2d1.weight.dtype();
  Tensor mel = melIn;
  if (mel.ndim() < 3 || mel.dim(2) <= 0) {
    lastLeadingBlockCacheId_.reset();
    return Tensor::zeros(target, {0, config_.outputDim});
  }
  if (mel.dtype() != target) mel = mel.astype(target);
  const int64_t frames = mel.dim(2);
  const int64_t block = config_.nWindowInfer;
  if (frames < block) {
    lastLeadingBlockCacheId_.reset();
    return encodeContiguous(mel, target);
  }
  Tensor leading = mel.slice(0, 0, 1).slice(2, 0, block);
  if (cachedLeadingBlockMel_.defined() && cachedLeadingBlockHidden_.defined() &&
      cachedLeadingBlockMel_.dtype() == target && cachedLeadingBlockHidden_.dtype() == target &&
      cachedLeadingBlockMel_.shape() == leading.shape() &&
      compute::maxAbsDiff(leading, cachedLeadingBlockMel_) < 0.02f) {
    lastLeadingBlockCacheId_ = leadingBlockSeq_;
    if (frames == block) return cachedLeadingBlockHidden_;
    Tensor rest = encodeContiguous(mel.slice(0, 0, 1).slice(2, block, frames), target);
    return compute::concatenate({cachedLeadingBlockHidden_, rest}, 0);
  }
  // The leading block and the rest are separate spans (each chunked, padded
  // and windowed on its own, so the rest's windows start again at frame
  // `block`); the layers treat rows independently outside the attention
  // windows, so both spans go through them in one pass.
  std::vector<int64_t> ends;
  std::vector<std::pair<int64_t, int64_t>> spans{{0, block}};
  if (frames > block) spans.push_back({block, frames});
  Tensor out = encodeTokens(embedSpans(mel.slice(0, 0, 1), spans, target, ends), ends);
  const int64_t leadTokens = getOutputLength(block);
  Tensor hidden = frames == block ? out : out.slice(0, 0, leadTokens).copy();
  ++leadingBlockSeq_;
  cachedLeadingBlockMel_ = leading.copy();
  cachedLeadingBlockHidden_ = hidden;
  lastLeadingBlockCacheId_ = leadingBlockSeq_;
  return out;
}

void Qwen3AudioEncoder::visitParameters(const ParameterVisitor& v) {
  conv2d1.visit("conv2d1", v);
  conv2d2.visit("conv2d2", v);
  conv2d3.visit("conv2d3", v);
  convOut.visit("conv_out", v);
  lnPost.visit("ln_post", v);
  proj1.visit("proj1", v);
  proj2.visit("proj2", v);
  for (size_t i = 0; i < layers.size(); ++i) layers[i].visit("layers." + std::to_string(i), v);
}

size_t Qwen3AudioEncoder::parameterMemoryBytes() {
  return parameterBytes([this](const ParameterVisitor& v) { visitParameters(v); });
}

void Qwen3AudioEncoder::clearParameters() {
  emptyParameters([this](const ParameterVisitor& v) { visitParameters(v); });
  resetDerivedWeights();
  compute::clearCache();
}

void Qwen3AudioEncoder::resetDerivedWeights() {
  cachedConv2WeightT_ = Tensor();
  cachedConv3WeightT_ = Tensor();
}

}  // namespace brintle::qwen3asr
