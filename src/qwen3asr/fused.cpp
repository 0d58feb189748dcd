#include "qwen3asr/fused.h"

namespace brintle::qwen3asr {

Tensor fusedResidualGatedMLP(const Tensor& h, const Tensor& a, const RMSNorm& norm, const QuantizedLinear& gate,
                             const QuantizedLinear& up, const QuantizedLinear& down) {
  Tensor r = compute::add(h, a);
  Tensor n = norm(r);
  Tensor g = compute::swiglu(gate(n), up(n));
  return compute::add(r, down(g));
}

}  // namespace brintle::qwen3asr
