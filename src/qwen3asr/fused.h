// Fused steps of the decoder layer. One code path serves a single position
// and a long prefill alike.
#pragma once

#include "qwen3asr/layers.h"

namespace brintle::qwen3asr {

// r = h + a; n = norm(r); out = r + down(SiLU(gate(n)) * up(n)).
Tensor fusedResidualGatedMLP(const Tensor& h, const Tensor& a, const RMSNorm& norm, const QuantizedLinear& gate,
                             const QuantizedLinear& up, const QuantizedLinear& down);
// The same with gate and up stacked in one packed matrix (gate rows first).
Tensor fusedResidualGatedMLP(const Tensor& h, const Tensor& a, const RMSNorm& norm,
                             const compute::QuantizedMatrix& gateUp, const QuantizedLinear& down);

}  // namespace brintle::qwen3asr
