// Fused steps of the decoder layer. One code path serves a single position
// and a long prefill alike.
#pragma once

#include "qwen3asr/layers.h"

namespace brintle::qwen3asr {

// r = h + a; n = norm(r); out = r + down(SiLU(gate(n)) * up(n)).
Tensor fusedResidualGatedMLP(const Tensor& h, const Tensor& a, const RMSNorm& norm, const QuantizedLinear& gate,
                             const QuantizedLinear& up, const QuantizedLinear& down);
// The same with gate and up computed as one stacked product (their matrices
// must be stackable, see compute::quantizedStackable, and without bias).
Tensor fusedResidualStackedGatedMLP(const Tensor& h, const Tensor& a, const RMSNorm& norm,
                                    const QuantizedLinear& gate, const QuantizedLinear& up,
                                    const QuantizedLinear& down);

}  // namespace brintle::qwen3asr
