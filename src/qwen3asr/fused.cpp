/*
 * Adds the attention output to the layer input, feeds the normalised sum through a SwiGLU block
 * and adds the result back, with gate and up computed separately or as one product.
 */
#include "qwen3asr/fused.h"

namespace brintle::qwen3asr {

Tensor fusedResidualGatedMLP(const Tensor& h, const Tensor& a, const RMSNorm& norm, const QuantizedLinear& gate,
                             const QuantizedLinear& up, const QuantizedLinear& down) {
  Tensor r = compute::add(h, a);
  Tensor n = norm(r);
  Tensor g = compute::swiglu(gate(n), up(n));
  return compute::add(r, down(g));
}

Tensor fusedResidualStackedGatedMLP(const Tensor& h, const Tensor& a, const RMSNorm& norm,
                                    const QuantizedLinear& gate, const QuantizedLinear& up,
                                    const QuantizedLinear& down) {
  Tensor r = compute::add(h, a);
  const compute::QuantizedMatrix* parts[] = {&gate.matrix, &up.matrix};
  Tensor gu = compute::quantizedLinearStacked(norm(r), parts);
  // The output follows the order of parts, gate then up; halving it requires both to have the same
  // output width.
  const int64_t inter = gu.dim(-1) / 2;
  const int last = gu.ndim() - 1;
  Tensor g = compute::swiglu(gu.slice(last, 0, inter), gu.slice(last, inter, 2 * inter));
  return compute::add(r, down(g));
}

}  // namespace brintle::qwen3asr
