// The operations the network uses, over float32 activations. Every operation
// is eager and multi-threaded where it pays; optimised kernels are chosen once
// per process from the CPU's features (see kernels/dispatch.h), and each has a
// plain reference loop beside it for tests.
//
// Operands of any float type (and strided views) are accepted; they are read
// as float32 (copied only when they are not float32 and contiguous already) and
// results are float32 contiguous tensors. Shape mismatches throw
// std::invalid_argument naming the shapes.
//
// Quantized products with 1..12 input rows stream the packed weights once
// (integer group dots on AVX2); more rows dequantize blocks of weight rows and
// use sgemm. Scales and biases may be float32, float16 or bfloat16: the
// kernels read them as stored, and 16-bit ones cut the bytes per token.
#pragma once

#include <optional>
#include <vector>

#include "compute/tensor.h"

namespace brintle::compute {

// Affine-quantized matrix in the packed checkpoint layout: `weight` [N, K*bits/32]
// uint32 words, each holding 32/bits values, lowest bits first; `scales` and
// `biases` [N, K/groupSize] (float32 after loading); value = q * scale + bias.
struct QuantizedMatrix {
  Tensor weight;
  Tensor scales;
  Tensor biases;
  int bits = 4;
  int groupSize = 64;
  int64_t rows() const { return weight.dim(0); }           // N (outputs)
  int64_t cols() const { return scales.dim(1) * groupSize; }  // K (inputs)
};

// y = x W^T (+ bias). x [..., K], W [N, K] float32, bias [N] -> y [..., N].
Tensor linear(const Tensor& x, const Tensor& w, const Tensor* bias = nullptr);
// y = x Q^T (+ bias) with Q quantized [N, K]. Single rows and many rows.
Tensor quantizedLinear(const Tensor& x, const QuantizedMatrix& q, const Tensor* bias = nullptr);
// Rows `ids` of Q dequantized: ids of any shape -> ids.shape + [K].
Tensor quantizedGather(const QuantizedMatrix& q, const Tensor& ids);
// Whole matrix dequantized to float32 [N, K] (tests, reference).
Tensor dequantize(const QuantizedMatrix& q);
// Quantize a float32 [N, K] matrix (tests and the test-model generator).
QuantizedMatrix quantize(const Tensor& w, int bits, int groupSize = 64);

// C = A B for A [..., M, K] and B [K, N] (batched over leading axes of A).
Tensor matmul(const Tensor& a, const Tensor& b);

Tensor layerNorm(const Tensor& x, const Tensor& weight, const Tensor& bias, float eps);
Tensor rmsNorm(const Tensor& x, const Tensor& weight, float eps);
// Rotary embedding, non-interleaved (dimension i pairs with i + D/2), over
// x [B, H, L, D] at positions offset .. offset+L-1, frequency base^(-2i/D).
Tensor rope(const Tensor& x, int64_t offset, float base);

Tensor gelu(const Tensor& x);  // exact (erf) GELU
Tensor silu(const Tensor& x);
// silu(gate) * up, fused (the gated feed-forward step); equal shapes.
Tensor swiglu(const Tensor& gate, const Tensor& up);
// add/mul broadcast numpy-style; the fast path is b repeating over the
// leading axes of a (bias, residual).
Tensor add(const Tensor& a, const Tensor& b);
Tensor mul(const Tensor& a, const Tensor& b);
Tensor scale(const Tensor& x, float a);  // x * a
Tensor softmax(const Tensor& x);  // over the last axis

// 3x3 convolution, stride 2, zero padding 1, channels-last: x [B, H, W, Cin],
// weight [Cout, 3, 3, Cin], bias [Cout] -> [B, ceil(H/2), ceil(W/2), Cout].
Tensor conv2d3x3s2(const Tensor& x, const Tensor& weight, const Tensor* bias = nullptr);

// Fused forms of the steps above (identical arithmetic, one pass less over
// the result; bias, GELU and residual are applied per finished GEMM tile).
// gelu(linear(x, w, bias))
Tensor linearGelu(const Tensor& x, const Tensor& w, const Tensor* bias = nullptr);
// residual + linear(x, w, bias); `residual` has the result's shape.
Tensor linearResidual(const Tensor& x, const Tensor& w, const Tensor* bias, const Tensor& residual);
// gelu(conv2d3x3s2(x, weight, bias))
Tensor conv2d3x3s2Gelu(const Tensor& x, const Tensor& weight, const Tensor* bias = nullptr);

enum class MaskMode { None, Causal, Additive };
// Scaled dot-product attention. q [B, Hq, L, D], k/v [B, Hkv, S, D] with Hq a
// multiple of Hkv (query head h reads key/value head h / (Hq/Hkv)); keys and
// values are never repeated in memory. Causal: query i (absolute position
// S-L+i) sees keys 0..S-L+i. Additive: `mask` broadcastable to [B, Hq, L, S].
// Returns [B, Hq, L, D].
Tensor attention(const Tensor& q, const Tensor& k, const Tensor& v, float scale,
                 MaskMode mode, const Tensor* mask = nullptr);

// Multi-head attention confined to windows of consecutive rows: q, k, v
// [N, heads*headDim] (row views with any row stride, e.g. column slices of
// one stacked projection); rows of window w = [windowEnds[w-1], windowEnds[w])
// (the first starts at 0, the last ends at N) attend only to each other. The
// same result as attention() under the equivalent -1e9 block mask, without
// building or scanning the mask. Returns [N, heads*headDim].
Tensor windowedAttention(const Tensor& q, const Tensor& k, const Tensor& v, int64_t numHeads, float scale,
                         const std::vector<int64_t>& windowEnds);

Tensor concatenate(const std::vector<Tensor>& parts, int axis);
Tensor stack(const std::vector<Tensor>& parts, int axis);  // new axis
// Zero padding: pads[i] = {before, after} for axis i.
Tensor pad(const Tensor& x, const std::vector<std::pair<int64_t, int64_t>>& pads);
Tensor argmax(const Tensor& x);  // over the last axis -> int32, last axis dropped
float maxAbsDiff(const Tensor& a, const Tensor& b);

}  // namespace brintle::compute
