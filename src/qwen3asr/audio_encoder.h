// Qwen3AudioEncoder: log-mel spectrogram [1, bands, T] -> audio tokens
// [N, outputDim], N = getOutputLength(T).
//
// Shape walk-through (0.6B preset): the mel frames are cut into chunks of 100
// (2 * nWindow); each chunk goes through three 3x3 stride-2 convolutions
// (128 bands x 100 frames -> 64x50 -> 32x25 -> 16x13, 480 channels), is
// flattened to [13, 480*16] and projected to dModel; every chunk gets
// sinusoidal positions 0..12. Chunk i keeps ceil(length_i / 8) tokens. The
// kept tokens run through pre-norm transformer layers whose attention is
// confined to windows of 104 tokens (= 800 frames, nWindowInfer), then
// ln_post -> proj1 -> GELU -> proj2.
//
// The first 800 frames of an input are encoded on their own and cached: a
// later call whose first 800 frames are within 0.02 of the cached ones reuses
// the 104 cached tokens, and lastLeadingBlockCacheId() tells the caller which
// leading block (1, 2, 3, ... in order of encoding) the tokens came from.
//
// Not thread-safe: calls mutate the caches and must not overlap.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "qwen3asr/config.h"
#include "qwen3asr/layers.h"

namespace brintle::qwen3asr {

struct AudioSelfAttention {
  int64_t numHeads = 0;
  int64_t headDim = 0;
  float scale = 0;
  Linear qProj, kProj, vProj, outProj;

  AudioSelfAttention() = default;
  explicit AudioSelfAttention(const Qwen3AudioEncoderConfig& c);
  // x [1, N, dModel], optional additive mask [1, 1, N, N].
  Tensor operator()(const Tensor& x, const Tensor* attentionMask) const;
  void visit(const std::string& prefix, const ParameterVisitor& v);
};

struct AudioEncoderLayer {
  AudioSelfAttention selfAttn;
  LayerNorm selfAttnLayerNorm;
  Linear fc1, fc2;
  LayerNorm finalLayerNorm;

  AudioEncoderLayer() = default;
  explicit AudioEncoderLayer(const Qwen3AudioEncoderConfig& c);
  Tensor operator()(const Tensor& x, const Tensor* attentionMask) const;
  // The same layer over x [N, dModel] whose rows attend only within the
  // windows ending at windowEnds (the last is N): the block mask's result
  // without the mask; bias, GELU and residuals are fused into the products.
  Tensor forwardWindows(const Tensor& x, const std::vector<int64_t>& windowEnds) const;
  void visit(const std::string& prefix, const ParameterVisitor& v);
};

namespace sdpa {
// q, k, v [B, L, heads*headDim] -> attention per head -> [B, Lq, heads*headDim].
Tensor multiHead(const Tensor& q, const Tensor& k, const Tensor& v, int64_t numHeads,
                 int64_t headDim, float scale, const Tensor* mask);
}  // namespace sdpa

class Qwen3AudioEncoder {
 public:
  explicit Qwen3AudioEncoder(const Qwen3AudioEncoderConfig& config);
  Qwen3AudioEncoder(const Qwen3AudioEncoder&) = delete;
  Qwen3AudioEncoder& operator=(const Qwen3AudioEncoder&) = delete;

  // mel [1, bands, T] -> [getOutputLength(T), outputDim]; sets lastLeadingBlockCacheId.
  Tensor operator()(const Tensor& mel);
  // One contiguous span without the leading-block cache.
  Tensor encodeContiguous(const Tensor& mel, DType targetDtype);

  int64_t getOutputLength(int64_t frames) const;
  void clearWindowCache();
  std::optional<uint64_t> lastLeadingBlockCacheId() const { return lastLeadingBlockCacheId_; }
  uint64_t leadingBlockSeq() const { return leadingBlockSeq_; }

  // [1, seqLen, dModel]: sin of p * inv[j] followed by cos, inv[j] = 10000^(-j/(half-1)).
  static Tensor createSinusoidalPositionEmbeddings(int64_t seqLen, int64_t dModel);
  // [1, 1, seqLen, seqLen]: 0 within a window of cuSeqlens, -1e9 across windows.
  static Tensor createBlockAttentionMask(int64_t seqLen, const std::vector<int64_t>& cuSeqlens);
  // 3x3 stride-2 padding-1 convolution of x [B, H, W, Cin] as gathered patches
  // times the reshaped weight [9*Cin, Cout], which is built once and kept in cachedWT.
  static Tensor conv3x3Stride2Pad1(const Tensor& x, const Conv2d& conv, Tensor& cachedWT);

  const Qwen3AudioEncoderConfig& config() const { return config_; }

  // Every parameter under its checkpoint key (without "audio_tower.").
  void visitParameters(const ParameterVisitor& v);
  size_t parameterMemoryBytes();
  // Empties every parameter and returns the freed memory (buffer cache cleared).
  void clearParameters();
  // Drops the matrices derived from the convolution weights (after new weights are installed).
  void resetDerivedWeights();

  // Layers, public for the weight loader.
  Conv2d conv2d1, conv2d2, conv2d3;
  Linear convOut;
  LayerNorm lnPost;
  Linear proj1, proj2;
  std::vector<AudioEncoderLayer> layers;

 private:
  // Tokens [N, dModel] of the spans (consecutive frame ranges of mel, each
  // chunked and convolved on its own as encodeContiguous does) and, appended
  // to windowEnds, the ends of their attention windows.
  Tensor embedSpans(const Tensor& mel, const std::vector<std::pair<int64_t, int64_t>>& spans, DType targetDtype,
                    std::vector<int64_t>& windowEnds);
  // Transformer layers, ln_post and the projections over embedded tokens.
  Tensor encodeTokens(const Tensor& tokens, const std::vector<int64_t>& windowEnds) const;

  Qwen3AudioEncoderConfig config_;
  std::map<int64_t, Tensor> cachedPosEmbeddings_;
  Tensor cachedConv2WeightT_;
  Tensor cachedConv3WeightT_;
  Tensor cachedLeadingBlockMel_;
  Tensor cachedLeadingBlockHidden_;
  uint64_t leadingBlockSeq_ = 0;
  std::optional<uint64_t> lastLeadingBlockCacheId_;
};

}  // namespace brintle::qwen3asr
